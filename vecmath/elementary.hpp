// Complex elementary functions built only from operations IEEE 754 makes
// exact everywhere (+, -, *, /, sqrt, sign operations, compares, selects)
// and SLEEF's deterministic transcendentals, written once over an
// instruction-set description `I` (isa_scalar.hpp, isa_sse2.hpp, ...).
// Every lane computes what the one-lane instantiation computes, operation
// for operation, so the bits do not depend on the vector width, and unlike
// the system library they do not depend on its version either.
//
// What they replace, and what they keep of it:
//   csqrt      the principal root with C99's signed zeros on the cut and
//              its results for infinities and NaN (those of glibc's csqrt);
//   cmul_c99   the product with C99's recovery of infinities when the plain
//              formula gives NaN + i NaN (what __muldc3 does);
//   cdiv_c99   Smith's quotient with the scalings and the C99 recovery of
//              infinities and zeros of GCC's __divdc3;
//   cexp       exp(x + iy) = e^x (cos y + i sin y) with C99's special values;
//   ccos_csin  cos and sin of a complex argument, for the asymptotic J0.
//
// Internal linkage throughout (see member_tables.hpp).
#pragma once

#include <cstddef>
#include <limits>

#include "vecmath/double_double.hpp"

// The common path of each function is inlined into its caller; the fix-ups
// of special values run only when some lane needs them, out of line.
#define KV_HOT inline __attribute__((always_inline))
#define KV_COLD __attribute__((noinline))

namespace kv899 {
namespace {

template <class I>
struct Cx {
    typename I::V re, im;
};

template <class I>
KV_HOT typename I::Mask is_inf(typename I::V a) {
    return I::eq(I::abs(a), I::set1(std::numeric_limits<double>::infinity()));
}

// Lanes where |x| or |y| (given as magnitudes) is infinite or NaN.
template <class I>
KV_HOT typename I::Mask not_finite(typename I::V ax, typename I::V ay) {
    const typename I::V inf = I::set1(std::numeric_limits<double>::infinity());
    return I::m_andnot(I::eq(inf, inf), I::m_and(I::lt(ax, inf), I::lt(ay, inf)));
}

// |a + ib| as sqrt(a^2 + b^2) on operands scaled by 2^-600 or 2^600 when
// the larger one is beyond 2^500 or below 2^-500, so the squares neither
// overflow nor lose the smaller operand to underflow; powers of two scale
// exactly.  Infinite if either part is infinite (even with a NaN), NaN
// otherwise when either part is NaN.
template <class I>
KV_HOT typename I::V hypot_scaled(typename I::V a, typename I::V b) {
    using V = typename I::V;
    const V ax = I::abs(a), ay = I::abs(b);
    const V m = I::select(I::gt(ax, ay), ax, ay);
    const auto big = I::ge(m, I::set1(0x1p500));
    const auto small = I::lt(m, I::set1(0x1p-500));
    const V s = I::select(big, I::set1(0x1p-600), I::select(small, I::set1(0x1p600), I::set1(1.0)));
    const V us = I::select(big, I::set1(0x1p600), I::select(small, I::set1(0x1p-600), I::set1(1.0)));
    const V xs = I::mul(ax, s), ys = I::mul(ay, s);
    const V r = I::mul(I::sqrt(I::add(I::mul(xs, xs), I::mul(ys, ys))), us);
    const V inf = I::set1(std::numeric_limits<double>::infinity());
    return I::select(I::m_or(is_inf<I>(a), is_inf<I>(b)), inf, r);
}

// Principal square root.  With t = sqrt((|a| + |z|)/2): a > 0 gives
// (t, b/(2t)), a <= 0 gives (|b|/(2t), +-t) with the sign of b, so -0 and +0
// imaginary parts on the negative real axis give the two sides of the cut.
// Operands are scaled by 4^-1 (largest part >= 2^1020) or 4^53 (below
// 2^-1000) so that |a| + |z| cannot overflow and subnormal inputs keep
// their digits; the root scales back exactly by 2^1 or 2^-53.
// Infinities and NaN of sqrt(a + ib), in C99's order of precedence, over
// the finite-operand result r.
template <class I>
KV_COLD Cx<I> csqrt_special(typename I::V a, typename I::V b, Cx<I> r) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V inf = I::set1(std::numeric_limits<double>::infinity());
    const V nan = I::set1(std::numeric_limits<double>::quiet_NaN());
    const V zero = I::set1(0.0);
    const M pos = I::gt(a, zero);
    const M a_inf = is_inf<I>(a), b_inf = is_inf<I>(b), b_nan = I::is_nan(b);
    const M any_nan = I::m_or(I::is_nan(a), b_nan);
    r.re = I::select(any_nan, nan, r.re);
    r.im = I::select(any_nan, nan, r.im);
    // +inf + iy: +inf + i0 with the sign of y (NaN stays NaN)
    const M a_pinf = I::m_and(a_inf, pos);
    r.re = I::select(a_pinf, a, r.re);
    r.im = I::select(a_pinf, I::select(b_nan, nan, I::copysign(zero, b)), r.im);
    // -inf + iy: 0 + i inf with the sign of y (NaN for y NaN)
    const M a_ninf = I::m_andnot(a_inf, pos);
    r.re = I::select(a_ninf, I::select(b_nan, nan, zero), r.re);
    r.im = I::select(a_ninf, I::copysign(inf, b), r.im);
    // x +- i inf: +inf +- i inf, whatever x is
    r.re = I::select(b_inf, inf, r.re);
    r.im = I::select(b_inf, b, r.im);
    return r;
}

// Principal square root.  With t = sqrt((|a| + |z|)/2): a > 0 gives
// (t, b/(2t)), a <= 0 gives (|b|/(2t), +-t) with the sign of b, so -0 and +0
// imaginary parts on the negative real axis give the two sides of the cut,
// and a = +-0 gives (t, +-t).  Operands are scaled by 4^-1 (largest part
// >= 2^1020) or 4^53 (below 2^-1000) so that |a| + |z| cannot overflow and
// subnormal inputs keep their digits; the root scales back exactly by 2^1
// or 2^-53.
template <class I>
KV_HOT Cx<I> csqrt(typename I::V a, typename I::V b) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V zero = I::set1(0.0);
    const V ax = I::abs(a), ay = I::abs(b);
    const V m = I::select(I::gt(ax, ay), ax, ay);
    const M big = I::ge(m, I::set1(0x1p1020));
    const M small = I::lt(m, I::set1(0x1p-1000));
    const V s = I::select(big, I::set1(0.25), I::select(small, I::set1(0x1p106), I::set1(1.0)));
    const V us = I::select(big, I::set1(2.0), I::select(small, I::set1(0x1p-53), I::set1(1.0)));
    const V xa = I::mul(ax, s), ya = I::mul(ay, s), yb = I::mul(b, s);
    const V d = hypot_scaled<I>(xa, ya);
    const V t = I::sqrt(I::mul(I::set1(0.5), I::add(d, xa)));
    const V u = I::mul(I::set1(0.5), I::div(yb, t));
    const M pos = I::gt(a, zero);
    const Cx<I> r{I::mul(I::select(I::ge(a, zero), t, I::abs(u)), us),
                  I::mul(I::select(pos, u, I::copysign(t, b)), us)};
    if (I::any(not_finite<I>(ax, ay))) return csqrt_special<I>(a, b, r);
    return r;
}

// (a + ib)(c + id) by the four products; where both parts come out NaN,
// C99's recovery: infinite operands boxed to +-1 (NaN partners to +-0), or
// NaN operands set to +-0 when a product overflowed, and the product
// recomputed times infinity.
template <class I>
KV_COLD Cx<I> cmul_recover(typename I::V a, typename I::V b, typename I::V c, typename I::V d,
                           Cx<I> r, typename I::Mask both_nan) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V ac = I::mul(a, c), bd = I::mul(b, d), ad = I::mul(a, d), bc = I::mul(b, c);
    const V one = I::set1(1.0), zero = I::set1(0.0);
    const V inf = I::set1(std::numeric_limits<double>::infinity());
    auto box = [&](V x) { return I::copysign(I::select(is_inf<I>(x), one, zero), x); };
    auto nan_to_zero = [&](V x) { return I::select(I::is_nan(x), I::copysign(zero, x), x); };
    const M ab_inf = I::m_or(is_inf<I>(a), is_inf<I>(b));
    const M cd_inf = I::m_or(is_inf<I>(c), is_inf<I>(d));
    V A = a, B = b, Cc = c, D = d;
    // first rule: a or b infinite
    A = I::select(ab_inf, box(A), A);
    B = I::select(ab_inf, box(B), B);
    Cc = I::select(ab_inf, nan_to_zero(Cc), Cc);
    D = I::select(ab_inf, nan_to_zero(D), D);
    // second rule: c or d infinite (sees the first rule's a, b)
    Cc = I::select(cd_inf, box(Cc), Cc);
    D = I::select(cd_inf, box(D), D);
    A = I::select(cd_inf, nan_to_zero(A), A);
    B = I::select(cd_inf, nan_to_zero(B), B);
    // third rule: no operand infinite but a product overflowed
    const M prod_inf = I::m_or(I::m_or(is_inf<I>(ac), is_inf<I>(bd)),
                               I::m_or(is_inf<I>(ad), is_inf<I>(bc)));
    const M third = I::m_andnot(prod_inf, I::m_or(ab_inf, cd_inf));
    A = I::select(third, nan_to_zero(A), A);
    B = I::select(third, nan_to_zero(B), B);
    Cc = I::select(third, nan_to_zero(Cc), Cc);
    D = I::select(third, nan_to_zero(D), D);
    const M recalc = I::m_and(both_nan, I::m_or(I::m_or(ab_inf, cd_inf), third));
    const V x = I::mul(inf, I::sub(I::mul(A, Cc), I::mul(B, D)));
    const V y = I::mul(inf, I::add(I::mul(A, D), I::mul(B, Cc)));
    r.re = I::select(recalc, x, r.re);
    r.im = I::select(recalc, y, r.im);
    return r;
}

template <class I>
KV_HOT Cx<I> cmul_c99(typename I::V a, typename I::V b, typename I::V c, typename I::V d) {
    const Cx<I> r{I::sub(I::mul(a, c), I::mul(b, d)), I::add(I::mul(a, d), I::mul(b, c))};
    const typename I::Mask both_nan = I::m_and(I::is_nan(r.re), I::is_nan(r.im));
    if (I::any(both_nan)) return cmul_recover<I>(a, b, c, d, r, both_nan);
    return r;
}

// (a + ib)/(c + id) by Smith's method, dividing through by the larger of
// |c| and |d|, with GCC's scalings (halving near the top of the range,
// 2^52 for tiny operands) and its alternative order when the ratio is
// subnormal; where both parts come out NaN, C99's recovery of infinities
// (finite / 0, infinite / finite) and zeros (finite / infinite).
// C99's recovery of a quotient that came out NaN + i NaN, on the scaled
// operands.
template <class I>
KV_COLD Cx<I> cdiv_recover(typename I::V a, typename I::V b, typename I::V c, typename I::V d,
                           Cx<I> r, typename I::Mask both_nan) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V zero = I::set1(0.0), one = I::set1(1.0);
    const V inf = I::set1(std::numeric_limits<double>::infinity());
    auto box = [&](V x) { return I::copysign(I::select(is_inf<I>(x), one, zero), x); };
    auto finite = [&](V x) { return I::lt(I::abs(x), inf); };
    // finite or infinite / zero: infinity with the signs
    const M zero_div = I::m_and(I::m_and(I::eq(c, zero), I::eq(d, zero)),
                                I::m_or(I::m_andnot(both_nan, I::is_nan(a)),
                                        I::m_andnot(both_nan, I::is_nan(b))));
    const V sinf = I::copysign(inf, c);
    // infinite / finite
    const M inf_num = I::m_andnot(
        I::m_and(I::m_or(is_inf<I>(a), is_inf<I>(b)), I::m_and(finite(c), finite(d))), zero_div);
    const V A = box(a), B = box(b);
    const V x2 = I::mul(inf, I::add(I::mul(A, c), I::mul(B, d)));
    const V y2 = I::mul(inf, I::sub(I::mul(B, c), I::mul(A, d)));
    // finite / infinite
    const M inf_den = I::m_andnot(
        I::m_andnot(I::m_and(I::m_or(is_inf<I>(c), is_inf<I>(d)), I::m_and(finite(a), finite(b))),
                    zero_div),
        inf_num);
    const V Cb = box(c), Db = box(d);
    const V x3 = I::mul(zero, I::add(I::mul(a, Cb), I::mul(b, Db)));
    const V y3 = I::mul(zero, I::sub(I::mul(b, Cb), I::mul(a, Db)));
    const M z1 = I::m_and(both_nan, zero_div);
    const M z2 = I::m_and(both_nan, inf_num);
    const M z3 = I::m_and(both_nan, inf_den);
    r.re = I::select(z1, I::mul(sinf, a), I::select(z2, x2, I::select(z3, x3, r.re)));
    r.im = I::select(z1, I::mul(sinf, b), I::select(z2, y2, I::select(z3, y3, r.im)));
    return r;
}

template <class I>
KV_HOT Cx<I> cdiv_c99(typename I::V a, typename I::V b, typename I::V c, typename I::V d) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V RBIG = I::set1(std::numeric_limits<double>::max() / 2);
    const V RMIN = I::set1(std::numeric_limits<double>::min());
    const V RMIN2 = I::set1(std::numeric_limits<double>::epsilon());
    const V RMINSCAL = I::set1(1.0 / std::numeric_limits<double>::epsilon());
    const V RMAX2 = I::set1((std::numeric_limits<double>::max() / 2) *
                            std::numeric_limits<double>::epsilon());
    const V half = I::set1(0.5);
    const V ac = I::abs(c), ad = I::abs(d);
    const M d_larger = I::lt(ac, ad);
    // the divisor's larger part (by the same test as the branch)
    const V big_part = I::select(d_larger, ad, ac);
    const M halve = I::ge(big_part, RBIG);
    a = I::select(halve, I::mul(a, half), a);
    b = I::select(halve, I::mul(b, half), b);
    c = I::select(halve, I::mul(c, half), c);
    d = I::select(halve, I::mul(d, half), d);
    const V aa = I::abs(a), ab = I::abs(b);
    const V bp = I::select(d_larger, I::abs(d), I::abs(c));
    const M tiny = I::lt(bp, RMIN2);
    const M small_num = I::m_or(
        I::m_and(I::lt(aa, RMIN), I::m_and(I::lt(ab, RMAX2), I::lt(bp, RMAX2))),
        I::m_and(I::lt(ab, RMIN), I::m_and(I::lt(aa, RMAX2), I::lt(bp, RMAX2))));
    const M up = I::m_or(tiny, small_num);
    a = I::select(up, I::mul(a, RMINSCAL), a);
    b = I::select(up, I::mul(b, RMINSCAL), b);
    c = I::select(up, I::mul(c, RMINSCAL), c);
    d = I::select(up, I::mul(d, RMINSCAL), d);

    // |c| < |d|: p = c, q = d; otherwise p = d, q = c, with the numerator's
    // roles swapped likewise (num1 + i num2 over q (1 + ratio^2)).
    const V p = I::select(d_larger, c, d), q = I::select(d_larger, d, c);
    const V ratio = I::div(p, q);
    const V denom = I::add(I::mul(p, ratio), q);
    const M normal = I::gt(I::abs(ratio), RMIN);
    // d larger: x = (a r + b)/den, y = (b r - a)/den
    // c larger: x = (b r + a)/den, y = (b - a r)/den
    const V xr_n = I::select(d_larger, I::add(I::mul(a, ratio), b), I::add(I::mul(b, ratio), a));
    const V yr_n = I::select(d_larger, I::sub(I::mul(b, ratio), a), I::sub(b, I::mul(a, ratio)));
    Cx<I> r{I::div(xr_n, denom), I::div(yr_n, denom)};
    if (!I::all_set(normal)) {
        // a subnormal ratio: the other order of the products
        const V a_q = I::div(a, q), b_q = I::div(b, q);
        const V xr_s = I::select(d_larger, I::add(I::mul(c, a_q), b), I::add(a, I::mul(d, b_q)));
        const V yr_s = I::select(d_larger, I::sub(I::mul(c, b_q), a), I::sub(b, I::mul(d, a_q)));
        r.re = I::div(I::select(normal, xr_n, xr_s), denom);
        r.im = I::div(I::select(normal, yr_n, yr_s), denom);
    }
    const M both_nan = I::m_and(I::is_nan(r.re), I::is_nan(r.im));
    if (I::any(both_nan)) return cdiv_recover<I>(a, b, c, d, r, both_nan);
    return r;
}

// Plain product, for loops whose operands are finite (there it equals the
// C99 product bit for bit).
template <class I>
KV_HOT Cx<I> cmul_plain(const Cx<I>& x, const Cx<I>& y) {
    return Cx<I>{I::sub(I::mul(x.re, y.re), I::mul(x.im, y.im)),
                 I::add(I::mul(x.re, y.im), I::mul(x.im, y.re))};
}

// exp(x + iy) = e^x (cos y + i sin y): SLEEF's exp (1 ulp) and sincos
// (3.5 ulp), the pair the member sums use, so a point's height factor is
// the column's.  C99's special values: y = +-0 keeps its zero; x = +-inf
// with finite y gives +inf or 0 times the signs of cos y and sin y; an
// infinite or NaN y gives NaN + i NaN for finite x, (+inf, NaN) for
// x = +inf and (+0, +-0) for x = -inf; a NaN x gives (NaN, y) for y = 0.
// C99's special values of exp(x + iy) over the plain result r, where x
// is NaN, infinite or above 709 or y is not finite.
template <class I>
KV_COLD Cx<I> cexp_special(typename I::V x, typename I::V y, typename I::V e, typename I::V sn,
                           typename I::V cs, Cx<I> r) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V zero = I::set1(0.0);
    const V inf = I::set1(std::numeric_limits<double>::infinity());
    const V nan = I::set1(std::numeric_limits<double>::quiet_NaN());
    const M y_zero = I::eq(y, zero);
    const M y_fin = I::lt(I::abs(y), inf);
    const M x_nan = I::is_nan(x), x_inf = is_inf<I>(x);
    const M x_pos = I::gt(x, zero);
    // y = +-0: (e^x, y) -- also x = +-inf (e^x = +inf or 0) and NaN x
    r.re = I::select(y_zero, e, r.re);
    r.im = I::select(y_zero, y, r.im);
    // x = +-inf, y finite non-zero: value times the signs of cos and sin
    const M inf_fin = I::m_andnot(I::m_and(x_inf, y_fin), y_zero);
    const V val = I::select(x_pos, inf, zero);
    r.re = I::select(inf_fin, I::copysign(val, cs), r.re);
    r.im = I::select(inf_fin, I::copysign(val, sn), r.im);
    // y infinite or NaN
    const M y_bad = I::m_or(is_inf<I>(y), I::is_nan(y));
    const M pinf_bad = I::m_and(y_bad, I::m_and(x_inf, x_pos));
    const M ninf_bad = I::m_and(y_bad, I::m_andnot(x_inf, x_pos));
    const M rest_bad = I::m_andnot(y_bad, x_inf);
    r.re = I::select(rest_bad, nan, I::select(pinf_bad, inf, I::select(ninf_bad, zero, r.re)));
    r.im = I::select(rest_bad, nan,
                     I::select(pinf_bad, I::sub(y, y), I::select(ninf_bad, I::copysign(zero, y), r.im)));
    // NaN x with y != 0
    const M xnan_rest = I::m_andnot(x_nan, y_zero);
    r.re = I::select(xnan_rest, nan, r.re);
    r.im = I::select(xnan_rest, nan, r.im);
    return r;
}

template <class I>
KV_HOT Cx<I> cexp(typename I::V x, typename I::V y) {
    using V = typename I::V;
    V sn, cs;
    I::sincos_u35(y, sn, cs);
    const V e = I::exp_u10(x);
    const Cx<I> r{I::mul(cs, e), I::mul(e, sn)};
    const typename I::Mask plain =
        I::m_and(I::le(x, I::set1(709.0)), I::lt(I::abs(y), I::set1(std::numeric_limits<double>::infinity())));
    if (!I::all_set(plain)) return cexp_special<I>(x, y, e, sn, cs, r);
    return r;
}

// cos(x + iy) = cos x cosh y - i sin x sinh y, sin(x + iy) = sin x cosh y +
// i cos x sinh y, from SLEEF's 1-ulp sincos, sinh and cosh.  With re_lo,
// x is the double-double x + *re_lo (cos x and sin x turned by it).
template <class I>
inline void ccos_csin(const Cx<I>& z, Cx<I>& c, Cx<I>& s,
                      const typename I::V* re_lo = nullptr) {
    using V = typename I::V;
    V sx, cx;
    I::sincos_u10(z.re, sx, cx);
    if (re_lo != nullptr) phase_turn<I>(*re_lo, sx, cx);
    const V ch = I::cosh_u10(z.im), sh = I::sinh_u10(z.im);
    // x = +-0: sin x = +-0 times cosh or sinh keeps its zero even where they
    // overflow (C99: cos(+-0 + i inf) = inf -+ i0)
    const typename I::Mask x_zero = I::eq(z.re, I::set1(0.0));
    const V sx_sh = I::select(x_zero, I::mul(sx, I::copysign(I::set1(1.0), sh)), I::mul(sx, sh));
    const V sx_ch = I::select(x_zero, sx, I::mul(sx, ch));
    c = Cx<I>{I::mul(cx, ch), I::neg(sx_sh)};
    s = Cx<I>{sx_ch, I::mul(cx, sh)};
}

}  // namespace
}  // namespace kv899
