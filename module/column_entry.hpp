/*
 * Declares the column entry for the six integrals: members grouped by shared rho go in, one
 * complex row of six per member comes out.
 */
#pragma once

#include "module/arrays.hpp"

namespace near_interface {

ComplexArray near_interface_six_columns(double k_p, std::complex<double> k_m, DoubleArray rho,
                                        LongArray offsets, DoubleArray z, DoubleArray zp,
                                        double lam_mult, int p, double detour, int n_threads,
                                        DoubleArray gx, DoubleArray gw);

}  // namespace near_interface
