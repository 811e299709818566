// A fused multiply-add, RN(a b + c) with a single rounding, from IEEE
// operations that every path computes exactly, written once over an
// instruction-set description `I`: for the paths whose CPUs lack an FMA
// instruction, so that they give the bits of the paths that have one.
//
// The algorithm is Boldo and Melquiond's emulation by rounding to odd
// ("Emulation of FMA and correctly rounded sums: proved algorithms using
// rounding to odd", IEEE Trans. Computers 57(4), 2008):
//   (uh, ul) = a b exactly           (Dekker's product, Veltkamp's split)
//   (th, tl) = c + uh exactly        (Knuth's TwoSum)
//   v = RO(tl + ul)                  (the sum rounded to odd)
//   result = RN(th + v)
// which is RN(a b + c) in binary64 when nothing overflows or underflows.
// RO(x + y) is RN(x + y) = s unless the sum was inexact (TwoSum error e
// non-zero) and s has an even significand; then it is the neighbour of s
// on the side of e, whose significand is odd (bit pattern of s plus or
// minus one).
//
// Where the proof's conditions are not guaranteed the lane takes the C
// library's fma, which is correctly rounded by definition: the fast lanes
// are those with 2^-400 <= |a|, |b| <= 2^400 and c = 0 or
// 2^-600 <= |c| <= 2^900, so every product, split, error term and sum is a
// normal number far from overflow; and lanes where a or b is exactly zero
// and the other finite with c finite, where a b is an exact zero and
// RN(a b + c) is the plain sum (signed zeros included).
//
// Internal linkage throughout (see member_tables.hpp).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vecmath/elementary.hpp"

namespace kv899 {
namespace {

// Bit-pattern helpers per register type: whether the significand of s is
// even, and s with its pattern plus one where `up` and minus one where
// `down` (masks as all-ones lanes).
inline bool fma_even(double s) {
    std::uint64_t u;
    std::memcpy(&u, &s, sizeof u);
    return (u & 1) == 0;
}
inline double fma_step(double s, bool up, bool down) {
    std::uint64_t u;
    std::memcpy(&u, &s, sizeof u);
    u = u + (up ? 1 : 0) - (down ? 1 : 0);
    std::memcpy(&s, &u, sizeof s);
    return s;
}

#if defined(__SSE2__)
// the low 32 bits of each 64-bit lane, tested against bit 0 (SSE2 has no
// 64-bit compare)
inline __m128d fma_even(__m128d s) {
    const __m128i lo = _mm_shuffle_epi32(_mm_castpd_si128(s), _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i bit = _mm_and_si128(lo, _mm_set1_epi32(1));
    return _mm_castsi128_pd(_mm_cmpeq_epi32(bit, _mm_setzero_si128()));
}
// all-ones lanes are -1 as integers: pattern - up + down
inline __m128d fma_step(__m128d s, __m128d up, __m128d down) {
    const __m128i u = _mm_sub_epi64(_mm_castpd_si128(s), _mm_castpd_si128(up));
    return _mm_castsi128_pd(_mm_add_epi64(u, _mm_castpd_si128(down)));
}
#endif

#if defined(__AVX__)
// AVX has no 256-bit integer arithmetic: the two halves through SSE2
inline __m256d fma_even(__m256d s) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(fma_even(_mm256_castpd256_pd128(s))),
                                fma_even(_mm256_extractf128_pd(s, 1)), 1);
}
inline __m256d fma_step(__m256d s, __m256d up, __m256d down) {
    const __m128d lo = fma_step(_mm256_castpd256_pd128(s), _mm256_castpd256_pd128(up),
                                _mm256_castpd256_pd128(down));
    const __m128d hi = fma_step(_mm256_extractf128_pd(s, 1), _mm256_extractf128_pd(up, 1),
                                _mm256_extractf128_pd(down, 1));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
}
#endif

template <class I>
KV_HOT void fma_two_sum(typename I::V a, typename I::V b, typename I::V& s, typename I::V& e) {
    s = I::add(a, b);
    const typename I::V bb = I::sub(s, a);
    e = I::add(I::sub(a, I::sub(s, bb)), I::sub(b, bb));
}

// Veltkamp's split a = hi + lo, each with at most 26 significant bits.
template <class I>
KV_HOT void fma_split(typename I::V a, typename I::V& hi, typename I::V& lo) {
    const typename I::V c = I::mul(I::set1(134217729.0), a);  // 2^27 + 1
    hi = I::sub(c, I::sub(c, a));
    lo = I::sub(a, hi);
}

// The lanes the exact path cannot take, through the C library's fma.
template <class I>
KV_COLD typename I::V fma_fallback(typename I::V a, typename I::V b, typename I::V c,
                                   typename I::V r, typename I::Mask slow) {
    alignas(64) double av[8], bv[8], cv[8], rv[8], sv[8];
    I::store(av, a);
    I::store(bv, b);
    I::store(cv, c);
    I::store(rv, r);
    I::store(sv, I::select(slow, I::set1(1.0), I::set1(0.0)));
    for (std::size_t l = 0; l < I::W; ++l) {
        if (sv[l] != 0.0) rv[l] = std::fma(av[l], bv[l], cv[l]);
    }
    return I::load(rv);
}

template <class I>
KV_HOT typename I::V fma_emulated(typename I::V a, typename I::V b, typename I::V c) {
    using V = typename I::V;
    using M = typename I::Mask;
    const V zero = I::set1(0.0), one = I::set1(1.0);
    const V aa = I::abs(a), ab = I::abs(b), ac = I::abs(c);
    const V lo_ab = I::set1(0x1p-400), hi_ab = I::set1(0x1p400);
    const M a_ok = I::m_and(I::ge(aa, lo_ab), I::le(aa, hi_ab));
    const M b_ok = I::m_and(I::ge(ab, lo_ab), I::le(ab, hi_ab));
    const M c_ok = I::m_or(I::eq(c, zero),
                           I::m_and(I::ge(ac, I::set1(0x1p-600)), I::le(ac, I::set1(0x1p900))));
    const M fast = I::m_and(I::m_and(a_ok, b_ok), c_ok);
    // exact products: Dekker
    V ah, al, bh, bl;
    fma_split<I>(a, ah, al);
    fma_split<I>(b, bh, bl);
    const V uh = I::mul(a, b);
    const V ul = I::add(I::add(I::add(I::sub(I::mul(ah, bh), uh), I::mul(ah, bl)), I::mul(al, bh)),
                        I::mul(al, bl));
    V th, tl, s, e;
    fma_two_sum<I>(c, uh, th, tl);
    fma_two_sum<I>(tl, ul, s, e);
    // round s to odd: inexact with an even significand moves one pattern
    // step towards e (up in magnitude when e has the sign of s)
    const M every = I::eq(one, one);
    const M move = I::m_and(I::m_andnot(every, I::eq(e, zero)), fma_even(s));
    const M same = I::eq(I::copysign(one, e), I::copysign(one, s));
    const V v = fma_step(s, I::m_and(move, same), I::m_andnot(move, same));
    V r = I::add(th, v);
    // a or b an exact zero, the other finite, c finite: the plain sum
    const V inf = I::set1(HUGE_VAL);
    const M finite = I::m_and(I::m_and(I::lt(aa, inf), I::lt(ab, inf)), I::lt(ac, inf));
    const M zero_product = I::m_and(I::m_or(I::eq(a, zero), I::eq(b, zero)), finite);
    r = I::select(zero_product, I::add(c, I::mul(a, b)), r);
    const M slow = I::m_andnot(I::m_andnot(every, fast), zero_product);
    if (I::any(slow)) r = fma_fallback<I>(a, b, c, r, slow);
    return r;
}

}  // namespace
}  // namespace kv899
