// Per-column record of the fixed rule and of the member-independent factors.
//
// After column_factors a member at (z, zp) needs, per node, only
// exp(gamma_m zp - gamma_p z) and six complex multiply-adds: the coefficient
// C_k of node i is w_i times the spectral factor k of the kernel without its
// height factor and without the Bessel/Hankel factor (that one sits in w_i
// together with the Gauss weight and the contour derivative).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "contour/common.hpp"
#include "single_point/kernel.hpp"

namespace kv899 {

using kv_contour::cplx;

struct Scratch {
    // working storage of the rule builder
    std::vector<double> seeds;
    std::vector<double> breaks;
    std::vector<double> t_nodes;
    std::vector<double> t_weights;
    // the rule: N complex nodes and weights, head, tail, rays in that order
    std::vector<cplx> nodes;
    std::vector<cplx> weights;
    // per node, real and imaginary parts in separate planes
    std::vector<double> gp_re, gp_im, gm_re, gm_im;
    // coefficient k of node i at k*N + i
    std::vector<double> coef_re, coef_im;

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

namespace detail {

// f(i) for i = 0 .. n-1, each node independent of the others, so the result
// is the same whether one thread or many run it.  Several threads are used
// only when asked (a column built while the other threads would wait).
template <class F>
inline void for_each_node(std::size_t n, int threads, F&& f) noexcept {
    if (threads > 1 && n > 1) {
        const std::int64_t count = static_cast<std::int64_t>(n);
#pragma omp parallel for num_threads(threads) schedule(static)
        for (std::int64_t i = 0; i < count; ++i) f(static_cast<std::size_t>(i));
    } else {
        for (std::size_t i = 0; i < n; ++i) f(i);
    }
}

}  // namespace detail

// Fills the decay constants and the six weighted coefficients of every node;
// `threads` > 1 shares the nodes among that many threads (same bits).
inline void column_factors(const cplx& k_p, const cplx& k_m, Scratch& s, int threads = 1) {
    const cplx k_p2 = k_p * k_p;
    const cplx k_m2 = k_m * k_m;
    const std::size_t N = s.nodes.size();
    s.gp_re.resize(N);
    s.gp_im.resize(N);
    s.gm_re.resize(N);
    s.gm_im.resize(N);
    s.coef_re.resize(6 * N);
    s.coef_im.resize(6 * N);
    detail::for_each_node(N, threads, [&s, &k_p, &k_m, &k_p2, &k_m2, N](std::size_t i) {
        const cplx lam = s.nodes[i];
        const cplx w = s.weights[i];
        const cplx gp = kv680::decay_constant(lam, k_p);
        const cplx gm = kv680::decay_constant(lam, k_m);
        const cplx two_lam(lam.real() + lam.real(), lam.imag() + lam.imag());
        cplx P[6];
        kv680::spectral_factors(two_lam, gp, gm, k_p2, k_m2, P);
        for (int k = 0; k < 6; ++k) {
            const cplx C = w * P[k];
            s.coef_re[k * N + i] = C.real();
            s.coef_im[k * N + i] = C.imag();
        }
        s.gp_re[i] = gp.real();
        s.gp_im[i] = gp.imag();
        s.gm_re[i] = gm.real();
        s.gm_im[i] = gm.imag();
    });
}

}  // namespace kv899
