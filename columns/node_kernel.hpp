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

#include "columns/bessel_kernel.hpp"
#include "columns/elementary.hpp"
#include "columns/node_tables.hpp"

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

// Head nodes lam = t + i delta sin(pi t / L) with weights
// J0(lam rho) * w * (1 + i kappa cos(pi t / L)); sine and cosine from
// SLEEF's 1-ulp sincos.
template <class I>
inline void head_bow(const RuleNodes& r, double L, double delta, std::size_t i, double* cs) {
    using V = typename I::V;
    const V t = I::load(r.t + i);
    const V theta = I::div(I::mul(I::set1(KV_PI_D), t), I::set1(L));
    V sn, c;
    I::sincos_u10(theta, sn, c);
    const V im = I::mul(I::set1(delta), sn);
    I::store(r.lam_re + i, t);
    I::store(r.lam_im + i, im);
    I::store(cs + i, c);
}

template <class I>
void column_head_nodes(const RuleNodes& r, double L, double delta, double kappa, double rho) {
    constexpr std::size_t CH = 256;
    alignas(64) double cs[CH], x[CH], y[CH], jr[CH], ji[CH];
    for (std::size_t c0 = 0; c0 < r.n; c0 += CH) {
        const std::size_t nc = r.n - c0 < CH ? r.n - c0 : CH;
        const RuleNodes s{r.t + c0, r.w + c0, r.lam_re + c0, r.lam_im + c0,
                          r.w_re + c0, r.w_im + c0, nc};
        std::size_t i = 0;
        for (; i + I::W <= nc; i += I::W) head_bow<I>(s, L, delta, i, cs);
        for (; i < nc; ++i) head_bow<IsaScalar>(s, L, delta, i, cs);
        for (i = 0; i < nc; ++i) {
            x[i] = s.lam_re[i] * rho;
            y[i] = s.lam_im[i] * rho;
        }
        j0_array<I, false>(x, y, nc, jr, ji, nullptr, nullptr);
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
// real methods, imaginary part +0).
template <class I>
void column_tail_nodes(const RuleNodes& r, double rho) {
    constexpr std::size_t CH = 256;
    alignas(64) double x[CH], y[CH], jr[CH], ji[CH];
    for (std::size_t c0 = 0; c0 < r.n; c0 += CH) {
        const std::size_t nc = r.n - c0 < CH ? r.n - c0 : CH;
        for (std::size_t i = 0; i < nc; ++i) {
            x[i] = r.t[c0 + i] * rho;
            y[i] = 0.0 * rho;
        }
        j0_array<I, false>(x, y, nc, jr, ji, nullptr, nullptr);
        for (std::size_t i = 0; i < nc; ++i) {
            const double w = r.w[c0 + i];
            r.lam_re[c0 + i] = r.t[c0 + i];
            r.lam_im[c0 + i] = 0.0;
            r.w_re[c0 + i] = jr[i] * w;
            r.w_im[c0 + i] = ji[i] * w;
        }
    }
}

}  // namespace
}  // namespace kv899
