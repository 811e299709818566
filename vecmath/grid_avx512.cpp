// The grid kernels on the avx512 path (grid_kernel.hpp): register blocks of
// 6 rows by 4 vectors.
#include "vecmath/isa_avx512.hpp"
#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const GridKernels isa::grid_avx512 = grid_kernels_of<IsaAvx512, 6, 4, false>();

}  // namespace kv899
