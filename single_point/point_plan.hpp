// The contour of one point and the order in which its pieces are summed.
//
// Head: 0 -> L bowed above the real axis (height delta), cut at breakpoints
// that sit on the multiples 0.6, 0.85, 1, 1.15, 1.4 of each wavenumber, where
// the kernel has its branch points and nearby poles.  Tail: L -> lambda_c on
// the real axis.  Rays from lambda_c (Hankel-weighted, or one plain ray for
// rho = 0).  When exp(-lambda h) dies before lambda_c the whole contour is
// shortened to the e^-60 dead range D = 60/h.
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
    double k_max;   // max(|k_m|, k_p)
    double L;       // head end
    double lam_c;   // cut: end of the tail, origin of the rays
    double delta;   // bow height of the head
    double s;       // decay length of the rays, sqrt(2)/(h + rho)
};

inline Plan plan_values(double k_p, const cplx& k_m, double h, double rho,
                        double lam_mult, double detour) noexcept {
    Plan p;
    p.k_max = max_of(std::abs(k_m), k_p);
    p.lam_c = lam_mult * p.k_max;
    p.L = 1.1 * p.k_max;
    if (h > 0.0) {
        const double D = 60.0 / h;  // exp(-lambda h) = e^-60
        if (p.lam_c > D) {
            p.L = max_of(min_of(D, 1.1 * p.k_max), 2.2 * k_p);
            p.lam_c = max_of(D, 1.5 * p.L);
        }
    }
    p.delta = max_of(1e-6 * p.L, min_of(detour / max_of(1e-12, rho), 0.35 * p.L));
    p.s = 1.4142135623730951 / (h + rho);
    return p;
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

// The six integrals of one point; false when a ray march did not settle (out
// is then left unwritten).
inline bool six_at_point(double k_p, const cplx& k_m, double rho, double z, double zp,
                         double rtol, double lam_mult, int depth, double detour,
                         const double* gx, const double* gw, int n, cplx* out) noexcept {
    using HeadT = kv_contour::HeadWrap<6, J0Core>;
    using TailT = kv_contour::TailWrap<6, J0Core>;
    const double h = z - zp;
    const Plan p = plan_values(k_p, k_m, h, rho, lam_mult, detour);

    const PointMedia media = make_media(k_p, k_m, z, zp);
    const J0Core core{&media, rho};
    const HeadT head_wrap{&core, p.L, p.delta};
    const TailT tail_wrap{&core};

    double bp[KV_MAX_BREAKPOINTS];
    const int m = head_breakpoints(p.L, k_p, k_m, bp);

    cplx head[6], tail[6], ray[6], seg[6];
    for (int j = 0; j < 6; ++j) head[j] = tail[j] = ray[j] = cplx(0.0, 0.0);
    for (int i = 1; i < m; ++i) {
        kv_contour::adaptive_segment<6>(head_wrap, bp[i - 1], bp[i], rtol, depth, gx, gw, n,
                                        nullptr, 1e-300, seg);
        for (int j = 0; j < 6; ++j) head[j] += seg[j];
    }
    kv_contour::adaptive_segment<6>(tail_wrap, p.L, p.lam_c, rtol, depth, gx, gw, n, nullptr,
                                    1e-300, tail);

    const cplx origin(p.lam_c, 0.0);
    if (rho == 0.0) {
        const RayIntegrand r{&media, origin, cplx(KV_COS_PI_4, KV_SIN_PI_4), rho, 0};
        if (!ray_integral(r, p.lam_c, p.s, rtol, depth, gx, gw, n, ray)) return false;
    } else {
        const RayIntegrand up{&media, origin, cplx(KV_COS_PI_4, KV_SIN_PI_4), rho, 1};
        const RayIntegrand down{&media, origin, cplx(KV_COS_PI_4, -KV_SIN_PI_4), rho, 2};
        cplx first[6], second[6];
        if (!ray_integral(up, p.lam_c, p.s, rtol, depth, gx, gw, n, first)) return false;
        if (!ray_integral(down, p.lam_c, p.s, rtol, depth, gx, gw, n, second)) return false;
        for (int j = 0; j < 6; ++j) ray[j] = first[j] + second[j];
    }
    for (int j = 0; j < 6; ++j) out[j] = (head[j] + tail[j]) + ray[j];
    return true;
}

}  // namespace kv680
