// The member kernel with AVX-512F: eight nodes per SLEEF call; the lane sums
// take the eight nodes as two groups of four, low half first, so every lane
// sees its nodes in increasing order.  Built with -mavx512f; called only
// when the CPU has AVX-512F.
#include "vecmath/isa_avx512.hpp"
#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_avx512(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaAvx512>(t, z, zp, count, out);
}

void isa::phases_avx512(const double* g, const double* phi, std::size_t n, double* e,
                  double* sn, double* cs) {
    member_phases<IsaAvx512>(g, phi, n, e, sn, cs);
}

}  // namespace kv899
