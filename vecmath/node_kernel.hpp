// The per-node work of both paths, written once over an instruction-set
// description `I`: the two vertical decay constants, the six spectral
// factors, and (column path) the weighted coefficient tables and the
// Bessel-weighted nodes of the head and the tail.  The one-lane
// instantiation (IsaScalar) is what the batch path evaluates node by node;
// the column path runs the widest instantiation the CPU has over its nodes,
// and a remainder that does not fill a vector goes through the one-lane one.
// Each lane does the operations of the one-lane code, so both give the same
// bits.
//
// Internal linkage throughout (see member_tables.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "vecmath/bessel_kernel.hpp"
#include "vecmath/elementary.hpp"
#include "vecmath/node_tables.hpp"

namespace kv899 {
namespace {

// gamma(lam, k) = sqrt(i (lam + k)) * sqrt(-i (lam - k)), principal roots.
// i w and -i w are C99 products with (0, 1) and (-0, -1), which fixes the
// signs of zero parts that reach the roots on the cuts; the two roots are
// multiplied by the plain formula.
template <class I>
inline Cx<I> decay_constant(const Cx<I>& lam, const Cx<I>& k) {
    using V = typename I::V;
    const V zero = I::set1(0.0), one = I::set1(1.0);
    const V w1r = I::add(lam.re, k.re), w1i = I::add(lam.im, k.im);
    const V w2r = I::sub(lam.re, k.re), w2i = I::sub(lam.im, k.im);
    const Cx<I> a = cmul_c99<I>(zero, one, w1r, w1i);
    const Cx<I> b = cmul_c99<I>(I::neg(zero), I::neg(one), w2r, w2i);
    const Cx<I> r1 = csqrt<I>(a.re, a.im);
    const Cx<I> r2 = csqrt<I>(b.re, b.im);
    return cmul_plain<I>(r1, r2);
}

// The low part of gamma(lam, k) at a node lam = (a + a_lo) + ib whose real
// part is a double-double, given g, the double gamma(a + ib, k) of
// decay_constant: one Newton step for the root of w = (lam - k)(lam + k),
//   gamma = g + (w - g^2)/(2 g) + O(|w - g^2|^2 / |g|^3),
// on g's branch.  The residual w - g^2 is some 1e-16 |w| and is formed to
// about 1e-32 |w|: lam - k and lam + k as double-doubles (TwoSum, a_lo
// added), every product of high parts with its exact error (Dekker's
// TwoProduct), the high products summed with their running rounding errors
// (Ogita, Rump and Oishi's Sum2: as accurate as a sum in twice the
// precision), products of low parts dropped (1e-32 |w|).  The Newton step
// gains nothing where |a_lo| approaches |lam - k| (a node within some
// 1e-8 |k| of a branch point, which the contour's bow keeps away from);
// at g = 0 and wherever a split or the quotient overflows the low part is 0.
template <class I>
inline Cx<I> decay_constant_lo(const Cx<I>& lam, typename I::V lam_lo, const Cx<I>& k,
                               const Cx<I>& g) {
    using V = typename I::V;
    // u = lam - k, v = lam + k: the high parts decay_constant forms
    const V ur = I::sub(lam.re, k.re), ui = I::sub(lam.im, k.im);
    const V vr = I::add(lam.re, k.re), vi = I::add(lam.im, k.im);
    const V ur_lo = I::add(two_sum_err<I>(lam.re, I::neg(k.re), ur), lam_lo);
    const V ui_lo = two_sum_err<I>(lam.im, I::neg(k.im), ui);
    const V vr_lo = I::add(two_sum_err<I>(lam.re, k.re, vr), lam_lo);
    const V vi_lo = two_sum_err<I>(lam.im, k.im, vi);
    // Re(w - g^2) = ur vr - ui vi - gr^2 + gi^2 + lows
    const V two_gr = I::add(g.re, g.re);
    const V p1 = I::mul(ur, vr), p2 = I::mul(ui, vi), p3 = I::mul(g.re, g.re),
            p4 = I::mul(g.im, g.im);
    const V s1 = I::sub(p1, p2), s2 = I::sub(s1, p3), s3 = I::add(s2, p4);
    const V c_re = I::add(I::add(two_sum_err<I>(p1, I::neg(p2), s1),
                                 two_sum_err<I>(s1, I::neg(p3), s2)),
                          two_sum_err<I>(s2, p4, s3));
    const V e_re = I::add(I::sub(two_prod_err<I>(ur, vr, p1), two_prod_err<I>(ui, vi, p2)),
                          I::sub(two_prod_err<I>(g.im, g.im, p4), two_prod_err<I>(g.re, g.re, p3)));
    const V x_re = I::sub(I::add(I::mul(ur, vr_lo), I::mul(ur_lo, vr)),
                          I::add(I::mul(ui, vi_lo), I::mul(ui_lo, vi)));
    const V r_re = I::add(s3, I::add(c_re, I::add(e_re, x_re)));
    // Im(w - g^2) = ur vi + ui vr - 2 gr gi + lows
    const V p5 = I::mul(ur, vi), p6 = I::mul(ui, vr), p7 = I::mul(two_gr, g.im);
    const V t1 = I::add(p5, p6), t2 = I::sub(t1, p7);
    const V c_im = I::add(two_sum_err<I>(p5, p6, t1), two_sum_err<I>(t1, I::neg(p7), t2));
    const V e_im = I::sub(I::add(two_prod_err<I>(ur, vi, p5), two_prod_err<I>(ui, vr, p6)),
                          two_prod_err<I>(two_gr, g.im, p7));
    const V x_im = I::add(I::add(I::mul(ur, vi_lo), I::mul(ur_lo, vi)),
                          I::add(I::mul(ui, vr_lo), I::mul(ui_lo, vr)));
    const V r_im = I::add(t2, I::add(c_im, I::add(e_im, x_im)));
    // (w - g^2)/(2 g) = (w - g^2) conj(g) / (2 |g|^2)
    const V n2 = I::add(I::mul(two_gr, g.re), I::mul(I::add(g.im, g.im), g.im));
    const V d_re = I::div(I::add(I::mul(r_re, g.re), I::mul(r_im, g.im)), n2);
    const V d_im = I::div(I::sub(I::mul(r_im, g.re), I::mul(r_re, g.im)), n2);
    return Cx<I>{finite_or_zero<I>(d_re), finite_or_zero<I>(d_im)};
}

template <class I>
inline Cx<I> c_neg(const Cx<I>& a) {
    return Cx<I>{I::neg(a.re), I::neg(a.im)};
}

template <class I>
inline Cx<I> c_mul(const Cx<I>& a, const Cx<I>& b) {
    return cmul_c99<I>(a.re, a.im, b.re, b.im);
}

// The six spectral factors for a numerator Nv (2 lam E on the batch path,
// 2 lam on the column path), the kernel without its Bessel or Hankel weight:
//   P0 = Nv/(gp + gm), P1 = Nv/D, D = k_m^2 gp + k_p^2 gm,
//   P2 = (gp - gm) P1, P3 = -gp P2, P4 = -gp gm P1, P5 = gm P2.
template <class I>
inline void spectral_factors(const Cx<I>& Nv, const Cx<I>& gp, const Cx<I>& gm,
                             const Cx<I>& k_p2, const Cx<I>& k_m2, Cx<I>* P) {
    const Cx<I> sum{I::add(gp.re, gm.re), I::add(gp.im, gm.im)};
    const Cx<I> dif{I::sub(gp.re, gm.re), I::sub(gp.im, gm.im)};
    const Cx<I> C0 = cdiv_c99<I>(Nv.re, Nv.im, sum.re, sum.im);
    const Cx<I> a = c_mul<I>(k_m2, gp), b = c_mul<I>(k_p2, gm);
    const Cx<I> D{I::add(a.re, b.re), I::add(a.im, b.im)};
    const Cx<I> C1 = cdiv_c99<I>(Nv.re, Nv.im, D.re, D.im);
    const Cx<I> Q = c_mul<I>(C1, dif);
    P[0] = C0;
    P[1] = C1;
    P[2] = Q;
    P[3] = c_mul<I>(c_neg<I>(gp), Q);
    P[4] = c_mul<I>(c_neg<I>(c_mul<I>(gp, gm)), C1);
    P[5] = c_mul<I>(Q, gm);
}

template <class I>
inline Cx<I> c_set(double re, double im) {
    return Cx<I>{I::set1(re), I::set1(im)};
}

// Column factors of nodes [0, n): decay constants and C_k = w * P_k with
// Nv = 2 lam, coefficient k of node i at coef[k * stride + i].
template <class I>
inline void factors_run(const FactorMedia& md, const FactorNodes& in, const FactorOut& out,
                        std::size_t i) {
    const Cx<I> lam{I::load(in.lam_re + i), I::load(in.lam_im + i)};
    const Cx<I> w{I::load(in.w_re + i), I::load(in.w_im + i)};
    const Cx<I> gp = decay_constant<I>(lam, c_set<I>(md.k_p[0], md.k_p[1]));
    const Cx<I> gm = decay_constant<I>(lam, c_set<I>(md.k_m[0], md.k_m[1]));
    const Cx<I> two_lam{I::add(lam.re, lam.re), I::add(lam.im, lam.im)};
    Cx<I> P[6];
    spectral_factors<I>(two_lam, gp, gm, c_set<I>(md.k_p2[0], md.k_p2[1]),
                        c_set<I>(md.k_m2[0], md.k_m2[1]), P);
    for (std::size_t k = 0; k < 6; ++k) {
        const Cx<I> C = c_mul<I>(w, P[k]);
        I::store(out.coef_re + k * out.stride + i, C.re);
        I::store(out.coef_im + k * out.stride + i, C.im);
    }
    I::store(out.gp_re + i, gp.re);
    I::store(out.gp_im + i, gp.im);
    I::store(out.gm_re + i, gm.re);
    I::store(out.gm_im + i, gm.im);
}

template <class I>
void column_factors_nodes(const FactorMedia& md, const FactorNodes& in, const FactorOut& out) {
    std::size_t i = 0;
    for (; i + I::W <= in.n; i += I::W) factors_run<I>(md, in, out, i);
    for (; i < in.n; ++i) factors_run<IsaScalar>(md, in, out, i);
}

// The head's bow at parameters t: Im lam = delta sin(pi t / L) and
// cos(pi t / L), from SLEEF's 1-ulp sincos (both paths' head).
template <class I>
inline void bow_run(const double* t, double L, double delta, std::size_t i, double* im,
                    double* cs) {
    using V = typename I::V;
    const V theta = I::div(I::mul(I::set1(KV_PI_D), I::load(t + i)), I::set1(L));
    V sn, c;
    I::sincos_u10(theta, sn, c);
    I::store(im + i, I::mul(I::set1(delta), sn));
    I::store(cs + i, c);
}

template <class I>
void bow_nodes(const double* t, std::size_t n, double L, double delta, double* im, double* cs) {
    std::size_t i = 0;
    for (; i + I::W <= n; i += I::W) bow_run<I>(t, L, delta, i, im, cs);
    for (; i < n; ++i) bow_run<IsaScalar>(t, L, delta, i, im, cs);
}

// The low parts of the phases x[i] = t[i] rho of the double-double nodes
// t[i] + t_lo[i] (double_double.hpp), one lane at a time: the same bits on
// every path.
inline void phase_lows(const double* t, const double* t_lo, double rho, const double* x,
                       std::size_t n, double* x_lo) {
    for (std::size_t i = 0; i < n; ++i) x_lo[i] = phase_lo<IsaScalar>(t[i], t_lo[i], rho, x[i]);
}

// Head nodes lam = t + i delta sin(pi t / L) with weights
// J0(lam rho) * w * (1 + i kappa cos(pi t / L)), J0 by the column path's
// methods (bessel_kernel.hpp, j_method_column); with r.t_lo, J0 takes the
// phase (t + t_lo) rho in double-double.
template <class I>
void column_head_nodes(const RuleNodes& r, double L, double delta, double kappa, double rho) {
    constexpr std::size_t CH = 256;
    alignas(64) double cs[CH], x[CH], y[CH], xl[CH], jr[CH], ji[CH];
    for (std::size_t c0 = 0; c0 < r.n; c0 += CH) {
        const std::size_t nc = r.n - c0 < CH ? r.n - c0 : CH;
        const RuleNodes s{r.t + c0, r.w + c0, r.lam_re + c0, r.lam_im + c0,
                          r.w_re + c0, r.w_im + c0, nc};
        bow_nodes<I>(s.t, nc, L, delta, s.lam_im, cs);
        std::size_t i = 0;
        for (; i < nc; ++i) {
            s.lam_re[i] = s.t[i];
            x[i] = s.lam_re[i] * rho;
            y[i] = s.lam_im[i] * rho;
        }
        const double* lo = nullptr;
        if (r.t_lo != nullptr) {
            phase_lows(s.t, r.t_lo + c0, rho, x, nc, xl);
            lo = xl;
        }
        j0_array<I, false, true>(x, y, nc, jr, ji, nullptr, nullptr, lo);
        for (i = 0; i < nc; ++i) {
            const double w = s.w[i];
            const Cx<IsaScalar> wt =
                cmul_c99<IsaScalar>(jr[i], ji[i], w, (kappa * cs[i]) * w);
            s.w_re[i] = wt.re;
            s.w_im[i] = wt.im;
        }
    }
}

// Tail nodes on the real axis, weights J0(t rho) w (real arguments: the
// column path's real methods, imaginary part +0); with r.t_lo, the phase in
// double-double.
template <class I>
void column_tail_nodes(const RuleNodes& r, double rho) {
    constexpr std::size_t CH = 256;
    alignas(64) double x[CH], y[CH], xl[CH], jr[CH], ji[CH];
    for (std::size_t c0 = 0; c0 < r.n; c0 += CH) {
        const std::size_t nc = r.n - c0 < CH ? r.n - c0 : CH;
        for (std::size_t i = 0; i < nc; ++i) {
            x[i] = r.t[c0 + i] * rho;
            y[i] = 0.0 * rho;
        }
        const double* lo = nullptr;
        if (r.t_lo != nullptr) {
            phase_lows(r.t + c0, r.t_lo + c0, rho, x, nc, xl);
            lo = xl;
        }
        j0_array<I, false, true>(x, y, nc, jr, ji, nullptr, nullptr, lo);
        for (std::size_t i = 0; i < nc; ++i) {
            const double w = r.w[c0 + i];
            r.lam_re[c0 + i] = r.t[c0 + i];
            r.lam_im[c0 + i] = 0.0;
            r.w_re[c0 + i] = jr[i] * w;
            r.w_im[c0 + i] = ji[i] * w;
        }
    }
}

// The low part of a product a b with p = fl(a b) and a_lo the low part of
// a: TwoProduct's exact error plus a_lo b.
template <class I>
inline typename I::V product_lo(typename I::V a, typename I::V a_lo, typename I::V b,
                                typename I::V p) {
    return I::add(two_prod_err<I>(a, b, p), I::mul(a_lo, b));
}

// The height factor E = exp(x) of a node, x = zp gm - z gp.  The double x
// is off by some 1e-16 |x| from the node's own, and |x| reaches k (z - zp):
// 6e4 radians 1e4 wavelengths out, an error of 1e-11 in every node's E, of
// which a few 1e-12 stay in the integral.  With lam_lo (the node's real part is
// the double-double Re lam + *lam_lo) the exponent's low part x_lo is
// carried: the low parts of gm and gp (decay_constant_lo), the errors of
// the products with zp and z (TwoProduct) and of their difference (TwoSum);
// then E = exp(x) exp(x_lo) with exp(x_lo) = 1 + d, d = x_lo + x_lo^2/2,
// added as E + E d: a turn and a scale of E.  |x_lo| is some 1e-16 |x|; a
// low part is taken while it is below 2^-20 (|x| up to some 1e10), where
// the neglected x_lo^3/6 is below 1e-19, and is 0 beyond (such an exponent
// has no phase left, or E is 0 or infinite) and where it is NaN; an E that
// is not finite stays as it is.
template <class I>
inline Cx<I> height_factor(const PointNodeMedia& pm, const Cx<I>& lam, const Cx<I>& gp,
                           const Cx<I>& gm, const typename I::V* lam_lo) {
    using V = typename I::V;
    const V z = I::set1(pm.z), zp = I::set1(pm.zp);
    const V ar = I::mul(zp, gm.re), br = I::mul(z, gp.re);
    const V ai = I::mul(zp, gm.im), bi = I::mul(z, gp.im);
    const V xr = I::sub(ar, br), xi = I::sub(ai, bi);
    const Cx<I> E = cexp<I>(xr, xi);
    if (lam_lo == nullptr) return E;
    const FactorMedia& md = pm.media;
    const Cx<I> dp = decay_constant_lo<I>(lam, *lam_lo, c_set<I>(md.k_p[0], md.k_p[1]), gp);
    const Cx<I> dm = decay_constant_lo<I>(lam, *lam_lo, c_set<I>(md.k_m[0], md.k_m[1]), gm);
    const V lr_all = I::add(
        I::sub(product_lo<I>(gm.re, dm.re, zp, ar), product_lo<I>(gp.re, dp.re, z, br)),
        two_sum_err<I>(ar, I::neg(br), xr));
    const V li_all = I::add(
        I::sub(product_lo<I>(gm.im, dm.im, zp, ai), product_lo<I>(gp.im, dp.im, z, bi)),
        two_sum_err<I>(ai, I::neg(bi), xi));
    const V small = I::set1(0x1p-20), zero = I::set1(0.0);
    const V lr = I::select(I::lt(I::abs(lr_all), small), lr_all, zero);
    const V li = I::select(I::lt(I::abs(li_all), small), li_all, zero);
    const V half = I::set1(0.5);
    const V d_re = I::add(lr, I::mul(half, I::sub(I::mul(lr, lr), I::mul(li, li))));
    const V d_im = I::add(li, I::mul(lr, li));
    const V inf = I::set1(std::numeric_limits<double>::infinity());
    const auto finite = I::m_and(I::lt(I::abs(E.re), inf), I::lt(I::abs(E.im), inf));
    const V er = I::add(E.re, I::sub(I::mul(E.re, d_re), I::mul(E.im, d_im)));
    const V ei = I::add(E.im, I::add(I::mul(E.re, d_im), I::mul(E.im, d_re)));
    return Cx<I>{I::select(finite, er, E.re), I::select(finite, ei, E.im)};
}

// What every batch kernel forms first at a node: the decay constants and
// the numerator 2 lam E with the height factor E (lam_lo: see
// height_factor).
template <class I>
inline Cx<I> node_numerator(const PointNodeMedia& pm, const Cx<I>& lam,
                            const typename I::V* lam_lo, Cx<I>& gp, Cx<I>& gm) {
    const FactorMedia& md = pm.media;
    gp = decay_constant<I>(lam, c_set<I>(md.k_p[0], md.k_p[1]));
    gm = decay_constant<I>(lam, c_set<I>(md.k_m[0], md.k_m[1]));
    const Cx<I> E = height_factor<I>(pm, lam, gp, gm, lam_lo);
    const typename I::V two = I::set1(2.0);
    return cmul_c99<I>(I::mul(two, lam.re), I::mul(two, lam.im), E.re, E.im);
}

// The node's low part for the height factor at nodes [i, i + W): from
// lam_lo where the media ask for it, else none.
template <class I>
inline const typename I::V* height_lo(const PointNodeMedia& pm, const double* lam_lo,
                                      std::size_t i, typename I::V& slot) {
    if (!pm.height_dd || lam_lo == nullptr) return nullptr;
    slot = I::load(lam_lo + i);
    return &slot;
}

// The batch path's kernel at nodes [i, i + W): the six spectral factors
// with the height factor E = exp(zp gm - z gp) in the numerator 2 lam E,
// times J0(lam rho) when j0 is given (re, im planes at i); lam_lo as for
// point_nodes.
template <class I>
inline void point_run(const PointNodeMedia& pm, const double* lam_re, const double* lam_im,
                      const double* lam_lo, const double* j0r, const double* j0i, std::size_t n,
                      std::size_t i, double* f_re, double* f_im) {
    using V = typename I::V;
    const FactorMedia& md = pm.media;
    const Cx<I> lam{I::load(lam_re + i), I::load(lam_im + i)};
    V lo;
    Cx<I> gp, gm;
    const Cx<I> Nv = node_numerator<I>(pm, lam, height_lo<I>(pm, lam_lo, i, lo), gp, gm);
    Cx<I> P[6];
    spectral_factors<I>(Nv, gp, gm, c_set<I>(md.k_p2[0], md.k_p2[1]),
                        c_set<I>(md.k_m2[0], md.k_m2[1]), P);
    for (std::size_t k = 0; k < 6; ++k) {
        Cx<I> F = P[k];
        if (j0r != nullptr) F = cmul_c99<I>(P[k].re, P[k].im, I::load(j0r + i), I::load(j0i + i));
        I::store(f_re + k * n + i, F.re);
        I::store(f_im + k * n + i, F.im);
    }
}

// lam_lo, when not null, holds the low parts of double-double real parts
// of the nodes: J0 then takes its phase in double-double, and with
// pm.height_dd the height factor its exponent.
template <class I>
void point_nodes(const PointNodeMedia& pm, double rho, bool with_j0, const double* lam_re,
                 const double* lam_im, const double* lam_lo, std::size_t n, double* f_re,
                 double* f_im) {
    constexpr std::size_t CH = 64;
    for (std::size_t c0 = 0; c0 < n; c0 += CH) {
        const std::size_t nc = n - c0 < CH ? n - c0 : CH;
        alignas(64) double x[CH], y[CH], xl[CH], jr[CH], ji[CH];
        if (with_j0) {
            for (std::size_t i = 0; i < nc; ++i) {
                x[i] = lam_re[c0 + i] * rho;
                y[i] = lam_im[c0 + i] * rho;
            }
            const double* lo = nullptr;
            if (lam_lo != nullptr) {
                phase_lows(lam_re + c0, lam_lo + c0, rho, x, nc, xl);
                lo = xl;
            }
            j0_array<I, false>(x, y, nc, jr, ji, nullptr, nullptr, lo);
        }
        const double* pr = with_j0 ? jr : nullptr;
        const double* pi = with_j0 ? ji : nullptr;
        // component k of node c0 + i at k * n + c0 + i
        const double* lo = lam_lo != nullptr ? lam_lo + c0 : nullptr;
        std::size_t i = 0;
        for (; i + I::W <= nc; i += I::W) {
            point_run<I>(pm, lam_re + c0, lam_im + c0, lo, pr, pi, n, i, f_re + c0, f_im + c0);
        }
        for (; i < nc; ++i) {
            point_run<IsaScalar>(pm, lam_re + c0, lam_im + c0, lo, pr, pi, n, i, f_re + c0,
                                 f_im + c0);
        }
    }
}

template <class I>
void point_nodes_times(const PointNodeMedia& pm, const double* lam_re, const double* lam_im,
                       const double* lam_lo, const double* m_re, const double* m_im,
                       std::size_t n, double* f_re, double* f_im) {
    std::size_t i = 0;
    for (; i + I::W <= n; i += I::W) {
        point_run<I>(pm, lam_re, lam_im, lam_lo, m_re, m_im, n, i, f_re, f_im);
    }
    for (; i < n; ++i) {
        point_run<IsaScalar>(pm, lam_re, lam_im, lam_lo, m_re, m_im, n, i, f_re, f_im);
    }
}

// H_nu^(1)(x), nu = 0 or 1, by Hankel's asymptotic expansion,
//   H_nu^(1)(x) ~ sqrt(2/pi) x^(-1/2) e^{i(x - nu pi/2 - pi/4)} sum_k i^k a_k / x^k,
//   a_0 = 1, a_k = a_{k-1} (4 nu^2 - (2k-1)^2)/(8k),
// summed under a mask until a term falls below 1e-18 (or stops shrinking,
// or 60 terms).  Meant for |x| >= KV_HANKEL_ASYMPTOTIC in the closed upper
// half plane, where the smallest term is far below the rounding error.
// For nu = 0 the coefficients (0 - (2k-1)^2)/(8k) are those of
// -(2k-1)^2/(8k) bit for bit, and no phase turn follows.
// With xr_lo, Re x is the double-double xr + *xr_lo, taken into the phase
// e^{ix} (double_double.hpp); the slowly varying sum and root take xr.
template <class I, int Nu = 0>
inline Cx<I> hankel1_asymptotic(typename I::V xr, typename I::V xi,
                                const typename I::V* xr_lo = nullptr) {
    static_assert(Nu == 0 || Nu == 1, "orders 0 and 1");
    using V = typename I::V;
    using M = typename I::Mask;
    const Cx<I> v = cdiv_c99<I>(I::set1(1.0), I::set1(0.0), xr, xi);
    Cx<I> term{I::set1(1.0), I::set1(0.0)}, sum = term;
    V prev = I::set1(std::numeric_limits<double>::infinity());
    M active = I::eq(prev, prev);
    for (int k = 1; k <= 60; ++k) {
        const double m = 2.0 * k - 1.0;
        const V c = I::set1(Nu == 0 ? -(m * m) / (8.0 * k) : (4.0 - m * m) / (8.0 * k));
        const Cx<I> tv = cmul_plain<I>(term, v);
        // times i c
        const Cx<I> next{I::neg(I::mul(tv.im, c)), I::mul(tv.re, c)};
        const V nt = I::add(I::mul(next.re, next.re), I::mul(next.im, next.im));
        active = I::m_and(active, I::lt(nt, prev));
        term.re = I::select(active, next.re, term.re);
        term.im = I::select(active, next.im, term.im);
        sum.re = I::select(active, I::add(sum.re, next.re), sum.re);
        sum.im = I::select(active, I::add(sum.im, next.im), sum.im);
        prev = I::select(active, nt, prev);
        active = I::m_andnot(active, I::lt(nt, I::set1(1e-36)));
        if (!I::any(active)) break;
    }
    // sqrt(2/pi) sqrt(1/x)
    const Cx<I> r = csqrt<I>(v.re, v.im);
    const V c2pi = I::set1(0.7978845608028654);
    const Cx<I> R{I::mul(r.re, c2pi), I::mul(r.im, c2pi)};
    // e^{ix} e^{-i pi/4} = e^{-Im x} (cos + i sin)(1 - i)/sqrt(2)
    V sn, cs;
    I::sincos_u10(xr, sn, cs);
    if (xr_lo != nullptr) phase_turn<I>(*xr_lo, sn, cs);
    const V mag = I::mul(I::exp_u10(I::neg(xi)), I::set1(0.7071067811865476));
    const Cx<I> E{I::mul(I::add(cs, sn), mag), I::mul(I::sub(sn, cs), mag)};
    const Cx<I> RE = cmul_c99<I>(R.re, R.im, E.re, E.im);
    const Cx<I> H = cmul_c99<I>(RE.re, RE.im, sum.re, sum.im);
    if constexpr (Nu == 0) {
        return H;
    } else {
        // e^{-i pi/2} = -i: (a + ib)(-i) = b - ia, exact
        return Cx<I>{H.im, I::neg(H.re)};
    }
}

// Whether the expansion serves x = a + ib: |x| >= KV_HANKEL_ASYMPTOTIC, in
// the closed upper half plane, and |x|^2 finite (NaN fails every test).
inline bool hankel_asymptotic_serves(double a, double b) {
    const double u = a * a + b * b;
    return u >= KV_HANKEL_ASYMPTOTIC * KV_HANKEL_ASYMPTOTIC && b >= 0.0 && u < 1e300;
}

// H0^(1) of the arguments the expansion serves; done[i] = 1 for those, 0
// for the rest (left to the caller).  xr_lo, when not null, holds the low
// parts of double-double real parts.
template <class I, int Nu = 0>
void hankel1_large(const double* xr, const double* xi, std::size_t n, double* hr, double* hi,
                   unsigned char* done, const double* xr_lo) {
    constexpr std::size_t CH = 64;
    for (std::size_t c0 = 0; c0 < n; c0 += CH) {
        const std::size_t nc = n - c0 < CH ? n - c0 : CH;
        alignas(64) double gx[CH + I::W], gy[CH + I::W], gl[CH + I::W], orr[CH + I::W],
            oi[CH + I::W];
        std::uint8_t idx[CH];
        std::size_t m = 0;
        for (std::size_t i = 0; i < nc; ++i) {
            const bool large = hankel_asymptotic_serves(xr[c0 + i], xi[c0 + i]);
            done[c0 + i] = large ? 1 : 0;
            if (large) idx[m++] = static_cast<std::uint8_t>(i);
        }
        if (m == 0) continue;
        const std::size_t padded = (m + I::W - 1) / I::W * I::W;
        for (std::size_t k = 0; k < padded; ++k) {
            const std::size_t i = c0 + idx[k < m ? k : 0];
            gx[k] = xr[i];
            gy[k] = xi[i];
            gl[k] = xr_lo != nullptr ? xr_lo[i] : 0.0;
        }
        for (std::size_t k = 0; k < padded; k += I::W) {
            const typename I::V lo = I::load(gl + k);
            const Cx<I> h = hankel1_asymptotic<I, Nu>(I::load(gx + k), I::load(gy + k),
                                                      xr_lo != nullptr ? &lo : nullptr);
            I::store(orr + k, h.re);
            I::store(oi + k, h.im);
        }
        for (std::size_t k = 0; k < m; ++k) {
            hr[c0 + idx[k]] = orr[k];
            hi[c0 + idx[k]] = oi[k];
        }
    }
}

}  // namespace
}  // namespace kv899
