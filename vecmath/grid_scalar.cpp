// The grid kernels on the scalar path (grid_kernel.hpp): register blocks of
// 2 rows by 4 vectors.
#include "vecmath/isa_scalar.hpp"
#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const GridKernels isa::grid_scalar = grid_kernels_of<IsaScalar, 2, 4, false>();

}  // namespace kv899
