/*
 * Declares the batch entry apart from its definition, so that including it brings in the array
 * types but not the parallel loop.
 */
#pragma once

#include "module/arrays.hpp"

namespace near_interface {

ComplexArray near_interface_six_batch(double k_p, std::complex<double> k_m, DoubleArray rho,
                                      DoubleArray z, DoubleArray zp, double rtol,
                                      double lam_mult, int depth, double detour, DoubleArray gx,
                                      DoubleArray gw);

}  // namespace near_interface
