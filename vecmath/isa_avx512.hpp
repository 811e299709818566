// Eight lanes in AVX-512F registers, masks in mask registers; only for
// translation units built with -mavx512f.  SLEEF's "nofma" functions keep
// the bits of the narrower paths.  Internal linkage, see isa_scalar.hpp.
#pragma once

#include <immintrin.h>
#include <sleef.h>

#include <cstddef>

#include "vecmath/member_quad_avx.hpp"

namespace kv899 {
namespace {

// Lets the kernel templates work on eight doubles at once: they take this struct as a type
// parameter and call its static functions, which hold no state. Values go from load through the
// arithmetic to store, while comparisons give one bit per lane, bit l for lane l, which the mask
// functions combine and select turns back into a choice of values. The eight partial sums of a
// member component fit one register at this width. low and high split a vector into two four-lane
// halves.
struct IsaAvx512 : QuadAvx {
    static constexpr std::size_t W = 8;
    using V = __m512d;
    using Mask = __mmask8;

    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V set1(double x) { return _mm512_set1_pd(x); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    static V sqrt(V a) { return _mm512_sqrt_pd(a); }
    // sign-bit operations through the integer view (AVX-512F has no
    // floating-point xor/and)
    static V neg(V a) {
        // Flipping bit 63 negates zeros too, where 0 - a would turn +0.0 into +0.0.
        return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a),
                                                    _mm512_set1_epi64(INT64_MIN)));
    }
    static V abs(V a) {
        return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(a),
                                                    _mm512_set1_epi64(INT64_MAX)));
    }
    static V copysign(V mag, V sgn) {
        const __m512i s = _mm512_set1_epi64(INT64_MIN);
        return _mm512_castsi512_pd(
            _mm512_or_si512(_mm512_andnot_si512(s, _mm512_castpd_si512(mag)),
                            _mm512_and_si512(s, _mm512_castpd_si512(sgn))));
    }
    // The upper four bits of the immediate are zero, so no fraction bits are kept: -2.7 gives
    // -2.0.
    static V trunc_small(V a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

    // Ordered comparisons are false in a NaN lane, so callers that must catch NaN test for the
    // good range and invert the result.
    static Mask lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static Mask le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static Mask gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static Mask ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static Mask eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static Mask is_nan(V a) { return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q); }
    static Mask m_and(Mask a, Mask b) { return static_cast<Mask>(a & b); }
    static Mask m_or(Mask a, Mask b) { return static_cast<Mask>(a | b); }
    // ~b is computed as an int, so the cast drops the bits above the eight lanes: a = 0xff, b =
    // 0x0f gives 0xf0.
    static Mask m_andnot(Mask a, Mask b) { return static_cast<Mask>(a & ~b); }
    static bool any(Mask m) { return m != 0; }
    static bool all_set(Mask m) { return m == 0xff; }
    // The blend takes its last operand where the bit is set, hence b before a.
    static V select(Mask m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }

    static void sincos_u35(V x, V& s, V& c) {
        const Sleef___m512d_2 r = Sleef_cinz_sincosd8_u35avx512fnofma(x);
        s = r.x;
        c = r.y;
    }
    static void sincos_u10(V x, V& s, V& c) {
        const Sleef___m512d_2 r = Sleef_cinz_sincosd8_u10avx512fnofma(x);
        s = r.x;
        c = r.y;
    }
    static V exp_u10(V x) { return Sleef_cinz_expd8_u10avx512fnofma(x); }
    static V sinh_u10(V x) { return Sleef_cinz_sinhd8_u10avx512fnofma(x); }
    static V cosh_u10(V x) { return Sleef_cinz_coshd8_u10avx512fnofma(x); }

    static Mask no_lanes() { return 0; }
    // A NaN in g adds no lane, so a block whose exponents are all NaN counts as dead.
    static Mask or_ge(Mask m, V g, V lim) {
        return static_cast<Mask>(m | _mm512_cmp_pd_mask(g, lim, _CMP_GE_OQ));
    }
    static void exp_sincos(V g, V phi, V& e, V& sn, V& cs) {
        sincos_u35(phi, sn, cs);
        e = exp_u10(g);
    }
    static Q low(V a) { return _mm512_castpd512_pd256(a); }
    // Lanes 4 to 7; low gives lanes 0 to 3.
    static Q high(V a) { return _mm512_extractf64x4_pd(a, 1); }
};

}  // namespace
}  // namespace kv899
