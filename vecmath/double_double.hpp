// Error-free transformations for the phase lambda rho of nodes far out,
// written once over an instruction-set description `I`.
//
// A node lambda is a double, and so is lambda rho: each is off by up to half
// an ulp, about 1e-16 lambda rho in the phase of J0(lambda rho) or
// H0(lambda rho), at random from node to node.  Far out on the interface a
// row (about 1/R) is the sum of pieces about k R larger than itself, so that
// rounding alone leaves an error growing like (k_max rho)^2.  Where it shows,
// the engines carry the low part of each node (what the double lost of the
// panel's affine map) and form the phase as a double-double
// x_hi + x_lo = (lambda_hi + lambda_lo) rho:
//   two_sum_err   Knuth's TwoSum: a + b - fl(a + b), exactly;
//   two_prod_err  Dekker's TwoProduct by Veltkamp splitting:
//                 a b - fl(a b), exactly (no FMA, so every path agrees);
//   phase_lo      the low part of (a_hi + a_lo) b, or of
//                 (a_hi + a_lo)(b_hi + b_lo);
//   phase_turn    cos and sin of x_hi + x_lo from those of x_hi.
// The sines and cosines of x_hi come from SLEEF, whose argument reduction
// modulo 2 pi is exact; the low part turns them by the angle x_lo.
//
// Only plain IEEE operations, in a fixed order: each lane gives the bits of
// the one-lane instantiation.  Internal linkage throughout (see
// member_tables.hpp).
#pragma once

#include <limits>

namespace kv899 {
namespace {

// a + b - s for s = fl(a + b), exactly (barring overflow).
template <class I>
inline typename I::V two_sum_err(typename I::V a, typename I::V b, typename I::V s) {
    using V = typename I::V;
    const V bb = I::sub(s, a);
    return I::add(I::sub(a, I::sub(s, bb)), I::sub(b, bb));
}

// a b - p for p = fl(a b), exactly while |a|, |b| < 2^995 and a b is far
// from underflow: Veltkamp's split into 26-bit halves, then Dekker's sum of
// the partial products in a fixed order.
template <class I>
inline typename I::V two_prod_err(typename I::V a, typename I::V b, typename I::V p) {
    using V = typename I::V;
    const V c = I::set1(134217729.0);  // 2^27 + 1
    const V ca = I::mul(c, a), cb = I::mul(c, b);
    const V ah = I::sub(ca, I::sub(ca, a)), bh = I::sub(cb, I::sub(cb, b));
    const V al = I::sub(a, ah), bl = I::sub(b, bh);
    const V e = I::add(I::add(I::sub(I::mul(ah, bh), p), I::mul(ah, bl)), I::mul(al, bh));
    return I::add(e, I::mul(al, bl));
}

// x where it is finite, else 0: a low part never turns a finite phase into
// NaN (huge or infinite operands make the splits overflow), and a NaN phase
// stays NaN through its high part.
template <class I>
inline typename I::V finite_or_zero(typename I::V x) {
    const typename I::V inf = I::set1(std::numeric_limits<double>::infinity());
    return I::select(I::lt(I::abs(x), inf), x, I::set1(0.0));
}

// The low part of x = (a + a_lo) b with x_hi = fl(a b): the product's
// rounding error plus a_lo b (whose own rounding is far below an ulp of x).
template <class I>
inline typename I::V phase_lo(typename I::V a, typename I::V a_lo, typename I::V b,
                              typename I::V x_hi) {
    return finite_or_zero<I>(I::add(two_prod_err<I>(a, b, x_hi), I::mul(a_lo, b)));
}

// The low part of x = (a + a_lo)(b + b_lo) with x_hi = fl(a b), where b
// too is a double-double (b_lo far below an ulp of b): phase_lo's plus
// a b_lo.
template <class I>
inline typename I::V phase_lo(typename I::V a, typename I::V a_lo, typename I::V b,
                              typename I::V b_lo, typename I::V x_hi) {
    return finite_or_zero<I>(
        I::add(I::add(two_prod_err<I>(a, b, x_hi), I::mul(a_lo, b)), I::mul(a, b_lo)));
}

// (s, c) = sin and cos of x_hi turned into those of x_hi + x_lo:
//   c' = c (1 - x_lo^2/2) - x_lo s,   s' = s (1 - x_lo^2/2) + x_lo c.
// |x_lo| is at most half an ulp of x_hi; the neglected x_lo^3/6 stays below
// 1e-16 for phases up to 1e11.
template <class I>
inline void phase_turn(typename I::V x_lo, typename I::V& s, typename I::V& c) {
    using V = typename I::V;
    const V k = I::sub(I::set1(1.0), I::mul(I::set1(0.5), I::mul(x_lo, x_lo)));
    const V c2 = I::sub(I::mul(c, k), I::mul(x_lo, s));
    const V s2 = I::add(I::mul(s, k), I::mul(x_lo, c));
    c = c2;
    s = s2;
}

}  // namespace
}  // namespace kv899
