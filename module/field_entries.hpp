// The field integrals' grid and column entries of _near_interface_accel_fields
// (fields_module.cpp registers them): the transmitted dyadic of a point
// dipole over k_m^2 in the frame of the horizontal offset, components
// (rr, phph, rz, zr, zz).
#pragma once

#include <complex>

#include "module/arrays.hpp"
#include "module/grid_args.hpp"

namespace near_interface {

// The grid engine (grid/field_grid.hpp): (a, b, c, 5) from one node set.
ComplexArray dipole_grid(double k_p, std::complex<double> k_m, ComplexInput lam, ComplexInput w,
                         py::array kind, DoubleArray rho, DoubleArray z, DoubleArray zp,
                         int n_threads, py::object depth);

extern const char* const KV_DIPOLE_GRID_DOC;

// The column path (columns/field_column.hpp): (n, 5) for members grouped in
// columns of equal rho, arguments as near_interface_six_columns's.
ComplexArray dipole_columns(double k_p, std::complex<double> k_m, DoubleArray rho,
                            LongArray offsets, DoubleArray z, DoubleArray zp, double lam_mult,
                            int p, double detour, int n_threads, DoubleArray gx, DoubleArray gw);

extern const char* const KV_DIPOLE_COLUMNS_DOC;

}  // namespace near_interface
