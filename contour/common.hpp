// Small helpers shared by every numerical header: the complex type, the
// NaN-tolerant max/min used throughout the plan formulas, and the "largest
// component" size measure of a six-value vector.
#pragma once

#include <cmath>
#include <complex>
#include <limits>

#include "vecmath/isa_scalar.hpp"
#include "vecmath/elementary.hpp"

namespace kv_contour {

using cplx = std::complex<double>;

// a when a > b, otherwise b: a NaN in either operand yields b.  The formulas
// that use these helpers write their operands in the order that decides what
// NaN or infinite inputs produce, so std::max/std::min are not used.
inline double max_of(double a, double b) noexcept { return a > b ? a : b; }
inline double min_of(double a, double b) noexcept { return a < b ? a : b; }

// Squared modulus without the overflow protection of std::abs; the Bessel
// routine compares it against fixed thresholds.
inline double sq_mod(const cplx& v) noexcept {
    return v.real() * v.real() + v.imag() * v.imag();
}

// Complex modulus from IEEE-exact operations (sqrt(x^2 + y^2) on operands
// scaled by powers of two where the squares would overflow or underflow):
// the same value on every machine, where the system library's hypot is not
// bound to be; infinite when a part is, NaN otherwise when a part is NaN.
inline double modulus(const cplx& v) noexcept {
    return kv899::hypot_scaled<kv899::IsaScalar>(v.real(), v.imag());
}

// Size of an N-component value: the largest complex modulus.  The running
// maximum starts at 0 and only grows on a strictly greater modulus, so NaN
// components never enter and the result is finite or +inf, never NaN.
template <int N>
inline double largest_component(const cplx* v) noexcept {
    double m = 0.0;
    for (int j = 0; j < N; ++j) {
        const double a = modulus(v[j]);
        if (a > m) m = a;
    }
    return m;
}

// Product of two complex numbers by the plain four-product formula, without
// the C99 recovery of infinities.  Used where the two principal roots of a
// vertical decay constant are multiplied.
inline cplx mul_plain(const cplx& a, const cplx& b) noexcept {
    return cplx(a.real() * b.real() - a.imag() * b.imag(),
                a.real() * b.imag() + a.imag() * b.real());
}

inline constexpr double KV_PI = 3.141592653589793;
inline constexpr double KV_NAN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double KV_INF = std::numeric_limits<double>::infinity();

}  // namespace kv_contour
