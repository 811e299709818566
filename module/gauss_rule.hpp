// Validation of the caller's Gauss rule, shared by both entries.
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

}  // namespace near_interface
