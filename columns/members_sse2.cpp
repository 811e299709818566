// The member kernel with SSE2: two nodes per SLEEF call, lanes (0, 1) and
// (2, 3) in two registers.
#include <emmintrin.h>

#include "columns/member_kernel.hpp"

namespace kv899 {
namespace {

// Supplies the member kernel's operations on SSE2 registers: V carries two nodes, and Q pairs two
// registers to keep the four lanes that one register cannot hold.
struct Sse2 {
    static constexpr std::size_t W = 2;
    using V = __m128d;
    using Mask = __m128d;
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V set1(double x) { return _mm_set1_pd(x); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static Mask no_lanes() { return _mm_setzero_pd(); }
    // A lane where g >= lim becomes all ones and is merged into m; a NaN lane compares false and
    // adds nothing.
    static Mask or_ge(Mask m, V g, V lim) { return _mm_or_pd(m, _mm_cmpge_pd(g, lim)); }
    // movemask gathers the sign bit of each lane, which an all-ones lane has set: with g = (1, 5)
    // and lim = (3, 3) only lane 1 is set, movemask gives 2, and the result is true.
    static bool any(Mask m) { return _mm_movemask_pd(m) != 0; }
    static void exp_sincos(V g, V phi, V& e, V& sn, V& cs) {
        const Sleef___m128d_2 sc = Sleef_cinz_sincosd2_u35sse2(phi);
        e = Sleef_cinz_expd2_u10sse2(g);
        sn = sc.x;
        cs = sc.y;
    }

    struct Q {
        __m128d lo, hi;
    };
    static Q qzero() { return Q{_mm_setzero_pd(), _mm_setzero_pd()}; }
    // Reads four consecutive doubles, p[0] and p[1] into lo, p[2] and p[3] into hi; p needs no
    // 16-byte alignment. qstore writes them back in the same order.
    static Q qload(const double* p) { return Q{_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
    static void qstore(double* p, const Q& a) {
        _mm_storeu_pd(p, a.lo);
        _mm_storeu_pd(p + 2, a.hi);
    }
    static Q qmul(const Q& a, const Q& b) { return Q{_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
    static Q qsub(const Q& a, const Q& b) { return Q{_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
    static Q qadd(const Q& a, const Q& b) { return Q{_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
};

}  // namespace

void isa::members_sse2(const MemberTables& t, const double* z, const double* zp,
                       std::size_t count, std::complex<double>* out) {
    members<Sse2>(t, z, zp, count, out);
}

}  // namespace kv899
