// The member sum, written once over an instruction-set description `Isa`.
// Included only by the per-instruction-set translation units; everything
// here has internal linkage (see member_tables.hpp for why).
//
// For a member at (z, zp), component k is
//   out_k = sum_i C_k(lambda_i) exp(g_i + i phi_i),
//   g_i = Re gamma_m zp - Re gamma_p z,  phi_i = Im gamma_m zp - Im gamma_p z.
// Nodes go in blocks of 64.  A block whose exponents are all below -746 (or
// NaN) is dead: every exponential there is 0, and it is skipped before any
// transcendental call.  Component k of a block is summed in four lanes
// l = i mod 4 and folded as ((l0 + l1) + (l2 + l3)) into the running total;
// that order is fixed, so the bits do not depend on the vector width, the
// thread, or how members are grouped.
//
// exp (1 ulp) and sincos (3.5 ulp) come from SLEEF's deterministic ("cinz",
// no FMA) functions, which give the same bits at every vector width as their
// scalar form.  The 3.5-ulp sincos moves the rows by at most about 5e-16
// relative against the 1-ulp one, far below the quadrature error, at 60 %
// of its cost.  The remainder of a block that does not fill a vector uses the scalar
// form.  Up to four members of a column go through each block together, so
// one load of a coefficient serves all of them; each member's sums keep
// their own order.
#pragma once

#include <sleef.h>

#include <complex>
#include <cstddef>

#include "vecmath/member_tables.hpp"

namespace kv899 {
namespace {

constexpr std::size_t KV_BLOCK_NODES = 64;
constexpr double KV_DEAD_G = -746.0;
constexpr std::size_t KV_GROUP = 4;  // members sharing one pass over a block

// Working storage of one member for the current block.
struct MemberBlock {
    alignas(64) double er[KV_BLOCK_NODES];  // holds g first, then Re E
    alignas(64) double ei[KV_BLOCK_NODES];
};

inline void scalar_exp_sincos(double g, double phi, double& er, double& ei) noexcept {
    const Sleef_double_2 sc = Sleef_cinz_sincosd1_u35purec(phi);
    const double e = Sleef_cinz_expd1_u10purec(g);
    er = sc.y * e;
    ei = e * sc.x;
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
        V e, sn, cs;
        Isa::exp_sincos(Isa::load(mb.er + i), phi, e, sn, cs);
        Isa::store(mb.er + i, Isa::mul(cs, e));
        Isa::store(mb.ei + i, Isa::mul(e, sn));
    }
    for (; i < nb; ++i) {
        const double phi = t.gm_im[b0 + i] * zp - t.gp_im[b0 + i] * z;
        scalar_exp_sincos(mb.er[i], phi, mb.er[i], mb.ei[i]);
    }
}

// Adds component k of a block to the totals of M live members: lanes
// l = i mod 4, lane_r += Re E c_r - c_i Im E, lane_i += c_i Re E + Im E c_r.
template <class Isa, std::size_t M>
inline void block_component(const double* cr, const double* ci, std::size_t nb,
                            MemberBlock* const* mb, double* const* tot_r,
                            double* const* tot_i) noexcept {
    using Q = typename Isa::Q;
    // The member loops below have a fixed trip count M and are unrolled, so
    // that the accumulators stay in registers.
    const double* er[M];
    const double* ei[M];
    Q acc_r[M], acc_i[M];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < M; ++m) {
        er[m] = mb[m]->er;
        ei[m] = mb[m]->ei;
        acc_r[m] = acc_i[m] = Isa::qzero();
    }
    std::size_t i = 0;
    if constexpr (Isa::W == 8) {
        // Eight nodes per product; the low four then the high four go into
        // the lanes, so each lane still adds its nodes in increasing order.
        using V = typename Isa::V;
        for (; i + 8 <= nb; i += 8) {
            const V c_r = Isa::load(cr + i), c_i = Isa::load(ci + i);
#pragma GCC unroll 4
            for (std::size_t m = 0; m < M; ++m) {
                const V e_r = Isa::load(er[m] + i), e_i = Isa::load(ei[m] + i);
                const V p_r = Isa::sub(Isa::mul(e_r, c_r), Isa::mul(c_i, e_i));
                const V p_i = Isa::add(Isa::mul(c_i, e_r), Isa::mul(e_i, c_r));
                acc_r[m] = Isa::qadd(Isa::high(p_r), Isa::qadd(Isa::low(p_r), acc_r[m]));
                acc_i[m] = Isa::qadd(Isa::high(p_i), Isa::qadd(Isa::low(p_i), acc_i[m]));
            }
        }
    }
    for (; i + 4 <= nb; i += 4) {
        const Q c_r = Isa::qload(cr + i), c_i = Isa::qload(ci + i);
#pragma GCC unroll 4
        for (std::size_t m = 0; m < M; ++m) {
            const Q e_r = Isa::qload(er[m] + i), e_i = Isa::qload(ei[m] + i);
            acc_r[m] = Isa::qadd(Isa::qsub(Isa::qmul(e_r, c_r), Isa::qmul(c_i, e_i)), acc_r[m]);
            acc_i[m] = Isa::qadd(Isa::qadd(Isa::qmul(c_i, e_r), Isa::qmul(e_i, c_r)), acc_i[m]);
        }
    }
    for (std::size_t m = 0; m < M; ++m) {
        double lr[4], li[4];
        Isa::qstore(lr, acc_r[m]);
        Isa::qstore(li, acc_i[m]);
        for (std::size_t j = i; j < nb; ++j) {
            const std::size_t l = j & 3;
            lr[l] = (er[m][j] * cr[j] - ci[j] * ei[m][j]) + lr[l];
            li[l] = (ci[j] * er[m][j] + ei[m][j] * cr[j]) + li[l];
        }
        *tot_r[m] = ((lr[0] + lr[1]) + (lr[2] + lr[3])) + *tot_r[m];
        *tot_i[m] = ((li[0] + li[1]) + (li[2] + li[3])) + *tot_i[m];
    }
}

template <class Isa, std::size_t M>
inline void block_components(const MemberTables& t, std::size_t b0, std::size_t nb,
                             MemberBlock* const* mb, double (*const* tot_r)[6],
                             double (*const* tot_i)[6]) noexcept {
    for (std::size_t k = 0; k < 6; ++k) {
        double* r[M];
        double* im[M];
        for (std::size_t m = 0; m < M; ++m) {
            r[m] = &(*tot_r[m])[k];
            im[m] = &(*tot_i[m])[k];
        }
        block_component<Isa, M>(t.coef_re + k * t.n + b0, t.coef_im + k * t.n + b0, nb, mb, r,
                                im);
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
