// The arguments of a grid call (a node set lam, w, kind and the axes rho,
// z, zp), checked once, with the interpreter lock held, for every grid
// engine of the package: the six integrals' (grid_module.cpp) and the
// dipole's fields' (field_grid_entry.cpp).  The engines then run on the raw
// pointers without the lock.
#pragma once

#include <omp.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "grid/grid_engine.hpp"
#include "module/arrays.hpp"
#include "module/interruption.hpp"

namespace near_interface {

using ComplexInput = py::array_t<std::complex<double>, KV_INPUT_FLAGS>;
using Int64Input = py::array_t<std::int64_t, KV_INPUT_FLAGS>;

struct GridCall {
    Int64Input kind;        // holds the converted kinds alive
    kv899::GridInputs in;
    std::size_t result_bytes;
    int threads;
};

namespace grid_args {

[[noreturn]] inline void bad(const std::string& msg) { throw py::value_error(msg); }

inline void need_1d(const py::array& x, const char* name) {
    if (x.ndim() != 1) bad(std::string(name) + " must be 1-D");
}

// NaN passes every sign test (it flows to NaN rows).
inline void need_sign(const DoubleArray& x, const char* name, bool non_negative) {
    const double* p = x.data();
    for (py::ssize_t i = 0; i < x.shape(0); ++i) {
        if (non_negative ? p[i] < 0.0 : p[i] > 0.0) {
            bad(std::string(name) + (non_negative ? " must be >= 0" : " must be <= 0") +
                " (entry " + std::to_string(i) + ")");
        }
    }
}

}  // namespace grid_args

// The thread count of a grid call: n_threads (<= 0: OpenMP's own), never
// above OpenMP's, at least one.
inline int grid_threads(int n_threads) {
    const int M = omp_get_max_threads();
    const int T = n_threads > 0 ? (n_threads < M ? n_threads : M) : M;
    return T < 1 ? 1 : T;
}

// Checks in this order, raising the first violation as ValueError: finite
// wavenumbers, one-dimensional arrays, w and kind of the length of lam,
// integer kinds of 0, 1 or 2, rho >= 0, z >= 0, zp <= 0 (NaN passes); a
// result of `components` complex values per point too large to count is a
// std::length_error.  The thread count follows n_threads (<= 0: OpenMP's
// own), never above OpenMP's.
inline GridCall checked_grid(double k_p, std::complex<double> k_m, const ComplexInput& lam,
                             const ComplexInput& w, const py::array& kind_in,
                             const DoubleArray& rho, const DoubleArray& z, const DoubleArray& zp,
                             int n_threads, std::size_t components) {
    using grid_args::bad;
    using grid_args::need_1d;
    using grid_args::need_sign;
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
    Int64Input kind = Int64Input::ensure(kind_in);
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
        __builtin_mul_overflow(cells, 16 * components, &cells)) {
        throw std::length_error("grid too large");
    }
    const int T = grid_threads(n_threads);
    const kv899::GridInputs in{k_p,       k_m,   lam.data(), w.data(), kind.data(),
                               static_cast<std::size_t>(m),
                               rho.data(), a,    z.data(),   b,        zp.data(), c};
    return GridCall{std::move(kind), in, cells, T};
}

// depth of a grid call: None (every pair sums every node), or one count of
// nodes per pair (z[j], zp[l]), index j c + l, each >= 0.
inline std::vector<std::size_t> checked_depth(const py::object& depth_in, std::size_t pairs) {
    using grid_args::bad;
    std::vector<std::size_t> depth;
    if (depth_in.is_none()) return depth;
    const py::array d_arr = py::array::ensure(depth_in);
    if (!d_arr) bad("depth must be None or an integer array");
    grid_args::need_1d(d_arr, "depth");
    const char dd = d_arr.dtype().kind();
    if (dd != 'i' && dd != 'u') bad("depth must be None or an integer array");
    const Int64Input d = Int64Input::ensure(d_arr);
    if (!d) bad("depth must be None or an integer array");
    if (static_cast<std::size_t>(d.shape(0)) != pairs) {
        bad("depth must hold one entry per pair (z[j], zp[l]): " + std::to_string(pairs));
    }
    depth.resize(pairs);
    for (std::size_t jl = 0; jl < pairs; ++jl) {
        const std::int64_t v = d.data()[jl];
        if (v < 0) bad("depth must be >= 0 (entry " + std::to_string(jl) + ")");
        depth[jl] = static_cast<std::size_t>(v);
    }
    return depth;
}

// A new (a, b, c, components) result.  From 2 MB on, in memory aligned to
// 2 MB that the kernel is asked to back with huge pages (where it can): a
// fresh page costs its first touch, several microseconds apiece on some
// machines, a huge page about as much for 512 of them.
inline ComplexArray new_result(py::ssize_t a, py::ssize_t b, py::ssize_t c,
                               py::ssize_t components) {
    const std::size_t bytes =
        static_cast<std::size_t>(a * b * c * components) * sizeof(std::complex<double>);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge = std::size_t{2} << 20;
    if (bytes >= huge) {
        void* mem = nullptr;
        if (posix_memalign(&mem, huge, bytes) == 0) {
            madvise(mem, bytes, MADV_HUGEPAGE);
            py::capsule owner(mem, [](void* p) { std::free(p); });
            return ComplexArray({a, b, c, components}, static_cast<std::complex<double>*>(mem),
                                owner);
        }
    }
#endif
    (void)bytes;
    return ComplexArray({a, b, c, components});
}

// out of a grid call: None (a new result), or a writeable complex128 array of
// shape (a, b, c, components) whose rows may lie apart (rows of a larger
// grid) but hold their b c components values packed; its row stride in
// complex values goes to row (0 where the rows are packed or one).
inline ComplexArray checked_out(const py::object& out_in, const GridCall& g,
                                py::ssize_t components, std::size_t& row) {
    using grid_args::bad;
    const py::ssize_t a = static_cast<py::ssize_t>(g.in.a), b = static_cast<py::ssize_t>(g.in.b),
                      c = static_cast<py::ssize_t>(g.in.c);
    row = 0;
    if (out_in.is_none()) return new_result(a, b, c, components);
    if (!py::isinstance<py::array>(out_in)) bad("out must be None or a complex128 array");
    const py::array o = py::reinterpret_borrow<py::array>(out_in);
    if (!o.dtype().is(py::dtype::of<std::complex<double>>())) bad("out must have dtype complex128");
    if (!o.writeable()) bad("out must be writeable");
    if (o.ndim() != 4 || o.shape(0) != a || o.shape(1) != b || o.shape(2) != c ||
        o.shape(3) != components) {
        bad("out must have the shape (rho.size, z.size, zp.size, " + std::to_string(components) +
            ")");
    }
    const py::ssize_t item = sizeof(std::complex<double>);
    const bool packed = b * c == 0 || (o.strides(3) == item &&
                                       (c <= 1 || o.strides(2) == components * item) &&
                                       (b <= 1 || o.strides(1) == components * item * c));
    const py::ssize_t stride = o.strides(0);
    if (!packed || (a > 1 && (stride % item != 0 || stride < components * item * b * c))) {
        bad("out must hold each row's (z, zp, " + std::to_string(components) +
            ") values packed, rows in increasing order");
    }
    if (a > 1) row = static_cast<std::size_t>(stride / item);
    return py::reinterpret_borrow<ComplexArray>(o);
}

// The (a, b, c, components) result of an engine run as
// engine(inputs, out, threads, stop, budget) -> bool without the lock, its
// scratch at most the result again, stopped by Ctrl-C (which is raised
// once the lock is back), into `result` (rows g.in.out_row apart).
template <class Engine>
ComplexArray run_grid_into(const GridCall& g, ComplexArray result, Engine&& engine) {
    std::complex<double>* out = result.mutable_data();
    Interruption interrupt;
    {
        py::gil_scoped_release nogil;
        const kv899::GridStop stop{
            [](void* ctx) { return static_cast<Interruption*>(ctx)->stop(); }, &interrupt};
        engine(g.in, out, g.threads, stop, g.result_bytes);
    }
    interrupt.raise_if_stopped();
    return result;
}

// run_grid_into a new result.
template <class Engine>
ComplexArray run_grid(const GridCall& g, py::ssize_t components, Engine&& engine) {
    return run_grid_into(g,
                         new_result(static_cast<py::ssize_t>(g.in.a),
                                    static_cast<py::ssize_t>(g.in.b),
                                    static_cast<py::ssize_t>(g.in.c), components),
                         std::forward<Engine>(engine));
}

}  // namespace near_interface
