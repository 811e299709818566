// _near_interface_accel_grid: the package's private grid engine
// (grid/grid_engine.hpp).  The arguments are checked here once, then the
// work runs on raw pointers without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid/grid_engine.hpp"
#include "module/arrays.hpp"
#include "module/interruption.hpp"

namespace near_interface {
namespace {

using ComplexInput = py::array_t<std::complex<double>, KV_INPUT_FLAGS>;
using Int64Input = py::array_t<std::int64_t, KV_INPUT_FLAGS>;

[[noreturn]] void bad(const std::string& msg) { throw py::value_error(msg); }

// A new result of (a, b, c, 6) complex values.  From 2 MB on, in memory
// aligned to 2 MB that the kernel is asked to back with huge pages (where it
// can): a fresh page costs its first touch, several microseconds apiece on
// some machines, a huge page about as much for 512 of them.
ComplexArray new_result(py::ssize_t a, py::ssize_t b, py::ssize_t c) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t bytes = static_cast<std::size_t>(a * b * c) * 6 * sizeof(std::complex<double>);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= huge) {
        void* mem = nullptr;
        if (posix_memalign(&mem, huge, bytes) == 0) {
            madvise(mem, bytes, MADV_HUGEPAGE);
            py::capsule owner(mem, [](void* p) { std::free(p); });
            return ComplexArray({a, b, c, py::ssize_t{6}}, static_cast<std::complex<double>*>(mem),
                                owner);
        }
    }
#endif
    (void)bytes;
    return ComplexArray({a, b, c, py::ssize_t{6}});
}

void need_1d(const py::array& x, const char* name) {
    if (x.ndim() != 1) bad(std::string(name) + " must be 1-D");
}

// NaN passes every sign test (it flows to NaN rows).
void need_sign(const DoubleArray& x, const char* name, bool non_negative) {
    const double* p = x.data();
    for (py::ssize_t i = 0; i < x.shape(0); ++i) {
        if (non_negative ? p[i] < 0.0 : p[i] > 0.0) {
            bad(std::string(name) + (non_negative ? " must be >= 0" : " must be <= 0") +
                " (entry " + std::to_string(i) + ")");
        }
    }
}

ComplexArray grid_six(double k_p, std::complex<double> k_m, ComplexInput lam, ComplexInput w,
                      py::array kind_in, DoubleArray rho, DoubleArray z, DoubleArray zp,
                      int n_threads, py::object depth_in, py::object out_in) {
    if (!std::isfinite(k_p)) bad("k_p must be finite");
    if (!std::isfinite(k_m.real()) || !std::isfinite(k_m.imag())) bad("k_m must be finite");
    need_1d(lam, "lam");
    need_1d(w, "w");
    need_1d(kind_in, "kind");
    need_1d(rho, "rho");
    need_1d(z, "z");
    need_1d(zp, "zp");
    const py::ssize_t m = lam.shape(0);
    if (w.shape(0) != m) bad("w must have the length of lam");
    if (kind_in.shape(0) != m) bad("kind must have the length of lam");
    const char dk = kind_in.dtype().kind();
    if (dk != 'i' && dk != 'u') bad("kind must be an integer array");
    const Int64Input kind = Int64Input::ensure(kind_in);
    if (!kind) bad("kind must be an integer array");
    for (py::ssize_t q = 0; q < m; ++q) {
        const std::int64_t k = kind.data()[q];
        if (k < 0 || k > 2) bad("kind must hold 0, 1 or 2 (entry " + std::to_string(q) + ")");
    }
    need_sign(rho, "rho", true);
    need_sign(z, "z", true);
    need_sign(zp, "zp", false);

    const std::size_t a = static_cast<std::size_t>(rho.shape(0));
    const std::size_t b = static_cast<std::size_t>(z.shape(0));
    const std::size_t c = static_cast<std::size_t>(zp.shape(0));
    std::size_t cells = 0;
    if (__builtin_mul_overflow(a, b, &cells) || __builtin_mul_overflow(cells, c, &cells) ||
        __builtin_mul_overflow(cells, std::size_t{96}, &cells)) {
        throw std::length_error("grid too large");
    }
    // depth: None, or one non-negative count of nodes per pair (z[j], zp[l])
    std::vector<std::size_t> depth;
    if (!depth_in.is_none()) {
        const py::array d_arr = py::array::ensure(depth_in);
        if (!d_arr) bad("depth must be None or an integer array");
        need_1d(d_arr, "depth");
        const char dd = d_arr.dtype().kind();
        if (dd != 'i' && dd != 'u') bad("depth must be None or an integer array");
        const Int64Input d = Int64Input::ensure(d_arr);
        if (!d) bad("depth must be None or an integer array");
        if (static_cast<std::size_t>(d.shape(0)) != b * c) {
            bad("depth must hold one entry per pair (z[j], zp[l]): " + std::to_string(b * c));
        }
        depth.resize(b * c);
        for (std::size_t jl = 0; jl < b * c; ++jl) {
            const std::int64_t v = d.data()[jl];
            if (v < 0) bad("depth must be >= 0 (entry " + std::to_string(jl) + ")");
            depth[jl] = static_cast<std::size_t>(v);
        }
    }
    // out: None (a new array), or a writeable complex128 array of shape
    // (a, b, c, 6) whose rows may lie apart but hold their b c 6 values packed
    ComplexArray result;
    std::size_t out_row = 0;
    if (out_in.is_none()) {
        result = new_result(rho.shape(0), z.shape(0), zp.shape(0));
    } else {
        if (!py::isinstance<py::array>(out_in)) bad("out must be None or a complex128 array");
        const py::array o = py::reinterpret_borrow<py::array>(out_in);
        if (!o.dtype().is(py::dtype::of<std::complex<double>>())) {
            bad("out must have dtype complex128");
        }
        if (!o.writeable()) bad("out must be writeable");
        const py::ssize_t want[4] = {rho.shape(0), z.shape(0), zp.shape(0), 6};
        if (o.ndim() != 4 || o.shape(0) != want[0] || o.shape(1) != want[1] ||
            o.shape(2) != want[2] || o.shape(3) != 6) {
            bad("out must have the shape (rho.size, z.size, zp.size, 6)");
        }
        const py::ssize_t item = 16;
        const bool packed = o.shape(1) * o.shape(2) == 0 ||
                            (o.strides(3) == item && (o.shape(2) <= 1 || o.strides(2) == 6 * item) &&
                             (o.shape(1) <= 1 || o.strides(1) == 6 * item * o.shape(2)));
        const py::ssize_t row = o.strides(0);
        if (!packed || (o.shape(0) > 1 && (row % item != 0 ||
                                           row < 6 * item * o.shape(1) * o.shape(2)))) {
            bad("out must hold each row's (z, zp, 6) values packed, rows in increasing order");
        }
        result = py::reinterpret_borrow<ComplexArray>(o);
        out_row = o.shape(0) > 1 ? static_cast<std::size_t>(row / item) : 0;
    }
    std::complex<double>* out = result.mutable_data();

    const int M = omp_get_max_threads();
    int T = n_threads > 0 ? (n_threads < M ? n_threads : M) : M;
    if (T < 1) T = 1;
    const kv899::GridInputs in{k_p,       k_m,   lam.data(), w.data(), kind.data(),
                               static_cast<std::size_t>(m),
                               rho.data(), a,    z.data(),   b,        zp.data(), c,
                               depth.empty() ? nullptr : depth.data(), out_row};
    Interruption interrupt;
    {
        py::gil_scoped_release nogil;
        const kv899::GridStop stop{
            [](void* ctx) { return static_cast<Interruption*>(ctx)->stop(); }, &interrupt};
        // scratch: at most the result again (cells holds its bytes)
        kv899::grid_six(in, out, T, stop, cells);
    }
    interrupt.raise_if_stopped();
    return result;
}

constexpr const char* GRID_DOC =
    "grid_six(k_p, k_m, lam, w, kind, rho, z, zp, n_threads, depth=None, out=None) -> complex (a, b, c, 6).\n"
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
          py::arg("z"), py::arg("zp"), py::arg("n_threads"), py::arg("depth") = py::none(), py::arg("out") = py::none());
}
