// Four lanes in AVX registers; only for translation units built with -mavx.
// Internal linkage, see isa_scalar.hpp.
#pragma once

#include <immintrin.h>
#include <sleef.h>

#include <cstddef>

#include "vecmath/member_quad_avx.hpp"

namespace kv899 {
namespace {

// Wraps AVX intrinsics as stateless static functions, so a kernel templated on its instruction set
// can run on four doubles at a time. Comparisons return masks in the same register type as values,
// each lane all ones or all zeros; the mask functions combine them, and select, any and all_set
// consume them. Exponentials, hyperbolics and sine-cosine pairs go to SLEEF's four-lane AVX
// routines.
struct IsaAvx : QuadAvx {
    static constexpr std::size_t W = 4;
    using V = __m256d;
    using Mask = __m256d;

    // Unaligned access, so kernels may start at any element offset.
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V set1(double x) { return _mm256_set1_pd(x); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V sqrt(V a) { return _mm256_sqrt_pd(a); }
    // Flipping the sign bit turns +0 into -0, which 0 - a would not.
    static V neg(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static V copysign(V mag, V sgn) {
        const V s = _mm256_set1_pd(-0.0);
        return _mm256_or_pd(_mm256_andnot_pd(s, mag), _mm256_and_pd(s, sgn));
    }
    static V trunc_small(V a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

    // Ordered compares: a NaN operand makes the lane false, so lt is not the complement of ge.
    static Mask lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static Mask le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static Mask gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static Mask ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static Mask eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static Mask is_nan(V a) { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
    static Mask m_and(Mask a, Mask b) { return _mm256_and_pd(a, b); }
    static Mask m_or(Mask a, Mask b) { return _mm256_or_pd(a, b); }
    // Gives a and not b; the intrinsic complements its first operand, hence the swap.
    static Mask m_andnot(Mask a, Mask b) { return _mm256_andnot_pd(b, a); }
    static bool any(Mask m) { return _mm256_movemask_pd(m) != 0; }
    // One sign bit per lane, so four set lanes read as binary 1111, or 15.
    static bool all_set(Mask m) { return _mm256_movemask_pd(m) == 15; }
    // Takes a where m is set, else b; blendv looks only at each mask lane's sign bit.
    static V select(Mask m, V a, V b) { return _mm256_blendv_pd(b, a, m); }

    static void sincos_u35(V x, V& s, V& c) {
        const Sleef___m256d_2 r = Sleef_cinz_sincosd4_u35avx(x);
        s = r.x;
        c = r.y;
    }
    static void sincos_u10(V x, V& s, V& c) {
        const Sleef___m256d_2 r = Sleef_cinz_sincosd4_u10avx(x);
        s = r.x;
        c = r.y;
    }
    static V exp_u10(V x) { return Sleef_cinz_expd4_u10avx(x); }
    static V sinh_u10(V x) { return Sleef_cinz_sinhd4_u10avx(x); }
    static V cosh_u10(V x) { return Sleef_cinz_coshd4_u10avx(x); }

    static Mask no_lanes() { return _mm256_setzero_pd(); }
    // Accumulates over calls: a lane once set stays set, and a NaN in g adds nothing.
    static Mask or_ge(Mask m, V g, V lim) {
        return _mm256_or_pd(m, _mm256_cmp_pd(g, lim, _CMP_GE_OQ));
    }
    static void exp_sincos(V g, V phi, V& e, V& sn, V& cs) {
        sincos_u35(phi, sn, cs);
        e = exp_u10(g);
    }
};

}  // namespace
}  // namespace kv899
