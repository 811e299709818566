// One member of a column: out_k = sum_i C_k(lambda_i) exp(gamma_m zp - gamma_p z)
// over the column's rule.
//
// Nodes are taken in blocks of 64.  A block whose largest real exponent is
// below -746 (every exponential there underflows to 0) is skipped before any
// transcendental call; that is where far members save their work, since the
// rule is stored in contour order and the exponent falls along it.  A live
// node costs one exp and one sincos, shared by the six components.  Each
// component is summed in four lanes l = i mod 4, combined as
// ((l0 + l1) + (l2 + l3)) per block: a fixed order, so a member's bits never
// depend on the thread that computes it.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "columns/scratch.hpp"
#include "contour/common.hpp"

namespace kv899 {

inline constexpr std::size_t KV_BLOCK = 64;
inline constexpr double KV_DEAD_EXPONENT = -746.0;

namespace detail {

// Adds node i of a block to lane i mod 4 of component k:
//   lane_r += Re E c_r - c_i Im E,   lane_i += c_i Re E + Im E c_r.
// With SSE2 lanes (0, 1) and (2, 3) sit in two registers and a group of four
// nodes is one step; every lane sees the same operations in the same order as
// the scalar loop, so both give the same bits.
inline void lane_sums(const double* er, const double* ei, const double* cr, const double* ci,
                      std::size_t nb, double* lr, double* li) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128d r01 = _mm_setzero_pd(), r23 = _mm_setzero_pd();
    __m128d i01 = _mm_setzero_pd(), i23 = _mm_setzero_pd();
    for (; i + 4 <= nb; i += 4) {
        const __m128d e_r01 = _mm_load_pd(er + i), e_r23 = _mm_load_pd(er + i + 2);
        const __m128d e_i01 = _mm_load_pd(ei + i), e_i23 = _mm_load_pd(ei + i + 2);
        const __m128d c_r01 = _mm_loadu_pd(cr + i), c_r23 = _mm_loadu_pd(cr + i + 2);
        const __m128d c_i01 = _mm_loadu_pd(ci + i), c_i23 = _mm_loadu_pd(ci + i + 2);
        r01 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(e_r01, c_r01), _mm_mul_pd(c_i01, e_i01)), r01);
        r23 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(e_r23, c_r23), _mm_mul_pd(c_i23, e_i23)), r23);
        i01 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(c_i01, e_r01), _mm_mul_pd(e_i01, c_r01)), i01);
        i23 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(c_i23, e_r23), _mm_mul_pd(e_i23, c_r23)), i23);
    }
    _mm_storeu_pd(lr, r01);
    _mm_storeu_pd(lr + 2, r23);
    _mm_storeu_pd(li, i01);
    _mm_storeu_pd(li + 2, i23);
#else
    for (int l = 0; l < 4; ++l) lr[l] = li[l] = 0.0;
#endif
    for (; i < nb; ++i) {
        const std::size_t l = i & 3;
        lr[l] = (er[i] * cr[i] - ci[i] * ei[i]) + lr[l];
        li[l] = (ci[i] * er[i] + ei[i] * cr[i]) + li[l];
    }
}

}  // namespace detail

inline void column_member(const Scratch& s, unsigned long N, double z, double zp,
                          cplx* out) noexcept {
    double tot_r[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double tot_i[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    alignas(16) double g[KV_BLOCK];
    alignas(16) double er[KV_BLOCK];
    alignas(16) double ei[KV_BLOCK];
    const double* gp_re = s.gp_re.data();
    const double* gp_im = s.gp_im.data();
    const double* gm_re = s.gm_re.data();
    const double* gm_im = s.gm_im.data();
    for (std::size_t b0 = 0; b0 < N; b0 += KV_BLOCK) {
        const std::size_t nb = N - b0 < KV_BLOCK ? N - b0 : KV_BLOCK;
        double g_max = -kv_contour::KV_INF;
        for (std::size_t i = 0; i < nb; ++i) {
            g[i] = gm_re[b0 + i] * zp - gp_re[b0 + i] * z;
            if (g[i] > g_max) g_max = g[i];
        }
        if (g_max < KV_DEAD_EXPONENT) continue;
        for (std::size_t i = 0; i < nb; ++i) {
            const double phi = gm_im[b0 + i] * zp - gp_im[b0 + i] * z;
            double sn, cs;
            ::sincos(phi, &sn, &cs);
            const double e = std::exp(g[i]);
            er[i] = cs * e;
            ei[i] = e * sn;
        }
        for (int k = 0; k < 6; ++k) {
            double lr[4], li[4];
            detail::lane_sums(er, ei, s.coef_re.data() + k * N + b0,
                              s.coef_im.data() + k * N + b0, nb, lr, li);
            tot_r[k] = ((lr[0] + lr[1]) + (lr[2] + lr[3])) + tot_r[k];
            tot_i[k] = ((li[0] + li[1]) + (li[2] + li[3])) + tot_i[k];
        }
    }
    for (int k = 0; k < 6; ++k) out[k] = cplx(tot_r[k], tot_i[k]);
}

}  // namespace kv899
