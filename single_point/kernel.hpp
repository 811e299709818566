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
#pragma once

#include <complex>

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

// Vertical decay constant with the system's branch.  i*w and -i*w are full
// complex products with (0, 1) and (-0.0, -1), which fixes the signs of zero
// parts that reach the roots on the cuts.
inline cplx decay_constant(const cplx& lam, const cplx& k) noexcept {
    const cplx I(0.0, 1.0), minus_I(-0.0, -1.0);
    const cplx r1 = std::sqrt(I * (lam + k));
    const cplx r2 = std::sqrt(minus_I * (lam - k));
    return kv_contour::mul_plain(r1, r2);
}

// The six spectral factors for a numerator Nv (2*lam*E on the point path,
// 2*lam on the column path): the kernel components without the Bessel or
// Hankel weight.
inline void spectral_factors(const cplx& Nv, const cplx& gp, const cplx& gm,
                             const cplx& k_p2, const cplx& k_m2, cplx* P) noexcept {
    const cplx C0 = Nv / (gp + gm);
    const cplx D = k_m2 * gp + k_p2 * gm;
    const cplx C1 = Nv / D;
    const cplx Q = C1 * (gp - gm);
    P[0] = C0;
    P[1] = C1;
    P[2] = Q;
    P[3] = (-gp) * Q;
    P[4] = (-(gp * gm)) * C1;
    P[5] = Q * gm;
}

// Spectral factors of a point at lambda, height factor included.
inline void point_factors(const PointMedia& m, const cplx& lam, cplx* P) noexcept {
    const cplx gp = decay_constant(lam, m.k_p);
    const cplx gm = decay_constant(lam, m.k_m);
    const cplx E = std::exp(m.zp * gm - m.z * gp);
    const cplx Nv = (2.0 * lam) * E;
    spectral_factors(Nv, gp, gm, m.k_p2, m.k_m2, P);
}

// Kernel of the head and tail: F_j = P_j * J0(lambda*rho).
struct J0Core {
    const PointMedia* media;
    double rho;

    void operator()(const cplx& lam, cplx* F) const noexcept {
        cplx P[6];
        point_factors(*media, lam, P);
        const cplx j0 = kv_contour::bessel_j0(cplx(lam.real() * rho, lam.imag() * rho));
        for (int k = 0; k < 6; ++k) F[k] = P[k] * j0;
    }
};

}  // namespace kv680
