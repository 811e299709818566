// The grid kernels on the avx512 path (grid_kernel.hpp): register blocks of
// 8 rows by 3 vectors, the sums' fused multiply-adds in hardware (part of
// AVX-512F).  Built with -mavx512f; called only when the CPU has it.
#include "vecmath/isa_avx512.hpp"

namespace kv899 {
namespace {
inline __m512d fused_madd(__m512d a, __m512d b, __m512d c) { return _mm512_fmadd_pd(a, b, c); }
}  // namespace
}  // namespace kv899

#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const GridKernels isa::grid_avx512 = grid_kernels_of<IsaAvx512, 8, 3, true>();

}  // namespace kv899
