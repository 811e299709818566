// The spectral kernel: six complex functions of lambda built from the two
// vertical decay constants, the height factor and J0(lambda*rho).
//
//   gamma(lam, k) = sqrt(i (lam + k)) * sqrt(-i (lam - k))   (principal roots)
//   E  = exp(zp*gamma_m - z*gamma_p),   N = 2 lam E
//   D  = k_m^2 gamma_p + k_p^2 gamma_m
//   F0 = N J0 / (gamma_p + gamma_m)       F1 = N J0 / D
//   F2 = (gamma_p - gamma_m) F1           F3 = -gamma_p F2
//   F4 = -gamma_p gamma_m F1              F5 = gamma_m F2
//
// The product of two principal roots (never sqrt(lam^2 - k^2)) puts the cuts
// of gamma on the vertical half-lines below +k and above -k, so a contour
// passing above lambda = k sees gamma vary continuously; gamma^2 = lam^2 - k^2.
//
// The arithmetic of a node is the one-lane instantiation of the column
// path's node kernel (columns/node_kernel.hpp): principal roots, quotients
// and the exponential from IEEE-exact operations and SLEEF, the same bits
// as any lane of a vector evaluation of the same nodes.
#pragma once

#include <complex>

#include "columns/isa_scalar.hpp"
#include "columns/node_kernel.hpp"
#include "contour/bessel.hpp"
#include "contour/common.hpp"

namespace kv680 {

using kv_contour::cplx;

// Per-point heights and wavenumbers, with both squares formed once.
struct PointMedia {
    double z;
    double zp;
    cplx k_p;   // imaginary part 0.0
    cplx k_m;
    cplx k_p2;  // k_p * k_p
    cplx k_m2;  // k_m * k_m
};

inline PointMedia make_media(double k_p, const cplx& k_m, double z, double zp) noexcept {
    const cplx kp(k_p, 0.0);
    return PointMedia{z, zp, kp, k_m, kp * kp, k_m * k_m};
}

namespace detail {
using S = kv899::IsaScalar;
using SC = kv899::Cx<S>;
inline SC lane(const cplx& v) noexcept { return SC{v.real(), v.imag()}; }
inline cplx value(const SC& v) noexcept { return cplx(v.re, v.im); }
}  // namespace detail

// Vertical decay constant with the system's branch (C99 signed zeros on the
// cuts, see kv899::decay_constant).
inline cplx decay_constant(const cplx& lam, const cplx& k) noexcept {
    return detail::value(kv899::decay_constant<detail::S>(detail::lane(lam), detail::lane(k)));
}

// The six spectral factors for a numerator Nv (2*lam*E on the point path,
// 2*lam on the column path): the kernel components without the Bessel or
// Hankel weight.
inline void spectral_factors(const cplx& Nv, const cplx& gp, const cplx& gm,
                             const cplx& k_p2, const cplx& k_m2, cplx* P) noexcept {
    detail::SC Q[6];
    kv899::spectral_factors<detail::S>(detail::lane(Nv), detail::lane(gp), detail::lane(gm),
                                       detail::lane(k_p2), detail::lane(k_m2), Q);
    for (int k = 0; k < 6; ++k) P[k] = detail::value(Q[k]);
}

// Spectral factors of a point at lambda, height factor included.
inline void point_factors(const PointMedia& m, const cplx& lam, cplx* P) noexcept {
    using detail::S;
    const cplx gp = decay_constant(lam, m.k_p);
    const cplx gm = decay_constant(lam, m.k_m);
    const detail::SC E = kv899::cexp<S>(m.zp * gm.real() - m.z * gp.real(),
                                        m.zp * gm.imag() - m.z * gp.imag());
    const detail::SC Nv =
        kv899::cmul_c99<S>(2.0 * lam.real(), 2.0 * lam.imag(), E.re, E.im);
    spectral_factors(detail::value(Nv), gp, gm, m.k_p2, m.k_m2, P);
}

// The C99 product of the kernels (a NaN + i NaN product recovers its
// infinities, as the compiler's complex product does).
inline cplx mul_c99(const cplx& a, const cplx& b) noexcept {
    return detail::value(kv899::cmul_c99<detail::S>(a.real(), a.imag(), b.real(), b.imag()));
}

// Kernel of the head and tail: F_j = P_j * J0(lambda*rho).
struct J0Core {
    const PointMedia* media;
    double rho;

    void operator()(const cplx& lam, cplx* F) const noexcept {
        cplx P[6];
        point_factors(*media, lam, P);
        const cplx j0 = kv_contour::bessel_j0(cplx(lam.real() * rho, lam.imag() * rho));
        for (int k = 0; k < 6; ++k) F[k] = mul_c99(P[k], j0);
    }
};

}  // namespace kv680
