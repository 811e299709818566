// Beyond the cut lambda_c the real-axis integral is continued along straight
// rays: J0 = (H0^(1) + H0^(2))/2, and each half is turned into the half-plane
// where its Hankel function decays, H0^(1) up along e^{i pi/4}, H0^(2) down
// along e^{-i pi/4}.  With rho = 0 there is no Bessel factor and one ray
// carries weight 1.  The ray integral marches doubling panels until two in a
// row add nothing significant.
#pragma once

#include <cmath>
#include <complex>

#include "vecmath/isa_scalar.hpp"
#include "vecmath/node_kernel.hpp"
#include "contour/common.hpp"
#include "contour/segment.hpp"
#include "single_point/kernel.hpp"
#include "xsf/amos.h"

namespace kv680 {

// H0^(kind)(x), kind 1 or 2, unscaled.  Where |x| >= KV_HANKEL_ASYMPTOTIC
// (in the half plane where the kind decays) Hankel's asymptotic expansion
// serves, the one-lane form of the column path's vector kernel, with
// H0^(2)(x) = conj(H0^(1)(conj x)); elsewhere the special function library,
// with NaN for arguments it cannot serve: a NaN part, a domain error,
// overflow, total loss of significance or a non-terminating algorithm.
// H0^(2)(0) is NaN + i*inf (the logarithmic pole of Y0 taken with its sign).
// xr_lo, when not null, is the low part of a double-double Re x, which the
// expansion takes into its phase (the library's small arguments need none).
inline cplx hankel0(int kind, const cplx& x, const double* xr_lo = nullptr) noexcept {
    using kv_contour::KV_INF;
    using kv_contour::KV_NAN;
    if (std::isnan(x.real()) || std::isnan(x.imag())) return cplx(KV_NAN, KV_NAN);
    if (kind == 1 || kind == 2) {
        const double b = kind == 1 ? x.imag() : -x.imag();
        if (kv899::hankel_asymptotic_serves(x.real(), b)) {
            const kv899::Cx<kv899::IsaScalar> h =
                kv899::hankel1_asymptotic<kv899::IsaScalar>(x.real(), b, xr_lo);
            return kind == 1 ? cplx(h.re, h.im) : cplx(h.re, -h.im);
        }
    }
    if (kind == 2 && x.real() == 0.0 && x.imag() == 0.0) return cplx(KV_NAN, KV_INF);
    cplx h(KV_NAN, KV_NAN);
    int ierr = 0;
    const int nz = xsf::amos::besh(x, 0.0, 1, kind, 1, &h, &ierr);
    if (nz == 0 && (ierr == 1 || ierr == 2 || ierr == 4 || ierr == 5)) {
        return cplx(KV_NAN, KV_NAN);
    }
    return h;
}

// H1^(kind)(x), kind 1 or 2, unscaled: as hankel0 for order 1 (the
// expansion where it serves, the special function library elsewhere, NaN
// for what the library cannot serve; xr_lo as for hankel0).
inline cplx hankel1_order1(int kind, const cplx& x, const double* xr_lo = nullptr) noexcept {
    using kv_contour::KV_NAN;
    if (std::isnan(x.real()) || std::isnan(x.imag())) return cplx(KV_NAN, KV_NAN);
    if (kind == 1 || kind == 2) {
        const double b = kind == 1 ? x.imag() : -x.imag();
        if (kv899::hankel_asymptotic_serves(x.real(), b)) {
            const kv899::Cx<kv899::IsaScalar> h =
                kv899::hankel1_asymptotic<kv899::IsaScalar, 1>(x.real(), b, xr_lo);
            return kind == 1 ? cplx(h.re, h.im) : cplx(h.re, -h.im);
        }
    }
    cplx h(KV_NAN, KV_NAN);
    int ierr = 0;
    const int nz = xsf::amos::besh(x, 1.0, 1, kind, 1, &h, &ierr);
    if (nz == 0 && (ierr == 1 || ierr == 2 || ierr == 4 || ierr == 5)) {
        return cplx(KV_NAN, KV_NAN);
    }
    return h;
}

inline constexpr double KV_COS_PI_4 = 0.7071067811865476;
inline constexpr double KV_SIN_PI_4 = 0.7071067811865475;

// The low part of Re lambda at the double-double parameter t + t_lo of a
// ray (any record with an origin on the real axis and a direction), for
// lam_re = fl(Re origin + fl(t Re direction)): what the sum lost (TwoSum)
// plus t_lo Re direction.  The product's own rounding moves the node by an
// ulp of t Re direction, small where the ray's integrand lives
// (t (rho + z - zp) of order 50 at most), so it is left out.
template <class Ray>
inline double ray_lam_low(const Ray& r, double t, double t_lo, double lam_re) noexcept {
    const double p = t * r.direction.real();
    return kv899::two_sum_err<kv899::IsaScalar>(r.origin.real(), p, lam_re) +
           t_lo * r.direction.real();
}

// The nodes lambda = origin + t direction of a ray at n parameters into
// (lr, li), and with t_lo their real parts' low parts into ll.
template <class Ray>
inline void ray_nodes(const Ray& r, const double* t, const double* t_lo, int n, double* lr,
                      double* li, double* ll) noexcept {
    for (int i = 0; i < n; ++i) {
        const cplx lam = r.origin + t[i] * r.direction;
        lr[i] = lam.real();
        li[i] = lam.imag();
        if (t_lo != nullptr) ll[i] = ray_lam_low(r, t[i], t_lo[i], lr[i]);
    }
}

// lambda(t) = origin + t*direction; weight direction*H0^(kind)(lambda rho)/2
// for kind 1 and 2, and plain direction for any other kind.  With phase_dd
// (a point far out, see phase_in_double_double) the parameters come as
// double-doubles t + t_lo, Re lambda = Re origin + t Re direction is carried
// as a double-double too, and the Hankel expansion takes its phase
// Re lambda rho in double-double (vecmath/double_double.hpp); with
// height_dd (phase_dd then too) the height factor takes Re lambda's low part
// into its exponent.
struct RayIntegrand {
    const PointMedia* media;
    cplx origin;
    cplx direction;
    double rho;
    int kind;
    bool phase_dd = false;
    bool height_dd = false;

    struct Node {
        const RayIntegrand* ray;
        void operator()(double t, cplx* F) const noexcept { at(t, nullptr, F); }
        void many(const double* t, int n, cplx* F) const noexcept { many_at(t, nullptr, n, F); }
        bool low_parts() const noexcept { return ray->phase_dd; }
        void operator()(double t, double t_lo, cplx* F) const noexcept { at(t, &t_lo, F); }
        void many(const double* t, const double* t_lo, int n, cplx* F) const noexcept {
            many_at(t, t_lo, n, F);
        }

        void at(double t, const double* t_lo, cplx* F) const noexcept {
            const RayIntegrand& r = *ray;
            const cplx lam = r.origin + t * r.direction;
            const double lam_lo = t_lo != nullptr ? ray_lam_low(r, t, *t_lo, lam.real()) : 0.0;
            cplx P[6];
            point_factors(*r.media, lam, P, &lam_lo, r.height_dd && t_lo != nullptr);
            cplx W;
            if (r.kind == 1 || r.kind == 2) {
                const cplx x(lam.real() * r.rho, lam.imag() * r.rho);
                double x_lo = 0.0;
                if (t_lo != nullptr) {
                    x_lo = kv899::phase_lo<kv899::IsaScalar>(lam.real(), lam_lo, r.rho, x.real());
                }
                const cplx H = hankel0(r.kind, x, t_lo != nullptr ? &x_lo : nullptr);
                W = r.direction * (H / 2.0);
            } else {
                W = r.direction;
            }
            for (int j = 0; j < 6; ++j) F[j] = P[j] * W;
        }
        // n <= KV_NODE_CHUNK parameters at once: the spectral factors, the
        // Hankel expansion and the products with the weight on the vector
        // path, the special function library where the expansion does not
        // serve; the same bits node for node.
        void many_at(const double* t, const double* t_lo, int n, cplx* F) const noexcept {
            constexpr int CH = kv_contour::KV_NODE_CHUNK;
            const RayIntegrand& r = *ray;
            const kv899::NodeKernels& kernels = kv899::process_node_kernels();
            alignas(64) double lr[CH], li[CH], ll[CH], xr[CH], xl[CH], xb[CH], hr[CH], hi[CH],
                wr[CH], wi[CH];
            alignas(64) double fr[6 * CH], fi[6 * CH];
            unsigned char served[CH];
            ray_nodes(r, t, t_lo, n, lr, li, ll);
            const std::size_t m = static_cast<std::size_t>(n);
            if (r.kind == 1 || r.kind == 2) {
                // H0^(2)(x) = conj(H0^(1)(conj x)) where the expansion serves
                for (int i = 0; i < n; ++i) {
                    xr[i] = lr[i] * r.rho;
                    const double xi = li[i] * r.rho;
                    xb[i] = r.kind == 1 ? xi : -xi;
                    if (t_lo != nullptr) {
                        xl[i] = kv899::phase_lo<kv899::IsaScalar>(lr[i], ll[i], r.rho, xr[i]);
                    }
                }
                kernels.hankel1(xr, xb, m, hr, hi, served, t_lo != nullptr ? xl : nullptr);
                for (int i = 0; i < n; ++i) {
                    cplx H;
                    if (served[i]) {
                        H = r.kind == 1 ? cplx(hr[i], hi[i]) : cplx(hr[i], -hi[i]);
                    } else {
                        H = hankel0(r.kind, cplx(xr[i], li[i] * r.rho));
                    }
                    const cplx W = r.direction * (H / 2.0);
                    wr[i] = W.real();
                    wi[i] = W.imag();
                }
            } else {
                for (int i = 0; i < n; ++i) {
                    wr[i] = r.direction.real();
                    wi[i] = r.direction.imag();
                }
            }
            kernels.point_nodes_times(node_media(*r.media, r.height_dd), lr, li,
                                      t_lo != nullptr ? ll : nullptr, wr, wi, m, fr, fi);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < 6; ++j) F[i * 6 + j] = cplx(fr[j * n + i], fi[j * n + i]);
            }
        }
    };
    Node start() const noexcept { return Node{this}; }
};

inline constexpr int KV_RAY_PANELS = 90;

// March panels [t, t + h], h doubling from min(h_max, decay_length/4), each
// integrated adaptively, until two consecutive panels are quiet (their
// largest component is below rtol times the running total's, or 0 with
// rtol > 0).  Returns false when the 90-panel budget runs out, or when the
// watch asks to stop; out then holds the partial sum.  What lies beyond the last panel is estimated for the
// watch by extrapolating the last two panels geometrically.
//
// Written once for any ray integrand F of N components (the six integrals'
// RayIntegrand, the field families of field_point.hpp).
template <int N, class F, class W>
inline bool ray_march(const F& f, double h_max, double decay_length, double rtol, int depth,
                      const double* gx, const double* gw, int n, cplx* out, W& watch) noexcept {
    for (int j = 0; j < N; ++j) out[j] = cplx(0.0, 0.0);
    double h = h_max < 0.25 * decay_length ? h_max : 0.25 * decay_length;
    double t = 0.0;
    int quiet = 0;
    int left = KV_RAY_PANELS;
    double last = 0.0;  // size of the previous panel
    for (;;) {
        const double e = t + h;
        cplx P[N];
        kv_contour::adaptive_segment<N>(f, t, e, rtol, depth, gx, gw, n, nullptr, 1e-300, P,
                                        watch);
        if (watch.stop()) return false;
        t = e;
        for (int j = 0; j < N; ++j) out[j] += P[j];
        const double T = kv_contour::largest_component<N>(out);
        const double M = kv_contour::largest_component<N>(P);
        // rtol T > M as exact arithmetic reads it: with rtol > 0 a panel that
        // adds exactly nothing is quiet whatever the total.  Far from the
        // interface the rays' values are subnormal, rtol T rounds to 0, and
        // the rounded test would never hold again once the integrand has
        // underflowed to 0.  (rtol <= 0 still never quiets non-zero totals.)
        const bool is_quiet = T == 0.0 || rtol * T > M || (M == 0.0 && rtol > 0.0);
        if (is_quiet) {
            if (++quiet == 2) {
                if constexpr (W::diagnostics) watch.ray_tail(M, M < last ? M / last : 1.0, P);
                return true;
            }
        } else {
            quiet = 0;
        }
        if (--left == 0) return false;
        h = 2.0 * h;
        last = M;
    }
}

template <class W>
inline bool ray_integral(const RayIntegrand& f, double h_max, double decay_length,
                         double rtol, int depth, const double* gx, const double* gw,
                         int n, cplx* out, W& watch) noexcept {
    return ray_march<6>(f, h_max, decay_length, rtol, depth, gx, gw, n, out, watch);
}

inline bool ray_integral(const RayIntegrand& f, double h_max, double decay_length,
                         double rtol, int depth, const double* gx, const double* gw,
                         int n, cplx* out) noexcept {
    kv_contour::NoWatch none;
    return ray_integral(f, h_max, decay_length, rtol, depth, gx, gw, n, out, none);
}

}  // namespace kv680
