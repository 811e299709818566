// The member kernel with AVX: four nodes per SLEEF call, the four lanes in
// one register.  Built with -mavx; called only when the CPU has AVX.
#include "vecmath/isa_avx.hpp"
#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_avx(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaAvx>(t, z, zp, count, out);
}

void isa::phases_avx(const double* g, const double* phi, std::size_t n, double* e,
                  double* sn, double* cs) {
    member_phases<IsaAvx>(g, phi, n, e, sn, cs);
}

}  // namespace kv899
