// The exponential and the phasor of the member phases, written once over an
// instruction-set description `Isa` from operations IEEE 754 makes exact
// everywhere (+, -, *, fused multiply-add, compares, selects, min and max,
// and exponent fields set through integer bits), so every lane of every path
// gives the bits of the one-lane code.  The including unit supplies, for its
// register type and for double, declared before this header:
//   fused_madd(a, b, c)  RN(a b + c) with one rounding: the FMA instruction
//                        where the CPU has it, the C library's fma on the
//                        scalar path, an exact emulation (fma_emulation.hpp)
//                        elsewhere, so every path rounds the same;
//   fused_nmadd(a, b, c) RN(c - a b), the same with a negated first.
// The polynomials are Horner schemes of fused steps (one rounding a step
// instead of two).
//
// The member phases, in the units that make their reductions exact.  A
// member at (z, zp) takes at node i
//   exp(gamma_m zp - gamma_p z) = 2^g (cos(pi y / 2) + i sin(pi y / 2)),
//   g = Re gamma_m' zp - Re gamma_p' z,   y = Im gamma_m' zp - Im gamma_p' z,
// with the decay constants in octaves and quarter turns, Re gamma' =
// Re gamma log2(e) and Im gamma' = Im gamma 2/pi, each rounded once
// (member_kernel.hpp): the exponent and the phase then split into an
// integer part and a fraction by one rounding to an integer, exactly, with
// no multi-part constant of ln 2 or pi/2 to carry.
//
// exp2(g), 2^g for every g: clamped to [-1100, 1100] (2^-1100 rounds to 0
// and 2^1100 overflows, as the unclamped values do; NaN stays NaN);
// n = rint(g), f = g - n exactly, |f| <= 1/2; 2^f = 1 + f Q(f) with Q the
// degree-10 Chebyshev interpolant of (2^f - 1)/f on [-1/2, 1/2] (below
// 2^-57 relative, tools/make_phase_polys.py), one fused step at the end;
// the scale 2^n with a single rounding, also where the result is subnormal
// or overflows: scalef on AVX-512, elsewhere (p 2^a) 2^b with a = rint(n/2),
// b = n - a, where p 2^a is exact.  Within 0.85 ulp of the true value
// (measured against mpmath, see the README).
//
// sincos_quarter(y), sin and cos of pi y / 2: n = rint(y), f = y - n
// exactly for |y| <= 2^50, |f| <= 1/2; x + xl = f pi/2 to about 2^-106
// (pi/2 in two parts, the product's error by a fused step), so phases next
// to a multiple of a quarter turn keep their relative accuracy; sin and cos
// of x + xl on |x| <= pi/4 by near-minimax polynomials of degree 13 and 12
// in x, cos with the split 1 - x^2/2 = w + ((1 - w) - x^2/2) that keeps its
// leading rounding exact; the quadrant n mod 4 from the integer bits of the
// rounding.  |y| > 2^50 (and infinities) take the same evaluation at
// fmod(y, 4), which is exact and gives the same fraction and quadrant (the
// doubles there are at least 1/8 of a quarter turn apart, and the member
// sums produce no such phase).  Within 0.8 ulp of the true values; sin(+-0)
// = +-0, NaN stays NaN.  With a low part y_lo of the phase (the member sums
// carry the rounding of their scaled decay constants so), f + y_lo is the
// fraction: one more rounding, within 1.25 ulps of the values at y + y_lo.
#pragma once

#include <emmintrin.h>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vecmath/isa_scalar.hpp"

namespace kv899 {
namespace {

// Integer views of t = n + 1.5 2^52 (n integral, |n| < 2^51), whose low
// bits hold n as a two's-complement integer:
//  - kv_pow2_shifted: 2^n for |n| <= 1022, (bits(t) + 1023) << 52 (the high
//    bits of t shift out);
//  - kv_quadrant: for the quadrant q = n mod 4, whether q is odd (sin and cos
//    trade places) and the sign bits that sin (q = 2, 3) and cos (q = 1, 2)
//    take: bit 1 of q and of q + 1 moved to the sign (the bits below it
//    hold whatever else is there);
//  - kv_flip(a, s): a with its sign flipped where s has the sign bit set;
//  - kv_max(a, b), kv_min(a, b): the larger (smaller) of a and b, b when
//    either is NaN (the x86 rule, kept by the one-lane code).
inline double kv_from_bits(std::uint64_t b) noexcept {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}
inline std::uint64_t kv_bits(double d) noexcept {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}
inline double kv_pow2_shifted(double t) noexcept { return kv_from_bits((kv_bits(t) + 1023u) << 52); }
inline void kv_quadrant(double t, bool& swap, double& sgn_s, double& sgn_c) noexcept {
    const std::uint64_t b = kv_bits(t);
    swap = (b & 1u) != 0;
    sgn_s = kv_from_bits(b << 62);
    sgn_c = kv_from_bits((b + 1u) << 62);
}
inline double kv_flip(double a, double s) noexcept {
    return kv_from_bits(kv_bits(a) ^ (kv_bits(s) & (std::uint64_t{1} << 63)));
}
inline double kv_max(double a, double b) noexcept { return a > b ? a : b; }
inline double kv_min(double a, double b) noexcept { return a < b ? a : b; }

inline __m128d kv_pow2_shifted(__m128d t) noexcept {
    const __m128i b = _mm_add_epi64(_mm_castpd_si128(t), _mm_set1_epi64x(1023));
    return _mm_castsi128_pd(_mm_slli_epi64(b, 52));
}
inline void kv_quadrant(__m128d t, __m128d& swap, __m128d& sgn_s, __m128d& sgn_c) noexcept {
    const __m128i b = _mm_castpd_si128(t), one = _mm_set1_epi64x(1);
    swap = _mm_castsi128_pd(_mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(b, one)));
    sgn_s = _mm_castsi128_pd(_mm_slli_epi64(b, 62));
    sgn_c = _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(b, one), 62));
}
inline __m128d kv_flip(__m128d a, __m128d s) noexcept {
    return _mm_xor_pd(a, _mm_and_pd(s, _mm_set1_pd(-0.0)));
}
inline __m128d kv_max(__m128d a, __m128d b) noexcept { return _mm_max_pd(a, b); }
inline __m128d kv_min(__m128d a, __m128d b) noexcept { return _mm_min_pd(a, b); }

#if defined(__AVX__)
// AVX without AVX2 has no 256-bit integer operations: two halves.
inline __m256d kv_join(__m128d lo, __m128d hi) noexcept {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
}
inline __m256d kv_pow2_shifted(__m256d t) noexcept {
    return kv_join(kv_pow2_shifted(_mm256_castpd256_pd128(t)),
                   kv_pow2_shifted(_mm256_extractf128_pd(t, 1)));
}
inline void kv_quadrant(__m256d t, __m256d& swap, __m256d& sgn_s, __m256d& sgn_c) noexcept {
    __m128d w0, s0, c0, w1, s1, c1;
    kv_quadrant(_mm256_castpd256_pd128(t), w0, s0, c0);
    kv_quadrant(_mm256_extractf128_pd(t, 1), w1, s1, c1);
    swap = kv_join(w0, w1);
    sgn_s = kv_join(s0, s1);
    sgn_c = kv_join(c0, c1);
}
inline __m256d kv_flip(__m256d a, __m256d s) noexcept {
    return _mm256_xor_pd(a, _mm256_and_pd(s, _mm256_set1_pd(-0.0)));
}
inline __m256d kv_max(__m256d a, __m256d b) noexcept { return _mm256_max_pd(a, b); }
inline __m256d kv_min(__m256d a, __m256d b) noexcept { return _mm256_min_pd(a, b); }
#endif

#if defined(__AVX512F__)
inline __m512d kv_pow2_shifted(__m512d t) noexcept {
    const __m512i b = _mm512_add_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(1023));
    return _mm512_castsi512_pd(_mm512_slli_epi64(b, 52));
}
inline void kv_quadrant(__m512d t, __mmask8& swap, __m512d& sgn_s, __m512d& sgn_c) noexcept {
    const __m512i b = _mm512_castpd_si512(t), one = _mm512_set1_epi64(1);
    swap = _mm512_test_epi64_mask(b, one);
    sgn_s = _mm512_castsi512_pd(_mm512_slli_epi64(b, 62));
    sgn_c = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(b, one), 62));
}
// a ^ (s & sign) in one ternary-logic instruction
inline __m512d kv_flip(__m512d a, __m512d s) noexcept {
    return _mm512_castsi512_pd(_mm512_ternarylogic_epi64(
        _mm512_castpd_si512(a), _mm512_castpd_si512(s), _mm512_set1_epi64(INT64_MIN), 0x78));
}
inline __m512d kv_max(__m512d a, __m512d b) noexcept { return _mm512_max_pd(a, b); }
inline __m512d kv_min(__m512d a, __m512d b) noexcept { return _mm512_min_pd(a, b); }
#endif

// RN(p 2^n) for integral |n| <= 1100 and p in [1/2, 2) (or NaN): two exact
// power-of-two factors, p 2^a exact, one rounding in the second product.
template <class Isa>
inline typename Isa::V kv_scale2_steps(typename Isa::V p, typename Isa::V n) noexcept {
    using V = typename Isa::V;
    const V shift = Isa::set1(0x1.8p52);
    const V ta = Isa::add(Isa::mul(n, Isa::set1(0.5)), shift);
    const V b = Isa::sub(n, Isa::sub(ta, shift));
    return Isa::mul(Isa::mul(p, kv_pow2_shifted(ta)), kv_pow2_shifted(Isa::add(b, shift)));
}
template <class Isa>
inline typename Isa::V kv_scale2(typename Isa::V p, typename Isa::V n) noexcept {
    return kv_scale2_steps<Isa>(p, n);
}
#if defined(__AVX512F__)
// scalef rounds p 2^n once, as the two steps do
inline __m512d kv_scale2_avx512(__m512d p, __m512d n) noexcept { return _mm512_scalef_pd(p, n); }
#endif

// rint(x) for |x| < 2^51: adding and removing 1.5 2^52 (ties to even), or
// on AVX-512 the rounding instruction, which gives the same integers.
template <class Isa>
inline typename Isa::V kv_rint(typename Isa::V x) noexcept {
    const typename Isa::V shift = Isa::set1(0x1.8p52);
    return Isa::sub(Isa::add(x, shift), shift);
}
#if defined(__AVX512F__)
inline __m512d kv_rint_avx512(__m512d x) noexcept {
    return _mm512_roundscale_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
#endif

template <class Isa>
struct ExpSincos {
    using V = typename Isa::V;
    using Mask = typename Isa::Mask;
    // the two results of a phasor
    struct SinCos {
        V s, c;
    };

    // rint(x) for |x| < 2^51 by adding and removing 1.5 2^52
    static constexpr double SHIFT = 0x1.8p52;
    static constexpr double EXP2_CLAMP = 1100.0;
    static constexpr double Y_MAX = 0x1p50;  // beyond: the phase through fmod(y, 4)

    // sum c[k] x^(N-1-k) by Horner's rule, highest coefficient first
    template <std::size_t N>
    static V horner(V x, const double (&c)[N]) {
        V p = Isa::set1(c[0]);
#pragma GCC unroll 16
        for (std::size_t k = 1; k < N; ++k) p = fused_madd(p, x, Isa::set1(c[k]));
        return p;
    }

    static V scale2(V p, V n) {
#if defined(__AVX512F__)
        if constexpr (Isa::W == 8) return kv_scale2_avx512(p, n);
#endif
        return kv_scale2<Isa>(p, n);
    }
    static V rint(V x) {
#if defined(__AVX512F__)
        if constexpr (Isa::W == 8) return kv_rint_avx512(x);
#endif
        return kv_rint<Isa>(x);
    }

    // 2^g, every lane.
    static V exp2(V g) {
        const V gc = kv_min(Isa::set1(EXP2_CLAMP), kv_max(Isa::set1(-EXP2_CLAMP), g));
        const V n = rint(gc);
        const V f = Isa::sub(gc, n);
        // (2^f - 1)/f, degree 10
        static constexpr double Q[] = {
            0x1.e9d3fe3952179p-32, 0x1.e6063f7217bc6p-28, 0x1.b524fae627834p-24,
            0x1.62bfd47773353p-20, 0x1.ffcbfc670dcd4p-17, 0x1.430913096fd9fp-13,
            0x1.5d87fe78a5276p-10, 0x1.3b2ab6fba1ddap-7,  0x1.c6b08d704a0c2p-5,
            0x1.ebfbdff82c598p-3,  0x1.62e42fefa39efp-1};
        return scale2(fused_madd(horner(f, Q), f, Isa::set1(1.0)), n);
    }

    // sin and cos of pi (y + y_lo) / 2 for |y| <= Y_MAX (and NaN), y_lo
    // (when given) a low part, far below an ulp of y, that joins the fraction
    // after the reduction; other lanes hold garbage.
    template <bool Lo = false>
    static SinCos sincos_core(V y, V y_lo = V{}) {
        const V shift = Isa::set1(SHIFT);
        const V t = Isa::add(y, shift);
        V f = Isa::sub(y, Isa::sub(t, shift));
        if constexpr (Lo) f = Isa::add(f, y_lo);
        // x + xl = f pi/2; nxl = -xl exactly, as fused negated steps, which
        // also give sin(-0) its sign below without a test
        const V x = Isa::mul(f, Isa::set1(0x1.921fb54442d18p+0));
        const V nxl = fused_nmadd(f, Isa::set1(0x1.1a62633145c07p-54),
                                  fused_nmadd(f, Isa::set1(0x1.921fb54442d18p+0), x));

        const V z = Isa::mul(x, x);
        // sin: x - (x z S(z) - xl), -S near-minimax of degree 5 in z (its
        // coefficients negated: positive at z = 0, so that x = -0 gives -0)
        static constexpr double S[] = {-0x1.5e0b1995f429ap-33, 0x1.ae600b01a40ccp-26,
                                       -0x1.71de379689090p-19, 0x1.a01a019e83aa2p-13,
                                       -0x1.1111111110bb2p-7,  0x1.5555555555555p-3};
        const V sn = Isa::sub(x, fused_madd(Isa::mul(x, z), horner(z, S), nxl));
        // cos: 1 - z/2 + z^2 C(z) - x xl, C near-minimax of degree 5 in z
        static constexpr double C[] = {-0x1.907da304ce77bp-37, 0x1.1eeb68e8b2372p-29,
                                       -0x1.27e4fa17d9864p-22, 0x1.a01a019f4eafap-16,
                                       -0x1.6c16c16c16967p-10, 0x1.5555555555555p-5};
        const V pc = horner(z, C);
        const V one = Isa::set1(1.0);
        const V hz = Isa::mul(z, Isa::set1(0.5));
        const V w = Isa::sub(one, hz);
        const V tail = fused_madd(Isa::mul(z, z), pc, Isa::mul(x, nxl));
        const V cs = Isa::add(w, Isa::add(Isa::sub(Isa::sub(one, w), hz), tail));

        // quadrant n mod 4: sin is (sn, cs, -sn, -cs), cos (cs, -sn, -cs, sn)
        Mask swap;
        V sgn_s, sgn_c;
        kv_quadrant(t, swap, sgn_s, sgn_c);
        return SinCos{kv_flip(Isa::select(swap, cs, sn), sgn_s),
                      kv_flip(Isa::select(swap, sn, cs), sgn_c)};
    }

    // sin and cos of pi y / 2, every lane; with y_lo, of pi (y + y_lo) / 2
    // (the member kernel's phases), lanes beyond Y_MAX taking y alone, at
    // fmod(y, 4).
    static void sincos_quarter(V y, V& s, V& c) { quarter_turns<false>(y, s, c, V{}); }
    static void sincos_quarter(V y, V& s, V& c, V y_lo) { quarter_turns<true>(y, s, c, y_lo); }

    template <bool Lo>
    static void quarter_turns(V y, V& s, V& c, V y_lo) {
        SinCos r = sincos_core<Lo>(y, y_lo);
        const Mask big = Isa::gt(Isa::abs(y), Isa::set1(Y_MAX));
        if (Isa::any(big)) r = far_phases(y, r.s, r.c);
        s = r.s;
        c = r.c;
    }

    // The lanes beyond Y_MAX (infinities included) at fmod(y, 4), through
    // the one-lane evaluation.
    __attribute__((noinline)) static SinCos far_phases(V y, V s, V c) {
        alignas(64) double yv[8], sv[8], cv[8];
        Isa::store(yv, y);
        Isa::store(sv, s);
        Isa::store(cv, c);
        for (std::size_t l = 0; l < Isa::W; ++l) {
            if (std::fabs(yv[l]) > Y_MAX) {
                const auto r = ExpSincos<IsaScalar>::sincos_core(std::fmod(yv[l], 4.0));
                sv[l] = r.s;
                cv[l] = r.c;
            }
        }
        return SinCos{Isa::load(sv), Isa::load(cv)};
    }
};

}  // namespace
}  // namespace kv899
