// The member kernel with SSE2: two nodes a register, the eight lanes in four
// registers.  SSE2 has no FMA instruction: the fused multiply-adds are
// emulated exactly (fma_emulation.hpp), the one-lane remainders take the C
// library's fma.
#include <cmath>

#include "vecmath/fma_emulation.hpp"
#include "vecmath/isa_sse2.hpp"

namespace kv899 {
namespace {
inline double fused_madd(double a, double b, double c) { return std::fma(a, b, c); }
inline __m128d fused_madd(__m128d a, __m128d b, __m128d c) {
    return fma_emulated<IsaSse2>(a, b, c);
}
inline double fused_nmadd(double a, double b, double c) { return std::fma(-a, b, c); }
inline __m128d fused_nmadd(__m128d a, __m128d b, __m128d c) {
    return fma_emulated<IsaSse2>(IsaSse2::neg(a), b, c);
}
}  // namespace
}  // namespace kv899

#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_sse2(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaSse2>(t, z, zp, count, out);
}

void isa::phases_sse2(const double* g, const double* y, const double* y_lo, std::size_t n,
                  double* e, double* sn, double* cs) {
    member_phases<IsaSse2>(g, y, y_lo, n, e, sn, cs);
}

}  // namespace kv899
