// The grid kernels on the avx path for CPUs with FMA (grid_kernel.hpp):
// register blocks of 4 rows by 3 vectors, the sums' fused multiply-adds in
// hardware.  Built with -mavx -mfma; called only when the CPU has both.
#include "vecmath/isa_avx.hpp"

namespace kv899 {
namespace {
inline __m256d fused_madd(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }
}  // namespace
}  // namespace kv899

#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const GridKernels isa::grid_avx_fma = grid_kernels_of<IsaAvx, 4, 3, true>();

}  // namespace kv899
