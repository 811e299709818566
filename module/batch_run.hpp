// The batch entry's work, shared by the extension and by the package's
// private diagnostics module: validation in the fixed order, then one
// parallel loop over the points with the interpreter lock released.  Each
// point is evaluated by the point plan with a watch (contour/segment.hpp)
// that lets Ctrl-C reach into it and, for the diagnostics, collects what its
// adaptive pieces and ray marches know of their error.
#pragma once

#include <atomic>
#include <complex>
#include <stdexcept>

#include "module/arrays.hpp"
#include "module/interruption.hpp"
#include "module/validation.hpp"
#include "single_point/point_plan.hpp"

namespace near_interface {

// Asks the call's interruption at every bisection node and ray panel.
struct InterruptWatch {
    static constexpr bool diagnostics = false;
    Interruption* interrupt;
    bool stop() noexcept { return interrupt->stop(); }
    void leaf(double, bool) noexcept {}
    void ray_tail(double) noexcept {}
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

// Collects what the adaptive pieces and ray marches know of their error:
// the sum of every bisection leaf's |S - whole| and of the rays' tail
// estimates, and whether every leaf met the tolerance.
struct DiagnosticWatch {
    static constexpr bool diagnostics = true;
    Interruption* interrupt;
    double error = 0.0;
    bool met = true;
    bool stop() noexcept { return interrupt->stop(); }
    void leaf(double e, bool ok) noexcept {
        error += e;
        met = met && ok;
    }
    void ray_tail(double e) noexcept { error += e; }
};

// point(i, watch, values) -> bool for every point, in parallel without the
// interpreter lock, one point at a time (a point's cost varies by orders of
// magnitude); done(i, values, watch) is called for each point that settled
// (N values).  Returns whether a ray march failed somewhere.  Ctrl-C is
// raised here, after the parallel work, before any failure is looked at.
// Nothing inside the region throws.
template <int N, class Watch, class MakeWatch, class Point, class Done>
bool run_points(const BatchCall& c, MakeWatch&& make_watch, Point&& point, Done&& done) {
    std::atomic<bool> failed{false};
    Interruption interrupt;
    {
        py::gil_scoped_release nogil;
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1)
        for (py::ssize_t i = 0; i < c.n; ++i) {
            if (interrupt.stop()) continue;
            Watch watch = make_watch(&interrupt);
            std::complex<double> values[N];
            if (point(i, watch, values)) {
                done(i, values, watch);
            } else {
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    interrupt.raise_if_stopped();
    return failed.load(std::memory_order_relaxed);
}

// The six integrals of every point (run_points).
template <class Watch, class MakeWatch, class Done>
bool run_batch(const BatchCall& c, MakeWatch&& make_watch, Done&& done) {
    return run_points<6, Watch>(
        c, make_watch,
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
