// The column factors (decay constants and the six weighted coefficients of
// every node, node_kernel.hpp's column_factors_nodes) by shorter formulas,
// written once over an instruction-set description `I`; internal linkage
// (see member_tables.hpp).
//
// Where the general code takes each decay constant as the product of two
// principal roots, gamma = sqrt(i (lam + k)) sqrt(-i (lam - k)) (four
// square roots and two divisions per root pair, with C99's scalings and
// special values), and each of the two quotients by Smith's method (three
// divisions), this takes
//   gamma = +-sqrt(q),  q = (lam + k)(lam - k),
// one principal root of the product, its sign that of the product of roots:
// the sum of the two roots' arguments leaves (-pi/2, pi/2] exactly when
// Re(lam + k) and Re(lam - k) have opposite signs and Im q has the sign
// opposite to Re(lam + k); and both quotients from one reciprocal,
//   1/S = D conj(SD)/|SD|^2,  1/D = S conj(SD)/|SD|^2,
// S = gp + gm, D = k_m^2 gp + k_p^2 gm, and gp - gm as
// (k_m - k_p)(k_m + k_p)/S: two square roots per decay constant, one
// division for both roots of a node and one for both quotients.  The results are those of the general code up to
// rounding (a few units in the last place), and the reflected parts C2, C3,
// C5 keep their relative accuracy where gp and gm are close (the general
// code's difference loses it there).
//
// A lane takes the general code instead (so its bits are the general
// code's) where these formulas are not safe: a node or weight not finite or
// beyond 2^120 (2^400 for the weight), |q|^2 or |SD|^2 outside
// [2^-1000, 2^1000] (overflow, underflow, a node on a branch point), a zero
// real part of lam + k or lam - k, or an Im q whose sign its rounding could
// have turned where the sign decides (opposite signs above, or Re q <= 0,
// the cut of the root).  The test is made per lane, so every lane gives the
// bits of the one-lane code.
#pragma once

#include <cstddef>

#include "vecmath/elementary.hpp"
#include "vecmath/node_kernel.hpp"
#include "vecmath/node_tables.hpp"

namespace kv899 {
namespace {

template <class I>
inline Cx<I> c_plain(const Cx<I>& x, const Cx<I>& y) {
    return cmul_plain<I>(x, y);
}

// The pieces of +-sqrt(q), q = (lam + k)(lam - k), with the sign of the
// product of roots, up to the one division the two decay constants of a
// node share; `unsafe` gathers the lanes the formula does not serve.
template <class I>
struct RootParts {
    typename I::V t, q_re, q_im;
    typename I::Mask qpos, flip;
};

template <class I>
inline RootParts<I> lean_root_parts(const Cx<I>& lam, const Cx<I>& k, typename I::Mask& unsafe) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V zero = I::set1(0.0);
    const Cx<I> w1{I::add(lam.re, k.re), I::add(lam.im, k.im)};
    const Cx<I> w2{I::sub(lam.re, k.re), I::sub(lam.im, k.im)};
    const V p1 = I::mul(w1.re, w2.im), p2 = I::mul(w1.im, w2.re);
    const Cx<I> q{I::sub(I::mul(w1.re, w2.re), I::mul(w1.im, w2.im)), I::add(p1, p2)};
    const V mq = I::add(I::mul(q.re, q.re), I::mul(q.im, q.im));
    const M pos1 = I::gt(w1.re, zero), pos2 = I::gt(w2.re, zero);
    const M opposite = I::m_or(I::m_andnot(pos1, pos2), I::m_andnot(pos2, pos1));
    // Im q is the sum of two rounded products: its sign is certain beyond
    // a few units of their size
    const V bound = I::mul(I::set1(0x1p-50), I::add(I::abs(p1), I::abs(p2)));
    const M sign_doubt = I::m_and(I::m_or(opposite, I::le(q.re, zero)), I::le(I::abs(q.im), bound));
    const M in_range = I::m_and(I::ge(mq, I::set1(0x1p-1000)), I::le(mq, I::set1(0x1p1000)));
    // (NaN fails the range test)
    unsafe = I::m_or(unsafe, I::m_or(I::m_or(I::eq(w1.re, zero), I::eq(w2.re, zero)),
                                     I::m_or(sign_doubt, I::m_andnot(I::eq(zero, zero), in_range))));
    // t = sqrt((|q_r| + |q|)/2); the product of roots is -sqrt(q) where the
    // arguments' half-sum leaves (-pi/2, pi/2]
    const V t = I::sqrt(I::mul(I::set1(0.5), I::add(I::abs(q.re), I::sqrt(mq))));
    const M flip = I::m_and(opposite, I::m_or(I::m_and(pos1, I::lt(q.im, zero)),
                                              I::m_andnot(I::gt(q.im, zero), pos1)));
    return RootParts<I>{t, q.re, q.im, I::gt(q.re, zero), flip};
}

// The decay constant from its pieces and u = Im q / (2t): the principal
// root is (t, u) for Re q > 0, else (|u|, +-t) with the sign of Im q.
template <class I>
inline Cx<I> lean_root(const RootParts<I>& r, typename I::V u) {
    Cx<I> s{I::select(r.qpos, r.t, I::abs(u)), I::select(r.qpos, u, I::copysign(r.t, r.q_im))};
    s.re = I::select(r.flip, I::neg(s.re), s.re);
    s.im = I::select(r.flip, I::neg(s.im), s.im);
    return s;
}

// The general code for the whole vector at i, kept in the lanes that need
// it (rows of eight: the decay constants, then the coefficients' real and
// imaginary parts, component k in row 4 + k and 10 + k).
template <class I>
KV_COLD void lean_factors_general(const FactorMedia& md, const FactorNodes& in, std::size_t i,
                                  typename I::Mask unsafe, Cx<I>& gp, Cx<I>& gm, Cx<I>* C) {
    alignas(64) double buf[16][8];
    const FactorNodes one{in.lam_re + i, in.lam_im + i, in.w_re + i, in.w_im + i, I::W};
    const FactorOut rows{buf[0], buf[1], buf[2], buf[3], buf[4], buf[10], 8};
    factors_run<I>(md, one, rows, 0);
    gp.re = I::select(unsafe, I::load(buf[0]), gp.re);
    gp.im = I::select(unsafe, I::load(buf[1]), gp.im);
    gm.re = I::select(unsafe, I::load(buf[2]), gm.re);
    gm.im = I::select(unsafe, I::load(buf[3]), gm.im);
    for (std::size_t k = 0; k < 6; ++k) {
        C[k].re = I::select(unsafe, I::load(buf[4 + k]), C[k].re);
        C[k].im = I::select(unsafe, I::load(buf[10 + k]), C[k].im);
    }
}

// The first pass over nodes [i, i + W): the decay constants into out, and
// whether each lane is one the formulas serve (1) or not (0) into flag.
// Two passes instead of one keep each loop short enough for consecutive
// vectors to overlap their long chains of square roots and divisions.
template <class I>
inline void lean_roots_run(const FactorMedia& md, const FactorNodes& in, const FactorOut& out,
                           std::size_t i, double* flag) {
    using V = typename I::V;
    using M = typename I::Mask;
    const Cx<I> lam{I::load(in.lam_re + i), I::load(in.lam_im + i)};
    const Cx<I> w{I::load(in.w_re + i), I::load(in.w_im + i)};
    const V lim_lam = I::set1(0x1p120), lim_w = I::set1(0x1p400);
    M unsafe = I::m_andnot(
        I::eq(lim_w, lim_w),
        I::m_and(I::m_and(I::le(I::abs(lam.re), lim_lam), I::le(I::abs(lam.im), lim_lam)),
                 I::m_and(I::le(I::abs(w.re), lim_w), I::le(I::abs(w.im), lim_w))));
    const RootParts<I> rp = lean_root_parts<I>(lam, c_set<I>(md.k_p[0], md.k_p[1]), unsafe);
    const RootParts<I> rm = lean_root_parts<I>(lam, c_set<I>(md.k_m[0], md.k_m[1]), unsafe);
    // Im q / (2t) of both roots from one division, 1/(t_p t_m)
    const V half_inv = I::div(I::set1(0.5), I::mul(rp.t, rm.t));
    const Cx<I> gp = lean_root<I>(rp, I::mul(rp.q_im, I::mul(rm.t, half_inv)));
    const Cx<I> gm = lean_root<I>(rm, I::mul(rm.q_im, I::mul(rp.t, half_inv)));
    I::store(out.gp_re + i, gp.re);
    I::store(out.gp_im + i, gp.im);
    I::store(out.gm_re + i, gm.re);
    I::store(out.gm_im + i, gm.im);
    I::store(flag, I::select(unsafe, I::set1(0.0), I::set1(1.0)));
}

// The second pass: the six coefficients from the decay constants in out;
// lanes the formulas do not serve take the general code (decay constants
// included).
template <class I>
inline void lean_coefs_run(const FactorMedia& md, const FactorNodes& in, const FactorOut& out,
                           std::size_t i, const double* flag) {
    using V = typename I::V;
    using M = typename I::Mask;
    const Cx<I> lam{I::load(in.lam_re + i), I::load(in.lam_im + i)};
    const Cx<I> w{I::load(in.w_re + i), I::load(in.w_im + i)};
    const Cx<I> gp{I::load(out.gp_re + i), I::load(out.gp_im + i)};
    const Cx<I> gm{I::load(out.gm_re + i), I::load(out.gm_im + i)};
    const V one = I::set1(1.0);
    M unsafe = I::m_andnot(I::eq(one, one), I::eq(I::load(flag), one));
    const Cx<I> S{I::add(gp.re, gm.re), I::add(gp.im, gm.im)};
    const Cx<I> a = c_plain<I>(c_set<I>(md.k_m2[0], md.k_m2[1]), gp);
    const Cx<I> b = c_plain<I>(c_set<I>(md.k_p2[0], md.k_p2[1]), gm);
    const Cx<I> D{I::add(a.re, b.re), I::add(a.im, b.im)};
    const Cx<I> SD = c_plain<I>(S, D);
    const V m = I::add(I::mul(SD.re, SD.re), I::mul(SD.im, SD.im));
    unsafe = I::m_or(unsafe, I::m_andnot(I::eq(one, one), I::m_and(I::ge(m, I::set1(0x1p-1000)),
                                                                   I::le(m, I::set1(0x1p1000)))));
    const V inv = I::div(one, m);
    const Cx<I> R{I::mul(SD.re, inv), I::neg(I::mul(SD.im, inv))};
    const Cx<I> two_lam{I::add(lam.re, lam.re), I::add(lam.im, lam.im)};
    const Cx<I> inv_S = c_plain<I>(D, R);
    // gp - gm = (gp^2 - gm^2)/(gp + gm) = (k_m - k_p)(k_m + k_p)/S, without
    // the cancellation of the difference where the two are close, the
    // product with relative accuracy where the media are close
    const V dr = I::set1(md.k_m[0] - md.k_p[0]), di = I::set1(md.k_m[1] - md.k_p[1]);
    const V sr = I::set1(md.k_m[0] + md.k_p[0]), si = I::set1(md.k_m[1] + md.k_p[1]);
    const Cx<I> dif = c_plain<I>(c_plain<I>(Cx<I>{dr, di}, Cx<I>{sr, si}), inv_S);
    Cx<I> P[6];
    P[0] = c_plain<I>(two_lam, inv_S);
    P[1] = c_plain<I>(two_lam, c_plain<I>(S, R));
    P[2] = c_plain<I>(P[1], dif);
    P[3] = c_plain<I>(c_neg<I>(gp), P[2]);
    P[4] = c_plain<I>(c_neg<I>(c_plain<I>(gp, gm)), P[1]);
    P[5] = c_plain<I>(P[2], gm);
    Cx<I> C[6];
    for (std::size_t k = 0; k < 6; ++k) C[k] = c_plain<I>(w, P[k]);
    if (I::any(unsafe)) {
        Cx<I> g_p = gp, g_m = gm;
        lean_factors_general<I>(md, in, i, unsafe, g_p, g_m, C);
        I::store(out.gp_re + i, g_p.re);
        I::store(out.gp_im + i, g_p.im);
        I::store(out.gm_re + i, g_m.re);
        I::store(out.gm_im + i, g_m.im);
    }
    for (std::size_t k = 0; k < 6; ++k) {
        I::store(out.coef_re + k * out.stride + i, C[k].re);
        I::store(out.coef_im + k * out.stride + i, C[k].im);
    }
}

template <class I>
void lean_factors_nodes(const FactorMedia& md, const FactorNodes& in, const FactorOut& out) {
    constexpr std::size_t CH = 256;
    alignas(64) double flag[CH];
    for (std::size_t c0 = 0; c0 < in.n; c0 += CH) {
        const std::size_t nc = in.n - c0 < CH ? in.n - c0 : CH;
        std::size_t i = 0;
        for (; i + I::W <= nc; i += I::W) lean_roots_run<I>(md, in, out, c0 + i, flag + i);
        for (; i < nc; ++i) lean_roots_run<IsaScalar>(md, in, out, c0 + i, flag + i);
        for (i = 0; i + I::W <= nc; i += I::W) lean_coefs_run<I>(md, in, out, c0 + i, flag + i);
        for (; i < nc; ++i) lean_coefs_run<IsaScalar>(md, in, out, c0 + i, flag + i);
    }
}

}  // namespace
}  // namespace kv899
