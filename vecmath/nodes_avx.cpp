// The node kernels on the avx path (node_kernels_impl.hpp).
#include "vecmath/isa_avx.hpp"
#include "vecmath/node_kernels_impl.hpp"

namespace kv899 {

const NodeKernels isa::nodes_avx = node_kernels_of<IsaAvx>();

}  // namespace kv899
