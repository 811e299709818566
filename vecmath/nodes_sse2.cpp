// The node kernels on the sse2 path (node_kernels_impl.hpp).
#include "vecmath/isa_sse2.hpp"
#include "vecmath/node_kernels_impl.hpp"

namespace kv899 {

const NodeKernels isa::nodes_sse2 = node_kernels_of<IsaSse2>();

}  // namespace kv899
