// The product kernel of the avx path for CPUs with FMA (grid_kernel.hpp),
// register blocks of 4 rows by 3 vectors as on grid_avx.cpp, the sums'
// fused multiply-adds in hardware.  Built with -mavx -mfma and called only
// when the CPU has both.  Only the product lives here: with FMA enabled the
// compiler may fuse the complex products of other code on its own
// (vfmaddsub, whatever -ffp-contract says), which would change their bits;
// the product's fused steps are the explicit ones.  The avx path's heights
// come from grid_avx.cpp.
#include "vecmath/isa_avx.hpp"

namespace kv899 {
namespace {
inline __m256d fused_madd(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }
}  // namespace
}  // namespace kv899

#include "vecmath/grid_kernel.hpp"

namespace kv899 {

void isa::grid_product_avx_fma(const ProductBlock& b) { product_block<IsaAvx, 4, 3, true>(b); }

}  // namespace kv899
