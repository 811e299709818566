// The member kernel without vector instructions: SLEEF's scalar functions,
// one node at a time.
#include "vecmath/isa_scalar.hpp"
#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_scalar(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaScalar>(t, z, zp, count, out);
}

void isa::phases_scalar(const double* g, const double* phi, std::size_t n, double* e,
                  double* sn, double* cs) {
    member_phases<IsaScalar>(g, phi, n, e, sn, cs);
}

}  // namespace kv899
