// The node kernels on the scalar path (node_kernels_impl.hpp).
#include "vecmath/isa_scalar.hpp"
#include "vecmath/node_kernels_impl.hpp"

namespace kv899 {

const NodeKernels isa::nodes_scalar = node_kernels_of<IsaScalar>();

}  // namespace kv899
