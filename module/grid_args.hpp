// The arguments of a grid call (a node set lam, w, kind and the axes rho,
// z, zp), checked once, with the interpreter lock held, for every grid
// engine of the package: the six integrals' (grid_module.cpp) and the
// dipole's fields' (field_grid_entry.cpp).  The engines then run on the raw
// pointers without the lock.
#pragma once

#include <omp.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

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
    const int M = omp_get_max_threads();
    int T = n_threads > 0 ? (n_threads < M ? n_threads : M) : M;
    if (T < 1) T = 1;
    const kv899::GridInputs in{k_p,       k_m,   lam.data(), w.data(), kind.data(),
                               static_cast<std::size_t>(m),
                               rho.data(), a,    z.data(),   b,        zp.data(), c};
    return GridCall{std::move(kind), in, cells, T};
}

// The (a, b, c, components) result of an engine run as
// engine(inputs, out, threads, stop, budget) -> bool without the lock, its
// scratch at most the result again, stopped by Ctrl-C (which is raised
// once the lock is back).
template <class Engine>
ComplexArray run_grid(const GridCall& g, py::ssize_t components, Engine&& engine) {
    ComplexArray result({static_cast<py::ssize_t>(g.in.a), static_cast<py::ssize_t>(g.in.b),
                         static_cast<py::ssize_t>(g.in.c), components});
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

}  // namespace near_interface
