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
// path's node kernel (vecmath/node_kernel.hpp): principal roots, quotients
// and the exponential from IEEE-exact operations and SLEEF, the same bits
// as any lane of a vector evaluation of the same nodes.
#pragma once

#include <complex>

#include "vecmath/isa_scalar.hpp"
#include "vecmath/member_tables.hpp"
#include "vecmath/node_kernel.hpp"
#include "vecmath/node_tables.hpp"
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

// The point's media as the vector node kernels take them; height_dd: the
// height factor takes the nodes' low parts into its exponent
// (kv899::height_factor).
inline kv899::PointNodeMedia node_media(const PointMedia& m, bool height_dd = false) noexcept {
    return kv899::PointNodeMedia{{{m.k_p.real(), m.k_p.imag()},
                                  {m.k_m.real(), m.k_m.imag()},
                                  {m.k_p2.real(), m.k_p2.imag()},
                                  {m.k_m2.real(), m.k_m2.imag()}},
                                 m.z,
                                 m.zp,
                                 height_dd};
}

// Spectral factors of a point at lambda, height factor included; with
// lam_re_lo (the low part of a double-double Re lambda) and height_dd, the
// height factor's exponent in double-double.
inline void point_factors(const PointMedia& m, const cplx& lam, cplx* P,
                          const double* lam_re_lo = nullptr, bool height_dd = false) noexcept {
    detail::SC gp, gm;
    const detail::SC Nv = kv899::node_numerator<detail::S>(
        node_media(m, height_dd), detail::lane(lam), height_dd ? lam_re_lo : nullptr, gp, gm);
    spectral_factors(detail::value(Nv), detail::value(gp), detail::value(gm), m.k_p2, m.k_m2, P);
}

// The C99 product of the kernels (a NaN + i NaN product recovers its
// infinities, as the compiler's complex product does).
inline cplx mul_c99(const cplx& a, const cplx& b) noexcept {
    return detail::value(kv899::cmul_c99<detail::S>(a.real(), a.imag(), b.real(), b.imag()));
}

// The kernel's six values (times J0(lambda rho) when with_j0) at n lambda,
// F[i*6 + k], on the process's vector path: lane for lane the bits of
// point_factors (and J0Core) at one lambda.  lam_lo, when not null, holds
// the low parts of double-double Re lambda, which J0 takes into its phase,
// and with height_dd the height factor into its exponent.
inline void point_factors_many(const PointMedia& m, double rho, bool with_j0,
                               const double* lam_re, const double* lam_im, int n, cplx* F,
                               const double* lam_lo = nullptr, bool height_dd = false) noexcept {
    constexpr int CH = 64;
    alignas(64) double fr[6 * CH], fi[6 * CH];
    const kv899::PointNodeMedia pm = node_media(m, height_dd);
    for (int c0 = 0; c0 < n; c0 += CH) {
        const int nc = n - c0 < CH ? n - c0 : CH;
        kv899::process_node_kernels().point_nodes(pm, rho, with_j0, lam_re + c0, lam_im + c0,
                                                  lam_lo != nullptr ? lam_lo + c0 : nullptr,
                                                  static_cast<std::size_t>(nc), fr, fi);
        for (int i = 0; i < nc; ++i) {
            for (int k = 0; k < 6; ++k) F[(c0 + i) * 6 + k] = cplx(fr[k * nc + i], fi[k * nc + i]);
        }
    }
}

// Kernel of the head and tail: F_j = P_j * J0(lambda*rho).  With phase_dd
// (a point far out, see phase_in_double_double) the nodes come with the low
// parts of double-double real parts, and J0 takes its phase
// (Re lambda + lo) rho in double-double (vecmath/double_double.hpp); the
// spectral factors, which vary on the scale of the wavenumbers, take lambda,
// except that with height_dd (a point far above or below the interface,
// see height_in_double_double; phase_dd then too) the height factor takes
// the low part into its exponent.
struct J0Core {
    const PointMedia* media;
    double rho;
    bool phase_dd = false;
    bool height_dd = false;

    void operator()(const cplx& lam, cplx* F) const noexcept {
        cplx P[6];
        point_factors(*media, lam, P);
        const cplx j0 = kv_contour::bessel_j0(cplx(lam.real() * rho, lam.imag() * rho));
        for (int k = 0; k < 6; ++k) F[k] = mul_c99(P[k], j0);
    }
    // n lambda at once, the same bits node for node
    void many(const double* lam_re, const double* lam_im, int n, cplx* F) const noexcept {
        point_factors_many(*media, rho, true, lam_re, lam_im, n, F);
    }
    // with the low parts of double-double real parts
    void operator()(const cplx& lam, double lam_re_lo, cplx* F) const noexcept {
        cplx P[6];
        point_factors(*media, lam, P, &lam_re_lo, height_dd);
        const double x = lam.real() * rho;
        const double x_lo = kv899::phase_lo<detail::S>(lam.real(), lam_re_lo, rho, x);
        double j[2];
        kv899::j_one<false>(x, lam.imag() * rho, j, nullptr, &x_lo);
        const cplx j0(j[0], j[1]);
        for (int k = 0; k < 6; ++k) F[k] = mul_c99(P[k], j0);
    }
    void many(const double* lam_re, const double* lam_re_lo, const double* lam_im, int n,
              cplx* F) const noexcept {
        point_factors_many(*media, rho, true, lam_re, lam_im, n, F, lam_re_lo, height_dd);
    }
};

}  // namespace kv680
