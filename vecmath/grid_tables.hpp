// Plain records and entry points of the grid kernels (grid_kernel.hpp),
// built once per instruction set like the member and node kernels
// (member_tables.hpp says why nothing here is inline).
//
// The product kernel is a real matrix product out = W' H' written so that
// every output element is summed in one fixed order whatever the vector
// width, the register blocking, the tiling or the thread count:
//   acc = +0;  for k = 0 .. D-1 in order:  acc = acc + W'[i,k] * H'[k,c]
// over the first D nodes of the column's panel (D = K unless the block
// gives its panels depths of their own),
// each step either rounded twice (multiply, then add) or once (a fused
// multiply-add: hardware FMA where the CPU has it, an exact emulation where
// it does not).  Vectors run across output columns and register blocks
// across rows, never across k.
#pragma once

#include <cstddef>

#include "vecmath/member_tables.hpp"

namespace kv899 {

// The packed operands of the product, over K nodes.  H comes in panels of
// `pw` columns, panel p holding H[k, p*pw + c] at h[(p*K + k)*pw + c]; W in
// groups of `mr` rows, group g holding W[g*mr + r, k] at
// w[(g*K + k)*mr + r] for real weights.  Complex weights give each node two
// steps of depth, Re W against the panel's (Re H, Im H) pairs and Im W
// against (-Im H, Re H), the kernel making the second operand itself; their
// group holds Re W[g*mr + r, k] at w[(g*K + k)*2*mr + r] and Im W mr
// further.  Padding rows and columns hold zeros; their results are never
// stored.
struct ProductBlock {
    const double* w;      // the first row group of the block
    const double* h;      // the first panel of the block
    std::size_t K;        // nodes
    std::size_t groups;   // row groups in the block
    std::size_t panels;   // column panels in the block
    std::size_t rows;     // rows to store (<= groups * mr)
    std::size_t cols;     // columns to store (<= panels * pw)
    double* out;          // out[r * ld + c]
    std::size_t ld;
    double* acc;          // room for groups * mr x panels * pw sums
    bool complex_w;
    // Nodes summed per panel: panel p of the block takes the first depth[p]
    // (at most K; 0 gives zeros); null: every panel takes all K.
    const std::size_t* depth = nullptr;
};

// The heights of the grid for a run of nodes: per node the decay constants
// and the six weighted spectral factors C_n = w P_n (planes, coefficient n
// of node q at coef[n * stride + q]); the heights z[b], zp[c]; the run of
// output pairs (j, l) = (jl / c, jl % c), jl in [jl0, jl1), as (Re H, Im H)
// pairs in row q of the panels.
struct HeightBlock {
    const double* gp_re;
    const double* gp_im;
    const double* gm_re;
    const double* gm_im;
    const double* coef_re;
    const double* coef_im;
    std::size_t stride;
    std::size_t q0, q1;   // nodes [q0, q1)
    const double* z;
    const double* zp;
    std::size_t c;        // number of zp values
    std::size_t jl0, jl1;
    double* h;            // panels of the column block (its first panel at jl0)
    std::size_t K;        // rows of the panels (nodes)
    std::size_t pw;       // even
    double* work;         // room for height_work(jl1 - jl0, c) doubles
    // Nodes wanted per pair, depth[jl] for jl in [jl0, jl1): a pair's rows
    // from its depth on are not read by the product and may be left
    // unwritten (null: every pair wants every node).
    const std::size_t* depth = nullptr;
};

// Nodes per pass of the heights.
inline constexpr std::size_t KV_GRID_NODE_PASS = 64;

// Doubles of work room a HeightBlock over n pairs needs.
std::size_t height_work(std::size_t n_pairs, std::size_t c);

struct GridKernels {
    void (*product)(const ProductBlock&);
    void (*heights)(const HeightBlock&);
    std::size_t mr;       // rows per register block
    std::size_t pw;       // columns per panel
    bool fma;             // whether the sums use fused multiply-adds
    // out[i] = J0(x[i]) of n real arguments (grid_bessel.hpp)
    void (*j0_real)(const double* x, std::size_t n, double* out);
};

namespace isa {
extern const GridKernels grid_scalar;
extern const GridKernels grid_sse2;
extern const GridKernels grid_avx;  // FMA emulated
// the avx path's product with FMA in hardware (same blocking as grid_avx)
void grid_product_avx_fma(const ProductBlock&);
extern const GridKernels grid_avx512;
}  // namespace isa

// Grid kernels of a given path, or of the widest path the CPU has when it
// lacks the one asked for (on the avx path, with hardware FMA when the CPU
// has it).
const GridKernels& grid_kernels(SimdPath path);
// The grid kernels of the path this process uses (simd_path()).
const GridKernels& process_grid_kernels();

}  // namespace kv899
