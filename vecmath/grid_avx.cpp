// The grid kernels on the avx path for CPUs without FMA (grid_kernel.hpp):
// register blocks of 4 rows by 3 vectors, the sums' fused multiply-adds
// emulated exactly (fma_emulation.hpp).  Built with -mavx.
#include "vecmath/fma_emulation.hpp"
#include "vecmath/isa_avx.hpp"

namespace kv899 {
namespace {
inline __m256d fused_madd(__m256d a, __m256d b, __m256d c) {
    return fma_emulated<IsaAvx>(a, b, c);
}
}  // namespace
}  // namespace kv899

#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const GridKernels isa::grid_avx = grid_kernels_of<IsaAvx, 4, 3, true>();

}  // namespace kv899
