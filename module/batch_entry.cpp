// near_interface_six_batch: n independent points, each integrated along its
// own contour to the relative tolerance rtol.
#include "module/batch_entry.hpp"

#include <atomic>
#include <complex>
#include <stdexcept>

#include "module/interruption.hpp"
#include "module/validation.hpp"
#include "single_point/point_plan.hpp"

namespace near_interface {

ComplexArray near_interface_six_batch(double k_p, std::complex<double> k_m, DoubleArray rho,
                                      DoubleArray z, DoubleArray zp, double rtol,
                                      double lam_mult, int depth, double detour, DoubleArray gx,
                                      DoubleArray gw) {
    // Everything is checked before anything is computed or allocated.
    const auto rho_v = rho.unchecked<1>();
    const auto z_v = z.unchecked<1>();
    const auto zp_v = zp.unchecked<1>();
    const py::ssize_t n = rho_v.shape(0);
    if (z_v.shape(0) != n || zp_v.shape(0) != n) {
        throw std::invalid_argument("rho, z and zp must have the same length");
    }
    const int ng = checked_rule_length(gx, gw);
    for (py::ssize_t i = 0; i < n; ++i) check_point(z_v(i), zp_v(i), rho_v(i));

    ComplexArray result({n, py::ssize_t{6}});
    auto out_v = result.mutable_unchecked<2>();
    std::complex<double>* out = out_v.mutable_data(0, 0);
    const double* r = rho.data();
    const double* zz = z.data();
    const double* zzp = zp.data();
    const double* x = gx.data();
    const double* w = gw.data();

    std::atomic<bool> failed{false};
    Interruption interrupt;
    {
        py::gil_scoped_release nogil;
        // A point's cost varies by orders of magnitude, hence one at a time.
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1)
        for (py::ssize_t i = 0; i < n; ++i) {
            if (interrupt.stop()) continue;
            std::complex<double> six[6];
            if (kv680::six_at_point(k_p, k_m, r[i], zz[i], zzp[i], rtol, lam_mult, depth, detour,
                                    x, w, ng, six)) {
                std::complex<double>* row = out + 6 * i;
                for (int j = 0; j < 6; ++j) row[j] = six[j];
            } else {
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    interrupt.raise_if_stopped();
    if (failed.load(std::memory_order_relaxed)) {
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    }
    return result;
}

}  // namespace near_interface
