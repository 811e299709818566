// The read-only tables a member sum reads, as plain pointers, and the entry
// points of the member kernel built once per instruction set.
//
// The kernel is compiled several times, each time for one instruction set
// (baseline scalar, SSE2, AVX, AVX-512F), in translation units of its own.
// Nothing those units share with the rest of the module may be an inline
// function: the linker keeps one copy of an inline function, and the copy it
// keeps could be the one compiled with instructions the CPU lacks.  So this
// header holds only a plain record and declarations.
#pragma once

#include <complex>
#include <cstddef>

namespace kv899 {

// Column tables of N nodes: decay constants per node, coefficient k of node
// i at k*N + i, real and imaginary parts in separate planes.
struct MemberTables {
    const double* gp_re;
    const double* gp_im;
    const double* gm_re;
    const double* gm_im;
    const double* coef_re;
    const double* coef_im;
    std::size_t n;
};

// Members j = 0 .. count-1 at heights (z[j], zp[j]); row j goes to
// out[6*j .. 6*j+5].  Every instruction set gives the same bits.
using MembersKernel = void (*)(const MemberTables& t, const double* z, const double* zp,
                               std::size_t count, std::complex<double>* out);

// 2^g[j], sin(pi y[j] / 2) and cos(pi y[j] / 2) for j < n (exponents in
// octaves, phases in quarter turns), by the member kernel's own functions
// (exp_sincos.hpp) on one path; for tests and fuzzing.  y_lo, when not
// null: low parts of the phases, as the member sums give them.
using PhasesKernel = void (*)(const double* g, const double* y, const double* y_lo, std::size_t n,
                              double* e, double* sn, double* cs);

enum class SimdPath { scalar = 0, sse2 = 1, avx = 2, avx512 = 3 };

namespace isa {
void members_scalar(const MemberTables&, const double*, const double*, std::size_t,
                    std::complex<double>*);
void members_sse2(const MemberTables&, const double*, const double*, std::size_t,
                  std::complex<double>*);
void members_avx(const MemberTables&, const double*, const double*, std::size_t,
                 std::complex<double>*);
void members_scalar_fma(const MemberTables&, const double*, const double*, std::size_t,
                        std::complex<double>*);
void members_avx_fma(const MemberTables&, const double*, const double*, std::size_t,
                     std::complex<double>*);
void members_avx512(const MemberTables&, const double*, const double*, std::size_t,
                    std::complex<double>*);
void phases_scalar(const double*, const double*, const double*, std::size_t, double*, double*,
                   double*);
void phases_sse2(const double*, const double*, const double*, std::size_t, double*, double*,
                   double*);
void phases_avx(const double*, const double*, const double*, std::size_t, double*, double*,
                   double*);
void phases_scalar_fma(const double*, const double*, const double*, std::size_t, double*, double*,
                   double*);
void phases_avx_fma(const double*, const double*, const double*, std::size_t, double*, double*,
                   double*);
void phases_avx512(const double*, const double*, const double*, std::size_t, double*, double*,
                   double*);
}  // namespace isa

// The path in use: chosen once, from NEAR_INTERFACE_SIMD (scalar, sse2, avx,
// avx512) when it names a path this CPU can run, otherwise the widest one it
// has.
SimdPath simd_path();
// Kernel of a given path, or of the widest path the CPU has when it lacks
// the one asked for.
MembersKernel members_kernel(SimdPath path);
PhasesKernel phases_kernel(SimdPath path);
const char* simd_path_name(SimdPath path);
// Whether this CPU (and the operating system's register saving) runs a path.
bool simd_available(SimdPath path);

}  // namespace kv899
