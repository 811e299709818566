// The batch entry's work, shared by the extension and by the package's
// private diagnostics module: validation in the fixed order, then one
// parallel loop over the points with the interpreter lock released.  Each
// point is evaluated by the point plan with a watch (contour/segment.hpp)
// that lets Ctrl-C reach into it and, for the diagnostics, collects what its
// adaptive pieces and ray marches know of their error.
#pragma once

#include <omp.h>

#include <atomic>
#include <complex>
#include <stdexcept>

#include "module/arrays.hpp"
#include "module/interruption.hpp"
#include "module/validation.hpp"
#include "module/work_sharing.hpp"
#include "single_point/point_plan.hpp"

namespace near_interface {

// Asks the call's interruption at every bisection node and ray panel.
struct InterruptWatch {
    static constexpr bool diagnostics = false;
    Interruption* interrupt;
    bool stop() noexcept { return interrupt->stop(); }
    template <int N>
    void leaf(double, bool, const double (&)[N]) noexcept {}
    template <int N>
    void ray_tail(double, double, const std::complex<double> (&)[N]) noexcept {}
};

// The validated inputs of a batch call, as plain pointers for the threads.
struct BatchCall {
    double k_p;
    std::complex<double> k_m;
    const double* rho;
    const double* z;
    const double* zp;
    py::ssize_t n;
    double rtol, lam_mult;
    int depth;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
};

// Every check of the batch entry, in its order, before anything is computed
// or allocated.
inline BatchCall checked_batch(double k_p, std::complex<double> k_m, const DoubleArray& rho,
                               const DoubleArray& z, const DoubleArray& zp, double rtol,
                               double lam_mult, int depth, double detour,
                               const DoubleArray& gx, const DoubleArray& gw) {
    const auto rho_v = rho.unchecked<1>();
    const auto z_v = z.unchecked<1>();
    const auto zp_v = zp.unchecked<1>();
    const py::ssize_t n = rho_v.shape(0);
    if (z_v.shape(0) != n || zp_v.shape(0) != n) {
        throw std::invalid_argument("rho, z and zp must have the same length");
    }
    const int ng = checked_rule_length(gx, gw);
    for (py::ssize_t i = 0; i < n; ++i) check_point(z_v(i), zp_v(i), rho_v(i));
    return BatchCall{k_p,    k_m,      rho.data(), z.data(),  zp.data(), n,         rtol,
                     lam_mult, depth,  detour,     gx.data(), gw.data(), ng};
}

// Collects what the adaptive pieces and ray marches know of their error, in
// all and per component (C components): the sum of every bisection leaf's
// |S - whole| and of the rays' tail estimates, and whether every leaf met
// the tolerance.
template <int C>
struct ComponentWatch {
    static constexpr bool diagnostics = true;
    Interruption* interrupt;
    double error = 0.0;
    double each[C] = {};
    bool met = true;
    bool stop() noexcept { return interrupt->stop(); }
    template <int N>
    void leaf(double e, bool ok, const double (&parts)[N]) noexcept {
        static_assert(N == C, "a watch of the integrand's component count");
        error += e;
        for (int j = 0; j < C; ++j) each[j] += parts[j];
        met = met && ok;
    }
    template <int N>
    void ray_tail(double largest, double factor, const std::complex<double> (&panel)[N]) noexcept {
        static_assert(N == C, "a watch of the integrand's component count");
        error += largest * factor;
        for (int j = 0; j < C; ++j) each[j] += kv_contour::modulus(panel[j]) * factor;
    }
};

// The six integrals' watch.
using DiagnosticWatch = ComponentWatch<6>;

// Threads for a call asking for `n_threads`: <= 0 takes OpenMP's own count,
// and the count is never raised above it.
inline int call_threads(int n_threads) noexcept {
    const int most = omp_get_max_threads();
    const int t = n_threads > 0 && n_threads < most ? n_threads : most;
    return t < 1 ? 1 : t;
}

// The batch points' work in seconds at one thread, summed only until it
// reaches `enough`: the package's fitted cost of a point (Gauss order 16,
// rtol 1e-8, near_interface_accel/_cost.py), 0.15 ms plus 1.2 us per period
// of J0 out to the point's own cut and 0.9 us per period of the height
// factor's phase below the branch points.  Only a guide for sharing.
inline double batch_seconds(const BatchCall& c, double enough) noexcept {
    constexpr double point = 1.5e-4, per_period = 1.16e-6, per_phase = 0.9e-6;
    constexpr double two_pi = 6.283185307179586;
    double t = 0.0;
    for (py::ssize_t i = 0; i < c.n && t < enough; ++i) {
        const double h = c.z[i] - c.zp[i];
        const kv680::Plan plan =
            kv680::plan_values(c.k_p, c.k_m, h, c.rho[i], c.lam_mult, c.detour);
        const double periods = c.rho[i] * plan.lam_c / two_pi;
        const double phase = (c.k_p * c.z[i] - c.k_m.real() * c.zp[i]) / two_pi;
        const double cost = point + per_period * periods + per_phase * phase;
        t += cost >= point ? cost : point;  // also for NaN and odd inputs
    }
    return t;
}

// point(i, watch, values) -> bool for every point without the interpreter
// lock, on up to call_threads(n_threads) threads, one point at a time (a
// point's cost varies by orders of magnitude), or on the calling thread
// alone when the work is too small to share (module/work_sharing.hpp);
// done(i, values, watch) is called for each point that settled (N values).
// Returns whether a ray march failed somewhere.  Ctrl-C is raised here,
// after the parallel work, before any failure is looked at.  Nothing inside
// the region throws.  The sharing takes batch_seconds, the six integrals'
// cost, as its guide for every family of integrals.
template <int N, class Watch, class MakeWatch, class Point, class Done>
bool run_points(const BatchCall& c, int n_threads, MakeWatch&& make_watch, Point&& point,
                Done&& done) {
    std::atomic<bool> failed{false};
    Interruption interrupt;
    {
        py::gil_scoped_release nogil;
        const int threads = call_threads(n_threads);
        const double work = threads > 1 ? batch_seconds(c, share_below()) : 0.0;
        share_items(static_cast<std::int64_t>(c.n), threads, work, interrupt,
                    [&](std::int64_t i) {
            Watch watch = make_watch(&interrupt);
            std::complex<double> values[N];
            if (point(i, watch, values)) {
                done(i, values, watch);
            } else {
                failed.store(true, std::memory_order_relaxed);
            }
        });
    }
    interrupt.raise_if_stopped();
    return failed.load(std::memory_order_relaxed);
}

// The six integrals of every point (run_points).
template <class Watch, class MakeWatch, class Done>
bool run_batch(const BatchCall& c, int n_threads, MakeWatch&& make_watch, Done&& done) {
    return run_points<6, Watch>(
        c, n_threads, make_watch,
        [&c](py::ssize_t i, Watch& watch, std::complex<double>* six) {
            return kv680::six_at_point(c.k_p, c.k_m, c.rho[i], c.z[i], c.zp[i], c.rtol,
                                       c.lam_mult, c.depth, c.detour, c.gx, c.gw, c.ng, six,
                                       watch);
        },
        done);
}

inline constexpr const char* KV_RAYS_UNSETTLED =
    "rotated tail did not go quiet inside the panel budget";

}  // namespace near_interface
