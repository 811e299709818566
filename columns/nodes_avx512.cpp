// The node kernels on the avx512 path (node_kernels_impl.hpp).
#include "columns/isa_avx512.hpp"
#include "columns/node_kernels_impl.hpp"

namespace kv899 {

const NodeKernels isa::nodes_avx512 = node_kernels_of<IsaAvx512>();

}  // namespace kv899
