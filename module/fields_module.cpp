// _near_interface_accel_fields: a private companion extension for the
// package near_interface_accel, the field integrals of single_point/
// field_point.hpp on the batch path.  Each point is integrated adaptively
// along the six integrals' contour, with the batch entry's validation, the
// Ctrl-C watch and the per-point error diagnostics of the diagnostics module
// (the sum of every bisection leaf's |S - whole| and the rays' tail
// estimates, and whether every leaf met rtol).  Results do not depend on the
// thread count: each point is computed whole by one thread, and work too
// small to share stays on the calling thread (module/work_sharing.hpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <optional>
#include <stdexcept>

#include "module/batch_run.hpp"
#include "module/field_entries.hpp"
#include "single_point/field_point.hpp"

namespace py = pybind11;

namespace near_interface {
namespace {

template <class Family>
py::tuple field_batch(double k_p, std::complex<double> k_m, DoubleArray rho, DoubleArray z,
                      DoubleArray zp, double rtol, double lam_mult, int depth, double detour,
                      DoubleArray gx, DoubleArray gw, int n_threads,
                      std::optional<DoubleArray> rho_lo) {
    constexpr int N = Family::N;
    using Watch = ComponentWatch<N>;
    const BatchCall c = checked_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw);
    const double* lo = nullptr;
    if (rho_lo) {
        if (rho_lo->unchecked<1>().shape(0) != c.n) {
            throw std::invalid_argument("rho_lo must have the same length as rho");
        }
        lo = rho_lo->data();
    }
    ComplexArray result({c.n, py::ssize_t{N}});
    py::array_t<double> error(c.n);
    py::array_t<bool> met(c.n);
    std::complex<double>* out = result.mutable_unchecked<2>().mutable_data(0, 0);
    double* err = error.mutable_data();
    bool* ok = met.mutable_data();
    const bool failed = run_points<N, Watch>(
        c, n_threads, [](Interruption* interrupt) { return Watch{interrupt}; },
        [&c, lo](py::ssize_t i, Watch& watch, std::complex<double>* values) {
            return kv680::fields_at_point<Family>(c.k_p, c.k_m, c.rho[i], c.z[i], c.zp[i], c.rtol,
                                                  c.lam_mult, c.depth, c.detour, c.gx, c.gw,
                                                  c.ng, values, watch,
                                                  lo != nullptr ? lo[i] : 0.0);
        },
        [out, err, ok](py::ssize_t i, const std::complex<double>* values,
                       const Watch& w) {
            std::complex<double>* row = out + N * i;
            for (int j = 0; j < N; ++j) row[j] = values[j];
            err[i] = w.error;
            ok[i] = w.met;
        });
    if (failed) throw std::runtime_error(KV_RAYS_UNSETTLED);
    return py::make_tuple(result, error, met);
}

}  // namespace
}  // namespace near_interface

PYBIND11_MODULE(_near_interface_accel_fields, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private to near_interface_accel: field integrals with J1 weights on the batch "
              "path (with error diagnostics), the grid engine and the column path.";
    m.def("dipole_batch", &near_interface::field_batch<kv680::DipoleFamily>,
          "The transmitted dyadic of a point dipole over k_m^2 in the frame of the horizontal "
          "offset, columns (rr, phph, rz, zr, zz), each point integrated adaptively to rtol "
          "along the batch path's contour; with per point the absolute error estimate (sum of "
          "every bisection leaf's |S - whole| and of the rays' tail estimates) and whether "
          "every leaf met rtol. `n_threads` <= 0 takes OpenMP's own count and is never "
          "raised above it; work too small to share runs on the calling thread. `rho_lo`, "
          "when given, holds the low parts of double-double distances rho + rho_lo (from "
          "horizontal offsets, rho = hypot(x, y) rounded), which the phases of points far out "
          "take in (NaN, infinite or beyond two ulp of rho: 0).",
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"), py::arg("n_threads") = 0,
          py::arg("rho_lo") = py::none());
    m.def("dipole_grid", &near_interface::dipole_grid, near_interface::KV_DIPOLE_GRID_DOC,
          py::arg("k_p"), py::arg("k_m"), py::arg("lam"), py::arg("w"), py::arg("kind"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("n_threads"),
          py::arg("depth") = py::none());
    m.def("dipole_columns", &near_interface::dipole_columns,
          near_interface::KV_DIPOLE_COLUMNS_DOC, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"),
          py::arg("detour"), py::arg("n_threads"), py::arg("gx"), py::arg("gw"));
}
