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
#include <cstdint>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#else
#include <emmintrin.h>
#endif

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
        return fused_madd(a, b, acc);
    } else {
        return I::add(acc, I::mul(a, b));
    }
}

// (Re, Im) pairs of a vector turned into (-Im, Re): i times each complex
// number held in adjacent lanes (the sign by flipping its bit, exact).
#if defined(__AVX512F__)
KV_HOT __m512d times_i(__m512d h) {
    const __m512i sign = _mm512_set_epi64(0, INT64_MIN, 0, INT64_MIN, 0, INT64_MIN, 0, INT64_MIN);
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(_mm512_permute_pd(h, 0x55)), sign));
}
#endif
#if defined(__AVX__)
KV_HOT __m256d times_i(__m256d h) {
    return _mm256_xor_pd(_mm256_permute_pd(h, 0x5), _mm256_set_pd(0.0, -0.0, 0.0, -0.0));
}
#endif
KV_HOT __m128d times_i(__m128d h) {
    return _mm_xor_pd(_mm_shuffle_pd(h, h, 1), _mm_set_pd(0.0, -0.0));
}

// Depth of one pass of the product, in nodes: a pass's slices of the packed
// operands stay in the cache while they are reused.
constexpr std::size_t KV_GRID_KC = 128;

// Rows [0, MR) x vectors [0, NV) of one row group and one panel over kc
// nodes: the sums continue from acc (or start at +0 when first) and go
// back to acc, so a sum split into passes has the bits of one pass.
// Real weights: one step per node, acc + W H.  Complex weights (Cplx): the
// panel holds (Re H, Im H) pairs and two steps per node take
// acc + Re W (Re H, Im H), then acc + Im W (-Im H, Re H), the second
// operand made in registers.
template <class I, std::size_t MR, std::size_t NV, bool Fused, bool Cplx>
KV_HOT void product_tile(const double* w, const double* h, std::size_t kc, double* acc_out,
                         std::size_t ldc, bool first) {
    using V = typename I::V;
    constexpr std::size_t PW = NV * I::W;
    constexpr std::size_t WS = Cplx ? 2 * MR : MR;  // weights per node
    V acc[MR][NV];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < MR; ++r) {
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) {
            acc[r][v] = first ? I::set1(0.0) : I::load(acc_out + r * ldc + v * I::W);
        }
    }
    for (std::size_t k = 0; k < kc; ++k) {
        V hv[NV];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) hv[v] = I::load(h + k * PW + v * I::W);
        if constexpr (!Cplx) {
#pragma GCC unroll 8
            for (std::size_t r = 0; r < MR; ++r) {
                const V b = I::set1(w[k * WS + r]);
#pragma GCC unroll 8
                for (std::size_t v = 0; v < NV; ++v) acc[r][v] = step<I, Fused>(acc[r][v], b, hv[v]);
            }
        } else {
            V hi[NV];
            if constexpr (I::W == 1) {
                // one lane: the pair sits in two adjacent vectors (PW is even)
#pragma GCC unroll 8
                for (std::size_t v = 0; v < NV; v += 2) {
                    hi[v] = -hv[v + 1];
                    hi[v + 1] = hv[v];
                }
            } else {
#pragma GCC unroll 8
                for (std::size_t v = 0; v < NV; ++v) hi[v] = times_i(hv[v]);
            }
#pragma GCC unroll 8
            for (std::size_t r = 0; r < MR; ++r) {
                const V br = I::set1(w[k * WS + r]);
                const V bi = I::set1(w[k * WS + MR + r]);
#pragma GCC unroll 8
                for (std::size_t v = 0; v < NV; ++v) {
                    acc[r][v] = step<I, Fused>(acc[r][v], br, hv[v]);
                    acc[r][v] = step<I, Fused>(acc[r][v], bi, hi[v]);
                }
            }
        }
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < MR; ++r) {
#pragma GCC unroll 8
        for (std::size_t v = 0; v < NV; ++v) I::store(acc_out + r * ldc + v * I::W, acc[r][v]);
    }
}

// A block of row groups x panels, summed into the block's accumulators in
// passes of KV_GRID_KC nodes (each panel slice swept by every row group
// while it is warm), then copied to the output.
template <class I, std::size_t MR, std::size_t NV, bool Fused, bool Cplx>
void product_passes(const ProductBlock& b) {
    constexpr std::size_t PW = NV * I::W;
    constexpr std::size_t WS = Cplx ? 2 * MR : MR;
    const std::size_t ldc = b.panels * PW;
    for (std::size_t k0 = 0; k0 < b.K; k0 += KV_GRID_KC) {
        const std::size_t kc = b.K - k0 < KV_GRID_KC ? b.K - k0 : KV_GRID_KC;
        for (std::size_t p = 0; p < b.panels; ++p) {
            const double* h = b.h + (p * b.K + k0) * PW;
            for (std::size_t g = 0; g < b.groups; ++g) {
                product_tile<I, MR, NV, Fused, Cplx>(b.w + (g * b.K + k0) * WS, h, kc,
                                                     b.acc + g * MR * ldc + p * PW, ldc, k0 == 0);
            }
        }
    }
    if (b.K == 0) {
        for (std::size_t r = 0; r < b.rows; ++r) {
            for (std::size_t c = 0; c < b.cols; ++c) b.out[r * b.ld + c] = 0.0;
        }
        return;
    }
    for (std::size_t r = 0; r < b.rows; ++r) {
        std::memcpy(b.out + r * b.ld, b.acc + r * ldc, b.cols * sizeof(double));
    }
}

template <class I, std::size_t MR, std::size_t NV, bool Fused>
void product_block(const ProductBlock& b) {
    if (b.complex_w) {
        product_passes<I, MR, NV, Fused, true>(b);
    } else {
        product_passes<I, MR, NV, Fused, false>(b);
    }
}

// Height factors of one vector of nodes at q: E_m for the pass's l values,
// F = C_n E_m (n < NC, the coefficient planes of the block), then for each
// pair (j, l) of the block G = F E_p scattered into the panels, NC complex
// columns per pair.
template <class I, std::size_t NC = 6>
struct HeightPass {
    const HeightBlock& hb;
    std::size_t nl;       // distinct l values of the block
    std::size_t l_start;  // the first of them; the u-th is (l_start + u) % c
    double* f;            // F: (u, n) -> 2 planes of KV_GRID_QC nodes

    double* f_re(std::size_t u, std::size_t n) const { return f + ((u * NC + n) * 2) * KV_GRID_QC; }
    double* f_im(std::size_t u, std::size_t n) const { return f_re(u, n) + KV_GRID_QC; }

    // F for the nodes q .. q + J::W - 1 (local index s within the pass)
    template <class J>
    void factors(std::size_t q, std::size_t s) const {
        const Cx<J> gm{J::load(hb.gm_re + q), J::load(hb.gm_im + q)};
        Cx<J> C[NC];
        for (std::size_t n = 0; n < NC; ++n) {
            C[n] = Cx<J>{J::load(hb.coef_re + n * hb.stride + q),
                         J::load(hb.coef_im + n * hb.stride + q)};
        }
        for (std::size_t u = 0; u < nl; ++u) {
            const std::size_t l = (l_start + u) % hb.c;
            const typename J::V zp = J::set1(hb.zp[l]);
            const Cx<J> E = cexp<J>(J::mul(zp, gm.re), J::mul(zp, gm.im));
            for (std::size_t n = 0; n < NC; ++n) {
                const Cx<J> F = cmul_c99<J>(C[n].re, C[n].im, E.re, E.im);
                J::store(f_re(u, n) + s, F.re);
                J::store(f_im(u, n) + s, F.im);
            }
        }
    }

    // G for one pair of the block at nodes q .. q + J::W - 1, given E_p
    // (u: the pair's l among the pass's), scattered into the panels: the
    // column col of H' row k sits at h[((col / pw) K + k) pw + col % pw].
    template <class J>
    void pair(std::size_t q, std::size_t s, std::size_t jl, std::size_t u,
              const Cx<J>& Ep) const {
        const std::size_t pw = hb.pw, K = hb.K;
        alignas(64) double gr[8], gi[8];
        std::size_t col = 2 * (jl - hb.jl0) * NC;
        std::size_t panel = col / pw, in_panel = col % pw;
        for (std::size_t n = 0; n < NC; ++n) {
            const Cx<J> G = cmul_c99<J>(J::load(f_re(u, n) + s), J::load(f_im(u, n) + s),
                                        Ep.re, Ep.im);
            J::store(gr, G.re);
            J::store(gi, G.im);
            // the real part's column, then the imaginary part's (pw is even,
            // so both sit in one panel)
            double* h = hb.h + (panel * K + q) * pw + in_panel;
            for (std::size_t e = 0; e < J::W; ++e, h += pw) {
                h[0] = gr[e];
                h[1] = gi[e];
            }
            in_panel += 2;
            if (in_panel == pw) {
                in_panel = 0;
                ++panel;
            }
        }
    }
};

template <class I, std::size_t NC = 6>
void heights_block(const HeightBlock& hb) {
    const std::size_t n_pairs = hb.jl1 - hb.jl0;
    if (n_pairs == 0 || hb.c == 0) return;
    HeightPass<I, NC> pass{hb, n_pairs < hb.c ? n_pairs : hb.c, hb.jl0 % hb.c, hb.work};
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
                std::size_t u = (jl % hb.c + hb.c - pass.l_start) % hb.c;
                for (std::size_t p = jl; p < end_j; ++p) {
                    pass.template pair<J>(q, s, p, u, Ep);
                    if (++u == hb.c) u = 0;
                }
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
