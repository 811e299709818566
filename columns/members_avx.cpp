// The member kernel with AVX: four nodes per SLEEF call, the four lanes in
// one register.  Built with -mavx; called only when the CPU has AVX.
#include <immintrin.h>

#include "columns/member_kernel.hpp"
#include "columns/member_quad_avx.hpp"

namespace kv899 {
namespace {

struct Avx : QuadAvx {
    static constexpr std::size_t W = 4;
    using V = __m256d;
    using Mask = __m256d;
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V set1(double x) { return _mm256_set1_pd(x); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static Mask no_lanes() { return _mm256_setzero_pd(); }
    static Mask or_ge(Mask m, V g, V lim) {
        return _mm256_or_pd(m, _mm256_cmp_pd(g, lim, _CMP_GE_OQ));
    }
    static bool any(Mask m) { return _mm256_movemask_pd(m) != 0; }
    static void exp_sincos(V g, V phi, V& e, V& sn, V& cs) {
        const Sleef___m256d_2 sc = Sleef_cinz_sincosd4_u35avx(phi);
        e = Sleef_cinz_expd4_u10avx(g);
        sn = sc.x;
        cs = sc.y;
    }
};

}  // namespace

void isa::members_avx(const MemberTables& t, const double* z, const double* zp,
                      std::size_t count, std::complex<double>* out) {
    members<Avx>(t, z, zp, count, out);
}

}  // namespace kv899
