// The member sum, written once over an instruction-set description `Isa`.
// Included only by the per-instruction-set translation units; everything
// here has internal linkage (see member_tables.hpp for why).
//
// For a member at (z, zp), component k is
//   out_k = sum_i C_k(lambda_i) exp(gamma_m zp - gamma_p z)
//         = sum_i C_k(lambda_i) 2^g_i (cos(pi y_i / 2) + i sin(pi y_i / 2)),
//   g_i = Re gamma_m' zp - Re gamma_p' z,  y_i = Im gamma_m' zp - Im gamma_p' z,
// with the decay constants in octaves and quarter turns (Re gamma' =
// Re gamma log2(e), Im gamma' = Im gamma 2/pi, each rounded once; see
// ScaledBlock, and exp_sincos.hpp for why these units).  Nodes go in
// blocks of 64.  A block whose exponents are all below -1075 (or NaN) is
// dead: every 2^g there rounds to 0, and it is skipped before any
// exponential.  Component k is summed in eight lanes l = i mod 8, each
// adding its nodes in increasing order by four fused multiply-adds a node,
//   lane_r = fma(-c_i, Im E, fma(Re E, c_r, lane_r)),
//   lane_i = fma(Im E, c_r, fma(c_i, Re E, lane_i)),
// and after every eight blocks (512 nodes, dead ones included) and at the
// end the lanes fold as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7))
// into the running total and start again from zero.  That order is fixed,
// so the bits do not depend on the vector width (a narrower path holds the
// eight lanes in several registers), the thread, or how members are grouped.
//
// 2^g and the phasor are this module's own (exp_sincos.hpp): IEEE-exact
// operations only (fused multiply-adds included, through the unit's
// fused_madd and fused_nmadd(a, b, c) = RN(c - a b), which is fma(-a, b, c)),
// every lane giving the bits of the one-lane code.  The
// remainder of a block that does not fill a vector uses the one-lane form.
// Up to four members of a column go through each block together, so one
// load of a coefficient serves all of them; each member's sums keep their
// own order.
#pragma once

#include <complex>
#include <cstddef>

#include "vecmath/exp_sincos.hpp"
#include "vecmath/isa_scalar.hpp"
#include "vecmath/member_tables.hpp"

namespace kv899 {
namespace {

constexpr std::size_t KV_BLOCK_NODES = 64;
constexpr double KV_DEAD_G = -1075.0;    // 2^g below 2^-1075 rounds to 0
constexpr std::size_t KV_GROUP = 4;      // members sharing one pass over a block
constexpr std::size_t KV_LANES = 8;      // partial sums per component and member
constexpr std::size_t KV_FOLD_BLOCKS = 8;  // blocks between folds of the lanes

// The decay constants of one block in octaves and quarter turns:
// Re gamma log2(e) and Im gamma 2/pi, each the exact product rounded once
// (the constants in two parts, the low part through a fused step), so a
// node's scaled value carries one rounding of its own and nothing common to
// all nodes: scaling the heights instead would give every node of a member
// the same relative error of its exponent and phase, which adds up over the
// sum instead of averaging out (some 1e-14 on a source ten wavelengths
// deep).  Shared by the members of a group.
// The phases keep the low parts of their scaled decay constants too, which
// go into the phase's fraction after the reduction: a phase then carries the
// rounding of its own products only, as without the scaling (on a member a
// thousand wavelengths out the scaling's rounding alone doubled the row's
// error).
struct ScaledBlock {
    alignas(64) double gp_re[KV_BLOCK_NODES];
    alignas(64) double gm_re[KV_BLOCK_NODES];
    alignas(64) double gp_im[KV_BLOCK_NODES];
    alignas(64) double gm_im[KV_BLOCK_NODES];
    alignas(64) double gp_im_lo[KV_BLOCK_NODES];
    alignas(64) double gm_im_lo[KV_BLOCK_NODES];
};

constexpr double KV_LOG2E_HI = 0x1.71547652b82fep+0, KV_LOG2E_LO = 0x1.777d0ffda0d24p-56;
constexpr double KV_2PI_HI = 0x1.45f306dc9c883p-1, KV_2PI_LO = -0x1.6b01ec5417056p-55;

template <class Isa>
inline void scale_block(const MemberTables& t, std::size_t b0, std::size_t nb,
                        ScaledBlock& sb) noexcept {
    auto run = [&](auto isa, std::size_t i) {
        using J = decltype(isa);
        using W = typename J::V;
        const W lhj = J::set1(KV_LOG2E_HI), llj = J::set1(KV_LOG2E_LO);
        const W qhj = J::set1(KV_2PI_HI), qlj = J::set1(KV_2PI_LO);
        const W a = J::load(t.gp_re + b0 + i), b = J::load(t.gm_re + b0 + i);
        const W c = J::load(t.gp_im + b0 + i), d = J::load(t.gm_im + b0 + i);
        J::store(sb.gp_re + i, fused_madd(a, lhj, J::mul(a, llj)));
        J::store(sb.gm_re + i, fused_madd(b, lhj, J::mul(b, llj)));
        const W ch = fused_madd(c, qhj, J::mul(c, qlj)), dh = fused_madd(d, qhj, J::mul(d, qlj));
        J::store(sb.gp_im + i, ch);
        J::store(sb.gm_im + i, dh);
        // c (q_hi + q_lo) - ch: the error of c q_hi - ch by a fused step
        // (exact but for the last bits), then c q_lo
        J::store(sb.gp_im_lo + i, fused_madd(c, qlj, J::neg(fused_nmadd(c, qhj, ch))));
        J::store(sb.gm_im_lo + i, fused_madd(d, qlj, J::neg(fused_nmadd(d, qhj, dh))));
    };
    std::size_t i = 0;
    for (; i + Isa::W <= nb; i += Isa::W) run(Isa{}, i);
    for (; i < nb; ++i) run(IsaScalar{}, i);
}

// Working storage of one member for the current block, and its lanes.
struct MemberBlock {
    alignas(64) double er[KV_BLOCK_NODES];  // holds g first, then Re E
    alignas(64) double ei[KV_BLOCK_NODES];
    alignas(64) double lane_r[6][KV_LANES];
    alignas(64) double lane_i[6][KV_LANES];
};

// E = 2^g (cos + i sin)(pi (y + y_lo) / 2) of one node into (er, ei); er
// holds g on entry.
inline void scalar_phasor(double& er, double y, double y_lo, double& ei) noexcept {
    double sn, cs;
    ExpSincos<IsaScalar>::sincos_quarter(y, sn, cs, y_lo);
    const double e = ExpSincos<IsaScalar>::exp2(er);
    er = cs * e;
    ei = e * sn;
}

// Exponents of one member over a block into mb.er; whether any is >= -1075.
template <class Isa>
inline bool block_exponents(const ScaledBlock& sb, std::size_t nb, double z, double zp,
                            MemberBlock& mb) noexcept {
    using V = typename Isa::V;
    const V zv = Isa::set1(z), zpv = Isa::set1(zp), dead = Isa::set1(KV_DEAD_G);
    typename Isa::Mask live = Isa::no_lanes();
    std::size_t i = 0;
    for (; i + Isa::W <= nb; i += Isa::W) {
        const V g = Isa::sub(Isa::mul(Isa::load(sb.gm_re + i), zpv),
                             Isa::mul(Isa::load(sb.gp_re + i), zv));
        Isa::store(mb.er + i, g);
        live = Isa::or_ge(live, g, dead);
    }
    bool any = Isa::any(live);
    for (; i < nb; ++i) {
        const double g = sb.gm_re[i] * zp - sb.gp_re[i] * z;
        mb.er[i] = g;
        any = any || g >= KV_DEAD_G;
    }
    return any;
}

// E_i = 2^g_i (cos(pi y_i / 2) + i sin(pi y_i / 2)) of a live member over a
// block.
template <class Isa>
inline void block_phasors(const ScaledBlock& sb, std::size_t nb, double z, double zp,
                          MemberBlock& mb) noexcept {
    using V = typename Isa::V;
    const V zv = Isa::set1(z), zpv = Isa::set1(zp);
    std::size_t i = 0;
    for (; i + Isa::W <= nb; i += Isa::W) {
        const V y = Isa::sub(Isa::mul(Isa::load(sb.gm_im + i), zpv),
                             Isa::mul(Isa::load(sb.gp_im + i), zv));
        const V y_lo = fused_nmadd(Isa::load(sb.gp_im_lo + i), zv,
                                   Isa::mul(Isa::load(sb.gm_im_lo + i), zpv));
        V sn, cs;
        ExpSincos<Isa>::sincos_quarter(y, sn, cs, y_lo);
        const V e = ExpSincos<Isa>::exp2(Isa::load(mb.er + i));
        Isa::store(mb.er + i, Isa::mul(cs, e));
        Isa::store(mb.ei + i, Isa::mul(e, sn));
    }
    for (; i < nb; ++i) {
        const double y = sb.gm_im[i] * zp - sb.gp_im[i] * z;
        const double y_lo = fused_nmadd(sb.gp_im_lo[i], z, sb.gm_im_lo[i] * zp);
        scalar_phasor(mb.er[i], y, y_lo, mb.ei[i]);
    }
}

// Adds component k of a block to the eight lanes of M live members, by four
// fused multiply-adds a node (see the top).  A path of width W keeps the
// eight lanes in 8/W registers, so every path adds the same numbers in the
// same order.
template <class Isa, std::size_t M>
inline void block_component(const double* cr, const double* ci, std::size_t nb,
                            MemberBlock* const* mb, std::size_t k) noexcept {
    using V = typename Isa::V;
    constexpr std::size_t R = KV_LANES / Isa::W;  // registers per eight lanes
    // The loops below have fixed trip counts and are unrolled, so that the
    // accumulators stay in registers.
    const double* er[M];
    const double* ei[M];
    double* lr[M];
    double* li[M];
    V acc_r[M][R], acc_i[M][R];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < M; ++m) {
        er[m] = mb[m]->er;
        ei[m] = mb[m]->ei;
        lr[m] = mb[m]->lane_r[k];
        li[m] = mb[m]->lane_i[k];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < R; ++j) {
            acc_r[m][j] = Isa::load(lr[m] + j * Isa::W);
            acc_i[m][j] = Isa::load(li[m] + j * Isa::W);
        }
    }
    std::size_t i = 0;
    for (; i + KV_LANES <= nb; i += KV_LANES) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < R; ++j) {
            const std::size_t o = i + j * Isa::W;
            const V c_r = Isa::load(cr + o), c_i = Isa::load(ci + o);
#pragma GCC unroll 4
            for (std::size_t m = 0; m < M; ++m) {
                const V e_r = Isa::load(er[m] + o), e_i = Isa::load(ei[m] + o);
                acc_r[m][j] = fused_nmadd(c_i, e_i, fused_madd(e_r, c_r, acc_r[m][j]));
                acc_i[m][j] = fused_madd(e_i, c_r, fused_madd(c_i, e_r, acc_i[m][j]));
            }
        }
    }
#pragma GCC unroll 4
    for (std::size_t m = 0; m < M; ++m) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < R; ++j) {
            Isa::store(lr[m] + j * Isa::W, acc_r[m][j]);
            Isa::store(li[m] + j * Isa::W, acc_i[m][j]);
        }
    }
    for (std::size_t m = 0; m < M; ++m) {
        for (std::size_t q = i; q < nb; ++q) {
            const std::size_t l = q & (KV_LANES - 1);
            lr[m][l] = fused_nmadd(ci[q], ei[m][q], fused_madd(er[m][q], cr[q], lr[m][l]));
            li[m][l] = fused_madd(ei[m][q], cr[q], fused_madd(ci[q], er[m][q], li[m][l]));
        }
    }
}

// The eight lanes of every component of a member into its totals, and the
// lanes back to zero.
inline void fold_lanes(MemberBlock& mb, double* tot_r, double* tot_i) noexcept {
    for (std::size_t k = 0; k < 6; ++k) {
        const double* lr = mb.lane_r[k];
        const double* li = mb.lane_i[k];
        tot_r[k] = (((lr[0] + lr[1]) + (lr[2] + lr[3])) + ((lr[4] + lr[5]) + (lr[6] + lr[7]))) +
                   tot_r[k];
        tot_i[k] = (((li[0] + li[1]) + (li[2] + li[3])) + ((li[4] + li[5]) + (li[6] + li[7]))) +
                   tot_i[k];
        for (std::size_t l = 0; l < KV_LANES; ++l) mb.lane_r[k][l] = mb.lane_i[k][l] = 0.0;
    }
}

// Members one pass over a component serves: as many as keep their eight
// lanes in registers (2 M 8/W accumulators).
template <class Isa>
constexpr std::size_t kv_pass_members() {
    return Isa::W >= 8 ? 4 : Isa::W == 4 ? 2 : 1;
}

template <class Isa, std::size_t M>
inline void block_components(const MemberTables& t, std::size_t b0, std::size_t nb,
                             MemberBlock* const* mb) noexcept {
    constexpr std::size_t P = M < kv_pass_members<Isa>() ? M : kv_pass_members<Isa>();
    for (std::size_t k = 0; k < 6; ++k) {
        const double* cr = t.coef_re + k * t.n + b0;
        const double* ci = t.coef_im + k * t.n + b0;
        std::size_t m = 0;
        for (; m + P <= M; m += P) block_component<Isa, P>(cr, ci, nb, mb + m, k);
        if constexpr (M % P != 0) block_component<Isa, M % P>(cr, ci, nb, mb + m, k);
    }
}

// 2^g[j] and sin, cos of pi (y[j] + y_lo[j]) / 2 for j < n (y_lo null:
// none), with the member kernel's functions on this path (for tests and the
// fuzz harness).
template <class Isa>
void member_phases(const double* g, const double* y, const double* y_lo, std::size_t n, double* e,
                   double* sn, double* cs) noexcept {
    std::size_t i = 0;
    for (; i + Isa::W <= n; i += Isa::W) {
        typename Isa::V s, c;
        if (y_lo != nullptr) {
            ExpSincos<Isa>::sincos_quarter(Isa::load(y + i), s, c, Isa::load(y_lo + i));
        } else {
            ExpSincos<Isa>::sincos_quarter(Isa::load(y + i), s, c);
        }
        Isa::store(e + i, ExpSincos<Isa>::exp2(Isa::load(g + i)));
        Isa::store(sn + i, s);
        Isa::store(cs + i, c);
    }
    for (; i < n; ++i) {
        if (y_lo != nullptr) {
            ExpSincos<IsaScalar>::sincos_quarter(y[i], sn[i], cs[i], y_lo[i]);
        } else {
            ExpSincos<IsaScalar>::sincos_quarter(y[i], sn[i], cs[i]);
        }
        e[i] = ExpSincos<IsaScalar>::exp2(g[i]);
    }
}

template <class Isa>
void members(const MemberTables& t, const double* z, const double* zp, std::size_t count,
             std::complex<double>* out) noexcept {
    MemberBlock blocks[KV_GROUP];
    ScaledBlock scaled;
    for (std::size_t j0 = 0; j0 < count; j0 += KV_GROUP) {
        const std::size_t g = count - j0 < KV_GROUP ? count - j0 : KV_GROUP;
        double tot_r[KV_GROUP][6] = {};
        double tot_i[KV_GROUP][6] = {};
        bool pending[KV_GROUP] = {};  // lanes hold sums not yet folded
        for (std::size_t m = 0; m < g; ++m) {
            for (std::size_t k = 0; k < 6; ++k) {
                for (std::size_t l = 0; l < KV_LANES; ++l) {
                    blocks[m].lane_r[k][l] = blocks[m].lane_i[k][l] = 0.0;
                }
            }
        }
        for (std::size_t b0 = 0, bi = 0; b0 < t.n; b0 += KV_BLOCK_NODES, ++bi) {
            const std::size_t nb = t.n - b0 < KV_BLOCK_NODES ? t.n - b0 : KV_BLOCK_NODES;
            MemberBlock* live[KV_GROUP];
            std::size_t n_live = 0;
            scale_block<Isa>(t, b0, nb, scaled);
            for (std::size_t m = 0; m < g; ++m) {
                const double zm = z[j0 + m], zpm = zp[j0 + m];
                if (!block_exponents<Isa>(scaled, nb, zm, zpm, blocks[m])) continue;
                block_phasors<Isa>(scaled, nb, zm, zpm, blocks[m]);
                live[n_live++] = &blocks[m];
                pending[m] = true;
            }
            switch (n_live) {
                case 1: block_components<Isa, 1>(t, b0, nb, live); break;
                case 2: block_components<Isa, 2>(t, b0, nb, live); break;
                case 3: block_components<Isa, 3>(t, b0, nb, live); break;
                case 4: block_components<Isa, 4>(t, b0, nb, live); break;
                default: break;
            }
            // lanes that have only ever held zeros fold to the same totals,
            // so a member with nothing pending skips its fold
            if ((bi + 1) % KV_FOLD_BLOCKS == 0 || b0 + nb >= t.n) {
                for (std::size_t m = 0; m < g; ++m) {
                    if (pending[m]) fold_lanes(blocks[m], tot_r[m], tot_i[m]);
                    pending[m] = false;
                }
            }
        }
        // Written as (re, im) pairs, the layout of std::complex<double>,
        // so that no inline function of the standard library is emitted here.
        double* row = reinterpret_cast<double*>(out) + 12 * j0;
        for (std::size_t m = 0; m < g; ++m) {
            for (std::size_t k = 0; k < 6; ++k) {
                row[12 * m + 2 * k] = tot_r[m][k];
                row[12 * m + 2 * k + 1] = tot_i[m][k];
            }
        }
    }
}

}  // namespace
}  // namespace kv899
