// Checks shared by both entries: the caller's Gauss rule and one point.
#pragma once

#include <climits>
#include <stdexcept>

#include "module/arrays.hpp"

namespace near_interface {

// Both arrays one-dimensional, of equal, non-zero length.  The length is
// handed to the numerics as an int, so a rule longer than an int can count is
// refused too rather than silently truncated.
inline int checked_rule_length(const DoubleArray& gx, const DoubleArray& gw) {
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1 ||
        gx.shape(0) > INT_MAX) {
        throw std::invalid_argument("bad Gauss rule");
    }
    return static_cast<int>(gx.shape(0));
}

// One source/observer pair: the height test first (written so that a NaN
// height fails it), then the distance test ((z - zp) + rho is zero exactly
// when the point sits on the source at the interface; a NaN rho passes).
inline void check_point(double z, double zp, double rho) {
    if (!(z >= 0.0 && zp <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
    if (rho < 0.0 || (z - zp) + rho <= 0.0) throw std::invalid_argument("need R > 0");
}

}  // namespace near_interface
