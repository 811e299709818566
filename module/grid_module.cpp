// _near_interface_accel_grid: the package's private grid engine
// (grid/grid_engine.hpp).  The arguments are checked here once, then the
// work runs on raw pointers without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>

#include "grid/grid_engine.hpp"
#include "module/arrays.hpp"
#include "module/grid_args.hpp"

namespace near_interface {
namespace {

ComplexArray grid_six(double k_p, std::complex<double> k_m, ComplexInput lam, ComplexInput w,
                      py::array kind_in, DoubleArray rho, DoubleArray z, DoubleArray zp,
                      int n_threads) {
    const GridCall g = checked_grid(k_p, k_m, lam, w, kind_in, rho, z, zp, n_threads, 6);
    return run_grid(g, 6, [](const kv899::GridInputs& in, std::complex<double>* out, int threads,
                             const kv899::GridStop& stop, std::size_t budget) {
        return kv899::grid_six(in, out, threads, stop, budget);
    });
}

constexpr const char* GRID_DOC =
    "grid_six(k_p, k_m, lam, w, kind, rho, z, zp, n_threads) -> complex (a, b, c, 6).\n"
    "out[i, j, l, n] = sum_q w[q] B_kind[q](lam[q] rho[i]) P_n(lam[q]) "
    "exp(zp[l] gm(lam[q]) - z[j] gp(lam[q])), B_0 = J0, B_1 = H0^(1)/2, B_2 = H0^(2)/2; "
    "every output summed over q in the given order (real weights: acc += W H; complex: "
    "Re += Re W Re H, Re += Im W (-Im H), Im += Re W Im H, Im += Im W Re H), the same bits "
    "on every vector path and thread count. n_threads <= 0 takes OpenMP's count.";

}  // namespace
}  // namespace near_interface

namespace py = pybind11;

PYBIND11_MODULE(_near_interface_accel_grid, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private to near_interface_accel: the grid engine (one node set shared by a grid).";
    m.def("grid_six", &near_interface::grid_six, near_interface::GRID_DOC, py::arg("k_p"),
          py::arg("k_m"), py::arg("lam"), py::arg("w"), py::arg("kind"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("n_threads"));
}
