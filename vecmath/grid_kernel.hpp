// The grid kernels, written once over an instruction-set description `I`
// (grid_tables.hpp describes the records):
//
//   heights   H[q, (j, l, n)] = (C_n(q) E_m(q, l)) E_p(q, j) with
//             E_m = exp(zp_l gm(q)) and E_p = exp(-z_j gp(q)), C99 products,
//             packed into the panels of the product's right operand;
//   product   out = W' H', register-blocked, every output element summed
//             in the order of k (see grid_tables.hpp).
//
// The heights run across nodes (one node per lane, each lane doing what the
// one-lane code does); the product runs across output columns and keeps
// the depth of each sum sequential, so both give the same bits on every
// path.
//
// Internal linkage throughout (see member_tables.hpp).
#pragma once

#include <cstddef>
#include <cstring>

#include "vecmath/elementary.hpp"
#include "vecmath/grid_tables.hpp"
#include "vecmath/isa_scalar.hpp"

namespace kv899 {
namespace {

constexpr std::size_t KV_GRID_QC = KV_GRID_NODE_PASS;

// One step of a sum: acc + a b, rounded after the product and after the
// sum, or once when Fused (the instruction set's fused multiply-add, which
// every path computes exactly).
template <class I, bool Fused>
KV_HOT typename I::V step(typename I::V acc, typename I::V a, typename I::V b) {
    if constexpr (Fused) {
        return I::fma(a, b, acc);
    } else {
        return I::add(acc, I::mul(a, b));
    }
}

// Rows [0, MR) x vectors [0, NV) of one row group and one panel.
template <class I, std::size_t MR, std::size_t NV, bool Fused>
KV_HOT void product_tile(const double* w, const double* h, std::size_t K, double* out,
                         std::size_t ld, std::size_t rows, std::size_t cols) {
    using V = typename I::V;
    constexpr std::size_t PW = NV * I::W;
    V acc[MR][NV];
    for (std::size_t r = 0; r < MR; ++r) {
        for (std::size_t v = 0; v < NV; ++v) acc[r][v] = I::set1(0.0);
    }
    for (std::size_t k = 0; k < K; ++k) {
        V hv[NV];
        for (std::size_t v = 0; v < NV; ++v) hv[v] = I::load(h + k * PW + v * I::W);
        for (std::size_t r = 0; r < MR; ++r) {
            const V b = I::set1(w[k * MR + r]);
            for (std::size_t v = 0; v < NV; ++v) acc[r][v] = step<I, Fused>(acc[r][v], b, hv[v]);
        }
    }
    if (rows == MR && cols == PW) {
        for (std::size_t r = 0; r < MR; ++r) {
            for (std::size_t v = 0; v < NV; ++v) I::store(out + r * ld + v * I::W, acc[r][v]);
        }
        return;
    }
    alignas(64) double tmp[PW];
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t v = 0; v < NV; ++v) I::store(tmp + v * I::W, acc[r][v]);
        std::memcpy(out + r * ld, tmp, cols * sizeof(double));
    }
}

// A block of row groups x panels: each panel is swept by every row group
// of the block while it is warm in the cache.
template <class I, std::size_t MR, std::size_t NV, bool Fused>
void product_block(const ProductBlock& b) {
    constexpr std::size_t PW = NV * I::W;
    for (std::size_t p = 0; p < b.panels; ++p) {
        const std::size_t c0 = p * PW;
        const std::size_t cols = b.cols - c0 < PW ? b.cols - c0 : PW;
        const double* h = b.h + p * b.K * PW;
        for (std::size_t g = 0; g < b.groups; ++g) {
            const std::size_t r0 = g * MR;
            if (r0 >= b.rows) break;
            const std::size_t rows = b.rows - r0 < MR ? b.rows - r0 : MR;
            product_tile<I, MR, NV, Fused>(b.w + g * b.K * MR, h, b.K, b.out + r0 * b.ld + c0,
                                           b.ld, rows, cols);
        }
    }
}

// Height factors of one vector of nodes at q: E_m for the pass's l values,
// F = C_n E_m, then for each pair (j, l) of the block G = F E_p scattered
// into the panels.
template <class I>
struct HeightPass {
    const HeightBlock& hb;
    std::size_t nl;       // distinct l values of the block
    std::size_t l_start;  // the first of them; the u-th is (l_start + u) % c
    double* f;            // F: (u, n) -> 2 planes of KV_GRID_QC nodes

    double* f_re(std::size_t u, std::size_t n) const { return f + ((u * 6 + n) * 2) * KV_GRID_QC; }
    double* f_im(std::size_t u, std::size_t n) const { return f_re(u, n) + KV_GRID_QC; }

    // F for the nodes q .. q + J::W - 1 (local index s within the pass)
    template <class J>
    void factors(std::size_t q, std::size_t s) const {
        const Cx<J> gm{J::load(hb.gm_re + q), J::load(hb.gm_im + q)};
        Cx<J> C[6];
        for (std::size_t n = 0; n < 6; ++n) {
            C[n] = Cx<J>{J::load(hb.coef_re + n * hb.stride + q),
                         J::load(hb.coef_im + n * hb.stride + q)};
        }
        for (std::size_t u = 0; u < nl; ++u) {
            const std::size_t l = (l_start + u) % hb.c;
            const typename J::V zp = J::set1(hb.zp[l]);
            const Cx<J> E = cexp<J>(J::mul(zp, gm.re), J::mul(zp, gm.im));
            for (std::size_t n = 0; n < 6; ++n) {
                const Cx<J> F = cmul_c99<J>(C[n].re, C[n].im, E.re, E.im);
                J::store(f_re(u, n) + s, F.re);
                J::store(f_im(u, n) + s, F.im);
            }
        }
    }

    // G for one pair of the block at nodes q .. q + J::W - 1, given E_p
    template <class J>
    void pair(std::size_t q, std::size_t s, std::size_t jl, const Cx<J>& Ep) const {
        const std::size_t l = jl % hb.c;
        const std::size_t u = (l + hb.c - l_start) % hb.c;
        alignas(64) double gr[8], gi[8];
        for (std::size_t n = 0; n < 6; ++n) {
            const Cx<J> G = cmul_c99<J>(J::load(f_re(u, n) + s), J::load(f_im(u, n) + s),
                                        Ep.re, Ep.im);
            J::store(gr, G.re);
            J::store(gi, G.im);
            const std::size_t col = 2 * ((jl - hb.jl0) * 6 + n);
            for (std::size_t e = 0; e < J::W; ++e) {
                put(q + e, col, gr[e], gi[e]);
            }
        }
    }

    void put(std::size_t q, std::size_t col, double re, double im) const {
        const std::size_t pw = hb.pw, K = hb.K;
        auto at = [&](std::size_t row, std::size_t c) -> double& {
            return hb.h[((c / pw) * K + row) * pw + c % pw];
        };
        if (!hb.complex_w) {
            at(q, col) = re;
            at(q, col + 1) = im;
        } else {
            at(2 * q, col) = re;
            at(2 * q, col + 1) = im;
            at(2 * q + 1, col) = -im;
            at(2 * q + 1, col + 1) = re;
        }
    }
};

template <class I>
void heights_block(const HeightBlock& hb) {
    const std::size_t n_pairs = hb.jl1 - hb.jl0;
    if (n_pairs == 0 || hb.c == 0) return;
    HeightPass<I> pass{hb, n_pairs < hb.c ? n_pairs : hb.c, hb.jl0 % hb.c, hb.work};
    for (std::size_t s0 = hb.q0; s0 < hb.q1; s0 += KV_GRID_QC) {
        const std::size_t ns = hb.q1 - s0 < KV_GRID_QC ? hb.q1 - s0 : KV_GRID_QC;
        std::size_t s = 0;
        for (; s + I::W <= ns; s += I::W) pass.template factors<I>(s0 + s, s);
        for (; s < ns; ++s) pass.template factors<IsaScalar>(s0 + s, s);
        // pairs in order; E_p is recomputed when j changes
        std::size_t jl = hb.jl0;
        while (jl < hb.jl1) {
            const std::size_t j = jl / hb.c;
            const std::size_t end_j = (j + 1) * hb.c < hb.jl1 ? (j + 1) * hb.c : hb.jl1;
            auto run = [&](auto isa, std::size_t s) {
                using J = decltype(isa);
                const std::size_t q = s0 + s;
                const typename J::V mz = J::set1(-hb.z[j]);
                const Cx<J> Ep = cexp<J>(J::mul(mz, J::load(hb.gp_re + q)),
                                         J::mul(mz, J::load(hb.gp_im + q)));
                for (std::size_t p = jl; p < end_j; ++p) pass.template pair<J>(q, s, p, Ep);
            };
            std::size_t t = 0;
            for (; t + I::W <= ns; t += I::W) run(I{}, t);
            for (; t < ns; ++t) run(IsaScalar{}, t);
            jl = end_j;
        }
    }
}

template <class I, std::size_t MR, std::size_t NV, bool Fused>
constexpr GridKernels grid_kernels_of() {
    return GridKernels{&product_block<I, MR, NV, Fused>, &heights_block<I>, MR, NV * I::W, Fused};
}

}  // namespace
}  // namespace kv899
