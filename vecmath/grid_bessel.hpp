// J0 and J1(x)/x of real arguments, for the grid engines' Bessel weights
// on the real axis (their nodes lam and distances rho are real there, so
// are lam rho), written once over an instruction-set description `I`.
//
// Three pieces, polynomials fitted at Chebyshev points in mpmath
// (tools/make_grid_bessel.py, grid_bessel_tables.hpp):
//   |x| < 4      J0 = A(x^2 / 8 - 1),
//   4 <= |x| < 8 J0 = B((|x| - 6) / 2),
//   8 <= |x|     J0 = sqrt(v / (8 pi)) (cos x (P + v Q) + sin x (P - v Q)),
//                v = 8 / |x|, P and Q polynomials in v^2 (Hankel's P and
//                Q x / 8 of the asymptotic form, smooth in v^2 on [0, 1]),
// each held to a few 1e-16 of J0's envelope (--check of the tool measures
// it: at most 3.3e-16 below 4, 1.3e-16 sqrt(8 / x) beyond), and each a
// fixed sequence of multiplications and additions (Horner), with a sine
// and cosine of its own (sincos_far), so every lane of every path gives
// the one-lane bits.  A
// vector whose lanes lie on different pieces computes each piece it needs
// and keeps each lane's own.  NaN gives NaN, and so does an infinite x
// (sin and cos of it).
//
// J1(x)/x (the field grid's second weight) has the same three pieces with
// polynomials of its own (A1, B1 in the same s; P1, Q1 of J1's asymptotic
// form), its far piece
//   J1(x)/x = sqrt(v / (8 pi)) (sin x (P1 + v Q1) - cos x (P1 - v Q1)) v / 8
// sharing J0's sine and cosine (cos(x - 3 pi/4) and sin(x - 3 pi/4) are
// (sin x - cos x)/sqrt 2 and -(sin x + cos x)/sqrt 2).  Computed together,
// J0 has j0_real_values' bits except at x = 0, where the pair is exactly
// (1, 1/2), so that J2 = 2 J1(x)/x - J0 vanishes there as it should.
//
// Internal linkage throughout (see member_tables.hpp).
#pragma once

#include <cmath>
#include <cstddef>

#include "vecmath/elementary.hpp"
#include "vecmath/grid_bessel_tables.hpp"
#include "vecmath/isa_scalar.hpp"

namespace kv899 {
namespace {

template <class I, std::size_t N>
KV_HOT typename I::V horner(const double (&c)[N], typename I::V s) {
    typename I::V acc = I::set1(c[0]);
    for (std::size_t k = 1; k < N; ++k) acc = I::add(I::mul(acc, s), I::set1(c[k]));
    return acc;
}

// sin a and cos a for a >= 8 (the asymptotic piece's argument): a - n pi/2
// in three parts (Cody and Waite: n KV_GRID_PIO2_1 and n KV_GRID_PIO2_2 are
// exact below KV_GRID_SINCOS_LIMIT), sin r = r + r^3 S(r^2) and cos r =
// 1 - r^2/2 + r^4 C(r^2) on |r| <= pi/4 (within 2.2e-16 of sin and cos, the
// tool measures), then n's quadrant.  Lanes from the limit on (and NaN)
// take SLEEF's 1-ulp sincos.  Each lane's operations are its own: every
// path has the bits of the tool's one-lane arithmetic.
template <class I>
KV_HOT void sincos_far(typename I::V a, typename I::V& s, typename I::V& c) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V round = I::set1(0x1.8p52);
    const M in = I::lt(a, I::set1(KV_GRID_SINCOS_LIMIT));
    const V x = I::select(in, a, I::set1(8.0));    // every lane's reduction in range
    const V n = I::sub(I::add(I::mul(x, I::set1(KV_GRID_2_PI)), round), round);
    const V r = I::sub(I::sub(I::sub(x, I::mul(n, I::set1(KV_GRID_PIO2_1))),
                              I::mul(n, I::set1(KV_GRID_PIO2_2))),
                       I::mul(n, I::set1(KV_GRID_PIO2_3)));
    const V r2 = I::mul(r, r);
    const V sr = I::add(r, I::mul(I::mul(r, r2), horner<I>(KV_GRID_J0_S, r2)));
    const V cr = I::add(I::sub(I::set1(1.0), I::mul(I::set1(0.5), r2)),
                        I::mul(I::mul(r2, r2), horner<I>(KV_GRID_J0_C, r2)));
    const V q = I::sub(n, I::mul(I::set1(4.0), I::trunc_small(I::mul(n, I::set1(0.25)))));
    const M one = I::eq(q, I::set1(1.0)), two = I::eq(q, I::set1(2.0));
    const M odd = I::m_or(one, I::eq(q, I::set1(3.0)));
    V ss = I::select(odd, cr, sr), cc = I::select(odd, sr, cr);
    ss = I::select(I::ge(q, I::set1(2.0)), I::neg(ss), ss);
    cc = I::select(I::m_or(one, two), I::neg(cc), cc);
    if (!I::all_set(in)) {
        V s2, c2;
        I::sincos_u10(a, s2, c2);
        ss = I::select(in, ss, s2);
        cc = I::select(in, cc, c2);
    }
    s = ss;
    c = cc;
}

template <class I>
KV_HOT typename I::V j0_real_vector(typename I::V x) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V a = I::abs(x);
    const M near = I::lt(a, I::set1(8.0));
    const M inner = I::lt(a, I::set1(4.0));
    V out = I::set1(0.0);
    if (I::any(inner)) {
        const V s = I::sub(I::mul(I::mul(a, a), I::set1(0.125)), I::set1(1.0));
        out = horner<I>(KV_GRID_J0_A, s);
    }
    if (I::any(I::m_andnot(near, inner))) {
        const V s = I::mul(I::sub(a, I::set1(6.0)), I::set1(0.5));
        out = I::select(inner, out, horner<I>(KV_GRID_J0_B, s));
    }
    if (!I::all_set(near)) {
        const V v = I::div(I::set1(8.0), a);
        const V u = I::mul(v, v);
        const V p = horner<I>(KV_GRID_J0_P, u);
        const V q = I::mul(v, horner<I>(KV_GRID_J0_Q, u));
        V sn, cs;
        sincos_far<I>(a, sn, cs);
        const V r = I::mul(I::sqrt(v), I::set1(KV_GRID_J0_R));
        const V far = I::mul(r, I::add(I::mul(cs, I::add(p, q)), I::mul(sn, I::sub(p, q))));
        out = I::select(near, out, far);
    }
    return out;
}

// The asymptotic piece of NV vectors at once, every lane at |x| >= 8: the
// same operations as j0_real_vector's, interleaved so that the Horner
// chains of independent vectors overlap instead of waiting on each other.
template <class I, std::size_t NV>
KV_HOT void j0_far_vectors(const double* x, double* out) {
    using V = typename I::V;
    V a[NV], v[NV], u[NV], p[NV], q[NV];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < NV; ++k) {
        a[k] = I::abs(I::load(x + k * I::W));
        v[k] = I::div(I::set1(8.0), a[k]);
        u[k] = I::mul(v[k], v[k]);
        p[k] = I::set1(KV_GRID_J0_P[0]);
        q[k] = I::set1(KV_GRID_J0_Q[0]);
    }
    constexpr std::size_t NP = sizeof(KV_GRID_J0_P) / sizeof(double);
    static_assert(NP == sizeof(KV_GRID_J0_Q) / sizeof(double), "P and Q of one degree");
    for (std::size_t c = 1; c < NP; ++c) {
        const V cp = I::set1(KV_GRID_J0_P[c]), cq = I::set1(KV_GRID_J0_Q[c]);
#pragma GCC unroll 4
        for (std::size_t k = 0; k < NV; ++k) {
            p[k] = I::add(I::mul(p[k], u[k]), cp);
            q[k] = I::add(I::mul(q[k], u[k]), cq);
        }
    }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < NV; ++k) {
        const V qv = I::mul(v[k], q[k]);
        V sn, cs;
        sincos_far<I>(a[k], sn, cs);
        const V r = I::mul(I::sqrt(v[k]), I::set1(KV_GRID_J0_R));
        I::store(out + k * I::W,
                 I::mul(r, I::add(I::mul(cs, I::add(p[k], qv)), I::mul(sn, I::sub(p[k], qv)))));
    }
}

// Whether no one of x[0 .. n) lies below the asymptotic piece (NaN counts
// as far: the far piece gives it NaN as every piece would).
inline bool all_far(const double* x, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        if (std::fabs(x[k]) < 8.0) return false;
    }
    return true;
}

// out[i] = J0(x[i]) for i < n (x and out may not overlap).  Runs of four
// vectors wholly on the asymptotic piece go together (j0_far_vectors);
// every lane has the bits of the one-lane code either way.
template <class I>
void j0_real_values(const double* x, std::size_t n, double* out) {
    constexpr std::size_t NV = 4;
    std::size_t i = 0;
    while (i + I::W <= n) {
        if (i + NV * I::W <= n) {
            if (all_far(x + i, NV * I::W)) {
                j0_far_vectors<I, NV>(x + i, out + i);
                i += NV * I::W;
                continue;
            }
        }
        I::store(out + i, j0_real_vector<I>(I::load(x + i)));
        i += I::W;
    }
    for (; i < n; ++i) out[i] = j0_real_vector<IsaScalar>(x[i]);
}

}  // namespace
}  // namespace kv899

namespace kv899 {
namespace {

// J0 and J1(x)/x of NV vectors at once, every lane at |x| >= 8: J0 by
// j0_far_vectors' operations, J1(x)/x beside it from the same sine and
// cosine.
template <class I, std::size_t NV>
KV_HOT void j0_j1x_far_vectors(const typename I::V (&x)[NV], typename I::V (&j0)[NV],
                               typename I::V (&j1x)[NV]) {
    using V = typename I::V;
    V a[NV], v[NV], u[NV], p[NV], q[NV], p1[NV], q1[NV];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < NV; ++k) {
        a[k] = I::abs(x[k]);
        v[k] = I::div(I::set1(8.0), a[k]);
        u[k] = I::mul(v[k], v[k]);
        p[k] = I::set1(KV_GRID_J0_P[0]);
        q[k] = I::set1(KV_GRID_J0_Q[0]);
        p1[k] = I::set1(KV_GRID_J0_P1[0]);
        q1[k] = I::set1(KV_GRID_J0_Q1[0]);
    }
    constexpr std::size_t NP = sizeof(KV_GRID_J0_P) / sizeof(double);
    static_assert(NP == sizeof(KV_GRID_J0_Q) / sizeof(double) &&
                      NP == sizeof(KV_GRID_J0_P1) / sizeof(double) &&
                      NP == sizeof(KV_GRID_J0_Q1) / sizeof(double),
                  "P, Q, P1 and Q1 of one degree");
    for (std::size_t c = 1; c < NP; ++c) {
        const V cp = I::set1(KV_GRID_J0_P[c]), cq = I::set1(KV_GRID_J0_Q[c]);
        const V cp1 = I::set1(KV_GRID_J0_P1[c]), cq1 = I::set1(KV_GRID_J0_Q1[c]);
#pragma GCC unroll 4
        for (std::size_t k = 0; k < NV; ++k) {
            p[k] = I::add(I::mul(p[k], u[k]), cp);
            q[k] = I::add(I::mul(q[k], u[k]), cq);
            p1[k] = I::add(I::mul(p1[k], u[k]), cp1);
            q1[k] = I::add(I::mul(q1[k], u[k]), cq1);
        }
    }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < NV; ++k) {
        const V qv = I::mul(v[k], q[k]), qv1 = I::mul(v[k], q1[k]);
        V sn, cs;
        sincos_far<I>(a[k], sn, cs);
        const V r = I::mul(I::sqrt(v[k]), I::set1(KV_GRID_J0_R));
        j0[k] = I::mul(r, I::add(I::mul(cs, I::add(p[k], qv)), I::mul(sn, I::sub(p[k], qv))));
        j1x[k] = I::mul(I::mul(r, I::sub(I::mul(sn, I::add(p1[k], qv1)),
                                         I::mul(cs, I::sub(p1[k], qv1)))),
                        I::mul(v[k], I::set1(0.125)));
    }
}

// J0 and J1(x)/x of one vector, each lane on its own piece.
template <class I>
KV_HOT void j0_j1x_real_vector(typename I::V x, typename I::V& j0, typename I::V& j1x) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V a = I::abs(x);
    const M near = I::lt(a, I::set1(8.0));
    const M inner = I::lt(a, I::set1(4.0));
    V o0 = I::set1(0.0), o1 = I::set1(0.0);
    if (I::any(inner)) {
        const V s = I::sub(I::mul(I::mul(a, a), I::set1(0.125)), I::set1(1.0));
        o0 = horner<I>(KV_GRID_J0_A, s);
        o1 = horner<I>(KV_GRID_J0_A1, s);
        const M zero = I::eq(a, I::set1(0.0));
        o0 = I::select(zero, I::set1(1.0), o0);
        o1 = I::select(zero, I::set1(0.5), o1);
    }
    if (I::any(I::m_andnot(near, inner))) {
        const V s = I::mul(I::sub(a, I::set1(6.0)), I::set1(0.5));
        o0 = I::select(inner, o0, horner<I>(KV_GRID_J0_B, s));
        o1 = I::select(inner, o1, horner<I>(KV_GRID_J0_B1, s));
    }
    if (!I::all_set(near)) {
        const V xs[1] = {x};
        V f0[1], f1[1];
        j0_j1x_far_vectors<I, 1>(xs, f0, f1);
        o0 = I::select(near, o0, f0[0]);
        o1 = I::select(near, o1, f1[0]);
    }
    j0 = o0;
    j1x = o1;
}

// j0[i] = J0(x[i]) and j1x[i] = J1(x[i])/x[i] for i < n (no overlaps).  Runs
// of four vectors wholly on the far piece go together; every lane has the
// bits of the one-lane code either way.
template <class I>
void j0_j1x_real_values(const double* x, std::size_t n, double* j0, double* j1x) {
    using V = typename I::V;
    constexpr std::size_t NV = 4;
    std::size_t i = 0;
    while (i + I::W <= n) {
        if (i + NV * I::W <= n) {
            if (all_far(x + i, NV * I::W)) {
                V xs[NV], f0[NV], f1[NV];
                for (std::size_t k = 0; k < NV; ++k) xs[k] = I::load(x + i + k * I::W);
                j0_j1x_far_vectors<I, NV>(xs, f0, f1);
                for (std::size_t k = 0; k < NV; ++k) {
                    I::store(j0 + i + k * I::W, f0[k]);
                    I::store(j1x + i + k * I::W, f1[k]);
                }
                i += NV * I::W;
                continue;
            }
        }
        V f0, f1;
        j0_j1x_real_vector<I>(I::load(x + i), f0, f1);
        I::store(j0 + i, f0);
        I::store(j1x + i, f1);
        i += I::W;
    }
    for (; i < n; ++i) {
        double f0, f1;
        j0_j1x_real_vector<IsaScalar>(x[i], f0, f1);
        j0[i] = f0;
        j1x[i] = f1;
    }
}

}  // namespace
}  // namespace kv899
