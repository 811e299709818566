// The grid kernels on the sse2 path (grid_kernel.hpp): register blocks of
// 4 rows by 3 vectors; SSE2 has no FMA instruction, so the sums' fused
// multiply-adds are emulated exactly (fma_emulation.hpp).
#include "vecmath/fma_emulation.hpp"
#include "vecmath/isa_sse2.hpp"

namespace kv899 {
namespace {
inline __m128d fused_madd(__m128d a, __m128d b, __m128d c) {
    return fma_emulated<IsaSse2>(a, b, c);
}
}  // namespace
}  // namespace kv899

#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const GridKernels isa::grid_sse2 = grid_kernels_of<IsaSse2, 4, 3, true>();

}  // namespace kv899
