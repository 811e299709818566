// The node kernels on the avx512 path (node_kernels_impl.hpp).
#include "vecmath/isa_avx512.hpp"
#include "vecmath/node_kernels_impl.hpp"

namespace kv899 {

const NodeKernels isa::nodes_avx512 = node_kernels_of<IsaAvx512>();

}  // namespace kv899
