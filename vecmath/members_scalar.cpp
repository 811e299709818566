// The member kernel on the baseline scalar path: one node at a time.  The
// fused multiply-adds come from the C library's fma (correctly rounded, the
// FMA instruction where the CPU has it).
#include <cmath>

#include "vecmath/isa_scalar.hpp"

namespace kv899 {
namespace {
inline double fused_madd(double a, double b, double c) { return std::fma(a, b, c); }
inline double fused_nmadd(double a, double b, double c) { return std::fma(-a, b, c); }
}  // namespace
}  // namespace kv899

#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_scalar(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaScalar>(t, z, zp, count, out);
}

void isa::phases_scalar(const double* g, const double* y, const double* y_lo, std::size_t n,
                  double* e, double* sn, double* cs) {
    member_phases<IsaScalar>(g, y, y_lo, n, e, sn, cs);
}

}  // namespace kv899
