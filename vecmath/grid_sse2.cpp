// The grid kernels on the sse2 path (grid_kernel.hpp): register blocks of
// 4 rows by 3 vectors.
#include "vecmath/isa_sse2.hpp"
#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const GridKernels isa::grid_sse2 = grid_kernels_of<IsaSse2, 4, 3, false>();

}  // namespace kv899
