// The field grid's height kernels on the avx512 path (field_grid_tables.hpp):
// the grid kernels' heights (grid_kernel.hpp) over one and two coefficient
// planes, and the real J0 and J1(x)/x.  Built with -mavx512f; called only when the CPU has it.
#include "vecmath/isa_avx512.hpp"

#include "vecmath/field_grid_tables.hpp"
#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const FieldGridKernels isa::field_grid_avx512{&heights_block<IsaAvx512, 1>, &heights_block<IsaAvx512, 2>,
                                             &j0_j1x_real_values<IsaAvx512>};

}  // namespace kv899
