// The member kernel with SSE2: two nodes per SLEEF call, lanes (0, 1) and
// (2, 3) in two registers.
#include "vecmath/isa_sse2.hpp"
#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_sse2(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaSse2>(t, z, zp, count, out);
}

void isa::phases_sse2(const double* g, const double* phi, std::size_t n, double* e,
                  double* sn, double* cs) {
    member_phases<IsaSse2>(g, phi, n, e, sn, cs);
}

}  // namespace kv899
