// Entry points of the dipole's field grid kernels, built once per
// instruction set like the grid kernels (member_tables.hpp says why nothing
// here is inline).
//
// The field grid (grid/field_grid.hpp) sums its five components in three
// groups, one per Bessel weight of a node (J0, J1(x)/x and J2, or their
// Hankel halves on the rays), each group a product W_g H_g of the grid
// kernels.  Its heights are those of the six integrals' kernel
// (grid_kernel.hpp) with the group's number of coefficient planes: the
// columns of a pair (j, l) are its NC complex values, (Re, Im) each.  Its
// J0 and J1(x)/x of real arguments are the grid kernels' real Bessel
// functions (grid_bessel.hpp).
#pragma once

#include <cstddef>

#include "vecmath/grid_tables.hpp"

namespace kv899 {

struct FieldGridKernels {
    void (*heights1)(const HeightBlock&);  // one coefficient plane per group
    void (*heights2)(const HeightBlock&);  // two
    // j0[i] = J0(x[i]), j1x[i] = J1(x[i])/x[i] of n real arguments
    // (grid_bessel.hpp; exactly 1 and 1/2 at x = 0)
    void (*j0_j1x_real)(const double* x, std::size_t n, double* j0, double* j1x);
};

namespace isa {
extern const FieldGridKernels field_grid_scalar;
extern const FieldGridKernels field_grid_sse2;
extern const FieldGridKernels field_grid_avx;
extern const FieldGridKernels field_grid_avx512;
}  // namespace isa

// Field grid kernels of a given path, or of the widest path the CPU has
// when it lacks the one asked for.
const FieldGridKernels& field_grid_kernels(SimdPath path);
// The field grid kernels of the path this process uses (simd_path()).
const FieldGridKernels& process_field_grid_kernels();

}  // namespace kv899
