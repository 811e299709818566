// The grid kernels on the scalar path (grid_kernel.hpp): register blocks of
// 2 rows by 4 columns; the sums' fused multiply-adds from the C library
// (correctly rounded, in hardware or in software).
#include <cmath>

#include "vecmath/isa_scalar.hpp"

namespace kv899 {
namespace {
inline double fused_madd(double a, double b, double c) { return std::fma(a, b, c); }
}  // namespace
}  // namespace kv899

#include "vecmath/grid_kernel.hpp"

namespace kv899 {

const GridKernels isa::grid_scalar = grid_kernels_of<IsaScalar, 2, 4, true>();

}  // namespace kv899
