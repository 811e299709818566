// The fixed composite Gauss rule of the column path.
//
// sub_seed refines seed breakpoints so that no interval is longer than one
// period 2*pi/rho of the Bessel factor and, away from zero, no longer than
// its distance from zero (geometric growth out of the origin).  fixed_gauss
// cuts every interval into 2^p equal panels and maps the caller's rule on
// [-1, 1] onto each panel.
#pragma once

#include <cstddef>
#include <vector>

#include "contour/common.hpp"
#include "vecmath/double_double.hpp"
#include "vecmath/isa_scalar.hpp"

namespace kv899 {

// One period of J0(lambda rho) in lambda is KV_TWO_PI / rho.
inline constexpr double KV_TWO_PI = 6.283185307179586;

// Outcome of a refinement walk.
enum class Walk {
    done,       // every seed reached
    stalled,    // a step made no progress (infinite rho, NaN seeds)
    too_long,   // more breakpoints than the caller's limit
};

// The refinement of seeds[0..count) as a walk: emit(x) receives every
// breakpoint after seeds[0] (which the caller records itself).  A step that
// does not move the last point (or yields NaN) ends the walk as stalled, and
// more than `limit` emitted points ends it as too long, so the walk always
// terminates, whatever the seeds and rho.
template <class Emit>
inline Walk walk_sub_seed(const double* seeds, std::size_t count, double rho,
                          std::size_t limit, Emit&& emit) {
    const double a = rho > 0.0 ? KV_TWO_PI / rho : kv_contour::KV_INF;
    if (count < 2) return Walk::done;
    double x = seeds[0];
    std::size_t emitted = 0;
    for (std::size_t i = 1; i < count; ++i) {
        const double b = seeds[i];
        for (;;) {
            double step = a < b - x ? a : b - x;
            if (x > 0.0 && x < step) step = x;
            const double xn = x + step;
            if (++emitted > limit) return Walk::too_long;
            if (xn >= b) {
                emit(b);
                x = b;
                break;
            }
            if (!(xn > x || xn < x)) return Walk::stalled;
            emit(xn);
            x = xn;
        }
    }
    return Walk::done;
}

// Refined breakpoints of `seeds` (at least one) into out, which is cleared.
inline Walk sub_seed(const std::vector<double>& seeds, double rho, std::vector<double>& out,
                     std::size_t limit = static_cast<std::size_t>(-1)) {
    out.clear();
    out.push_back(seeds[0]);
    return walk_sub_seed(seeds.data(), seeds.size(), rho, limit,
                         [&out](double v) { out.push_back(v); });
}

// Composite rule over the intervals of `breaks`: 2^p panels per interval, the
// caller's m-point rule on each panel, nodes in interval, panel, rule order.
// Interior panel ends come from one expression on both sides, so panels tile
// each interval without gaps and the last one ends exactly on the break.
// With t_lo, the low parts of the nodes as double-doubles too: what the
// double node lost of the exact mid + half x, i.e. the rounding of the
// panel's midpoint and of the sum (the rounding of half x is a fraction of
// an ulp of the panel's width, far below what the rule resolves).
inline void fixed_gauss(const std::vector<double>& breaks, int p, const double* gx,
                        const double* gw, int m, std::vector<double>& t_nodes,
                        std::vector<double>& t_weights, std::vector<double>* t_lo = nullptr) {
    using S = IsaScalar;
    t_nodes.clear();
    t_weights.clear();
    if (t_lo != nullptr) t_lo->clear();
    if (breaks.size() < 2) return;
    // 2^p as an int; an exponent outside what an int holds gives no panels.
    const int P = (p >= 0 && p <= 30) ? (1 << p) : 0;
    if (P <= 0) return;
    for (std::size_t i = 1; i < breaks.size(); ++i) {
        const double a = breaks[i - 1], b = breaks[i];
        const double step = (b - a) / P;
        for (int h = 1; h <= P; ++h) {
            const double lo = (h - 1) * step + a;
            const double hi = h == P ? b : h * step + a;
            const double mid = (lo + hi) * 0.5;
            const double half = (hi - lo) * 0.5;
            // (lo + hi)/2 = mid + mid_lo exactly
            const double mid_lo = t_lo != nullptr ? 0.5 * two_sum_err<S>(lo, hi, lo + hi) : 0.0;
            for (int k = 0; k < m; ++k) {
                const double q = gx[k] * half;
                const double t = q + mid;
                t_nodes.push_back(t);
                t_weights.push_back(gw[k] * half);
                if (t_lo != nullptr) t_lo->push_back(two_sum_err<S>(q, mid, t) + mid_lo);
            }
        }
    }
}

}  // namespace kv899
