// J0(z) and J1(z)/z over lanes of arguments, written once over an
// instruction-set description `I`; the one-lane instantiation is the batch
// path's Bessel function and every vector lane gives its bits.
//
// Four methods, chosen by the squared modulus u = |z|^2:
//   u < 1e-12        two-term Taylor formulas,
//   u < 64           power series (|z| < 8),
//   u < 625          Miller's backward recurrence normalised by the Neumann
//                    sum J0 + 2 (J2 + J4 + ...) = 1 (8 <= |z| < 25),
//   otherwise        Hankel's asymptotic expansion (also for NaN u).
// Each method has a real version, taken when Im z is exactly zero, so that
// real arguments give results with imaginary part +0.0, and works on the
// argument with non-negative real part (both functions are even).
//
// A vector holds arguments of one method (j0_array groups them).  Where a
// method's length depends on the argument -- the terms of the series and
// of the expansion, the start of the recurrence -- every lane runs the
// scalar loop under a mask: a lane that has stopped keeps its values, a
// lane that has not yet started keeps its seed, so each lane does exactly
// the operations of its scalar computation.
//
// Internal linkage throughout (see member_tables.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vecmath/elementary.hpp"
#include "vecmath/isa_scalar.hpp"

namespace kv899 {
namespace {

// 1/k for 1 <= k <= 81 (0 at k = 0), so the loops multiply instead of divide.
struct InvTable {
    double v[82];
    constexpr InvTable() : v() {
        for (int k = 1; k < 82; ++k) v[k] = 1.0 / static_cast<double>(k);
    }
};
constexpr InvTable KV_INV_K{};

// 1/(k!)^2 for k <= 23, each rounded once from its exact value: the power
// series of J0 in w = -z^2/4 as a polynomial (the column path's head and
// tail, see j0_series_horner).
constexpr double KV_J0_SERIES[24] = {
    0x1.0000000000000p+0,
    0x1.0000000000000p+0,
    0x1.0000000000000p-2,
    0x1.c71c71c71c71cp-6,
    0x1.c71c71c71c71cp-10,
    0x1.23456789abcdfp-14,
    0x1.02e85c0898b71p-19,
    0x1.522a43f65486ap-25,
    0x1.522a43f65486ap-31,
    0x1.0b313289be0b9p-37,
    0x1.5601885e63e5dp-44,
    0x1.69ca9cf3b7f54p-51,
    0x1.4197a7f5154bcp-58,
    0x1.e725594ee52e9p-66,
    0x1.3e22d70ef3b5fp-73,
    0x1.69f7da8510bcdp-81,
    0x1.69f7da8510bcdp-89,
    0x1.40a2dc2460523p-97,
    0x1.faaf2fa1c79e5p-106,
    0x1.674f8e46c208cp-114,
    0x1.cbeaf38dc529fp-123,
    0x1.0afb53e9cec0bp-131,
    0x1.1a6d4e307528fp-140,
    0x1.1159d2b18fe1fp-149,
};

constexpr double KV_PI_D = 3.141592653589793;

// Arithmetic of the two kinds of argument.  RealN: one real per lane;
// CplxN: a complex pair per lane, products inside the loops by the plain
// formula (their operands are finite), C99 products and quotients where
// non-finite values can arrive.
template <class I>
struct RealN {
    using V = typename I::V;
    using M = typename I::Mask;
    using T = V;
    static T c(double x) { return I::set1(x); }
    static T add(T a, T b) { return I::add(a, b); }
    static T sub(T a, T b) { return I::sub(a, b); }
    static T mul(T a, T b) { return I::mul(a, b); }
    static T mul_c99(T a, T b) { return I::mul(a, b); }
    static T scale(T a, V s) { return I::mul(a, s); }
    static T add_real(T a, double c) { return I::add(a, I::set1(c)); }
    static V sq_size(T a) { return I::mul(a, a); }
    static V part_size(T a) { return I::abs(a); }
    static T inv_times(double num, T z) { return I::div(I::set1(num), z); }
    static T div(T a, T b) { return I::div(a, b); }
    static T root(T a) { return I::sqrt(a); }
    static void cos_sin(T z, T& c, T& s, const V* lo) {
        I::sincos_u10(z, s, c);
        if (lo != nullptr) phase_turn<I>(*lo, s, c);
    }
    static T sel(M m, T a, T b) { return I::select(m, a, b); }
};

template <class I>
struct CplxN {
    using V = typename I::V;
    using M = typename I::Mask;
    using T = Cx<I>;
    static T c(double x) { return T{I::set1(x), I::set1(0.0)}; }
    static T add(T a, T b) { return T{I::add(a.re, b.re), I::add(a.im, b.im)}; }
    static T sub(T a, T b) { return T{I::sub(a.re, b.re), I::sub(a.im, b.im)}; }
    static T mul(T a, T b) { return cmul_plain<I>(a, b); }
    static T mul_c99(T a, T b) { return cmul_c99<I>(a.re, a.im, b.re, b.im); }
    static T scale(T a, V s) { return T{I::mul(a.re, s), I::mul(a.im, s)}; }
    static T add_real(T a, double c) { return T{I::add(a.re, I::set1(c)), a.im}; }
    static V sq_size(T a) { return I::add(I::mul(a.re, a.re), I::mul(a.im, a.im)); }
    static V part_size(T a) {
        const V x = I::abs(a.re), y = I::abs(a.im);
        return I::select(I::gt(x, y), x, y);
    }
    static T inv_times(double num, T z) { return cdiv_c99<I>(I::set1(num), I::set1(0.0), z.re, z.im); }
    static T div(T a, T b) { return cdiv_c99<I>(a.re, a.im, b.re, b.im); }
    static T root(T a) { return csqrt<I>(a.re, a.im); }
    static void cos_sin(T z, T& c, T& s, const V* lo) { ccos_csin<I>(z, c, s, lo); }
    static T sel(M m, T a, T b) { return T{I::select(m, a.re, b.re), I::select(m, a.im, b.im)}; }
};

// Power series with w = -z'^2/4: terms w^k/(k!)^2 for J0 and
// (1/2) w^k/(k!(k+1)!) for J1/z.  The J1/z sums are carried even when only
// J0 is wanted: their convergence is part of the stopping rule, so J0 has
// the same terms either way.
template <class I, class N, bool WithJ1>
inline void j_series(typename N::T zp, typename N::T w, typename N::T& J0, typename N::T& J1) {
    using T = typename N::T;
    using V = typename I::V;
    using M = typename I::Mask;
    T Tk = N::c(1.0), U = N::c(0.5), ST = N::c(1.0), SU = N::c(0.5);
    V MT = I::set1(1.0), MU = I::set1(0.25);
    M active = I::eq(MT, MT);  // every lane
    for (int k = 0; k <= 78; ++k) {
        const double r1 = KV_INV_K.v[k + 1], r2 = KV_INV_K.v[k + 2];
        Tk = N::sel(active, N::scale(N::mul(Tk, w), I::set1(r1 * r1)), Tk);
        U = N::sel(active, N::scale(N::mul(U, w), I::set1(r1 * r2)), U);
        ST = N::sel(active, N::add(ST, Tk), ST);
        SU = N::sel(active, N::add(SU, U), SU);
        const V nT = N::sq_size(Tk), nU = N::sq_size(U);
        MT = I::select(active, I::select(I::gt(MT, nT), MT, nT), MT);
        MU = I::select(active, I::select(I::gt(MU, nU), MU, nU), MU);
        const M done = I::m_and(I::le(nT, I::mul(I::set1(1e-38), MT)),
                                I::le(nU, I::mul(I::set1(1e-38), MU)));
        active = I::m_andnot(active, done);
        if (!I::any(active)) break;
    }
    J0 = ST;
    if (WithJ1) J1 = N::mul(zp, SU);
}

// The column path's power series of J0: a polynomial of fixed degree in
// w = -z'^2/4 (coefficients 1/(k!)^2, KV_J0_SERIES) by Horner's rule, with
// no stopping test, the degree from |z|^2 (j_method_column) so that the
// first term left out is below 2e-17 of the largest value: a vector costs
// `degree` multiply-adds, where the series above carries J1/z along and
// tests every term.
template <class I, class N>
inline typename N::T j0_series_horner(typename N::T w, int degree) {
    typename N::T p = N::c(KV_J0_SERIES[degree]);
    for (int k = degree - 1; k >= 0; --k) p = N::add_real(N::mul(p, w), KV_J0_SERIES[k]);
    return p;
}

// Miller's backward recurrence J_{n-1} = (2n/z) J_n - J_{n+1} from a tiny
// seed at n0 = 2 floor(0.75 |z| + 16), rescaled by 1e-250 before it can
// overflow, normalised by the Neumann sum J0 + 2 (J2 + J4 + ...) = 1.
template <class I, class N, bool WithJ1>
inline void j_recurrence(typename N::T zp, typename I::V u, typename N::T& J0, typename N::T& J1) {
    using T = typename N::T;
    using V = typename I::V;
    using M = typename I::Mask;
    const T q = N::inv_times(2.0, zp);
    const V h = I::trunc_small(I::add(I::mul(I::set1(0.75), I::sqrt(u)), I::set1(16.0)));
    const V n0 = I::add(h, h);
    double n_top = 0.0;
    {
        alignas(64) double lanes[I::W];
        I::store(lanes, n0);
        for (std::size_t l = 0; l < I::W; ++l) n_top = lanes[l] > n_top ? lanes[l] : n_top;
    }
    const V big = I::set1(1e250), shrink = I::set1(1e-250);
    T Jnp1 = N::c(0.0), Jn = N::c(1e-280), S = N::c(0.0), J1s = N::c(0.0), Jlow = N::c(0.0);
    for (int n = static_cast<int>(n_top); n >= 1; --n) {
        const V nv = I::set1(static_cast<double>(n));
        const M on = I::le(nv, n0);  // lanes whose recurrence has started
        if ((n & 1) == 0) S = N::sel(on, N::add(S, N::scale(Jn, I::set1(2.0))), S);
        const T Jm = N::sub(N::mul(N::scale(q, nv), Jn), Jnp1);
        if (n == 2) J1s = Jm;
        if (n == 1) {
            Jlow = Jm;
            break;
        }
        Jnp1 = N::sel(on, Jn, Jnp1);
        Jn = N::sel(on, Jm, Jn);
        const M over = I::m_and(on, I::gt(N::part_size(Jm), big));
        if (I::any(over)) {
            Jnp1 = N::sel(over, N::scale(Jnp1, shrink), Jnp1);
            Jn = N::sel(over, N::scale(Jn, shrink), Jn);
            S = N::sel(over, N::scale(S, shrink), S);
            J1s = N::sel(over, N::scale(J1s, shrink), J1s);
        }
    }
    const M over = I::gt(N::part_size(Jlow), big);
    Jlow = N::sel(over, N::scale(Jlow, shrink), Jlow);
    S = N::sel(over, N::scale(S, shrink), S);
    J1s = N::sel(over, N::scale(J1s, shrink), J1s);
    S = N::add(S, Jlow);
    const T s = N::inv_times(1.0, S);
    J0 = N::mul_c99(Jlow, s);
    if (WithJ1) J1 = N::mul_c99(J1s, s);
}

// P and Q of Hankel's expansion of order 0 (mu = 0) or 1 (mu = 4), summed
// until the terms stop decreasing, fall below 1e-20, or 40 terms are used.
template <class I, class N>
inline void j_hankel_pq(typename N::T v, double mu, typename N::T& P, typename N::T& Q) {
    using T = typename N::T;
    using V = typename I::V;
    using M = typename I::Mask;
    T t = N::c(1.0);
    P = N::c(1.0);
    Q = N::c(0.0);
    V prev = I::set1(std::numeric_limits<double>::infinity());
    M active = I::eq(prev, prev);
    for (int k = 1; k <= 40; ++k) {
        const double m = 2.0 * k - 1.0;
        const double c = (mu - m * m) * 0.125 * KV_INV_K.v[k];
        t = N::sel(active, N::scale(N::mul(t, v), I::set1(c)), t);
        const V nt = N::sq_size(t);
        active = I::m_and(active, I::lt(nt, prev));  // not yet past the smallest term
        switch (k & 3) {
            case 1: Q = N::sel(active, N::add(Q, t), Q); break;
            case 2: P = N::sel(active, N::sub(P, t), P); break;
            case 3: Q = N::sel(active, N::sub(Q, t), Q); break;
            default: P = N::sel(active, N::add(P, t), P); break;
        }
        prev = I::select(active, nt, prev);
        active = I::m_andnot(active, I::lt(nt, I::set1(1e-40)));
        if (!I::any(active)) break;
    }
}

// J0 = R [cos z (P0 + Q0) + sin z (P0 - Q0)] and its order-1 twin, with
// R = sqrt(2/(pi z)) / sqrt(2): the 1/sqrt(2) of cos(z - pi/4) and
// cos(z - 3 pi/4) written through cos z and sin z.  With lo, Re z is the
// double-double Re z + *lo: only the phase needs it (double_double.hpp); the
// slowly varying P, Q and R take z itself.
template <class I, class N, bool WithJ1>
inline void j_asymptotic(typename N::T zp, typename N::T& J0, typename N::T& J1,
                         const typename I::V* lo = nullptr) {
    using T = typename N::T;
    const T v = N::inv_times(1.0, zp);
    T P0, Q0;
    j_hankel_pq<I, N>(v, 0.0, P0, Q0);
    const T R = N::root(N::inv_times(1.0, N::scale(zp, I::set1(KV_PI_D))));
    T cz, sz;
    N::cos_sin(zp, cz, sz, lo);
    J0 = N::mul_c99(R, N::add(N::mul_c99(cz, N::add(P0, Q0)), N::mul_c99(sz, N::sub(P0, Q0))));
    if (WithJ1) {
        T P1, Q1;
        j_hankel_pq<I, N>(v, 4.0, P1, Q1);
        J1 = N::mul_c99(R, N::add(N::mul_c99(cz, N::sub(Q1, P1)), N::mul_c99(sz, N::add(P1, Q1))));
    }
}

// Method of an argument: 0 tiny, 1..3 real series / recurrence /
// asymptotic, 4..6 complex ones.
inline int j_method(double x, double y) {
    const double u = x * x + y * y;
    if (u < 1e-12) return 0;
    const int base = y == 0.0 ? 1 : 4;
    if (u < 64.0) return base;
    if (u < 625.0) return base + 1;
    return base + 2;
}

// The column path's method: as j_method, with the power series split by
// |z|^2 into polynomials of degree 11 (below 4), 16 (below 16) and 23
// (below 64): methods 7, 8, 9 real, 10, 11, 12 complex.
inline int j_method_column(double x, double y) {
    const int g = j_method(x, y);
    if (g != 1 && g != 4) return g;
    const double u = x * x + y * y;
    const int cls = u < 4.0 ? 0 : u < 16.0 ? 1 : 2;
    return (g == 1 ? 7 : 10) + cls;
}

inline constexpr int KV_J0_SERIES_DEGREE[3] = {11, 16, 23};

// The tiny-argument formulas (the same scalar code on every path).
inline void j_tiny(double x, double y, double* j0, double* j1x) {
    const double d = x * x - y * y, p = 2.0 * x * y;
    j0[0] = 1.0 - 0.25 * d;
    j0[1] = -0.25 * p;
    if (j1x != nullptr) {
        j1x[0] = 0.5 - 0.0625 * d;
        j1x[1] = -0.0625 * p;
    }
}

// One vector of arguments of method `method` (1..6) from x[], y[]: J0 into
// (j0r, j0i) and, when asked, J1/z into (j1r, j1i).  With x_lo, the real
// parts are the double-doubles x + x_lo; the asymptotic methods take the low
// parts into their phase, the others (|z| < 25, where a phase error of an
// ulp is below 1e-14) do not need them.
template <class I, bool WithJ1>
inline void j_vector(int method, const double* x, const double* y, double* j0r, double* j0i,
                     double* j1r, double* j1i, const double* x_lo = nullptr) {
    using V = typename I::V;
    const V xv = I::load(x), yv = I::load(y);
    // the low part of the argument taken with non-negative real part
    V lo_v = I::set1(0.0);
    const bool with_lo = x_lo != nullptr && (method == 3 || method == 6);
    if (with_lo) {
        const V l = I::load(x_lo);
        lo_v = I::select(I::lt(xv, I::set1(0.0)), I::neg(l), l);
    }
    const V* lo = with_lo ? &lo_v : nullptr;
    if (method >= 7) {
        // the column path's polynomial series (J0 only)
        const int degree = KV_J0_SERIES_DEGREE[(method - 7) % 3];
        if (method <= 9) {
            using N = RealN<I>;
            const V a = I::abs(xv);
            I::store(j0r, j0_series_horner<I, N>(I::div(I::neg(I::mul(a, a)), I::set1(4.0)), degree));
            I::store(j0i, I::set1(0.0));
            return;
        }
        using N = CplxN<I>;
        const auto flip = I::lt(xv, I::set1(0.0));
        const Cx<I> zp{I::select(flip, I::neg(xv), xv), I::select(flip, I::neg(yv), yv)};
        const V four = I::set1(4.0);
        const Cx<I> w{I::div(I::neg(I::sub(I::mul(zp.re, zp.re), I::mul(zp.im, zp.im))), four),
                      I::div(I::neg(I::mul(I::mul(I::set1(2.0), zp.re), zp.im)), four)};
        const Cx<I> J0 = j0_series_horner<I, N>(w, degree);
        I::store(j0r, J0.re);
        I::store(j0i, J0.im);
        return;
    }
    if (method <= 3) {
        using N = RealN<I>;
        const V a = I::abs(xv);
        const V u = I::add(I::mul(xv, xv), I::mul(yv, yv));
        V J0 = I::set1(0.0), J1 = I::set1(0.0);
        if (method == 1) {
            j_series<I, N, WithJ1>(a, I::div(I::neg(I::mul(a, a)), I::set1(4.0)), J0, J1);
        } else if (method == 2) {
            j_recurrence<I, N, WithJ1>(a, u, J0, J1);
        } else {
            j_asymptotic<I, N, WithJ1>(a, J0, J1, lo);
        }
        I::store(j0r, J0);
        I::store(j0i, I::set1(0.0));
        if (WithJ1) {
            I::store(j1r, I::div(J1, a));
            I::store(j1i, I::set1(0.0));
        }
        return;
    }
    using N = CplxN<I>;
    using T = typename N::T;
    const V u = I::add(I::mul(xv, xv), I::mul(yv, yv));
    const auto flip = I::lt(xv, I::set1(0.0));
    const T zp{I::select(flip, I::neg(xv), xv), I::select(flip, I::neg(yv), yv)};
    const V four = I::set1(4.0);
    const T w{I::div(I::neg(I::sub(I::mul(zp.re, zp.re), I::mul(zp.im, zp.im))), four),
              I::div(I::neg(I::mul(I::mul(I::set1(2.0), zp.re), zp.im)), four)};
    T J0 = N::c(0.0), J1 = N::c(0.0);
    if (method == 4) {
        j_series<I, N, WithJ1>(zp, w, J0, J1);
    } else if (method == 5) {
        j_recurrence<I, N, WithJ1>(zp, u, J0, J1);
    } else {
        j_asymptotic<I, N, WithJ1>(zp, J0, J1, lo);
    }
    I::store(j0r, J0.re);
    I::store(j0i, J0.im);
    if (WithJ1) {
        const T q = N::div(J1, zp);
        I::store(j1r, q.re);
        I::store(j1i, q.im);
    }
}

// One argument on the one-lane path: what every lane of j0_array gives
// (x_lo: the low part of a double-double real part, or null).
template <bool WithJ1>
inline void j_one(double x, double y, double* j0, double* j1x, const double* x_lo = nullptr) {
    const int g = j_method(x, y);
    if (g == 0) {
        j_tiny(x, y, j0, WithJ1 ? j1x : nullptr);
        return;
    }
    double unused[2];
    double* j1 = WithJ1 ? j1x : unused;
    j_vector<IsaScalar, WithJ1>(g, &x, &y, &j0[0], &j0[1], &j1[0], &j1[1], x_lo);
}

// J0 (and J1/z when j1r is not null) of n arguments x[i] + i y[i].  The
// arguments are taken in chunks of 64 and sorted by method; each method's
// arguments go through it a vector at a time, the last vector padded with
// copies of the group's first argument (which end no loop later than it).
// x_lo, when not null, holds the low parts of double-double real parts.
// Column: the column path's methods (j_method_column; J0 only).
template <class I, bool WithJ1, bool Column = false>
void j0_array(const double* x, const double* y, std::size_t n, double* j0r, double* j0i,
              double* j1r, double* j1i, const double* x_lo = nullptr) {
    static_assert(!(Column && WithJ1), "the column methods give J0 only");
    constexpr std::size_t CH = 64;
    constexpr std::size_t PAD = CH + I::W;
    constexpr int G = Column ? 13 : 7;
    for (std::size_t c0 = 0; c0 < n; c0 += CH) {
        const std::size_t nc = n - c0 < CH ? n - c0 : CH;
        std::uint8_t idx[G][CH];
        std::size_t cnt[G] = {};
        for (std::size_t i = 0; i < nc; ++i) {
            const std::size_t g = static_cast<std::size_t>(
                Column ? j_method_column(x[c0 + i], y[c0 + i]) : j_method(x[c0 + i], y[c0 + i]));
            idx[g][cnt[g]++] = static_cast<std::uint8_t>(i);
        }
        for (std::size_t k = 0; k < cnt[0]; ++k) {
            const std::size_t i = c0 + idx[0][k];
            double a[2], b[2];
            j_tiny(x[i], y[i], a, WithJ1 ? b : nullptr);
            j0r[i] = a[0];
            j0i[i] = a[1];
            if (WithJ1) {
                j1r[i] = b[0];
                j1i[i] = b[1];
            }
        }
        for (int g = 1; g < G; ++g) {
            const std::size_t m = cnt[g];
            if (m == 0) continue;
            alignas(64) double gx[PAD], gy[PAD], gl[PAD], o0r[PAD], o0i[PAD], o1r[PAD], o1i[PAD];
            const std::size_t padded = (m + I::W - 1) / I::W * I::W;
            for (std::size_t k = 0; k < padded; ++k) {
                const std::size_t i = c0 + idx[g][k < m ? k : 0];
                gx[k] = x[i];
                gy[k] = y[i];
                gl[k] = x_lo != nullptr ? x_lo[i] : 0.0;
            }
            for (std::size_t k = 0; k < padded; k += I::W) {
                j_vector<I, WithJ1>(g, gx + k, gy + k, o0r + k, o0i + k, o1r + k, o1i + k,
                                    x_lo != nullptr ? gl + k : nullptr);
            }
            for (std::size_t k = 0; k < m; ++k) {
                const std::size_t i = c0 + idx[g][k];
                j0r[i] = o0r[k];
                j0i[i] = o0i[k];
                if (WithJ1) {
                    j1r[i] = o1r[k];
                    j1i[i] = o1i[k];
                }
            }
        }
    }
}

}  // namespace
}  // namespace kv899
