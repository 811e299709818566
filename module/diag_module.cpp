// _near_interface_accel_diag: the private companion of the extension for the
// package near_interface_accel.  It runs the batch entry's very computation
// -- the same validation, plan, rules and order of sums, so the same bits --
// and also returns what the adaptive pieces and ray marches know of their
// error: per point, the sum over every leaf of every bisection of
// |S - whole| (the two-half sum against the whole-interval rule, the
// estimate the acceptance test used), plus each ray's geometric estimate of
// what lies beyond its last panel; the same sums for each component on its
// own; and whether every leaf met the tolerance (one at the bottom of the
// bisection budget may not have).  The extension's
// own surface stays exactly as it is.
#include <pybind11/pybind11.h>

#include <complex>
#include <stdexcept>

#include "module/batch_run.hpp"

namespace py = pybind11;

namespace near_interface {
namespace {

py::tuple six_batch_diagnostics(double k_p, std::complex<double> k_m, DoubleArray rho,
                                DoubleArray z, DoubleArray zp, double rtol, double lam_mult,
                                int depth, double detour, DoubleArray gx, DoubleArray gw,
                                int n_threads) {
    const BatchCall c = checked_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw);
    ComplexArray result({c.n, py::ssize_t{6}});
    py::array_t<double> error(c.n);
    py::array_t<double> each({c.n, py::ssize_t{6}});
    py::array_t<bool> met(c.n);
    std::complex<double>* out = result.mutable_unchecked<2>().mutable_data(0, 0);
    double* err = error.mutable_data();
    double* err6 = each.mutable_data();
    bool* ok = met.mutable_data();
    const bool failed = run_batch<DiagnosticWatch>(
        c, n_threads, [](Interruption* interrupt) { return DiagnosticWatch{interrupt}; },
        [out, err, err6, ok](py::ssize_t i, const std::complex<double>* six,
                             const DiagnosticWatch& w) {
            std::complex<double>* row = out + 6 * i;
            for (int j = 0; j < 6; ++j) row[j] = six[j];
            for (int j = 0; j < 6; ++j) err6[6 * i + j] = w.each[j];
            err[i] = w.error;
            ok[i] = w.met;
        });
    if (failed) throw std::runtime_error(KV_RAYS_UNSETTLED);
    return py::make_tuple(result, error, met, each);
}

}  // namespace
}  // namespace near_interface

PYBIND11_MODULE(_near_interface_accel_diag, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private to near_interface_accel: the batch entry with error diagnostics.";
    m.def("six_batch_diagnostics", &near_interface::six_batch_diagnostics,
          "near_interface_six_batch's rows, bit for bit, with per point the absolute error "
          "estimate (sum of every bisection leaf's |S - whole| and of the rays' tail estimates), "
          "whether every leaf met rtol, and the same estimate per component (n, 6). `n_threads` "
          "<= 0 takes OpenMP's own count and is never raised above it; work too small to "
          "share runs on the calling thread.",
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"), py::arg("n_threads") = 0);
}
