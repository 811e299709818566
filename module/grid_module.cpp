// _near_interface_accel_grid: the package's private grid engine
// (grid/grid_engine.hpp).  The arguments are checked here once, then the
// work runs on raw pointers without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstddef>
#include <vector>

#include "grid/grid_engine.hpp"
#include "module/arrays.hpp"
#include "module/grid_args.hpp"

namespace near_interface {
namespace {

ComplexArray grid_six(double k_p, std::complex<double> k_m, ComplexInput lam, ComplexInput w,
                      py::array kind_in, DoubleArray rho, DoubleArray z, DoubleArray zp,
                      int n_threads, py::object depth_in, py::object out_in) {
    GridCall g = checked_grid(k_p, k_m, lam, w, kind_in, rho, z, zp, n_threads, 6);
    const std::vector<std::size_t> depth = checked_depth(depth_in, g.in.b * g.in.c);
    g.in.depth = depth.empty() ? nullptr : depth.data();
    std::size_t row = 0;
    ComplexArray result = checked_out(out_in, g, 6, row);
    g.in.out_row = row;
    return run_grid_into(g, result,
                         [](const kv899::GridInputs& in, std::complex<double>* out, int threads,
                            const kv899::GridStop& stop, std::size_t budget) {
                             return kv899::grid_six(in, out, threads, stop, budget);
                         });
}

constexpr const char* GRID_DOC =
    "grid_six(k_p, k_m, lam, w, kind, rho, z, zp, n_threads, depth=None, out=None) -> complex "
    "(a, b, c, 6).\n"
    "out[i, j, l, n] = sum_q w[q] B_kind[q](lam[q] rho[i]) P_n(lam[q]) "
    "exp(zp[l] gm(lam[q]) - z[j] gp(lam[q])), B_0 = J0, B_1 = H0^(1)/2, B_2 = H0^(2)/2; "
    "every output summed over q in the given order (real weights: acc += W H; complex: "
    "Re += Re W Re H, Re += Im W (-Im H), Im += Re W Im H, Im += Im W Re H), the same bits "
    "on every vector path and thread count. n_threads <= 0 takes OpenMP's count. "
    "depth (one count per pair (j, l), index j * c + l): the pair sums its first depth "
    "nodes only, the pairs 2t and 2t + 1 the larger of their two counts. out: an array of "
    "shape (a, b, c, 6), complex128, whose rows hold their values packed (a view of rows of a "
    "larger grid, say), written and returned.";

}  // namespace
}  // namespace near_interface

namespace py = pybind11;

PYBIND11_MODULE(_near_interface_accel_grid, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private to near_interface_accel: the grid engine (one node set shared by a grid).";
    m.def("grid_six", &near_interface::grid_six, near_interface::GRID_DOC, py::arg("k_p"),
          py::arg("k_m"), py::arg("lam"), py::arg("w"), py::arg("kind"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("n_threads"), py::arg("depth") = py::none(),
          py::arg("out") = py::none());
}
