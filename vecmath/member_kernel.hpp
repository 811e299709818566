// The member sum, written once over an instruction-set description `Isa`.
// Included only by the per-instruction-set translation units; everything
// here has internal linkage (see member_tables.hpp for why).
//
// For a member at (z, zp), component k is
//   out_k = sum_i C_k(lambda_i) exp(g_i + i phi_i),
//   g_i = Re gamma_m zp - Re gamma_p z,  phi_i = Im gamma_m zp - Im gamma_p z.
// Nodes go in blocks of 64.  A block whose exponents are all below -746 (or
// NaN) is dead: every exponential there is 0, and it is skipped before any
// transcendental call.  Component k of a block is summed in eight lanes
// l = i mod 8, each adding its nodes in increasing order, and folded as
// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)) into the running total;
// that order is fixed, so the bits do not depend on the vector width (a
// narrower path holds the eight lanes in several registers), the thread, or
// how members are grouped.
//
// exp and sincos are this module's own (exp_sincos.hpp): IEEE-exact
// operations only (fused multiply-adds included, through the unit's
// fused_madd and exact_madd, see there), over the range the member phases take, and SLEEF's
// deterministic functions per lane beyond it; every lane gives the bits of
// the one-lane code.  The remainder of a block that does not fill a vector
// uses the one-lane form.  Up to four members of a column go through each
// block together, so one load of a coefficient serves all of them; each
// member's sums keep their own order.
#pragma once

#include <complex>
#include <cstddef>

#include "vecmath/exp_sincos.hpp"
#include "vecmath/isa_scalar.hpp"
#include "vecmath/member_tables.hpp"

namespace kv899 {
namespace {

constexpr std::size_t KV_BLOCK_NODES = 64;
constexpr double KV_DEAD_G = -746.0;
constexpr std::size_t KV_GROUP = 4;  // members sharing one pass over a block
constexpr std::size_t KV_LANES = 8;  // partial sums per component and member

// Working storage of one member for the current block.
struct MemberBlock {
    alignas(64) double er[KV_BLOCK_NODES];  // holds g first, then Re E
    alignas(64) double ei[KV_BLOCK_NODES];
};

inline void scalar_exp_sincos(double g, double phi, double& er, double& ei) noexcept {
    double sn, cs;
    ExpSincos<IsaScalar>::sincos(phi, sn, cs);
    const double e = ExpSincos<IsaScalar>::exp(g);
    er = cs * e;
    ei = e * sn;
}

// Exponents of one member over a block into mb.er; whether any is >= -746.
template <class Isa>
inline bool block_exponents(const MemberTables& t, std::size_t b0, std::size_t nb, double z,
                            double zp, MemberBlock& mb) noexcept {
    using V = typename Isa::V;
    const V zv = Isa::set1(z), zpv = Isa::set1(zp), dead = Isa::set1(KV_DEAD_G);
    typename Isa::Mask live = Isa::no_lanes();
    std::size_t i = 0;
    for (; i + Isa::W <= nb; i += Isa::W) {
        const V g = Isa::sub(Isa::mul(Isa::load(t.gm_re + b0 + i), zpv),
                             Isa::mul(Isa::load(t.gp_re + b0 + i), zv));
        Isa::store(mb.er + i, g);
        live = Isa::or_ge(live, g, dead);
    }
    bool any = Isa::any(live);
    for (; i < nb; ++i) {
        const double g = t.gm_re[b0 + i] * zp - t.gp_re[b0 + i] * z;
        mb.er[i] = g;
        any = any || g >= KV_DEAD_G;
    }
    return any;
}

// E_i = exp(g_i) (cos phi_i + i sin phi_i) of a live member over a block.
template <class Isa>
inline void block_phasors(const MemberTables& t, std::size_t b0, std::size_t nb, double z,
                          double zp, MemberBlock& mb) noexcept {
    using V = typename Isa::V;
    const V zv = Isa::set1(z), zpv = Isa::set1(zp);
    std::size_t i = 0;
    for (; i + Isa::W <= nb; i += Isa::W) {
        const V phi = Isa::sub(Isa::mul(Isa::load(t.gm_im + b0 + i), zpv),
                               Isa::mul(Isa::load(t.gp_im + b0 + i), zv));
        V sn, cs;
        ExpSincos<Isa>::sincos(phi, sn, cs);
        const V e = ExpSincos<Isa>::exp(Isa::load(mb.er + i));
        Isa::store(mb.er + i, Isa::mul(cs, e));
        Isa::store(mb.ei + i, Isa::mul(e, sn));
    }
    for (; i < nb; ++i) {
        const double phi = t.gm_im[b0 + i] * zp - t.gp_im[b0 + i] * z;
        scalar_exp_sincos(mb.er[i], phi, mb.er[i], mb.ei[i]);
    }
}

// Adds component k of a block to the totals of M live members in eight
// lanes l = i mod 8, by four fused multiply-adds a node:
// lane_r = fma(-c_i, Im E, fma(Re E, c_r, lane_r)),
// lane_i = fma(Im E, c_r, fma(c_i, Re E, lane_i)), then the lanes fold as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) +
// (l6 + l7)) into the running total.  A path of width W keeps the eight
// lanes in 8/W registers, so every path adds the same numbers in the same
// order.
template <class Isa, std::size_t M>
inline void block_component(const double* cr, const double* ci, std::size_t nb,
                            MemberBlock* const* mb, double* const* tot_r,
                            double* const* tot_i) noexcept {
    using V = typename Isa::V;
    constexpr std::size_t R = KV_LANES / Isa::W;  // registers per eight lanes
    // The loops below have fixed trip counts and are unrolled, so that the
    // accumulators stay in registers.
    const double* er[M];
    const double* ei[M];
    V acc_r[M][R], acc_i[M][R];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < M; ++m) {
        er[m] = mb[m]->er;
        ei[m] = mb[m]->ei;
#pragma GCC unroll 8
        for (std::size_t j = 0; j < R; ++j) acc_r[m][j] = acc_i[m][j] = Isa::set1(0.0);
    }
    std::size_t i = 0;
    for (; i + KV_LANES <= nb; i += KV_LANES) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < R; ++j) {
            const std::size_t o = i + j * Isa::W;
            const V c_r = Isa::load(cr + o), c_i = Isa::load(ci + o);
            const V nc_i = Isa::neg(c_i);
#pragma GCC unroll 4
            for (std::size_t m = 0; m < M; ++m) {
                const V e_r = Isa::load(er[m] + o), e_i = Isa::load(ei[m] + o);
                acc_r[m][j] = fused_madd(nc_i, e_i, fused_madd(e_r, c_r, acc_r[m][j]));
                acc_i[m][j] = fused_madd(e_i, c_r, fused_madd(c_i, e_r, acc_i[m][j]));
            }
        }
    }
    for (std::size_t m = 0; m < M; ++m) {
        double lr[KV_LANES], li[KV_LANES];
        for (std::size_t j = 0; j < R; ++j) {
            Isa::store(lr + j * Isa::W, acc_r[m][j]);
            Isa::store(li + j * Isa::W, acc_i[m][j]);
        }
        for (std::size_t q = i; q < nb; ++q) {
            const std::size_t l = q & (KV_LANES - 1);
            lr[l] = fused_madd(-ci[q], ei[m][q], fused_madd(er[m][q], cr[q], lr[l]));
            li[l] = fused_madd(ei[m][q], cr[q], fused_madd(ci[q], er[m][q], li[l]));
        }
        *tot_r[m] = (((lr[0] + lr[1]) + (lr[2] + lr[3])) + ((lr[4] + lr[5]) + (lr[6] + lr[7]))) +
                    *tot_r[m];
        *tot_i[m] = (((li[0] + li[1]) + (li[2] + li[3])) + ((li[4] + li[5]) + (li[6] + li[7]))) +
                    *tot_i[m];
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
                             MemberBlock* const* mb, double (*const* tot_r)[6],
                             double (*const* tot_i)[6]) noexcept {
    constexpr std::size_t P = M < kv_pass_members<Isa>() ? M : kv_pass_members<Isa>();
    for (std::size_t k = 0; k < 6; ++k) {
        double* r[M];
        double* im[M];
        for (std::size_t m = 0; m < M; ++m) {
            r[m] = &(*tot_r[m])[k];
            im[m] = &(*tot_i[m])[k];
        }
        const double* cr = t.coef_re + k * t.n + b0;
        const double* ci = t.coef_im + k * t.n + b0;
        std::size_t m = 0;
        for (; m + P <= M; m += P) block_component<Isa, P>(cr, ci, nb, mb + m, r + m, im + m);
        if constexpr (M % P != 0) {
            block_component<Isa, M % P>(cr, ci, nb, mb + m, r + m, im + m);
        }
    }
}

// exp(g[j]) and sin, cos of phi[j] for j < n, with the member kernel's
// functions on this path (for tests and the fuzz harness).
template <class Isa>
void member_phases(const double* g, const double* phi, std::size_t n, double* e, double* sn,
                   double* cs) noexcept {
    std::size_t i = 0;
    for (; i + Isa::W <= n; i += Isa::W) {
        typename Isa::V s, c;
        ExpSincos<Isa>::sincos(Isa::load(phi + i), s, c);
        Isa::store(e + i, ExpSincos<Isa>::exp(Isa::load(g + i)));
        Isa::store(sn + i, s);
        Isa::store(cs + i, c);
    }
    for (; i < n; ++i) {
        ExpSincos<IsaScalar>::sincos(phi[i], sn[i], cs[i]);
        e[i] = ExpSincos<IsaScalar>::exp(g[i]);
    }
}

template <class Isa>
void members(const MemberTables& t, const double* z, const double* zp, std::size_t count,
             std::complex<double>* out) noexcept {
    MemberBlock blocks[KV_GROUP];
    for (std::size_t j0 = 0; j0 < count; j0 += KV_GROUP) {
        const std::size_t g = count - j0 < KV_GROUP ? count - j0 : KV_GROUP;
        double tot_r[KV_GROUP][6] = {};
        double tot_i[KV_GROUP][6] = {};
        for (std::size_t b0 = 0; b0 < t.n; b0 += KV_BLOCK_NODES) {
            const std::size_t nb = t.n - b0 < KV_BLOCK_NODES ? t.n - b0 : KV_BLOCK_NODES;
            MemberBlock* live[KV_GROUP];
            double (*live_r[KV_GROUP])[6];
            double (*live_i[KV_GROUP])[6];
            std::size_t n_live = 0;
            for (std::size_t m = 0; m < g; ++m) {
                const double zm = z[j0 + m], zpm = zp[j0 + m];
                if (!block_exponents<Isa>(t, b0, nb, zm, zpm, blocks[m])) continue;
                block_phasors<Isa>(t, b0, nb, zm, zpm, blocks[m]);
                live[n_live] = &blocks[m];
                live_r[n_live] = &tot_r[m];
                live_i[n_live] = &tot_i[m];
                ++n_live;
            }
            switch (n_live) {
                case 1: block_components<Isa, 1>(t, b0, nb, live, live_r, live_i); break;
                case 2: block_components<Isa, 2>(t, b0, nb, live, live_r, live_i); break;
                case 3: block_components<Isa, 3>(t, b0, nb, live, live_r, live_i); break;
                case 4: block_components<Isa, 4>(t, b0, nb, live, live_r, live_i); break;
                default: break;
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
