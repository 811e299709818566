// Field integrals of one point: spectral integrals that carry, beside the
// order-0 Bessel weight J0(lam rho) of the six integrals, the order-1
// weight J1(lam rho)/(lam rho) that horizontal derivatives bring in
// (d/drho J0(lam rho) = -lam J1(lam rho)).  Same contour, same adaptive
// bisection, same ray march as the six integrals (point_plan.hpp): on the
// rays J1 = (H1^(1) + H1^(2))/2 splits like J0, each half turned into the
// half plane where it decays.
//
// Written once for every component family.  A family is a record
//     static constexpr int N;                                  // components
//     static void nodes(const kv899::NodeKernels&, const kv899::PointNodeMedia&,
//                       double rho, lam_re, lam_im, lam_lo, w0r, w0i, w1r, w1i, n,
//                       f_re, f_im);
// that turns n nodes with their two weights (w0 of order 0, w1 of order 1
// over the argument) into N components, component k of node i at k * n + i,
// on the process's vector path (lam_lo: the low parts of double-double real
// parts, or null, for the height factor; see kv899::height_factor).  The
// weights are made here: Bessel functions on the head and the tail, Hankel
// functions on the rays.
#pragma once

#include <cmath>
#include <complex>

#include "vecmath/node_tables.hpp"
#include "contour/common.hpp"
#include "contour/segment.hpp"
#include "single_point/kernel.hpp"
#include "single_point/point_plan.hpp"
#include "single_point/ray.hpp"

namespace kv680 {

// The transmitted dyadic of a point dipole in the frame of the horizontal
// offset, over k_m^2: G_rr, G_phph, G_rz, G_zr, G_zz
// (vecmath/field_kernel.hpp gives the integrands).
struct DipoleFamily {
    static constexpr int N = 5;
    static void nodes(const kv899::NodeKernels& k, const kv899::PointNodeMedia& pm, double rho,
                      const double* lam_re, const double* lam_im, const double* lam_lo,
                      const double* w0r, const double* w0i, const double* w1r, const double* w1i,
                      std::size_t n, double* f_re, double* f_im) noexcept {
        k.dipole_nodes(pm, rho, lam_re, lam_im, lam_lo, w0r, w0i, w1r, w1i, n, f_re, f_im);
    }
};

// The low part of the phase (lam_re + lam_lo)(rho + rho_lo) of a node,
// x = fl(lam_re rho).  The distance too may be a double-double: from the
// horizontal offsets, rho = fl(hypot(x, y)) is off by up to half an ulp,
// which far out turns every node's phase by up to 1e-16 lam rho alike
// (7e-12 radians at 1e4 wavelengths off the vertical).  Without a low part
// of rho (0) this is phase_lo with its bits.
inline double field_phase_lo(double lam_re, double lam_lo, double rho, double rho_lo,
                             double x) noexcept {
    using S = kv899::IsaScalar;
    if (rho_lo == 0.0) return kv899::phase_lo<S>(lam_re, lam_lo, rho, x);
    return kv899::phase_lo<S>(lam_re, lam_lo, rho, rho_lo, x);
}

// Kernel of the head and the tail: the family's components with
// w0 = J0(lam rho), w1 = J1(lam rho)/(lam rho).  With phase_dd (a point far
// out, see phase_in_double_double) the nodes come with the low parts of
// double-double real parts, and both Bessel functions take their phase
// (Re lam + lo) rho in double-double, as the six integrals' J0Core does;
// with height_dd (phase_dd then too) the height factor takes the low parts
// into its exponent; rho_lo, the low part of a double-double rho, enters
// the phases with phase_dd (field_phase_lo).
template <class Family>
struct FieldCore {
    static constexpr int N = Family::N;
    const PointMedia* media;
    double rho;
    bool phase_dd = false;
    bool height_dd = false;
    double rho_lo = 0.0;

    void many(const double* lam_re, const double* lam_im, int n, cplx* F) const noexcept {
        many(lam_re, nullptr, lam_im, n, F);
    }
    // one lambda: the one-lane bits of many()
    void operator()(const cplx& lam, cplx* F) const noexcept {
        const double re = lam.real(), im = lam.imag();
        many(&re, nullptr, &im, 1, F);
    }
    // with the low parts of double-double real parts (null: none)
    void operator()(const cplx& lam, double lam_re_lo, cplx* F) const noexcept {
        const double re = lam.real(), im = lam.imag();
        many(&re, &lam_re_lo, &im, 1, F);
    }
    void many(const double* lam_re, const double* lam_re_lo, const double* lam_im, int n,
              cplx* F) const noexcept {
        constexpr int CH = kv_contour::KV_NODE_CHUNK;
        const kv899::NodeKernels& kernels = kv899::process_node_kernels();
        const kv899::PointNodeMedia pm = node_media(*media, height_dd);
        alignas(64) double x[CH], xl[CH], y[CH], j0r[CH], j0i[CH], j1r[CH], j1i[CH];
        alignas(64) double fr[N * CH], fi[N * CH];
        for (int c0 = 0; c0 < n; c0 += CH) {
            const int nc = n - c0 < CH ? n - c0 : CH;
            for (int i = 0; i < nc; ++i) {
                x[i] = lam_re[c0 + i] * rho;
                y[i] = lam_im[c0 + i] * rho;
                if (lam_re_lo != nullptr) {
                    xl[i] = field_phase_lo(lam_re[c0 + i], lam_re_lo[c0 + i], rho, rho_lo, x[i]);
                }
            }
            const std::size_t m = static_cast<std::size_t>(nc);
            kernels.j0(x, y, m, j0r, j0i, j1r, j1i, lam_re_lo != nullptr ? xl : nullptr);
            const double* lo = lam_re_lo != nullptr ? lam_re_lo + c0 : nullptr;
            Family::nodes(kernels, pm, rho, lam_re + c0, lam_im + c0, lo, j0r, j0i, j1r, j1i, m,
                          fr, fi);
            for (int i = 0; i < nc; ++i) {
                for (int k = 0; k < N; ++k) F[(c0 + i) * N + k] = cplx(fr[k * nc + i], fi[k * nc + i]);
            }
        }
    }
};

// lambda(t) = origin + t*direction with weights direction*H0^(kind)(x)/2 and
// direction*H1^(kind)(x)/(2x), x = lambda rho, for kind 1 and 2; for any
// other kind (rho = 0) direction and direction/2, J0(0) and the limit
// J1(x)/x -> 1/2.  With phase_dd the parameters come as double-doubles
// t + t_lo and both Hankel expansions take their phase Re lambda rho in
// double-double, as the six integrals' RayIntegrand does; with height_dd
// (phase_dd then too) the height factor takes Re lambda's low part into its
// exponent; rho_lo as for FieldCore.
template <class Family>
struct FieldRay {
    static constexpr int N = Family::N;
    const PointMedia* media;
    cplx origin;
    cplx direction;
    double rho;
    int kind;
    bool phase_dd = false;
    bool height_dd = false;
    double rho_lo = 0.0;

    struct Node {
        const FieldRay* ray;
        void many(const double* t, int n, cplx* F) const noexcept { many(t, nullptr, n, F); }
        bool low_parts() const noexcept { return ray->phase_dd; }
        void operator()(double t, double t_lo, cplx* F) const noexcept { many(&t, &t_lo, 1, F); }

        void many(const double* t, const double* t_lo, int n, cplx* F) const noexcept {
            constexpr int CH = kv_contour::KV_NODE_CHUNK;
            const FieldRay& r = *ray;
            const kv899::NodeKernels& kernels = kv899::process_node_kernels();
            alignas(64) double lr[CH], li[CH], ll[CH], xr[CH], xl[CH], xb[CH];
            alignas(64) double h0r[CH], h0i[CH], h1r[CH], h1i[CH];
            alignas(64) double w0r[CH], w0i[CH], w1r[CH], w1i[CH];
            alignas(64) double fr[N * CH], fi[N * CH];
            unsigned char served0[CH], served1[CH];
            ray_nodes(r, t, t_lo, n, lr, li, ll);
            const std::size_t m = static_cast<std::size_t>(n);
            if (r.kind == 1 || r.kind == 2) {
                // H^(2)(x) = conj(H^(1)(conj x)) for real orders
                for (int i = 0; i < n; ++i) {
                    xr[i] = lr[i] * r.rho;
                    const double xi = li[i] * r.rho;
                    xb[i] = r.kind == 1 ? xi : -xi;
                    if (t_lo != nullptr) {
                        xl[i] = field_phase_lo(lr[i], ll[i], r.rho, r.rho_lo, xr[i]);
                    }
                }
                const double* lo = t_lo != nullptr ? xl : nullptr;
                kernels.hankel1(xr, xb, m, h0r, h0i, served0, lo);
                kernels.hankel1_order1(xr, xb, m, h1r, h1i, served1, lo);
                for (int i = 0; i < n; ++i) {
                    const cplx x(xr[i], li[i] * r.rho);
                    const cplx H0 = served0[i] ? (r.kind == 1 ? cplx(h0r[i], h0i[i])
                                                              : cplx(h0r[i], -h0i[i]))
                                               : hankel0(r.kind, x, lo != nullptr ? lo + i : nullptr);
                    const cplx H1 = served1[i] ? (r.kind == 1 ? cplx(h1r[i], h1i[i])
                                                              : cplx(h1r[i], -h1i[i]))
                                               : hankel1_order1(r.kind, x,
                                                                lo != nullptr ? lo + i : nullptr);
                    const cplx W0 = r.direction * (H0 / 2.0);
                    const cplx W1 = r.direction * ((H1 / x) / 2.0);
                    w0r[i] = W0.real();
                    w0i[i] = W0.imag();
                    w1r[i] = W1.real();
                    w1i[i] = W1.imag();
                }
            } else {
                for (int i = 0; i < n; ++i) {
                    w0r[i] = r.direction.real();
                    w0i[i] = r.direction.imag();
                    w1r[i] = 0.5 * r.direction.real();
                    w1i[i] = 0.5 * r.direction.imag();
                }
            }
            Family::nodes(kernels, node_media(*r.media, r.height_dd), r.rho, lr, li,
                          t_lo != nullptr ? ll : nullptr, w0r, w0i, w1r, w1i, m, fr, fi);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < N; ++j) F[i * N + j] = cplx(fr[j * n + i], fi[j * n + i]);
            }
        }
        void operator()(double t, cplx* F) const noexcept { many(&t, 1, F); }
    };
    Node start() const noexcept { return Node{this}; }
};

// The family's N integrals at one point; false when a ray march did not
// settle, or the watch asked to stop (out is then left unwritten).  rho_lo:
// the low part of a double-double distance rho + rho_lo (field_phase_lo); a
// value that is not within two ulp of rho (NaN, infinite, or no low part at
// all) counts as 0.
template <class Family, class W>
inline bool fields_at_point(double k_p, const cplx& k_m, double rho, double z, double zp,
                            double rtol, double lam_mult, int depth, double detour,
                            const double* gx, const double* gw, int n, cplx* out, W& watch,
                            double rho_lo = 0.0) noexcept {
    const PointMedia media = make_media(k_p, k_m, z, zp);
    const double lo = std::fabs(rho_lo) <= 0x1p-51 * rho ? rho_lo : 0.0;
    const auto make_core = [&media, rho, lo](bool dd, bool height) {
        return FieldCore<Family>{&media, rho, dd, height, lo};
    };
    const auto make_ray = [&media, rho, lo](const cplx& origin, const cplx& direction, int kind,
                                            bool dd, bool height) {
        return FieldRay<Family>{&media, origin, direction, rho, kind, dd, height, lo};
    };
    return point_contour<Family::N>(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw,
                                    n, make_core, make_ray, out, watch);
}

}  // namespace kv680
