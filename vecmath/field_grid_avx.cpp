// The field grid's height kernels on the avx path (field_grid_tables.hpp):
// the grid kernels' heights (grid_kernel.hpp) over one and two coefficient
// planes, and the real J0 and J1(x)/x.  Built with -mavx (no FMA: the heights round every product).
#include "vecmath/isa_avx.hpp"

#include "vecmath/field_grid_tables.hpp"
#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const FieldGridKernels isa::field_grid_avx{&heights_block<IsaAvx, 1>, &heights_block<IsaAvx, 2>,
                                          &j0_j1x_real_values<IsaAvx>};

}  // namespace kv899
