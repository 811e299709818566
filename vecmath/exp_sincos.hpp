// exp and sincos of the member phases, written once over an instruction-set
// description `Isa` from operations IEEE 754 makes exact everywhere (+, -, *,
// fused multiply-add, compares, selects, and the exponent field set through
// integer bits), so every lane of every path gives the bits of the one-lane
// code.  The including unit supplies two overload sets, for its register
// type and for double, declared before this header:
//   fused_madd(a, b, c)  RN(a b + c) with one rounding: the FMA instruction
//                        where the CPU has it, the C library's fma on the
//                        scalar path, an exact emulation (fma_emulation.hpp)
//                        elsewhere, so every path rounds the same;
//   exact_madd(a, b, c)  a b + c where the product a b is exact, so that
//                        one instruction and a product followed by a sum
//                        give the same bits: an FMA where the CPU has one,
//                        otherwise mul and add (cheaper than an emulation).
// The polynomials are Horner schemes of fused steps (one rounding a step
// instead of two).
//
// The member phases.  A member at (z, zp) takes, at node i,
//   g   = Re gamma_m zp - Re gamma_p z,   phi = Im gamma_m zp - Im gamma_p z.
// On the column's contour Re gamma >= 0, with zp <= 0 <= z, so g <= 0, and a
// node whose g lies below -746 has exp(g) = 0 (the block test of
// member_kernel.hpp skips whole blocks of them); so exp serves [-746, 709]
// (below -746 it returns 0, exactly the rounded value).  The phase is about
// k_p z - Re k_m zp below the branch points (heights in wavelengths, times
// 2 pi) and about |g| <= 746 on the rays of a live block; the plan bounds
// neither height, so sincos serves |phi| <= 2^20 (heights up to ~1.6e5
// wavelengths above or below), the range in which the Cody-Waite products
// below are exact.  Any other lane -- beyond that, NaN, infinite -- is
// handed to SLEEF's deterministic functions (exp to 1 ulp, sincos to 3.5
// ulp, both giving the same bits at every vector width), lane by lane under
// a mask, so a lane's result never depends on its neighbours or on the
// vector width.
//
// exp: n = rint(g / ln 2); r = g - n ln2_hi exactly (ln2_hi has 33 bits,
// |n| <= 1077 has 11), then r - n ln2_lo with its rounding error c carried;
// exp(r) by its Taylor series to r^13 (|r| <= ln2/2: the first term left out
// is below 5e-18 relative), 1 + (r + (r^2 P(r) + c)); the scale 2^n goes in
// as 2^a 2^b with a = rint(n/2), b = n - a, so p 2^a is exact and only the
// last product rounds, also where the result is subnormal.
//
// sincos: n = rint(phi 2/pi); pi/2 = P1 + P2 + P3 + P4 with P1 of 33 bits
// (lowest bit 2^-32), P2 ending at 2^-50, P3 of 33 bits, so n P1, n P2,
// n P3 are exact for |n| < 2^20.  phi - n P1 is exact (Sterbenz), minus n P2
// too (both are multiples of 2^-53 and the difference is below 1), minus
// n P3 is done as an exact two-sum, and -n P4 joins the tail: the reduced
// argument x + xl is good to about 2^-140 absolute, so even phases within
// 2^-60 of a multiple of pi/2 keep their relative accuracy.  sin and cos of
// x + xl by their Taylor series to x^15 and x^16 on |x| <= pi/4 (first terms
// left out below 6e-17 and 3e-18 relative), cos with the split
// 1 - x^2/2 = w + ((1 - w) - x^2/2) that keeps its leading rounding exact.
// The quadrant n mod 4 comes from n - 4 rint(n/4), also in floating point.
#pragma once

#include <emmintrin.h>
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace kv899 {
namespace {

// Integer views of t = n + 1.5 2^52 (n integral, |n| < 2^51), whose low
// bits hold n as a two's-complement integer:
//  - kv_pow2_shifted: 2^n for |n| <= 1022, (bits(t) + 1023) << 52 (the high
//    bits of t shift out);
//  - kv_quadrant: for the quadrant q = n mod 4, whether q is odd (sin and cos
//    trade places) and the sign bits that sin (q = 2, 3) and cos (q = 1, 2)
//    take, as bit 1 of q and of q + 1 moved to the sign;
//  - kv_xor: the bitwise exclusive or (a sign flip by such a sign bit).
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
    sgn_s = kv_from_bits((b & 2u) << 62);
    sgn_c = kv_from_bits(((b + 1u) & 2u) << 62);
}
inline double kv_xor(double a, double b) noexcept { return kv_from_bits(kv_bits(a) ^ kv_bits(b)); }

inline __m128d kv_pow2_shifted(__m128d t) noexcept {
    const __m128i b = _mm_add_epi64(_mm_castpd_si128(t), _mm_set1_epi64x(1023));
    return _mm_castsi128_pd(_mm_slli_epi64(b, 52));
}
inline void kv_quadrant(__m128d t, __m128d& swap, __m128d& sgn_s, __m128d& sgn_c) noexcept {
    const __m128i b = _mm_castpd_si128(t), one = _mm_set1_epi64x(1), two = _mm_set1_epi64x(2);
    swap = _mm_castsi128_pd(_mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(b, one)));
    sgn_s = _mm_castsi128_pd(_mm_slli_epi64(_mm_and_si128(b, two), 62));
    sgn_c = _mm_castsi128_pd(_mm_slli_epi64(_mm_and_si128(_mm_add_epi64(b, one), two), 62));
}
inline __m128d kv_xor(__m128d a, __m128d b) noexcept { return _mm_xor_pd(a, b); }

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
inline __m256d kv_xor(__m256d a, __m256d b) noexcept { return _mm256_xor_pd(a, b); }
#endif

#if defined(__AVX512F__)
inline __m512d kv_pow2_shifted(__m512d t) noexcept {
    const __m512i b = _mm512_add_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(1023));
    return _mm512_castsi512_pd(_mm512_slli_epi64(b, 52));
}
inline void kv_quadrant(__m512d t, __mmask8& swap, __m512d& sgn_s, __m512d& sgn_c) noexcept {
    const __m512i b = _mm512_castpd_si512(t), one = _mm512_set1_epi64(1),
                  two = _mm512_set1_epi64(2);
    swap = _mm512_test_epi64_mask(b, one);
    sgn_s = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_and_si512(b, two), 62));
    sgn_c = _mm512_castsi512_pd(
        _mm512_slli_epi64(_mm512_and_si512(_mm512_add_epi64(b, one), two), 62));
}
inline __m512d kv_xor(__m512d a, __m512d b) noexcept {
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_castpd_si512(b)));
}
#endif

template <class Isa>
struct ExpSincos {
    using V = typename Isa::V;
    using Mask = typename Isa::Mask;

    // rint(x) for |x| < 2^51 by adding and removing 1.5 2^52
    static constexpr double SHIFT = 0x1.8p52;
    static constexpr double EXP_LO = -708.0;   // down to here 2^n is normal
    static constexpr double EXP_ZERO = -746.0;  // below: exp rounds to 0
    static constexpr double EXP_HI = 709.0;    // above: the overflow side
    static constexpr double PHI_MAX = 1048576.0;  // 2^20

    static V horner(V x, V p, double c) { return fused_madd(p, x, Isa::set1(c)); }

    // exp(g) for EXP_LO <= g <= EXP_HI; other lanes hold garbage.
    static V exp_core(V g) {
        const V shift = Isa::set1(SHIFT);
        const V t = Isa::add(Isa::mul(g, Isa::set1(0x1.71547652b82fep+0)), shift);
        const V n = Isa::sub(t, shift);
        const V hi = exact_madd(n, Isa::set1(-0x1.62e42fee00000p-1), g);
        const V nlo = Isa::mul(n, Isa::set1(0x1.a39ef35793c76p-33));
        const V r = Isa::sub(hi, nlo);
        const V c = Isa::sub(Isa::sub(hi, r), nlo);
        // (e^r - 1 - r) / r^2, near-minimax (Chebyshev) of degree 9
        V q = Isa::set1(0x1.af389eea54156p-26);
        q = horner(r, q, 0x1.28917c9f3a495p-22);
        q = horner(r, q, 0x1.71de0db2eb873p-19);
        q = horner(r, q, 0x1.a019b914881bap-16);
        q = horner(r, q, 0x1.a01a01a7c2f2cp-13);
        q = horner(r, q, 0x1.6c16c17889f3cp-10);
        q = horner(r, q, 0x1.11111111109b5p-7);
        q = horner(r, q, 0x1.5555555553d68p-5);
        q = horner(r, q, 0x1.5555555555556p-3);
        q = horner(r, q, 0x1.0000000000001p-1);
        const V p = Isa::add(Isa::set1(1.0), Isa::add(r, fused_madd(Isa::mul(r, r), q, c)));
        return Isa::mul(p, kv_pow2_shifted(t));
    }

    // sin and cos of phi for |phi| <= PHI_MAX; other lanes hold garbage.
    static void sincos_core(V phi, V& s, V& c) {
        const V shift = Isa::set1(SHIFT);
        const V t = Isa::add(Isa::mul(phi, Isa::set1(0x1.45f306dc9c883p-1)), shift);
        const V n = Isa::sub(t, shift);
        const V t1 = exact_madd(n, Isa::set1(-0x1.921fb54400000p+0), phi);
        const V t2 = exact_madd(n, Isa::set1(-0x1.0b46000000000p-34), t1);
        // x + e = t2 - n P3 exactly: a fast two-sum, exact here because either
        // |t2| >= |n P3| or the sum itself is exact (|t2| < 2^-34 is then a
        // multiple of 2^-53, n P3 one of 2^-86)
        const V b = Isa::mul(n, Isa::set1(-0x1.1a62633100000p-54));
        const V x = Isa::add(t2, b);
        const V e = Isa::sub(b, Isa::sub(x, t2));
        const V xl = Isa::add(e, Isa::mul(n, Isa::set1(-0x1.1701b839a2520p-88)));

        const V z = Isa::mul(x, x);
        // sin: x + (x z S(z) + xl), S near-minimax of degree 5 in z
        V ps = Isa::set1(0x1.5e0b1995f429ap-33);
        ps = horner(z, ps, -0x1.ae600b01a40ccp-26);
        ps = horner(z, ps, 0x1.71de379689090p-19);
        ps = horner(z, ps, -0x1.a01a019e83aa2p-13);
        ps = horner(z, ps, 0x1.1111111110bb2p-7);
        ps = horner(z, ps, -0x1.5555555555555p-3);
        const V sn = Isa::add(x, fused_madd(Isa::mul(x, z), ps, xl));
        // cos: 1 - z/2 + z^2 C(z) - x xl, C near-minimax of degree 5 in z
        V pc = Isa::set1(-0x1.907da304ce77bp-37);
        pc = horner(z, pc, 0x1.1eeb68e8b2372p-29);
        pc = horner(z, pc, -0x1.27e4fa17d9864p-22);
        pc = horner(z, pc, 0x1.a01a019f4eafap-16);
        pc = horner(z, pc, -0x1.6c16c16c16967p-10);
        pc = horner(z, pc, 0x1.5555555555555p-5);
        const V one = Isa::set1(1.0);
        const V hz = Isa::mul(z, Isa::set1(0.5));
        const V w = Isa::sub(one, hz);
        const V tail = fused_madd(Isa::mul(z, z), pc, Isa::mul(x, Isa::neg(xl)));
        const V cs = Isa::add(w, Isa::add(Isa::sub(Isa::sub(one, w), hz), tail));

        // quadrant n mod 4: sin(phi) is (sn, cs, -sn, -cs), cos(phi)
        // (cs, -sn, -cs, sn)
        Mask swap;
        V sgn_s, sgn_c;
        kv_quadrant(t, swap, sgn_s, sgn_c);
        s = kv_xor(Isa::select(swap, cs, sn), sgn_s);
        c = kv_xor(Isa::select(swap, sn, cs), sgn_c);
    }

    // exp(g), every lane.
    static V exp(V g) {
        const Mask own = Isa::m_and(Isa::ge(g, Isa::set1(EXP_LO)), Isa::le(g, Isa::set1(EXP_HI)));
        const Mask zero = Isa::lt(g, Isa::set1(EXP_ZERO));
        const Mask done = Isa::m_or(own, zero);
        V e = Isa::select(zero, Isa::set1(0.0), exp_core(g));
        if (!Isa::all_set(done)) e = Isa::select(done, e, Isa::exp_u10(g));
        return e;
    }

    // sin and cos of phi, every lane; sin(-0) = -0.
    static void sincos(V phi, V& s, V& c) {
        const Mask own = Isa::le(Isa::abs(phi), Isa::set1(PHI_MAX));
        sincos_core(phi, s, c);
        s = Isa::select(Isa::eq(phi, Isa::set1(0.0)), phi, s);
        if (!Isa::all_set(own)) {
            V fs, fc;
            Isa::sincos_u35(phi, fs, fc);
            s = Isa::select(own, s, fs);
            c = Isa::select(own, c, fc);
        }
    }
};

}  // namespace
}  // namespace kv899
