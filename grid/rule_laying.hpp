// Laying the grid engine's rules: where the panels of a real-axis rule and
// of a Hankel ray go.
//
// A real-axis rule is a run of Gauss panels between consecutive edges, each
// spanning PANEL_RAD radians of the integrand's fastest phase (J0 at the
// largest rho, the height factors' phases, and a share of their decay),
// shortened until every singularity lies outside the panel's Bernstein
// ellipse of parameter BERNSTEIN_MIN (POLE_BERNSTEIN for a surface-wave
// pole), which grades the panels geometrically towards a branch point or a
// pole just below the axis; beside a branch point on the axis, a panel
// lam = k -+ h u^2 makes the square-root singularity smooth in u.  A ray
// origin + t e^{+-i pi/4} takes panels of PANEL_RAD over its live rate,
// kept clear of the singularities the same way.
//
// The package lays the same panels in Python where this module is not
// built, and the two must agree bit for bit: every step here is the
// interpreter's own arithmetic, in its order.  Its complex product is the
// schoolbook one, its quotient Smith's, its modulus libm's hypot and its
// square root the one below (scaled by 1/8, and by 2^53 where subnormal),
// with a real operand taken as x + 0i; max and min keep their first
// argument unless the second compares greater (smaller).  No exceptions.
#pragma once

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

namespace kv899 {
namespace laying {

inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Cx {
    double re, im;
};

inline Cx real(double x) noexcept { return {x, 0.0}; }
inline Cx add(Cx a, Cx b) noexcept { return {a.re + b.re, a.im + b.im}; }
inline Cx sub(Cx a, Cx b) noexcept { return {a.re - b.re, a.im - b.im}; }
inline Cx neg(Cx a) noexcept { return {-a.re, -a.im}; }
inline Cx mul(Cx a, Cx b) noexcept {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline bool nonzero(Cx a) noexcept { return a.re != 0.0 || a.im != 0.0; }

// a / b by Smith's method (b nonzero: every caller tests it first).
inline Cx quot(Cx a, Cx b) noexcept {
    const double abr = b.re < 0 ? -b.re : b.re;
    const double abi = b.im < 0 ? -b.im : b.im;
    if (abr >= abi) {
        if (abr == 0.0) return {NaN, NaN};
        const double ratio = b.im / b.re;
        const double denom = b.re + b.im * ratio;
        return {(a.re + a.im * ratio) / denom, (a.im - a.re * ratio) / denom};
    }
    if (abi >= abr) {
        const double ratio = b.re / b.im;
        const double denom = b.re * ratio + b.im;
        return {(a.re * ratio + a.im) / denom, (a.im * ratio - a.re) / denom};
    }
    return {NaN, NaN};  // a NaN in b
}

// |a|: an infinite part makes it inf, else a NaN part NaN, else hypot.
inline double modulus(Cx a) noexcept {
    if (!std::isfinite(a.re) || !std::isfinite(a.im)) {
        if (std::isinf(a.re)) return std::fabs(a.re);
        if (std::isinf(a.im)) return std::fabs(a.im);
        return NaN;
    }
    return std::hypot(a.re, a.im);
}

// The principal square root (branch cut along the negative axis, the sign
// of a zero imaginary part choosing its side), with the C99 values at
// infinities and NaNs.
inline Cx root(Cx z) noexcept {
    if (!std::isfinite(z.re) || !std::isfinite(z.im)) {
        if (std::isinf(z.im)) return {INF, z.im};
        if (std::isnan(z.re) || std::isnan(z.im)) {
            if (z.re == INF) return {INF, z.im};
            if (z.re == -INF) return {NaN, INF};
            return {NaN, NaN};
        }
        // z.re is infinite, z.im finite
        if (z.re > 0) return {INF, std::copysign(0.0, z.im)};
        return {0.0, std::copysign(INF, z.im)};
    }
    if (z.re == 0.0 && z.im == 0.0) return {0.0, z.im};
    double ax = std::fabs(z.re);
    const double ay = std::fabs(z.im);
    double s;
    if (ax < DBL_MIN && ay < DBL_MIN) {
        // hypot(ax, ay) would be subnormal: scaled up by 2^53 and back by 2^-27
        ax = std::ldexp(ax, 53);
        s = std::ldexp(std::sqrt(ax + std::hypot(ax, std::ldexp(ay, 53))), -27);
    } else {
        ax /= 8.0;
        s = 2.0 * std::sqrt(ax + std::hypot(ax, ay / 8.0));
    }
    const double d = ay / (2.0 * s);
    if (z.re >= 0.0) return {s, std::copysign(d, z.im)};
    return {d, std::copysign(s, z.im)};
}

inline double first_max(double a, double b) noexcept { return b > a ? b : a; }
inline double first_min(double a, double b) noexcept { return b < a ? b : a; }

// The constants the panels are laid by.
struct LayingConstants {
    double panel_rad;       // radians of the fastest phase a panel spans
    double decay_weight;    // share of the height factors' decay rate counted
    double decay_efolds;    // e-folds of decay beyond which a row is dead
    double bernstein_min;   // ellipse kept clear of branch points and zeros
    double pole_bernstein;  // ellipse kept clear of surface-wave poles
    double clear_radius;    // the circle (in half-lengths) holding those ellipses
    long long max_nodes;    // no rule of more nodes is laid
};

// The singularities of the integrand.
struct Singularities {
    Cx k_p, k_m;
    std::vector<Cx> singular;  // branch points and poles, both signs
    std::vector<Cx> ghosts;    // zeros of the denominator on any sheet
    std::vector<Cx> poles;     // surface-wave poles on the sheet
    std::vector<double> on_axis;  // branch points on the positive axis, increasing
    double reach;              // largest real part of a singularity
};

// The Bernstein parameter of the segment [a, b] through s: the larger
// |u -+ sqrt(u - 1) sqrt(u + 1)|, u the point in the segment's coordinate.
inline double bernstein_of(Cx u) noexcept {
    const Cx r = mul(root(sub(u, real(1.0))), root(add(u, real(1.0))));
    return first_max(modulus(add(u, r)), modulus(sub(u, r)));
}

inline double bernstein(double a, double b, Cx s) noexcept {
    const double mid = (a + b) / 2, half = (b - a) / 2;
    if (half == 0.0) return INF;
    return bernstein_of(quot(sub(s, real(mid)), real(half)));
}

inline double bernstein(Cx a, Cx b, Cx s) noexcept {
    const Cx mid = quot(add(a, b), real(2.0)), half = quot(sub(b, a), real(2.0));
    if (!nonzero(half)) return INF;
    return bernstein_of(quot(sub(s, mid), half));
}

// Whether the panel [a, b] keeps every singularity outside its ellipse
// (only those within the circle about its middle need the closer look).
template <class End>
inline bool clear(End a, End b, const std::vector<Cx>& sings, const std::vector<Cx>& poles,
                  const LayingConstants& k) noexcept {
    Cx mid;
    double reach;
    if constexpr (std::is_same_v<End, double>) {
        mid = real((a + b) / 2);
        reach = k.clear_radius * std::fabs(b - a) / 2;
    } else {
        mid = quot(add(a, b), real(2.0));
        reach = k.clear_radius * modulus(sub(b, a)) / 2;
    }
    for (const Cx& s : sings) {
        if (!(modulus(sub(s, mid)) > reach || bernstein(a, b, s) >= k.bernstein_min)) return false;
    }
    for (const Cx& s : poles) {
        if (!(modulus(sub(s, mid)) > reach || bernstein(a, b, s) >= k.pole_bernstein)) return false;
    }
    return true;
}

// Whether lam = x + h u^2, u in [0, 1], keeps every singularity (both roots
// u = +-sqrt((s - x) / h)) outside the Bernstein ellipse of [0, 1].
inline bool clear_u(double x, double h, const std::vector<Cx>& sings,
                    const LayingConstants& k) noexcept {
    for (const Cx& s : sings) {
        const Cx r = root(quot(sub(s, real(x)), real(h)));
        if (first_min(bernstein(0.0, 1.0, r), bernstein(0.0, 1.0, neg(r))) < k.bernstein_min) {
            return false;
        }
    }
    return true;
}

// Radians per unit lam of the fastest change of the integrand at a real lam:
// J0 at rho_max, and the phases and (weighted) the decay of the height
// factors, d gamma / d lam = lam / gamma; beyond alive_from only the rows
// still above decay_efolds count.
struct AxisRate {
    Cx k_p, k_m;
    double z_max, zp_abs_max, rho_max, alive_from;
    const LayingConstants* k;

    double operator()(double lam) const noexcept {
        const Cx x = real(lam), up{0.0, 1.0}, down{-0.0, -1.0};
        const Cx gp = mul(root(mul(up, add(x, k_p))), root(mul(down, sub(x, k_p))));
        const Cx gm = mul(root(mul(up, add(x, k_m))), root(mul(down, sub(x, k_m))));
        const Cx dp = nonzero(gp) ? quot(x, gp) : real(INF);
        const Cx dm = nonzero(gm) ? quot(x, gm) : real(INF);
        const double phase = z_max * std::fabs(dp.im) + zp_abs_max * std::fabs(dm.im);
        double heights =
            phase + k->decay_weight * (z_max * std::fabs(dp.re) + zp_abs_max * std::fabs(dm.re));
        if (lam > alive_from) {
            const double cap = k->decay_efolds / (lam - alive_from);
            heights = first_min(heights, (1 + k->decay_weight) * cap *
                                             first_max(first_max(1.0, modulus(dp)), modulus(dm)));
        }
        return rho_max + heights;
    }
};

// One entry of a real-axis rule: a run of Gauss panels between consecutive
// edges, or the substituted panel lam = x + side h u^2 beside the branch
// point x (u over [0, 1]).
struct AxisPanel {
    bool substituted;
    std::vector<double> edges;
    double x = 0.0, h = 0.0;
    int side = 0;
};

// The panels of the real axis [start, end] (start 0, or beyond every
// singularity), each `scale` times its full length, for heights up to z_max
// and |zp| up to zp_abs_max and rho up to rho_max.  false (and `out` partly
// laid) where that would take more than max_nodes nodes of `order` each.
inline bool axis_panels(const Singularities& m, double z_max, double zp_abs_max, double rho_max,
                        double end, double scale, long long order, double start,
                        const LayingConstants& k, std::vector<AxisPanel>& out) {
    out.clear();
    std::vector<double> knots{start};
    for (double x : m.on_axis) {
        if (start < x && x < end) knots.push_back(x);
    }
    knots.push_back(end);
    const AxisRate rate_at{m.k_p, m.k_m, z_max, zp_abs_max, rho_max, m.reach, &k};
    const long long budget = k.max_nodes / order;
    long long count = 0;
    std::vector<Cx> others;
    for (std::size_t i = 0; i + 1 < knots.size(); ++i) {
        const double u = knots[i], v = knots[i + 1];
        if (v <= u) continue;
        double h_l = 0.0, h_r = 0.0;
        others.clear();
        for (const Cx& s : m.singular) {
            if (!(s.im == 0.0 && (s.re == u || s.re == v))) others.push_back(s);
        }
        others.insert(others.end(), m.ghosts.begin(), m.ghosts.end());
        for (int which = 0; which < 2; ++which) {
            const double side_end = which == 0 ? u : v;
            bool sub_here = false;
            for (double x : m.on_axis) sub_here = sub_here || x == side_end;
            if (!(sub_here && side_end > 0)) continue;
            // In u the phase of J0 turns at up to 2 h0 rate and the height
            // factor's at up to (z + |zp|) sqrt(2 k h0): together at most
            // panel_rad over u in [0, 1].
            const double reg = rate_at(side_end * 0.5);
            const double sing = (z_max + zp_abs_max) * std::sqrt(2 * side_end);
            const double lim = scale * k.panel_rad;
            const double q = reg > 0 ? (-sing + std::sqrt(sing * sing + 8 * reg * lim)) / (4 * reg)
                                     : (sing > 0 ? lim / sing : INF);
            double h0 = q * q;
            h0 = first_min(h0, (v - u) / 2);
            const int side = which == 0 ? 1 : -1;
            while (h0 > 1e-300) {
                if (clear_u(side_end, side * h0, others, k)) break;
                h0 *= 0.7;
            }
            (which == 0 ? h_l : h_r) = h0;
        }
        if (h_l != 0.0) {
            out.push_back({true, {}, u, h_l, 1});
            ++count;
        }
        double a = u + h_l;
        const double b = v - h_r;
        AxisPanel run{false, {a}};
        const double reach = m.reach, span = scale * k.panel_rad;
        while (a < b) {
            const double rate_a = rate_at(a);
            const double rate =
                first_max(rate_a, rate_at(first_min(b, a + span / first_max(rate_a, 1e-300))));
            double h = first_min(b - a, span / first_max(rate, 1e-300));
            // every singularity lies left of reach: a panel whose middle is
            // farther right than the circle about it reaches is clear
            while (a + h / 2 - reach <= k.clear_radius * h / 2 &&
                   !clear(a, a + h, m.singular, m.poles, k) && h > 1e-12 * first_max(1.0, b)) {
                h *= 0.7;
            }
            if (b - (a + h) < 1e-3 * h) h = b - a;
            a = a + h;
            run.edges.push_back(a);
            if (++count > budget) return false;
        }
        if (run.edges.size() > 1) out.push_back(std::move(run));
        if (h_r != 0.0) {
            out.push_back({true, {}, v, h_r, -1});
            ++count;
        }
    }
    return true;
}

// The panels of the ray origin + t direction, t in [0, end]: where each
// starts and its length.  A row of rate rho + gap is dead beyond
// t = sqrt(2) efolds / (rho + gap), so a panel spans panel_rad over the
// fastest rate still alive (between slow and fast); near the origin it is
// kept clear of `sings` and `poles`.  false where it would take more than
// `budget` panels, or where a panel's length is not finite.
inline bool ray_panels(double origin, Cx direction, double slow, double fast, double end,
                       double efolds, double scale, const std::vector<Cx>& sings,
                       const std::vector<Cx>& poles, long long budget, const LayingConstants& k,
                       std::vector<double>& t_out, std::vector<double>& h_out) {
    t_out.clear();
    h_out.clear();
    const double o = origin;
    auto at = [&](double t) { return add(real(o), mul(real(t), direction)); };
    const double live_scale = std::sqrt(2.0) * efolds;
    double t = 0.0;
    while (t < end) {
        double live = first_min(fast, live_scale / first_max(t, 1e-300));
        live = first_max(live, slow);
        double h = first_min(end - t, scale * k.panel_rad / live);
        // rows as slow as a subnormal rho on the interface: no panel length
        // (and no shortening) is finite, no ray can be laid
        if (!std::isfinite(h)) return false;
        while (!clear(at(t), at(t + h), sings, poles, k) && h > 1e-12) h *= 0.7;
        if (end - (t + h) < 1e-3 * h) h = end - t;
        t_out.push_back(t);
        h_out.push_back(h);
        t += h;
        if (static_cast<long long>(t_out.size()) > budget) return false;
    }
    return true;
}

// A panel of a real-axis rule as its nodes take it: a run of Gauss panels
// between consecutive edges, or the substituted panel lam = x + side h u^2
// over u in [u0, u1] of [0, 1] (a half of one, once halved), whose
// Jacobian 2 h u takes, with `rounded`, the u the rounded node stands for,
// sqrt((lam - x) / (side h)).
struct NodePanel {
    bool substituted = false;
    std::vector<double> edges;
    double x = 0.0, h = 0.0, side = 0.0, u0 = 0.0, u1 = 1.0;
    bool rounded = false;
};

// Appends the nodes and weights of `panels`, in order, for the Gauss rule
// gx, gw of `order` points on [-1, 1].  Each node is the package's NumPy
// expression evaluated left to right: mid + half gx and half gw on a Gauss
// panel; u, then x + ((side h) u) u and ((gw / 2) 2 h) u (or
// ((((u1 - u0) / 2) gw) 2 h) u on a part of [0, 1]) on a substituted one,
// whose nodes are then put in increasing order (stably, NaN last, as
// NumPy sorts).
inline void panel_nodes(const std::vector<NodePanel>& panels, const double* gx, const double* gw,
                        std::size_t order, std::vector<double>& lam, std::vector<double>& w) {
    std::vector<double> l(order), v(order);
    std::vector<std::size_t> idx(order);
    for (const NodePanel& p : panels) {
        if (!p.substituted) {
            for (std::size_t i = 0; i + 1 < p.edges.size(); ++i) {
                const double half = (p.edges[i + 1] - p.edges[i]) / 2;
                const double mid = (p.edges[i] + p.edges[i + 1]) / 2;
                for (std::size_t q = 0; q < order; ++q) {
                    lam.push_back(mid + half * gx[q]);
                    w.push_back(half * gw[q]);
                }
            }
            continue;
        }
        const bool whole = p.u0 == 0.0 && p.u1 == 1.0;
        const double sh = p.side * p.h, du = p.u1 - p.u0, du2 = du / 2;
        for (std::size_t q = 0; q < order; ++q) {
            double u = whole ? (gx[q] + 1) / 2 : p.u0 + du * (gx[q] + 1) / 2;
            l[q] = p.x + sh * u * u;
            if (p.rounded) u = std::sqrt((l[q] - p.x) / sh);
            v[q] = whole ? gw[q] / 2 * 2 * p.h * u : du2 * gw[q] * 2 * p.h * u;
        }
        std::iota(idx.begin(), idx.end(), std::size_t{0});
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
            return l[a] < l[b] || (!std::isnan(l[a]) && std::isnan(l[b]));
        });
        for (std::size_t q : idx) {
            lam.push_back(l[q]);
            w.push_back(v[q]);
        }
    }
}

// The nodes and weights of the ray origin + t direction over the panels
// [t_p, t_p + h_p]: t = mid + half gx, lam = origin + t direction and
// weight half gw direction, as NumPy forms them from (t, h) (a real times a
// complex number (x + 0i)(a + ib) = (x a - 0 b) + i (x b + 0 a), then
// origin + 0i added).
inline void ray_nodes(double origin, Cx direction, const std::vector<double>& t,
                      const std::vector<double>& h, const double* gx, const double* gw,
                      std::size_t order, std::vector<Cx>& lam, std::vector<Cx>& w) {
    lam.clear();
    w.clear();
    lam.reserve(t.size() * order);
    w.reserve(t.size() * order);
    for (std::size_t p = 0; p < t.size(); ++p) {
        const double half = h[p] / 2, mid = t[p] + h[p] / 2;
        for (std::size_t q = 0; q < order; ++q) {
            const double tt = mid + half * gx[q];
            const Cx step = mul(real(tt), direction);
            lam.push_back(add(real(origin), step));
            w.push_back(mul(real(half * gw[q]), direction));
        }
    }
}

}  // namespace laying
}  // namespace kv899
