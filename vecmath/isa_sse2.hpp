// Two lanes in SSE2 registers (part of the x86-64 baseline).  Internal
// linkage, see isa_scalar.hpp.
#pragma once

#include <emmintrin.h>
#include <sleef.h>

#include <cstddef>

namespace kv899 {
namespace {

// Lets the kernel templates work on two doubles at once, through static functions without state. A
// mask is itself a register, with all bits of a lane set for true and clear for false, so masks
// combine by bitwise operations and select merges two values the same way. The eight partial sums
// of a member component take four registers at this width, and a four-lane Q is a pair of them.
struct IsaSse2 {
    static constexpr std::size_t W = 2;
    using V = __m128d;
    using Mask = __m128d;

    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V set1(double x) { return _mm_set1_pd(x); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V div(V a, V b) { return _mm_div_pd(a, b); }
    static V sqrt(V a) { return _mm_sqrt_pd(a); }
    static V neg(V a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
    // _mm_andnot_pd complements its first operand, so this keeps every bit but the sign.
    static V abs(V a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static V copysign(V mag, V sgn) {
        const V s = _mm_set1_pd(-0.0);
        return _mm_or_pd(_mm_andnot_pd(s, mag), _mm_and_pd(s, sgn));
    }
    // Goes through 32-bit integers, as SSE2 has no rounding instruction for doubles; -2.7 gives
    // -2.0. Needs |a| < 2^31, since a lane beyond that converts to -2^31.
    static V trunc_small(V a) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(a)); }

    static Mask lt(V a, V b) { return _mm_cmplt_pd(a, b); }
    static Mask le(V a, V b) { return _mm_cmple_pd(a, b); }
    static Mask gt(V a, V b) { return _mm_cmpgt_pd(a, b); }
    static Mask ge(V a, V b) { return _mm_cmpge_pd(a, b); }
    static Mask eq(V a, V b) { return _mm_cmpeq_pd(a, b); }
    static Mask is_nan(V a) { return _mm_cmpunord_pd(a, a); }
    static Mask m_and(Mask a, Mask b) { return _mm_and_pd(a, b); }
    static Mask m_or(Mask a, Mask b) { return _mm_or_pd(a, b); }
    // a and not b: the operands are swapped because the intrinsic complements its first one.
    static Mask m_andnot(Mask a, Mask b) { return _mm_andnot_pd(b, a); }
    static bool any(Mask m) { return _mm_movemask_pd(m) != 0; }
    // movemask gathers the two sign bits, lane 0 in bit 0, so 3 means both lanes are set.
    static bool all_set(Mask m) { return _mm_movemask_pd(m) == 3; }
    // Works bit by bit, so each lane of m must be all ones or all zeros, as the comparisons leave
    // it; a partly set lane would mix the bits of a and b.
    static V select(Mask m, V a, V b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }

    static void sincos_u35(V x, V& s, V& c) {
        const Sleef___m128d_2 r = Sleef_cinz_sincosd2_u35sse2(x);
        s = r.x;
        c = r.y;
    }
    static void sincos_u10(V x, V& s, V& c) {
        const Sleef___m128d_2 r = Sleef_cinz_sincosd2_u10sse2(x);
        s = r.x;
        c = r.y;
    }
    static V exp_u10(V x) { return Sleef_cinz_expd2_u10sse2(x); }
    static V sinh_u10(V x) { return Sleef_cinz_sinhd2_u10sse2(x); }
    static V cosh_u10(V x) { return Sleef_cinz_coshd2_u10sse2(x); }

    static Mask no_lanes() { return _mm_setzero_pd(); }
    // A NaN in g compares false and leaves the lane of m as it was.
    static Mask or_ge(Mask m, V g, V lim) { return _mm_or_pd(m, _mm_cmpge_pd(g, lim)); }
    static void exp_sincos(V g, V phi, V& e, V& sn, V& cs) {
        sincos_u35(phi, sn, cs);
        e = exp_u10(g);
    }

    // four member-sum lanes as (0, 1) and (2, 3)
    struct Q {
        __m128d lo, hi;
    };
    static Q qzero() { return Q{_mm_setzero_pd(), _mm_setzero_pd()}; }
    // Reads p[0] to p[3], with no alignment needed.
    static Q qload(const double* p) { return Q{_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
    static void qstore(double* p, const Q& a) {
        _mm_storeu_pd(p, a.lo);
        _mm_storeu_pd(p + 2, a.hi);
    }
    // Lane by lane, like qsub and qadd; lo and hi never mix, so each of the four sums stays
    // separate.
    static Q qmul(const Q& a, const Q& b) { return Q{_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
    static Q qsub(const Q& a, const Q& b) { return Q{_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
    static Q qadd(const Q& a, const Q& b) { return Q{_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
};

}  // namespace
}  // namespace kv899
