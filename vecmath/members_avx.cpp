// The member kernel with AVX, for CPUs without FMA: four nodes a register,
// the eight lanes in two registers, the fused multiply-adds emulated exactly
// (fma_emulation.hpp).  Built with -mavx; called only when the CPU has AVX
// (members_avx_fma.cpp when it also has FMA).
#include <cmath>

#include "vecmath/fma_emulation.hpp"
#include "vecmath/isa_avx.hpp"

namespace kv899 {
namespace {
inline double fused_madd(double a, double b, double c) { return std::fma(a, b, c); }
inline __m256d fused_madd(__m256d a, __m256d b, __m256d c) {
    return fma_emulated<IsaAvx>(a, b, c);
}
inline double fused_nmadd(double a, double b, double c) { return std::fma(-a, b, c); }
inline __m256d fused_nmadd(__m256d a, __m256d b, __m256d c) {
    return fma_emulated<IsaAvx>(IsaAvx::neg(a), b, c);
}
}  // namespace
}  // namespace kv899

#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_avx(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaAvx>(t, z, zp, count, out);
}

void isa::phases_avx(const double* g, const double* y, const double* y_lo, std::size_t n,
                  double* e, double* sn, double* cs) {
    member_phases<IsaAvx>(g, y, y_lo, n, e, sn, cs);
}

}  // namespace kv899
