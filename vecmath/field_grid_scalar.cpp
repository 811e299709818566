// The field grid's height kernels on the scalar path (field_grid_tables.hpp):
// the grid kernels' heights (grid_kernel.hpp) over one and two coefficient
// planes, and the real J0 and J1(x)/x.  Built with baseline.
#include "vecmath/isa_scalar.hpp"

#include "vecmath/field_grid_tables.hpp"
#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const FieldGridKernels isa::field_grid_scalar{&heights_block<IsaScalar, 1>, &heights_block<IsaScalar, 2>,
                                             &j0_j1x_real_values<IsaScalar>};

}  // namespace kv899
