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

#include "columns/scratch.hpp"
#include "contour/common.hpp"

namespace kv899 {

inline constexpr std::size_t KV_BLOCK = 64;
inline constexpr double KV_DEAD_EXPONENT = -746.0;

inline void column_member(const Scratch& s, unsigned long N, double z, double zp,
                          cplx* out) noexcept {
    double tot_r[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double tot_i[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double g[KV_BLOCK], er[KV_BLOCK], ei[KV_BLOCK];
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
            const double* cr = s.coef_re.data() + k * N + b0;
            const double* ci = s.coef_im.data() + k * N + b0;
            double lr[4] = {0.0, 0.0, 0.0, 0.0};
            double li[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::size_t i = 0; i < nb; ++i) {
                const std::size_t l = i & 3;
                lr[l] = (er[i] * cr[i] - ci[i] * ei[i]) + lr[l];
                li[l] = (ci[i] * er[i] + ei[i] * cr[i]) + li[l];
            }
            tot_r[k] = ((lr[0] + lr[1]) + (lr[2] + lr[3])) + tot_r[k];
            tot_i[k] = ((li[0] + li[1]) + (li[2] + li[3])) + tot_i[k];
        }
    }
    for (int k = 0; k < 6; ++k) out[k] = cplx(tot_r[k], tot_i[k]);
}

}  // namespace kv899
