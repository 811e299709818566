// The member kernel on the scalar path for CPUs that have FMA: as
// members_scalar.cpp, one node at a time, the fused multiply-adds as the
// scalar FMA instruction inline instead of calls into the C library (whose
// fma gives the same, correctly rounded, value at several times the cost).
// Built with -mfma (which implies AVX's encoding); called only when the CPU
// has FMA.  With FMA enabled the compiler may fuse complex products on its
// own (whatever -ffp-contract says), so nothing here does std::complex
// arithmetic: the kernel writes its rows as (re, im) pairs.
#include <immintrin.h>

#include "vecmath/isa_scalar.hpp"

namespace kv899 {
namespace {
inline double fused_madd(double a, double b, double c) {
    return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}
inline double fused_nmadd(double a, double b, double c) {
    return _mm_cvtsd_f64(_mm_fnmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}
}  // namespace
}  // namespace kv899

#include "vecmath/member_kernel.hpp"

namespace kv899 {

void isa::members_scalar_fma(const MemberTables& t, const double* z, const double* zp,
                 std::size_t count, std::complex<double>* out) {
    members<IsaScalar>(t, z, zp, count, out);
}

void isa::phases_scalar_fma(const double* g, const double* y, const double* y_lo, std::size_t n,
                  double* e, double* sn, double* cs) {
    member_phases<IsaScalar>(g, y, y_lo, n, e, sn, cs);
}

}  // namespace kv899
