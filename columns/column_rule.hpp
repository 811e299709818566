// The fixed rule of one column: complex nodes and weights along the same
// contour as a single point (bowed head, real tail, rays at +-45 degrees from
// the cut), with the column's smallest vertical separation h_min in the plan.
// Every piece gets the composite rule of fixed_rule.hpp; the rays get a
// doubling ladder 0, q, 3q, 7q, ... out to 60 decay lengths, where the decay
// bound exp(-t/s) has fallen to e^-60.
//
// The weight of a node carries everything that depends on the column but not
// on the member: Gauss weight x contour derivative x J0(lambda rho) on head
// and tail, x H0^(1,2)(lambda rho)/2 on the two rays.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "columns/fixed_rule.hpp"
#include "columns/scratch.hpp"
#include "contour/bessel.hpp"
#include "contour/common.hpp"
#include "single_point/point_plan.hpp"
#include "single_point/ray.hpp"

namespace kv899 {

using kv_contour::KV_PI;

// Whether a column's rule can be built, and how many nodes it has.
enum class RuleStatus {
    ok,
    undefined,  // plan values that cannot advance the refinement or the ladder
    too_large,  // more nodes than the caller's limit
};

struct RuleSize {
    RuleStatus status;
    std::size_t nodes;
};

// Inputs of a column's rule, gathered once so that sizing and building see
// the same values.
struct ColumnInputs {
    double rho;
    double k_p;
    cplx k_m;
    double h_min;
    double lam_mult;
    int p;
    double detour;
    const double* gx;
    const double* gw;
    int m;
    // least dead range of the shortening (0: none); see column_dead_floor
    double dead_floor = 0.0;
};

namespace detail {

inline void head_seeds(const kv680::Plan& plan, const ColumnInputs& in,
                       std::vector<double>& seeds) {
    double bp[kv680::KV_MAX_BREAKPOINTS];
    const int count = kv680::head_breakpoints(plan.L, in.k_p, in.k_m, bp);
    seeds.assign(bp, bp + count);
}

// The ladder 0, q, 3q, 7q, ... up to the first value that reaches 60 s.  With
// 0 < q finite, q always exceeds the last value, so every step advances and
// the ladder ends within the range of doubles.
template <class Emit>
inline void ray_ladder(const kv680::Plan& plan, Emit&& emit) {
    double q = kv_contour::min_of(plan.lam_c, 0.25 * plan.s);
    const double e = 60.0 * plan.s;
    double x = 0.0;
    while (e > x) {
        x = x + q;
        emit(x);
        q = q + q;
    }
}

// A rule can be laid down when the media and the caller's Gauss nodes are
// finite and the plan values are finite with a positive cut.  Non-finite
// wavenumbers or nodes are refused even where the plan would hide them: every
// exponent of the rule would be NaN, every block of a member would count as
// dead, and the rows would come out as zeros instead of NaN.  An infinite
// lam_mult is fine wherever the dead range shortens the cut to a finite value.
inline bool plan_is_usable(const kv680::Plan& plan, const ColumnInputs& in) {
    if (!(std::isfinite(in.k_p) && std::isfinite(in.k_m.real()) && std::isfinite(in.k_m.imag()))) {
        return false;
    }
    for (int k = 0; k < in.m; ++k) {
        if (!std::isfinite(in.gx[k])) return false;
    }
    return std::isfinite(plan.k_max) && std::isfinite(plan.L) && std::isfinite(plan.lam_c) &&
           plan.lam_c > 0.0;
}

}  // namespace detail

inline kv680::Plan column_plan(const ColumnInputs& in) {
    return kv680::plan_values(in.k_p, in.k_m, in.h_min, in.rho, in.lam_mult, in.detour,
                              in.dead_floor);
}

// The dead-range floor of a column whose members are (z[j], zp[j]): one rule
// serves them all, so the shortening is floored when any member is not
// negligible at a singularity it would pass (kv680::dead_range_floor).
inline double column_dead_floor(const ColumnInputs& in, const double* z, const double* zp,
                                std::size_t count) {
    ColumnInputs plain = in;
    plain.dead_floor = 0.0;
    const kv680::DeadRangeFloor f =
        kv680::dead_range_floor(in.k_p, in.k_m, in.rho, column_plan(plain));
    if (f.count == 0) return 0.0;
    for (std::size_t j = 0; j < count; ++j) {
        if (!f.negligible(z[j], zp[j])) return f.floor;
    }
    return 0.0;
}

// Node count of the column's rule without building it, or why it cannot be
// built.  The walks stop as soon as the count passes max_nodes, so sizing a
// hopeless column is as cheap as sizing a good one.
inline RuleSize column_rule_size(const ColumnInputs& in, std::size_t max_nodes,
                                 std::vector<double>& seeds) {
    const kv680::Plan plan = column_plan(in);
    if (!detail::plan_is_usable(plan, in)) return {RuleStatus::undefined, 0};
    const std::size_t per_interval =
        (in.p >= 0 && in.p <= 30 && in.m > 0) ? (std::size_t{1} << in.p) * std::size_t(in.m) : 0;
    if (per_interval == 0) return {RuleStatus::ok, 0};
    const std::size_t max_intervals = max_nodes / per_interval;

    std::size_t intervals = 0;
    auto count = [&intervals](double) { ++intervals; };
    detail::head_seeds(plan, in, seeds);
    Walk w = walk_sub_seed(seeds.data(), seeds.size(), in.rho, max_intervals, count);
    if (w == Walk::done) {
        const double tail[2] = {plan.L, plan.lam_c};
        w = walk_sub_seed(tail, 2, in.rho, max_intervals - intervals, count);
    }
    if (w == Walk::stalled) {
        // rho = +inf leaves a zero period and no step can advance; a positive
        // period lost in rounding means astronomically many intervals.
        const double period = KV_TWO_PI / in.rho;
        const bool lost_in_rounding = in.rho > 0.0 && period > 0.0;
        return {lost_in_rounding ? RuleStatus::too_large : RuleStatus::undefined, 0};
    }
    if (w == Walk::too_long) return {RuleStatus::too_large, 0};

    std::size_t ladder = 0;
    detail::ray_ladder(plan, [&ladder](double) { ++ladder; });
    const std::size_t rays = in.rho == 0.0 ? 1 : 2;
    if (ladder > (max_intervals - intervals) / rays) return {RuleStatus::too_large, 0};
    intervals += rays * ladder;
    return {RuleStatus::ok, intervals * per_interval};
}

// H0^(2) at conj(x) from H0^(1) at x, for the downward ray whose arguments
// are the exact conjugates of the upward ray's.  Schwarz reflection gives
// H0^(2)(conj x) = conj(H0^(1)(x)) off the cut, and the dependency's routine
// honours it bit for bit for x in the open first quadrant when H0^(1)(x) is
// finite with both parts non-zero (checked over a large sample).  Elsewhere
// -- zeros whose signs the two kinds set differently after underflow, NaN
// and infinite values, x on an axis -- the routine is asked again.
inline cplx hankel2_of_conjugate(const cplx& x, const cplx& h1) noexcept {
    if (x.real() > 0.0 && x.imag() > 0.0 && std::isfinite(h1.real()) &&
        std::isfinite(h1.imag()) && h1.real() != 0.0 && h1.imag() != 0.0) {
        return cplx(h1.real(), -h1.imag());
    }
    return kv680::hankel0(2, cplx(x.real(), -x.imag()));
}

namespace detail {

// Makes room for m more nodes after the current n; returns where they start.
inline std::size_t grow(Scratch& s, std::size_t m) {
    const std::size_t base = s.n;
    s.n = base + m;
    for (Plane* v : {&s.lam_re, &s.lam_im, &s.w_re, &s.w_im}) fit(*v, s.n);
    return base;
}

// The rays' parameters and Gauss weights into t_nodes, t_weights (and with
// t_lo their low parts): the ladder is already a list of breakpoints, no
// refinement.
inline void ray_parameters(const kv680::Plan& plan, const ColumnInputs& in, Scratch& s,
                           std::vector<double>* t_lo) {
    s.seeds.assign(1, 0.0);
    ray_ladder(plan, [&s](double x) { s.seeds.push_back(x); });
    fixed_gauss(s.seeds, in.p, in.gx, in.gw, in.m, s.t_nodes, s.t_weights, t_lo);
}

// The single ray of rho = 0 at nodes [base, base + R): lam = lam_c + t e^{i pi/4}
// with the plain weights w e^{i pi/4}.
inline void single_ray(Scratch& s, std::size_t base, double lam_c) {
    const double alpha = kv680::KV_COS_PI_4, beta = kv680::KV_SIN_PI_4;
    for (std::size_t i = 0; i < s.t_nodes.size(); ++i) {
        const double t = s.t_nodes[i], w = s.t_weights[i];
        s.lam_re[base + i] = t * alpha + lam_c;
        s.lam_im[base + i] = t * beta;
        s.w_re[base + i] = w * alpha;
        s.w_im[base + i] = w * beta;
    }
}

// The argument x = lam rho of the upward ray's node i, lam = t alpha + lam_c
// + i t beta; with dd, xl the low part of its double-double real part.
inline void ray_argument(const Scratch& s, std::size_t i, double lam_c, double rho, bool dd,
                         double& xr, double& xi, double& xl) {
    using S = IsaScalar;
    const double alpha = kv680::KV_COS_PI_4, beta = kv680::KV_SIN_PI_4;
    const double t = s.t_nodes[i];
    const double ta = t * alpha;
    const double lam = ta + lam_c;
    xr = lam * rho;
    xi = (t * beta) * rho;
    if (dd) {
        const double lo = two_sum_err<S>(ta, lam_c, lam) + s.t_lo[i] * alpha;
        xl = phase_lo<S>(lam, lo, rho, xr);
    }
}

// Nodes [b, e) of the current piece; with dd, their double-double low parts.
inline RuleNodes rule_nodes(Scratch& s, std::size_t base, std::size_t b, std::size_t e,
                            bool dd) {
    return RuleNodes{s.t_nodes.data() + b,         s.t_weights.data() + b,
                     s.lam_re.data() + base + b,   s.lam_im.data() + base + b,
                     s.w_re.data() + base + b,     s.w_im.data() + base + b,
                     e - b,                        dd ? s.t_lo.data() + b : nullptr};
}

}  // namespace detail

// Builds nodes and weights of the column into the scratch, which may hold
// an earlier column's tables.  `reserve` is the node count from
// column_rule_size, used to size the tables once; `threads` > 1 shares the
// per-node Bessel and Hankel values among that many threads (same bits).
// `kernels` picks a vector path (tests); by default the process's.
inline void column_rule(const ColumnInputs& in, Scratch& s, std::size_t reserve = 0,
                        int threads = 1, const NodeKernels* kernels = nullptr,
                        const BuildStop& stop = BuildStop{}) {
    const kv680::Plan plan = column_plan(in);
    s.n = 0;
    for (Plane* v : {&s.lam_re, &s.lam_im, &s.w_re, &s.w_im}) detail::fit(*v, reserve);
    const double L = plan.L, lam_c = plan.lam_c, delta = plan.delta, rho = in.rho;
    const NodeKernels& kern = kernels != nullptr ? *kernels : column_node_kernels();
    constexpr std::size_t chunk = detail::KV_NODE_CHUNK;
    // far out, the phases lambda rho of the Bessel and Hankel weights in
    // double-double (kv680::phase_in_double_double)
    const bool dd = kv680::phase_in_double_double(plan, rho);
    std::vector<double>* t_lo = dd ? &s.t_lo : nullptr;

    // head: t -> t + i delta sin(pi t / L), weight J0 * w * (1 + i kappa cos)
    detail::head_seeds(plan, in, s.seeds);
    sub_seed(s.seeds, rho, s.breaks);
    fixed_gauss(s.breaks, in.p, in.gx, in.gw, in.m, s.t_nodes, s.t_weights, t_lo);
    const double kappa = (KV_PI / L) * delta;
    std::size_t base = detail::grow(s, s.t_nodes.size());
    detail::for_each_range(s.t_nodes.size(), chunk, threads, [&](std::size_t b, std::size_t e) {
        kern.head(detail::rule_nodes(s, base, b, e, dd), L, delta, kappa, rho);
    }, stop);

    // tail: real nodes from L towards lambda_c
    s.seeds.assign({L, lam_c});
    sub_seed(s.seeds, rho, s.breaks);
    fixed_gauss(s.breaks, in.p, in.gx, in.gw, in.m, s.t_nodes, s.t_weights, t_lo);
    base = detail::grow(s, s.t_nodes.size());
    detail::for_each_range(s.t_nodes.size(), chunk, threads, [&](std::size_t b, std::size_t e) {
        kern.tail(detail::rule_nodes(s, base, b, e, dd), rho);
    }, stop);

    // rays
    detail::ray_parameters(plan, in, s, t_lo);
    const double alpha = kv680::KV_COS_PI_4, beta = kv680::KV_SIN_PI_4;
    const std::size_t R = s.t_nodes.size();
    if (rho == 0.0) {
        detail::single_ray(s, detail::grow(s, R), lam_c);
        return;
    }
    // all nodes of the upward ray (H0^(1)), then all of the downward ray
    // (H0^(2)), whose nodes are the conjugates of the upward ones.  The
    // vector kernel gives H0^(1) where the asymptotic expansion serves; the
    // special function library the rest (kv680::hankel0 would take the same
    // expansion for those, bit for bit: the kernel is its vector form).
    // Far out, Re lambda = t alpha + lam_c and the phase Re lambda rho are
    // carried as double-doubles.
    base = detail::grow(s, 2 * R);
    detail::for_each_range(R, chunk, threads, [&](std::size_t b, std::size_t e) {
        double* xr = s.lam_re.data() + base + R;  // the downward planes, free until below
        double* xi = s.lam_im.data() + base + R;
        double* hr = s.w_re.data() + base + R;
        double* hi = s.w_im.data() + base + R;
        unsigned char done[chunk];
        double xl[chunk];
        for (std::size_t i = b; i < e; ++i) {
            detail::ray_argument(s, i, lam_c, rho, dd, xr[i], xi[i], xl[i - b]);
        }
        kern.hankel1(xr + b, xi + b, e - b, hr + b, hi + b, done, dd ? xl : nullptr);
        for (std::size_t i = b; i < e; ++i) {
            const double t = s.t_nodes[i], w = s.t_weights[i];
            const cplx x_up(xr[i], xi[i]);
            const cplx h1 = done[i - b] ? cplx(hr[i], hi[i]) : kv680::hankel0(1, x_up);
            const cplx w1 = cplx((w * alpha) * 0.5, (w * beta) * 0.5) * h1;
            const cplx w2 =
                cplx((w * alpha) * 0.5, (w * (-beta)) * 0.5) * hankel2_of_conjugate(x_up, h1);
            s.lam_re[base + i] = t * alpha + lam_c;
            s.lam_im[base + i] = t * beta;
            s.w_re[base + i] = w1.real();
            s.w_im[base + i] = w1.imag();
            s.lam_re[base + R + i] = t * alpha + lam_c;
            s.lam_im[base + R + i] = (-beta) * t;
            s.w_re[base + R + i] = w2.real();
            s.w_im[base + R + i] = w2.imag();
        }
    }, stop);
}

// The same, argument by argument.
inline void column_rule(double rho, double k_p, const cplx& k_m, double h_min, double lam_mult,
                        int p, double detour, const double* gx, const double* gw, int m,
                        Scratch& s) {
    column_rule(ColumnInputs{rho, k_p, k_m, h_min, lam_mult, p, detour, gx, gw, m}, s);
}

}  // namespace kv899
