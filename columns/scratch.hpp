// Per-column record of the fixed rule and of the member-independent factors.
//
// After column_factors a member at (z, zp) needs, per node, only
// exp(gamma_m zp - gamma_p z) and six complex multiply-adds: the coefficient
// C_k of node i is w_i times the spectral factor k of the kernel without its
// height factor and without the Bessel/Hankel factor (that one sits in w_i
// together with the Gauss weight and the contour derivative).
//
// A thread keeps one Scratch for all the columns it builds (thread_scratch):
// the tables only ever grow (to the largest column seen), so once they have
// no column allocates, zero-fills or touches fresh pages.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "vecmath/member_tables.hpp"
#include "vecmath/node_tables.hpp"
#include "contour/common.hpp"

namespace kv899 {

using kv_contour::cplx;

// An allocator whose resize leaves new doubles uninitialised: every entry of
// a table is written by the build before anything reads it, and zero-filling
// gigabytes first would only cost time (and, done in one piece before the
// interruptible per-chunk work, delay a Ctrl-C by a second or more).  The
// pages are touched where the chunks write them.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() noexcept = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A table of the rule or of its factors.
using Plane = std::vector<double, UninitialisedAllocator<double>>;

struct Scratch {
    // working storage of the rule builder
    std::vector<double> seeds;
    std::vector<double> breaks;
    std::vector<double> t_nodes;
    std::vector<double> t_weights;
    std::vector<double> t_lo;  // low parts of double-double t_nodes (far columns)
    // the rule: n complex nodes and weights, head, tail, rays in that order,
    // real and imaginary parts in separate planes
    Plane lam_re, lam_im, w_re, w_im;
    // per node decay constants
    Plane gp_re, gp_im, gm_re, gm_im;
    // coefficient k of node i at k*n + i
    Plane coef_re, coef_im;
    // nodes of the current column (the planes may be longer)
    std::size_t n = 0;

    std::size_t size() const noexcept { return n; }
    cplx node(std::size_t i) const noexcept { return cplx(lam_re[i], lam_im[i]); }
    cplx weight(std::size_t i) const noexcept { return cplx(w_re[i], w_im[i]); }

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::size_t bytes() const noexcept {
        std::size_t b = 0;
        for (const std::vector<double>* v : work()) b += v->capacity() * sizeof(double);
        for (const Plane* v : tables()) b += v->capacity() * sizeof(double);
        return b;
    }
    // Gives all memory back.
    void release() noexcept {
        for (std::vector<double>* v : work()) std::vector<double>().swap(*v);
        for (Plane* v : tables()) Plane().swap(*v);
        n = 0;
    }

private:
    std::array<const std::vector<double>*, 5> work() const noexcept {
        return {&seeds, &breaks, &t_nodes, &t_weights, &t_lo};
    }
    std::array<std::vector<double>*, 5> work() noexcept {
        return {&seeds, &breaks, &t_nodes, &t_weights, &t_lo};
    }
    std::array<const Plane*, 10> tables() const noexcept {
        return {&lam_re, &lam_im, &w_re, &w_im, &gp_re, &gp_im, &gm_re, &gm_im, &coef_re, &coef_im};
    }
    std::array<Plane*, 10> tables() noexcept {
        return {&lam_re, &lam_im, &w_re, &w_im, &gp_re, &gp_im, &gm_re, &gm_im, &coef_re, &coef_im};
    }
};

// Tables up to this size stay with their thread between columns and calls.
inline constexpr std::size_t KV_SCRATCH_KEEP_BYTES = std::size_t{32} << 20;

// The calling thread's scratch, kept from column to column and from call to
// call (the OpenMP threads persist), so that steady work allocates nothing.
inline Scratch& thread_scratch() noexcept {
    thread_local Scratch s;
    return s;
}

// After a column: a scratch grown beyond KV_SCRATCH_KEEP_BYTES by one huge
// column gives its memory back instead of holding it (and the entry gives
// back a scratch whose growth failed, so that later columns find the memory).
inline void release_if_large(Scratch& s) noexcept {
    if (s.bytes() > KV_SCRATCH_KEEP_BYTES) s.release();
}

// What a long build asks between chunks of nodes: whether to abandon it (its
// tables are then incomplete, and the caller discards the column).  Asked
// from whichever thread runs the chunk; the plain one never stops.
struct BuildStop {
    bool (*ask)(void*) = nullptr;
    void* context = nullptr;
    bool operator()() const noexcept { return ask != nullptr && ask(context); }
};

namespace detail {

// Makes v at least n long; never shrinks, never rewrites what is there.
inline void fit(Plane& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// f(i) for i = 0 .. n-1, each independent of the others, so the result is
// the same whether one thread or many run it.  Several threads are used
// only when asked (a column built while the other threads would wait).
// Handed out one at a time: the calling thread, the one that asks its stop
// of the interpreter, keeps taking work until none is left, so the others
// hold at most one item each when it reaches the region's end.
template <class F>
inline void for_each_node(std::size_t n, int threads, F&& f) noexcept {
    if (threads > 1 && n > 1) {
        const std::int64_t count = static_cast<std::int64_t>(n);
#pragma omp parallel for num_threads(threads) schedule(nonmonotonic : dynamic, 1)
        for (std::int64_t i = 0; i < count; ++i) f(static_cast<std::size_t>(i));
    } else {
        for (std::size_t i = 0; i < n; ++i) f(i);
    }
}

// f(begin, end) over [0, n) in ranges of `chunk`, shared among `threads`;
// once `stop` says so, the remaining ranges are skipped.
template <class F>
inline void for_each_range(std::size_t n, std::size_t chunk, int threads, F&& f,
                           const BuildStop& stop = BuildStop{}) noexcept {
    const std::size_t ranges = (n + chunk - 1) / chunk;
    for_each_node(ranges, threads, [&](std::size_t r) {
        if (stop()) return;
        const std::size_t b = r * chunk;
        f(b, n - b < chunk ? n : b + chunk);
    });
}

inline constexpr std::size_t KV_NODE_CHUNK = 512;

}  // namespace detail

// The node kernels of the process's vector path.
inline const NodeKernels& column_node_kernels() {
    static const NodeKernels& k = node_kernels(simd_path());
    return k;
}

// Fills the decay constants and the six weighted coefficients of every node
// (by the shorter formulas of lean_factors.hpp); `threads` > 1 shares the
// nodes among that many threads (same bits).
// `kernels` picks a vector path (tests); by default the process's.
inline void column_factors(const cplx& k_p, const cplx& k_m, Scratch& s, int threads = 1,
                           const NodeKernels* kernels = nullptr,
                           const BuildStop& stop = BuildStop{}) {
    const cplx k_p2 = k_p * k_p;
    const cplx k_m2 = k_m * k_m;
    const std::size_t N = s.n;
    for (Plane* v : {&s.gp_re, &s.gp_im, &s.gm_re, &s.gm_im}) detail::fit(*v, N);
    detail::fit(s.coef_re, 6 * N);
    detail::fit(s.coef_im, 6 * N);
    const FactorMedia md{{k_p.real(), k_p.imag()},
                         {k_m.real(), k_m.imag()},
                         {k_p2.real(), k_p2.imag()},
                         {k_m2.real(), k_m2.imag()}};
    const NodeKernels& kern = kernels != nullptr ? *kernels : column_node_kernels();
    detail::for_each_range(N, detail::KV_NODE_CHUNK, threads, [&](std::size_t b, std::size_t e) {
        const FactorNodes in{s.lam_re.data() + b, s.lam_im.data() + b, s.w_re.data() + b,
                             s.w_im.data() + b, e - b};
        const FactorOut out{s.gp_re.data() + b,   s.gp_im.data() + b,   s.gm_re.data() + b,
                            s.gm_im.data() + b,   s.coef_re.data() + b, s.coef_im.data() + b, N};
        kern.lean_factors(md, in, out);
    }, stop);
}

}  // namespace kv899
