// The grid kernels on the avx path (grid_kernel.hpp): register blocks of
// 4 rows by 3 vectors.
#include "vecmath/isa_avx.hpp"
#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const GridKernels isa::grid_avx = grid_kernels_of<IsaAvx, 4, 3, false>();

}  // namespace kv899
