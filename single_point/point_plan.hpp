// The contour of one point and the order in which its pieces are summed.
//
// Head: 0 -> L bowed above the real axis (height delta), cut at breakpoints
// that sit on the multiples 0.6, 0.85, 1, 1.15, 1.4 of each wavenumber, where
// the kernel has its branch points and nearby poles.  Tail: L -> lambda_c on
// the real axis.  Rays from lambda_c (Hankel-weighted, or one plain ray for
// rho = 0).  When exp(-lambda h) dies before lambda_c the whole contour is
// shortened to the e^-60 dead range D = 60/h -- but never past a singularity
// where the integrand still matters (dead_range_floor below).
//
// The plan values and the head breakpoints are shared with the column path,
// which takes h as the column's smallest vertical separation.
#pragma once

#include <cmath>
#include <complex>

#include "contour/common.hpp"
#include "contour/segment.hpp"
#include "contour/wrappers.hpp"
#include "single_point/kernel.hpp"
#include "single_point/ray.hpp"

namespace kv680 {

using kv_contour::max_of;
using kv_contour::min_of;

struct Plan {
    double k_max;    // max(|k_m|, k_p)
    double L;        // head end
    double lam_c;    // cut: end of the tail, origin of the rays
    double delta;    // bow height of the head
    double s;        // decay length of the rays, sqrt(2)/(h + rho)
    bool shortened;  // L and lam_c come from the dead range
};

// Plan values of a point (h = z - zp) or a column (h = its smallest z - zp).
// `dead_floor` is the least dead range the shortening may use (0: none, the
// plain e^-60 range 60/h); see dead_range_floor.
inline Plan plan_values(double k_p, const cplx& k_m, double h, double rho, double lam_mult,
                        double detour, double dead_floor = 0.0) noexcept {
    Plan p;
    p.k_max = max_of(std::abs(k_m), k_p);
    p.lam_c = lam_mult * p.k_max;
    p.L = 1.1 * p.k_max;
    p.shortened = false;
    if (h > 0.0) {
        double D = 60.0 / h;  // exp(-lambda h) = e^-60
        if (dead_floor > D) D = dead_floor;
        if (p.lam_c > D) {
            p.L = max_of(min_of(D, 1.1 * p.k_max), 2.2 * k_p);
            p.lam_c = max_of(D, 1.5 * p.L);
            p.shortened = true;
        }
    }
    p.delta = max_of(1e-6 * p.L, min_of(detour / max_of(1e-12, rho), 0.35 * p.L));
    p.s = 1.4142135623730951 / (h + rho);
    return p;
}

// Where the dead range may not cut.
//
// The shortening assumes that the height factor exp(zp gamma_m - z gamma_p)
// falls like exp(-lambda h).  It does not below Re k_m: there gamma_m is
// nearly imaginary and exp(zp gamma_m) does not decay, so a source deep in a
// much denser lower medium keeps the integrand alive out to Re k_m however
// large h is.  A shortened plan can then end the head before the branch
// point k_m (or the surface-wave pole lambda_sp of a metal) and start the
// rays before it, and the ray at -45 degrees sweeps across the branch cut
// hanging down from k_m: the result is wrong by orders of magnitude.
//
// What the shortening may get wrong near a singularity s that the head does
// not cover (s = k_m, or lambda_sp when Re lambda_sp > k_p) is the integral of the
// jump of the integrand across the cut below s, down to the depth
// d = Re s - lambda_c at which the lower ray passes Re s, or the residue at
// the pole: the integrand there, taken with gamma_m of either sign.  On the
// vertical segment Re lambda = Re s, -e <= Im lambda <= 0, with
// e = max(d, |Im s|),
//   Re gamma_p >= sqrt(Re(lambda^2) - k_p^2) >= sqrt((Re s)^2 - e^2 - k_p^2) = a
// (Re sqrt(w) >= sqrt(Re w) when Re w > 0), and
//   |Re gamma_m| <= |gamma_m| = sqrt(|lambda - k_m| |lambda + k_m|) <= b0
// with both distances bounded by the segment's extent, so the integrand is
// at most exp(-z a + |zp| b0) times algebraic factors.  The integrand's own
// size is set near lambda = 0, where |exp(zp gamma_m)| = exp(-|zp| |Im k_m|).
// A member at (z, zp) is therefore negligible at s when
//   z a - |zp| (b0 + |Im k_m|) >= 40          (below 4e-18 relative),
// and the shortened plan stands, bit for bit.  Otherwise the dead range is
// floored at 1.25 Re s for the farthest such s, the cut margin of the
// contour: the head end then lies beyond Re k_m and the cut 25 % beyond
// every singularity, as without shortening.
//
// With rho = 0 there is one ray, going up at +45 degrees, which sweeps
// nothing; a NaN rho gives NaN rows whatever the plan, so neither is floored.
// Non-finite wavenumbers, heights or tests leave the plan as it was.
struct DeadRangeFloor {
    static constexpr double KV_NEGLIGIBLE = 40.0;
    double floor = 0.0;  // 1.25 Re s of the farthest singularity s beyond L
    int count = 0;       // singularities beyond the shortened head end
    double a[2] = {0.0, 0.0};
    double b[2] = {0.0, 0.0};

    // Whether a member at (z, zp) is negligible at every singularity; an
    // unordered test (NaN or infinite products) counts as negligible, so
    // such inputs keep the plain shortening.
    bool negligible(double z, double zp) const noexcept {
        for (int i = 0; i < count; ++i) {
            if (z * a[i] - (-zp) * b[i] < KV_NEGLIGIBLE) return false;
        }
        return true;
    }
};

inline DeadRangeFloor dead_range_floor(double k_p, const cplx& k_m, double rho,
                                       const Plan& plan) noexcept {
    DeadRangeFloor f;
    if (!plan.shortened || !(rho > 0.0)) return f;
    const double km_re = k_m.real(), km_im = std::fabs(k_m.imag());
    if (!(std::isfinite(km_re) && std::isfinite(km_im) && std::isfinite(k_p))) return f;
    cplx sing[2];
    int n = 0;
    sing[n++] = k_m;
    // lambda_sp = k_p r / sqrt(1 + r^2), r = k_m / k_p: the zero of
    // k_m^2 gamma_p + k_p^2 gamma_m; beyond k_p only for a metal-like k_m.
    if (k_p > 0.0) {
        const cplx r = k_m / k_p;
        const cplx sp = k_p * (r / std::sqrt(1.0 + r * r));
        const cplx pole(std::fabs(sp.real()), -std::fabs(sp.imag()));
        if (pole.real() > k_p && std::isfinite(pole.real()) && std::isfinite(pole.imag())) {
            sing[n++] = pole;
        }
    }
    double farthest = 0.0;
    for (int i = 0; i < n; ++i) {
        const double sr = sing[i].real(), si = std::fabs(sing[i].imag());
        // Under the head's bow, with the 10 % margin of the unshortened head
        // end 1.1 k_max, s is passed well above; at or beyond the head end
        // it meets the tail on the real axis (a branch point there costs a
        // fixed rule its accuracy) or the lower ray.
        if (!(1.1 * sr > plan.L)) continue;
        const double d = max_of(sr - plan.lam_c, 0.0);
        const double e = max_of(d, si);
        const double a2 = sr * sr - e * e - k_p * k_p;
        const double to_km = std::fabs(sr - km_re) + e + km_im;
        const double from_minus_km = sr + std::fabs(km_re) + e + km_im;
        f.a[f.count] = a2 > 0.0 ? std::sqrt(a2) : 0.0;
        f.b[f.count] = std::sqrt(to_km * from_minus_km) + km_im;
        ++f.count;
        farthest = max_of(sr, farthest);
    }
    if (f.count > 0) f.floor = 1.25 * farthest;
    return f;
}

// The plan of one point: shortened to the dead range, floored where the
// point is not negligible at a singularity the shortening would pass.
inline Plan point_plan(double k_p, const cplx& k_m, double rho, double z, double zp,
                       double lam_mult, double detour) noexcept {
    const double h = z - zp;
    const Plan p = plan_values(k_p, k_m, h, rho, lam_mult, detour);
    const DeadRangeFloor f = dead_range_floor(k_p, k_m, rho, p);
    if (f.count == 0 || f.negligible(z, zp)) return p;
    return plan_values(k_p, k_m, h, rho, lam_mult, detour, f.floor);
}

// Above this k_max rho, both paths carry the nodes' phases lambda rho in
// double-double (vecmath/double_double.hpp).  A double phase is off by up
// to half an ulp at random from node to node; on a point far out on the
// interface that leaves an error of up to about 4e-16 (k_max rho)^2 (glass:
// 4.4e-10 at k R = 1e3, 8.4e-8 at 1e4), already 4e-12 at k_max rho = 100.
// Up to it the rows keep the bits and the speed of plain doubles.
inline constexpr double KV_PHASE_DD_FROM = 100.0;

// Whether a point or column at rho, with plan p, takes its phases in
// double-double (false for a NaN rho).
inline bool phase_in_double_double(const Plan& p, double rho) noexcept {
    return p.k_max * rho > KV_PHASE_DD_FROM;
}

// Above this k_max (z - zp), the batch path carries the height factor's
// exponent zp gamma_m - z gamma_p in double-double (vecmath/node_kernel.hpp,
// height_factor).  In doubles each node's exponent is off by some 1e-16 of
// its size, which reaches k (z - zp) radians on the propagating part of the
// contour: the rounding of gamma, of the node itself, of the products with
// the heights and of their difference.  In the integral that leaves about
// 3e-17 k (z - zp) whatever the direction, straight above included (equal
// media: 1.7e-12 at 1e4 wavelengths straight above, 5e-12 at 20 degrees off
// the vertical); at this threshold it is 3e-14.  Up to it the rows keep
// the bits and the speed of plain doubles.
inline constexpr double KV_HEIGHT_DD_FROM = 1000.0;

// Whether a point at heights (z, zp), with plan p, takes its height
// factor's exponent in double-double (false for NaN heights).
inline bool height_in_double_double(const Plan& p, double z, double zp) noexcept {
    return p.k_max * (z - zp) > KV_HEIGHT_DD_FROM;
}

inline constexpr int KV_MAX_BREAKPOINTS = 18;

// Head breakpoints into bp (room for 18), sorted ascending with repeats
// removed; returns their count.  Insertion sort by < stays inside the list
// whatever NaN values it meets.
inline int head_breakpoints(double L, double k_p, const cplx& k_m, double* bp) noexcept {
    int m = 0;
    bp[m++] = 0.0;
    bp[m++] = L;
    for (int k = 1; k <= 6; ++k) {
        const double kL = (k == 2) ? L + L : static_cast<double>(k) * L;
        bp[m++] = kL / 7.0;
    }
    auto add_multiples = [&](double x) {
        const double c[5] = {x, 0.85 * x, 1.15 * x, 0.6 * x, 1.4 * x};
        for (double v : c) {
            if (v > 0.0 && v < L) bp[m++] = v;
        }
    };
    if (k_p > 0.0) add_multiples(k_p);
    const double x = std::fabs(k_m.real());
    if (x > 0.0) add_multiples(x);
    for (int i = 1; i < m; ++i) {
        const double v = bp[i];
        int j = i;
        while (j > 0 && v < bp[j - 1]) {
            bp[j] = bp[j - 1];
            --j;
        }
        bp[j] = v;
    }
    int kept = 1;
    for (int i = 1; i < m; ++i) {
        if (!(bp[i] == bp[kept - 1])) bp[kept++] = bp[i];
    }
    return kept;
}

// The N integrals of one point along its contour, for the kernel
// make_core(dd, height) of the head and the tail (HeadWrap/TailWrap's Core)
// and the rays that make_ray(origin, direction, kind, dd, height) builds
// (kind 1 and 2: Hankel-weighted up and down; 0: the one plain ray of
// rho = 0), where height says whether the point takes its height factor's
// exponent in double-double (height_in_double_double) and dd whether its
// nodes come as double-doubles, whose low parts the phases lambda rho take
// (phase_in_double_double, or height: the exponent needs them too); false
// when a ray march did not settle, or the watch asked to stop (out is then
// left unwritten).  Written once for the six integrals and every field
// family.
template <int N, class MakeCore, class MakeRay, class W>
inline bool point_contour(double k_p, const cplx& k_m, double rho, double z, double zp,
                          double rtol, double lam_mult, int depth, double detour,
                          const double* gx, const double* gw, int n, const MakeCore& make_core,
                          const MakeRay& make_ray, cplx* out, W& watch) noexcept {
    const Plan p = point_plan(k_p, k_m, rho, z, zp, lam_mult, detour);
    const bool height = height_in_double_double(p, z, zp);
    const bool dd = phase_in_double_double(p, rho) || height;
    using Core = decltype(make_core(dd, height));
    using HeadT = kv_contour::HeadWrap<N, Core>;
    using TailT = kv_contour::TailWrap<N, Core>;
    const Core core = make_core(dd, height);

    const HeadT head_wrap{&core, p.L, p.delta};
    const TailT tail_wrap{&core};

    double bp[KV_MAX_BREAKPOINTS];
    const int m = head_breakpoints(p.L, k_p, k_m, bp);

    cplx head[N], tail[N], ray[N], seg[N];
    for (int j = 0; j < N; ++j) head[j] = tail[j] = ray[j] = cplx(0.0, 0.0);
    for (int i = 1; i < m; ++i) {
        kv_contour::adaptive_segment<N>(head_wrap, bp[i - 1], bp[i], rtol, depth, gx, gw, n,
                                        nullptr, 1e-300, seg, watch);
        for (int j = 0; j < N; ++j) head[j] += seg[j];
    }
    kv_contour::adaptive_segment<N>(tail_wrap, p.L, p.lam_c, rtol, depth, gx, gw, n, nullptr,
                                    1e-300, tail, watch);
    if (watch.stop()) return false;

    const cplx origin(p.lam_c, 0.0);
    if (rho == 0.0) {
        const auto r = make_ray(origin, cplx(KV_COS_PI_4, KV_SIN_PI_4), 0, dd, height);
        if (!ray_march<N>(r, p.lam_c, p.s, rtol, depth, gx, gw, n, ray, watch)) return false;
    } else {
        const auto up = make_ray(origin, cplx(KV_COS_PI_4, KV_SIN_PI_4), 1, dd, height);
        const auto down = make_ray(origin, cplx(KV_COS_PI_4, -KV_SIN_PI_4), 2, dd, height);
        cplx first[N], second[N];
        if (!ray_march<N>(up, p.lam_c, p.s, rtol, depth, gx, gw, n, first, watch)) return false;
        if (!ray_march<N>(down, p.lam_c, p.s, rtol, depth, gx, gw, n, second, watch)) {
            return false;
        }
        for (int j = 0; j < N; ++j) ray[j] = first[j] + second[j];
    }
    for (int j = 0; j < N; ++j) out[j] = (head[j] + tail[j]) + ray[j];
    return true;
}

// The six integrals of one point; false when a ray march did not settle, or
// the watch asked to stop (out is then left unwritten).
template <class W>
inline bool six_at_point(double k_p, const cplx& k_m, double rho, double z, double zp,
                         double rtol, double lam_mult, int depth, double detour,
                         const double* gx, const double* gw, int n, cplx* out,
                         W& watch) noexcept {
    const PointMedia media = make_media(k_p, k_m, z, zp);
    const auto make_core = [&media, rho](bool dd, bool height) {
        return J0Core{&media, rho, dd, height};
    };
    const auto make_ray = [&media, rho](const cplx& origin, const cplx& direction, int kind,
                                        bool dd, bool height) {
        return RayIntegrand{&media, origin, direction, rho, kind, dd, height};
    };
    return point_contour<6>(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw, n,
                            make_core, make_ray, out, watch);
}

inline bool six_at_point(double k_p, const cplx& k_m, double rho, double z, double zp,
                         double rtol, double lam_mult, int depth, double detour,
                         const double* gx, const double* gw, int n, cplx* out) noexcept {
    kv_contour::NoWatch none;
    return six_at_point(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw, n, out,
                        none);
}

}  // namespace kv680
