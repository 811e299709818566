// Complex Bessel functions J0(z) and J1(z)/z of one complex argument.
//
// Four methods, chosen by the squared modulus u = |z|^2 (tiny-argument
// Taylor formulas, power series, Miller's backward recurrence, Hankel's
// asymptotic expansion), each with a real version for real arguments: see
// vecmath/bessel_kernel.hpp, where they are written once over an
// instruction-set description.  This is the one-lane instantiation, the
// bits of every lane of the column path's vector kernels; the complex
// arithmetic inside is built from IEEE-exact operations and SLEEF's
// deterministic sincos, sinh and cosh, so the values do not depend on the
// system's math library either.
//
// Pure, reentrant, allocation free; it sits in the innermost node loop.
#pragma once

#include <complex>

#include "vecmath/bessel_kernel.hpp"
#include "contour/common.hpp"

namespace kv_contour {

// j0 = J0(z), j1x = J1(z)/z.  Both outputs are always written; non-finite
// arguments give non-finite outputs and nothing is reported.
inline void bessel_j0_j1x(const cplx& z, cplx& j0, cplx& j1x) noexcept {
    double a[2], b[2];
    kv899::j_one<true>(z.real(), z.imag(), a, b);
    j0 = cplx(a[0], a[1]);
    j1x = cplx(b[0], b[1]);
}

// J0 alone, bit for bit the j0 of bessel_j0_j1x: the kernels use only J0 and
// skip the order-1 expansion and the final division by z.
inline cplx bessel_j0(const cplx& z) noexcept {
    double a[2];
    kv899::j_one<false>(z.real(), z.imag(), a, nullptr);
    return cplx(a[0], a[1]);
}

}  // namespace kv_contour
