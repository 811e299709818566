// The member kernel with AVX-512F: eight nodes a register, the eight lanes
// of a component's sum in one register, the fused multiply-adds in hardware
// (part of AVX-512F), 2^n by scalef.  Built with -mavx512f; called only when
// the CPU has AVX-512F.
#include <immintrin.h>

#include <cmath>

#include "vecmath/isa_avx512.hpp"

namespace kv899 {
namespace {
inline double fused_madd(double a, double b, double c) { return std::fma(a, b, c); }
inline __m512d fused_madd(__m512d a, __m512d b, __m512d c) { return _mm512_fmadd_pd(a, b, c); }
inline double fused_nmadd(double a, double b, double c) { return std::fma(-a, b, c); }
inline __m512d fused_nmadd(__m512d a, __m512d b, __m512d c) { return _mm512_fnmadd_pd(a, b, c); }
}  // namespace
}  // namespace kv899

#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_avx512(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaAvx512>(t, z, zp, count, out);
}

void isa::phases_avx512(const double* g, const double* y, const double* y_lo, std::size_t n,
                  double* e, double* sn, double* cs) {
    member_phases<IsaAvx512>(g, y, y_lo, n, e, sn, cs);
}

}  // namespace kv899
