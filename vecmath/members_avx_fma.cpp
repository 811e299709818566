// The member kernel with AVX on CPUs that also have FMA: as members_avx.cpp,
// the fused multiply-adds in hardware.  Built with -mavx -mfma; called only
// when the CPU has both.  With FMA enabled the compiler may fuse complex
// products on its own (whatever -ffp-contract says), so nothing here does
// std::complex arithmetic: the kernel writes its rows as (re, im) pairs.
#include <immintrin.h>

#include <cmath>

#include "vecmath/isa_avx.hpp"

namespace kv899 {
namespace {
inline double fused_madd(double a, double b, double c) { return std::fma(a, b, c); }
inline __m256d fused_madd(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }
inline double fused_nmadd(double a, double b, double c) { return std::fma(-a, b, c); }
inline __m256d fused_nmadd(__m256d a, __m256d b, __m256d c) { return _mm256_fnmadd_pd(a, b, c); }
}  // namespace
}  // namespace kv899

#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_avx_fma(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaAvx>(t, z, zp, count, out);
}

void isa::phases_avx_fma(const double* g, const double* y, const double* y_lo, std::size_t n,
                  double* e, double* sn, double* cs) {
    member_phases<IsaAvx>(g, y, y_lo, n, e, sn, cs);
}

}  // namespace kv899
