// Members of a column: out_k = sum_i C_k(lambda_i) exp(gamma_m zp - gamma_p z)
// over the column's rule, by the blocked, fixed-order sum of member_kernel.hpp
// on the vector path chosen for this CPU (simd_dispatch.cpp).
#pragma once

#include <cstddef>

#include "vecmath/member_tables.hpp"
#include "columns/scratch.hpp"

namespace kv899 {

inline MemberTables member_tables(const Scratch& s, std::size_t N) noexcept {
    return MemberTables{s.gp_re.data(),   s.gp_im.data(),   s.gm_re.data(), s.gm_im.data(),
                        s.coef_re.data(), s.coef_im.data(), N};
}

// `count` consecutive members (z[j], zp[j]) of one column into rows
// out[6*j .. 6*j+5], on the process's vector path.
inline void column_members(const Scratch& s, unsigned long N, const double* z, const double* zp,
                           std::size_t count, cplx* out) {
    static const MembersKernel kernel = members_kernel(simd_path());
    kernel(member_tables(s, N), z, zp, count, out);
}

// One member.
inline void column_member(const Scratch& s, unsigned long N, double z, double zp, cplx* out) {
    column_members(s, N, &z, &zp, 1, out);
}

}  // namespace kv899
