// The grid engine of a dipole's field integrals: the transmitted dyadic's
// five components in the frame of the horizontal offset, over k_m^2
// (rr, phph, rz, zr, zz; single_point/field_point.hpp integrates the same
// for one point), at every point of a grid rho x z x zp from one node set.
//
// A node carries three Bessel weights of x = lam rho,
//   B0 = J0(x),   B1 = J1(x)/x,   B2 = J2(x) = 2 B1 - B0   (J0 + J2 = 2 J1(x)/x),
// on a ray of kind k their Hankel halves H0^(k)(x)/2, H1^(k)(x)/(2x) and
// H2^(k)(x)/2 = 2 B1 - B0 (the same recurrence), and at rho = 0 the limits
// 1, 1/2 and 0.  With w P_n the node's six weighted spectral factors
// (grid_engine.hpp), the field kernel's integrands
//   rr = P_4 B0 + (P_0 - P_4) B1,   phph = P_0 B0 + (P_4 - P_0) B1,
//   rz = gp lam^2 P_1 rho B1,  zr = gm lam^2 P_1 rho B1,  zz = lam^2 P_1 B0
// (vecmath/field_kernel.hpp) are, each with a single weight,
//   S  = w (P_0 + P_4) B0 = rr + phph      ZZ = w lam^2 P_1 B0 = zz
//   RZ = w gp lam^2 P_1 B1 = rz / rho      ZR = w gm lam^2 P_1 B1 = zr / rho
//   DD = w (P_0 - P_4) B2 = rr - phph,
// so the sums over the nodes are three products W_g H_g of depth m, one per
// weight g (the grid kernels' product, grid_tables.hpp), H_g holding the
// coefficient planes of its group times the height factors (the grid
// kernels' heights over one or two planes): 5 complex sums per point, as
// many multiply-adds as the six integrals' 6.  Then per point
//   rr = (S + DD)/2,  phph = (S - DD)/2,  rz = rho RZ,  zr = rho ZR,  zz = ZZ.
//
// Each pair (j, l) sums only to its own depth (GridInputs::depth: the nodes
// before its truncation), coupled over the pairs that share a panel on some
// path: a panel holds pw columns, pw dividing KV_FIELD_PANEL_COLS on every
// path, so a group's pairs take the largest depth of their aligned run of
// KV_FIELD_PANEL_COLS / (2 NC) pairs (6 pairs of S, ZZ and of RZ, ZR, 12 of
// DD), whatever the path.  Every output element is summed in node order on
// every path and thread count and combined by the same few operations, so
// it has the same bits whatever the path, the threads or the blocking.  The
// products write into the result itself, each point's pair block laid out group after group, and
// each row is then rearranged in place (through room of one row block per
// thread): the scratch is the packed W and H of a block, sized to the
// budget as in grid_engine.hpp.  Nothing throws inside the parallel
// regions; stop() is asked between items.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "grid/grid_engine.hpp"
#include "single_point/ray.hpp"
#include "vecmath/field_grid_tables.hpp"
#include "vecmath/grid_tables.hpp"
#include "vecmath/node_tables.hpp"

namespace kv899 {

// Components of a point: rr, phph, rz, zr, zz; doubles of a point.
inline constexpr std::size_t KV_FIELD_COMPONENTS = 5;
inline constexpr std::size_t KV_FIELD_DOUBLES = 2 * KV_FIELD_COMPONENTS;
// A multiple of every path's panel width (4, 6, 12, 24 columns).
inline constexpr std::size_t KV_FIELD_PANEL_COLS = 24;
// Pairs per block of the heights: a multiple of every group's run of
// coupled pairs (6 and 12), so no run straddles two blocks.
inline constexpr std::size_t KV_FIELD_PAIR_RUN = 12;

namespace field_grid_detail {

constexpr std::size_t GROUPS = 3;
// coefficient planes per group (S, ZZ | RZ, ZR | DD) and the first of them
constexpr std::size_t GROUP_NC[GROUPS] = {2, 2, 1};
constexpr std::size_t GROUP_PLANE[GROUPS] = {0, 2, 4};
// where a group's columns start in a pair block of n pairs: GROUP_AT[g] * n
constexpr std::size_t GROUP_AT[GROUPS] = {0, 4, 8};

using cplx = std::complex<double>;

// The five coefficient planes S, ZZ, RZ, ZR, DD of every node (plane k of
// node q at k * m + q) from its six w P_n.
inline void field_coefficients(const grid_detail::Nodes& nd, std::vector<double>& cr,
                               std::vector<double>& ci) {
    const std::size_t m = nd.m;
    cr.resize(KV_FIELD_COMPONENTS * m);
    ci.resize(KV_FIELD_COMPONENTS * m);
    for (std::size_t q = 0; q < m; ++q) {
        const cplx c0(nd.coef_re[q], nd.coef_im[q]);
        const cplx c1(nd.coef_re[m + q], nd.coef_im[m + q]);
        const cplx c4(nd.coef_re[4 * m + q], nd.coef_im[4 * m + q]);
        const cplx lam(nd.lam_re[q], nd.lam_im[q]);
        const cplx gp(nd.gp_re[q], nd.gp_im[q]), gm(nd.gm_re[q], nd.gm_im[q]);
        const cplx u = (lam * lam) * c1;
        const cplx v[KV_FIELD_COMPONENTS] = {c0 + c4, u, gp * u, gm * u, c0 - c4};
        for (std::size_t k = 0; k < KV_FIELD_COMPONENTS; ++k) {
            cr[k * m + q] = v[k].real();
            ci[k * m + q] = v[k].imag();
        }
    }
}

// Room of one thread for the Bessel weights of one pass.
struct BesselRoom {
    static constexpr std::size_t P = KV_GRID_BESSEL_PASS;
    double x[P], y[P], yk[P], b0r[P], b0i[P], b1r[P], b1i[P];
    unsigned char done0[P], done1[P];
};

// Row r of row group g (W' packed, grid_tables.hpp) at rho: the three
// weights of every node into w[0], w[1], w[2].  J0 and J1(x)/x of a real
// argument come from the grid's own real kernel (grid_bessel.hpp), of a
// complex one from the node kernels.  Kind 2 is asked of the
// H^(1) kernels at the conjugate argument and conjugated back, as
// kv680::hankel0 does.  The phases lam rho are plain doubles, as in
// grid_six: carried as double-doubles (as the batch path does far out)
// they changed no error measured on equal media 1000 and 5000 wavelengths
// out (2e-11 and 3e-10 against the closed form, from the nodes' own
// rounding beside the branch points).
inline void bessel_row(const grid_detail::Nodes& nd, const NodeKernels& nk,
                       const FieldGridKernels& fk, double rho, double* const w[GROUPS],
                       std::size_t mr, std::size_t r, BesselRoom& room) {
    for (int group = 0; group < 4; ++group) {
        // J0 and J1 at real nodes, at complex ones, then the two kinds of rays
        const std::vector<std::size_t>& idx =
            group == 0 ? nd.j0_real : group == 1 ? nd.j0_complex : nd.of_kind[group - 1];
        const int kind = group == 0 ? 0 : group - 1;
        for (std::size_t p0 = 0; p0 < idx.size(); p0 += BesselRoom::P) {
            const std::size_t n = std::min(BesselRoom::P, idx.size() - p0);
            const std::size_t* ix = idx.data() + p0;
            for (std::size_t s = 0; s < n; ++s) {
                room.x[s] = nd.lam_re[ix[s]] * rho;
                room.y[s] = nd.lam_im[ix[s]] * rho;
            }
            if (group == 0) {
                fk.j0_j1x_real(room.x, n, room.b0r, room.b1r);
                for (std::size_t s = 0; s < n; ++s) room.b0i[s] = room.b1i[s] = 0.0;
            } else if (kind == 0) {
                nk.j0(room.x, room.y, n, room.b0r, room.b0i, room.b1r, room.b1i, nullptr);
            } else {
                const double sgn = kind == 1 ? 1.0 : -1.0;
                for (std::size_t s = 0; s < n; ++s) room.yk[s] = sgn * room.y[s];
                nk.hankel1(room.x, room.yk, n, room.b0r, room.b0i, room.done0, nullptr);
                nk.hankel1_order1(room.x, room.yk, n, room.b1r, room.b1i, room.done1, nullptr);
                for (std::size_t s = 0; s < n; ++s) {
                    const cplx x(room.x[s], room.y[s]);
                    const cplx h0 = room.done0[s] ? cplx(room.b0r[s], sgn * room.b0i[s])
                                                  : kv680::hankel0(kind, x);
                    const cplx h1 = room.done1[s] ? cplx(room.b1r[s], sgn * room.b1i[s])
                                                  : kv680::hankel1_order1(kind, x);
                    const cplx w1 = (h1 / x) / 2.0;
                    room.b0r[s] = 0.5 * h0.real();
                    room.b0i[s] = 0.5 * h0.imag();
                    room.b1r[s] = w1.real();
                    room.b1i[s] = w1.imag();
                }
            }
            for (std::size_t s = 0; s < n; ++s) {
                const std::size_t q = ix[s];
                const double re[GROUPS] = {room.b0r[s], room.b1r[s],
                                           2.0 * room.b1r[s] - room.b0r[s]};
                const double im[GROUPS] = {room.b0i[s], room.b1i[s],
                                           2.0 * room.b1i[s] - room.b0i[s]};
                for (std::size_t g = 0; g < GROUPS; ++g) {
                    if (nd.real) {
                        w[g][q * mr + r] = re[g];
                    } else {
                        w[g][(2 * q) * mr + r] = re[g];
                        w[g][(2 * q + 1) * mr + r] = im[g];
                    }
                }
            }
        }
    }
}

// Each pair's depth in group g: the largest of its aligned run of
// KV_FIELD_PANEL_COLS / (2 NC) pairs (at most m; m where none is given).
inline std::vector<std::size_t> group_depths(const std::size_t* depth, std::size_t pairs,
                                             std::size_t m, std::size_t g) {
    std::vector<std::size_t> out(pairs, m);
    if (depth == nullptr) return out;
    const std::size_t run = KV_FIELD_PANEL_COLS / (2 * GROUP_NC[g]);
    for (std::size_t jl0 = 0; jl0 < pairs; jl0 += run) {
        const std::size_t jl1 = std::min(pairs, jl0 + run);
        std::size_t d = 0;
        for (std::size_t jl = jl0; jl < jl1; ++jl) d = std::max(d, depth[jl]);
        d = std::min(d, m);
        for (std::size_t jl = jl0; jl < jl1; ++jl) out[jl] = d;
    }
    return out;
}

// Row block of n pairs at out (the groups' sums, GROUP_AT apart) into the
// five components of each pair, in place; tmp holds KV_FIELD_DOUBLES n doubles.
inline void combine_row(double* out, std::size_t n, double rho, double* tmp) {
    std::memcpy(tmp, out, KV_FIELD_DOUBLES * n * sizeof(double));
    const double* g0 = tmp;                 // (S, ZZ) per pair
    const double* g1 = tmp + GROUP_AT[1] * n;  // (RZ, ZR)
    const double* g2 = tmp + GROUP_AT[2] * n;  // DD
    for (std::size_t p = 0; p < n; ++p) {
        const double sr = g0[4 * p], si = g0[4 * p + 1], zr = g0[4 * p + 2], zi = g0[4 * p + 3];
        const double dr = g2[2 * p], di = g2[2 * p + 1];
        double* o = out + KV_FIELD_DOUBLES * p;
        o[0] = 0.5 * (sr + dr);
        o[1] = 0.5 * (si + di);
        o[2] = 0.5 * (sr - dr);
        o[3] = 0.5 * (si - di);
        o[4] = rho * g1[4 * p];
        o[5] = rho * g1[4 * p + 1];
        o[6] = rho * g1[4 * p + 2];
        o[7] = rho * g1[4 * p + 3];
        o[8] = zr;
        o[9] = zi;
    }
}

}  // namespace field_grid_detail

// Fills out[((i * b + j) * c + l) * 5 + n] for the whole grid, as
// grid_six does for the six integrals (same inputs, threads, stop and
// budget; false when stop() ended the work early).
inline bool field_grid(const GridInputs& in, std::complex<double>* out, int threads,
                       const GridStop& stop, std::size_t budget,
                       const GridKernels* grid_kern = nullptr,
                       const NodeKernels* node_kern = nullptr,
                       const FieldGridKernels* field_kern = nullptr) {
    using grid_detail::for_each_item;
    using namespace field_grid_detail;
    const GridKernels& gk = grid_kern != nullptr ? *grid_kern : process_grid_kernels();
    const NodeKernels& nk = node_kern != nullptr ? *node_kern : process_node_kernels();
    const FieldGridKernels& fk = field_kern != nullptr ? *field_kern
                                                       : process_field_grid_kernels();
    const std::size_t a = in.a, pairs = in.b * in.c, m = in.m;
    if (a == 0 || pairs == 0) return true;
    double* const out_d = reinterpret_cast<double*>(out);
    const std::size_t ld = KV_FIELD_DOUBLES * pairs;  // doubles per output row
    if (m == 0) {
        std::fill(out_d, out_d + a * ld, 0.0);
        return true;
    }
    if (threads < 1) threads = 1;
    const std::size_t mr = gk.mr, pw = gk.pw;

    // Blocks as grid_six's: all of W if it takes at most half the budget
    // (three weights a node), pairs of H from the rest (each group's last
    // panel padded): room_for gives the rows per block and the pairs of H
    // the rest holds, over K nodes and KW weights a row.
    budget = std::max(budget, KV_GRID_MIN_BUDGET);
    const std::size_t a_pad = (a + mr - 1) / mr * mr;
    auto room_for = [&](std::size_t K, std::size_t KW, std::size_t& rows_sb) {
        const std::size_t row_bytes = GROUPS * KW * sizeof(double);
        rows_sb = a_pad;
        if (a_pad * row_bytes > budget / 2) rows_sb = std::max(mr, budget / 2 / row_bytes / mr * mr);
        const std::size_t pad_bytes = GROUPS * pw * K * sizeof(double);
        const std::size_t left = budget - std::min(budget, rows_sb * row_bytes + pad_bytes);
        return left / (K * KV_FIELD_DOUBLES * sizeof(double));  // pairs of H
    };
    // each group's pair depths; nodes beyond the deepest pair are no part
    // of the products
    std::vector<std::size_t> depth[GROUPS];
    std::size_t m_used = 0;
    for (std::size_t g = 0; g < GROUPS; ++g) {
        depth[g] = group_depths(in.depth, pairs, m, g);
        m_used = std::max(m_used, *std::max_element(depth[g].begin(), depth[g].end()));
    }
    if (m_used == 0) {
        std::fill(out_d, out_d + a * ld, 0.0);
        return true;
    }
    grid_detail::Nodes nd;
    grid_detail::node_factors(in, m_used, nk, nd, threads);
    std::vector<double> coef_re, coef_im;
    field_coefficients(nd, coef_re, coef_im);
    const std::size_t K = m_used;
    const std::size_t KW = nd.real ? K : 2 * K;
    std::size_t rows_sb = 0;
    const std::size_t fit = room_for(K, KW, rows_sb);
    // whole runs of coupled pairs per block, unless one block holds all: at
    // least one run whatever the budget (so no panel of any path straddles
    // two runs; beyond the budget only for rules of tens of thousands of
    // nodes)
    const std::size_t pairs_sb =
        std::min(pairs, std::max(KV_FIELD_PAIR_RUN, fit / KV_FIELD_PAIR_RUN * KV_FIELD_PAIR_RUN));
    std::size_t panels_sb[GROUPS], h_at[GROUPS + 1] = {0};
    std::vector<std::size_t> panel_depth[GROUPS];
    for (std::size_t g = 0; g < GROUPS; ++g) {
        panels_sb[g] = (2 * GROUP_NC[g] * pairs_sb + pw - 1) / pw;
        h_at[g + 1] = h_at[g] + panels_sb[g] * K * pw;
        panel_depth[g].resize(panels_sb[g]);
    }

    // not cleared: every entry is written before it is read
    const std::size_t w_size = rows_sb * KW;
    const std::unique_ptr<double[]> wbuf(new double[GROUPS * w_size]);
    const std::unique_ptr<double[]> hbuf(new double[h_at[GROUPS]]);
    std::vector<BesselRoom> rooms(static_cast<std::size_t>(threads));
    const std::size_t work = height_work(pairs_sb, in.c);
    const std::unique_ptr<double[]> hwork(new double[work * static_cast<std::size_t>(threads)]);
    const std::size_t groups_per_item = std::max<std::size_t>(1, KV_GRID_ITEM_ROWS / mr);
    const std::size_t panels_per_item = std::max<std::size_t>(1, KV_GRID_ITEM_COLS / pw);
    const std::size_t acc_room = groups_per_item * mr * panels_per_item * pw;
    const std::unique_ptr<double[]> accs(new double[acc_room * static_cast<std::size_t>(threads)]);
    const std::size_t row_room = KV_FIELD_DOUBLES * pairs_sb;
    const std::unique_ptr<double[]> rows_tmp(
        new double[row_room * static_cast<std::size_t>(threads)]);
    double* const wg_of[GROUPS] = {wbuf.get(), wbuf.get() + w_size, wbuf.get() + 2 * w_size};

    for (std::size_t i0 = 0; i0 < a; i0 += rows_sb) {
        const std::size_t rows = std::min(rows_sb, a - i0);
        const std::size_t rgroups = (rows + mr - 1) / mr;
        // W: one item per row group
        for_each_item(rgroups, threads, stop, [&](std::size_t g, int t) {
            double* const w[GROUPS] = {wg_of[0] + g * KW * mr, wg_of[1] + g * KW * mr,
                                       wg_of[2] + g * KW * mr};
            for (std::size_t r = 0; r < mr; ++r) {
                const std::size_t i = i0 + g * mr + r;
                if (i < a) {
                    bessel_row(nd, nk, fk, in.rho[i], w, mr, r, rooms[t]);
                } else {
                    for (std::size_t e = 0; e < GROUPS; ++e) {
                        for (std::size_t k = 0; k < KW; ++k) w[e][k * mr + r] = 0.0;
                    }
                }
            }
        });
        for (std::size_t jl0 = 0; jl0 < pairs; jl0 += pairs_sb) {
            if (stop()) return false;
            const std::size_t jl1 = std::min(pairs, jl0 + pairs_sb);
            const std::size_t np = jl1 - jl0;
            std::size_t cols[GROUPS], panels[GROUPS], node_items[GROUPS], item_of[GROUPS + 1] = {0};
            for (std::size_t g = 0; g < GROUPS; ++g) {
                cols[g] = 2 * GROUP_NC[g] * np;
                panels[g] = (cols[g] + pw - 1) / pw;
                // a panel's pairs share its first pair's depth
                std::size_t deepest = 0;
                for (std::size_t p = 0; p < panels[g]; ++p) {
                    panel_depth[g][p] = depth[g][jl0 + p * pw / (2 * GROUP_NC[g])];
                    deepest = std::max(deepest, panel_depth[g][p]);
                }
                node_items[g] = (deepest + KV_GRID_NODE_ITEM - 1) / KV_GRID_NODE_ITEM;
                item_of[g + 1] = item_of[g] + node_items[g];
                // the padding of the group's last panel
                if (cols[g] % pw != 0) {
                    std::fill(hbuf.get() + h_at[g] + (panels[g] - 1) * K * pw,
                              hbuf.get() + h_at[g] + panels[g] * K * pw, 0.0);
                }
            }
            for_each_item(item_of[GROUPS], threads, stop, [&](std::size_t it, int t) {
                std::size_t g = 0;
                while (it >= item_of[g + 1]) ++g;
                const std::size_t nq = it - item_of[g];
                const std::size_t plane = GROUP_PLANE[g] * K;
                HeightBlock hb{nd.gp_re.data(), nd.gp_im.data(), nd.gm_re.data(),
                               nd.gm_im.data(), coef_re.data() + plane,
                               coef_im.data() + plane, K, nq * KV_GRID_NODE_ITEM,
                               std::min(K, (nq + 1) * KV_GRID_NODE_ITEM), in.z, in.zp, in.c,
                               jl0, jl1, hbuf.get() + h_at[g], K, pw,
                               hwork.get() + work * static_cast<std::size_t>(t),
                               depth[g].data()};
                (GROUP_NC[g] == 1 ? fk.heights1 : fk.heights2)(hb);
            });
            // the products: items of row groups x panels, group after group
            const std::size_t row_items = (rgroups + groups_per_item - 1) / groups_per_item;
            std::size_t item_at[GROUPS + 1] = {0}, col_items[GROUPS];
            for (std::size_t g = 0; g < GROUPS; ++g) {
                col_items[g] = (panels[g] + panels_per_item - 1) / panels_per_item;
                item_at[g + 1] = item_at[g] + row_items * col_items[g];
            }
            for_each_item(item_at[GROUPS], threads, stop, [&](std::size_t it, int t) {
                std::size_t g = 0;
                while (it >= item_at[g + 1]) ++g;
                const std::size_t local = it - item_at[g];
                const std::size_t gi = local / col_items[g], ci = local % col_items[g];
                const std::size_t g0 = gi * groups_per_item, p0 = ci * panels_per_item;
                const std::size_t r0 = g0 * mr, c0 = p0 * pw;
                const ProductBlock pb{wg_of[g] + g0 * KW * mr,
                                      hbuf.get() + h_at[g] + p0 * K * pw,
                                      K,
                                      std::min(groups_per_item, rgroups - g0),
                                      std::min(panels_per_item, panels[g] - p0),
                                      std::min(groups_per_item * mr, rows - r0),
                                      std::min(panels_per_item * pw, cols[g] - c0),
                                      out_d + (i0 + r0) * ld + KV_FIELD_DOUBLES * jl0 +
                                          GROUP_AT[g] * np + c0,
                                      ld,
                                      accs.get() + acc_room * static_cast<std::size_t>(t),
                                      !nd.real,
                                      panel_depth[g].data() + p0};
                gk.product(pb);
            });
            // each row's groups into its points' components
            for_each_item(rgroups, threads, stop, [&](std::size_t g, int t) {
                double* tmp = rows_tmp.get() + row_room * static_cast<std::size_t>(t);
                for (std::size_t r = 0; r < mr; ++r) {
                    const std::size_t i = i0 + g * mr + r;
                    if (i < a) {
                        combine_row(out_d + i * ld + KV_FIELD_DOUBLES * jl0, np, in.rho[i], tmp);
                    }
                }
            });
        }
    }
    return !stop();
}

}  // namespace kv899
