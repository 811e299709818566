// The grid engine: six integrals at every point of a grid rho x z x zp from
// one set of nodes shared by the whole grid,
//
//   out[i, j, l, n] = sum_q W[i, q] H[q, (j, l, n)],
//   W[i, q] = B_kind(q)(lam_q rho_i),  B_0 = J0, B_1 = H0^(1)/2, B_2 = H0^(2)/2,
//   H[q, (j, l, n)] = (w_q P_n(lam_q) E_m(q, l)) E_p(q, j),
//   E_m(q, l) = exp(zp_l gm(lam_q)),  E_p(q, j) = exp(-z_j gp(lam_q)),
//
// with the weights w_q given (panel weight times d lam / d t).  The Bessel
// and Hankel weights are computed once per (rho, node), the height factors
// once per (node, height), and the sum is one real matrix product
// (grid_tables.hpp): with real weights (every node real and of kind 0)
// out = W H directly, one step per node; otherwise two steps per node,
//   Re out: + Re W Re H, then + Im W (-Im H);  Im out: + Re W Im H, then + Im W Re H,
// node after node in the order given.  Every output
// element has this order on every path, for every thread count and every
// tiling, so it has the same bits.
//
// Memory: the packed W of a block of rows and H of a block of (z, zp)
// pairs, W sized to a budget, H to KV_GRID_H_BLOCK (and the budget).
// Nothing throws inside the parallel regions: the per-thread room is taken
// before them.
#pragma once

#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "single_point/ray.hpp"
#include "vecmath/grid_tables.hpp"
#include "vecmath/node_tables.hpp"

namespace kv899 {

// Whether to abandon the work (asked between items of it, from any thread).
struct GridStop {
    bool (*ask)(void*) = nullptr;
    void* context = nullptr;
    bool operator()() const noexcept { return ask != nullptr && ask(context); }
};

struct GridInputs {
    double k_p;
    std::complex<double> k_m;
    const std::complex<double>* lam;
    const std::complex<double>* w;
    const std::int64_t* kind;  // 0, 1 or 2 (checked by the caller)
    std::size_t m;
    const double* rho;
    std::size_t a;
    const double* z;
    std::size_t b;
    const double* zp;
    std::size_t c;
    // Nodes summed per pair (j, l), depth[j * c + l]: the pair's sums run
    // over the first nodes only, the two pairs 2t and 2t + 1 over the
    // larger of their depths (a panel of the product holds columns of at
    // most those two on every path); null: every pair sums all m nodes.
    const std::size_t* depth = nullptr;
    // Complex values from one output row (one rho) to the next: at least
    // 6 b c (0: exactly that, the rows packed).
    std::size_t out_row = 0;
};

// Scratch of the packed operands at most this many bytes, unless one row of
// W and one (z, zp) pair of H need more (never fewer than these rows and
// pairs are packed at once).
inline constexpr std::size_t KV_GRID_MIN_BUDGET = std::size_t{16} << 20;

// Rows (of rho) and columns per product item: the item's slice of W (rows
// x the product's pass depth) stays in the second-level cache, its slice of
// H (pass depth x columns) in the first, and every H slice is fetched once
// for all the rows of the item.
inline constexpr std::size_t KV_GRID_ITEM_ROWS = 192;
inline constexpr std::size_t KV_GRID_ITEM_COLS = 32;
// Bytes of the right operand's panels per column block (pairs of heights).
inline constexpr std::size_t KV_GRID_H_BLOCK = std::size_t{384} << 10;
inline constexpr std::size_t KV_GRID_MIN_PAIRS = 8;
// Nodes per item of the height factors, and per pass of the Bessel weights.
inline constexpr std::size_t KV_GRID_NODE_ITEM = 128;
inline constexpr std::size_t KV_GRID_BESSEL_PASS = 256;
// Pair blocks per thread from which each block is one thread's whole: with
// fewer, the last blocks would leave threads idle.
inline constexpr std::size_t KV_GRID_OWN_BLOCKS = 4;

namespace grid_detail {

// Runs f(item) for item in [0, n) on `threads` threads, handed out one at a
// time; items are skipped once stop() says so.  f must not throw.
template <class F>
void for_each_item(std::size_t n, int threads, const GridStop& stop, F&& f) noexcept {
    const std::int64_t count = static_cast<std::int64_t>(n);
    if (threads <= 1 || count <= 1) {
        for (std::int64_t t = 0; t < count; ++t) {
            if (stop()) return;
            f(static_cast<std::size_t>(t), 0);
        }
        return;
    }
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (std::int64_t t = 0; t < count; ++t) {
        if (stop()) continue;
        f(static_cast<std::size_t>(t), omp_get_thread_num());
    }
}

// The node planes and factors every block shares.
struct Nodes {
    std::size_t m = 0;
    bool real = true;  // every node real and of kind 0: real weights W
    std::vector<double> lam_re, lam_im;
    std::vector<double> gp_re, gp_im, gm_re, gm_im, coef_re, coef_im;
    std::vector<std::size_t> of_kind[3];
    // the nodes of kind 0 at a real lam, and at a complex one
    std::vector<std::size_t> j0_real, j0_complex;
};

inline void node_factors(const GridInputs& in, std::size_t m, const NodeKernels& nk, Nodes& nd,
                         int threads = 1);

// The factors of every node of the inputs.
inline void node_factors(const GridInputs& in, const NodeKernels& nk, Nodes& nd) {
    node_factors(in, in.m, nk, nd);
}

// The factors of the first m nodes of the inputs, in items of
// KV_GRID_NODE_ITEM nodes shared by `threads` threads (each node's factors
// are its own: the same bits however the nodes are cut).
inline void node_factors(const GridInputs& in, std::size_t m, const NodeKernels& nk, Nodes& nd,
                         int threads) {
    nd.m = m;
    nd.lam_re.resize(m);
    nd.lam_im.resize(m);
    std::vector<double> w_re(m), w_im(m);
    for (std::size_t q = 0; q < m; ++q) {
        nd.lam_re[q] = in.lam[q].real();
        nd.lam_im[q] = in.lam[q].imag();
        w_re[q] = in.w[q].real();
        w_im[q] = in.w[q].imag();
        const std::int64_t k = in.kind[q];
        nd.of_kind[k].push_back(q);
        if (k == 0) (nd.lam_im[q] == 0.0 ? nd.j0_real : nd.j0_complex).push_back(q);
        nd.real = nd.real && k == 0 && nd.lam_im[q] == 0.0;
    }
    for (std::vector<double>* v : {&nd.gp_re, &nd.gp_im, &nd.gm_re, &nd.gm_im}) v->resize(m);
    nd.coef_re.resize(6 * m);
    nd.coef_im.resize(6 * m);
    const std::complex<double> k_p(in.k_p, 0.0);
    const std::complex<double> k_p2 = k_p * k_p;
    const std::complex<double> k_m2 = in.k_m * in.k_m;
    const FactorMedia md{{k_p.real(), k_p.imag()},
                         {in.k_m.real(), in.k_m.imag()},
                         {k_p2.real(), k_p2.imag()},
                         {k_m2.real(), k_m2.imag()}};
    for_each_item((m + KV_GRID_NODE_ITEM - 1) / KV_GRID_NODE_ITEM, threads, GridStop{},
                  [&](std::size_t it, int) {
                      const std::size_t q0 = it * KV_GRID_NODE_ITEM;
                      const std::size_t n = std::min(KV_GRID_NODE_ITEM, m - q0);
                      const FactorNodes fn{nd.lam_re.data() + q0, nd.lam_im.data() + q0,
                                           w_re.data() + q0, w_im.data() + q0, n};
                      const FactorOut fo{nd.gp_re.data() + q0, nd.gp_im.data() + q0,
                                         nd.gm_re.data() + q0, nd.gm_im.data() + q0,
                                         nd.coef_re.data() + q0, nd.coef_im.data() + q0, m};
                      nk.factors(md, fn, fo);
                  });
}

// Room of one thread for the Bessel weights of one pass.
struct BesselRoom {
    double x[KV_GRID_BESSEL_PASS], y[KV_GRID_BESSEL_PASS];
    double vr[KV_GRID_BESSEL_PASS], vi[KV_GRID_BESSEL_PASS];
    unsigned char done[KV_GRID_BESSEL_PASS];
};

// The node lists of the weights' four kernels: J0 at real nodes, at
// complex ones, then H0^(1) and H0^(2).
inline const std::vector<std::size_t>& kernel_nodes(const Nodes& nd, int group) {
    return group == 0 ? nd.j0_real : group == 1 ? nd.j0_complex : nd.of_kind[group - 1];
}

// One pass of the weights: the nodes p0 .. p0 + KV_GRID_BESSEL_PASS - 1 of
// kernel list `group`.
struct BesselPass {
    int group;
    std::size_t p0;
};

// Every pass of the weights, list by list, in the order of their nodes.
inline std::vector<BesselPass> bessel_passes(const Nodes& nd) {
    std::vector<BesselPass> passes;
    for (int group = 0; group < 4; ++group) {
        const std::size_t n = kernel_nodes(nd, group).size();
        for (std::size_t p0 = 0; p0 < n; p0 += KV_GRID_BESSEL_PASS) passes.push_back({group, p0});
    }
    return passes;
}

// Row r of row group g (W' packed, see grid_tables.hpp) at rho: the weights
// of the nodes of one pass.  J0 of a real argument comes from the grid's
// own real kernel (grid_bessel.hpp), of a complex one from the node
// kernels.  Kind 2 is asked of the H0^(1) kernel at the conjugate argument
// and conjugated back, as kv680::hankel0 does.  Each weight is its own
// (the kernels' lanes are independent): the same bits however the passes
// and rows are shared out.
inline void bessel_pass(const Nodes& nd, const NodeKernels& nk, const GridKernels& gk, double rho,
                        double* wg, std::size_t mr, std::size_t r, BesselRoom& room,
                        BesselPass pass) {
    const int group = pass.group;
    const std::vector<std::size_t>& idx = kernel_nodes(nd, group);
    const int kind = group == 0 ? 0 : group - 1;
    const std::size_t n = std::min(KV_GRID_BESSEL_PASS, idx.size() - pass.p0);
    const std::size_t* ix = idx.data() + pass.p0;
    for (std::size_t s = 0; s < n; ++s) {
        room.x[s] = nd.lam_re[ix[s]] * rho;
        room.y[s] = nd.lam_im[ix[s]] * rho;
    }
    if (group == 0) {
        gk.j0_real(room.x, n, room.vr);
        for (std::size_t s = 0; s < n; ++s) room.vi[s] = 0.0;
    } else if (kind == 0) {
        nk.j0(room.x, room.y, n, room.vr, room.vi, nullptr, nullptr, nullptr);
    } else {
        const double sgn = kind == 1 ? 1.0 : -1.0;
        double yk[KV_GRID_BESSEL_PASS];
        for (std::size_t s = 0; s < n; ++s) yk[s] = sgn * room.y[s];
        nk.hankel1(room.x, yk, n, room.vr, room.vi, room.done, nullptr);
        for (std::size_t s = 0; s < n; ++s) {
            std::complex<double> h;
            if (room.done[s]) {
                h = std::complex<double>(room.vr[s], sgn * room.vi[s]);
            } else {
                h = kv680::hankel0(kind, std::complex<double>(room.x[s], room.y[s]));
            }
            room.vr[s] = 0.5 * h.real();
            room.vi[s] = 0.5 * h.imag();
        }
    }
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t q = ix[s];
        if (nd.real) {
            wg[q * mr + r] = room.vr[s];
        } else {
            wg[(2 * q) * mr + r] = room.vr[s];
            wg[(2 * q + 1) * mr + r] = room.vi[s];
        }
    }
}

// The weights of one pass of a padding row (beyond the grid's rows): 0.
inline void zero_pass(const Nodes& nd, double* wg, std::size_t mr, std::size_t r,
                      BesselPass pass) {
    const std::vector<std::size_t>& idx = kernel_nodes(nd, pass.group);
    const std::size_t n = std::min(KV_GRID_BESSEL_PASS, idx.size() - pass.p0);
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t q = idx[pass.p0 + s];
        if (nd.real) {
            wg[q * mr + r] = 0.0;
        } else {
            wg[(2 * q) * mr + r] = 0.0;
            wg[(2 * q + 1) * mr + r] = 0.0;
        }
    }
}

}  // namespace grid_detail

// Fills out[i * R + (j * c + l) * 6 + n] for the whole grid, R = in.out_row
// (6 b c when 0).  `threads`
// threads share the items of each phase; `budget` bounds the packed
// operands (at least KV_GRID_MIN_BUDGET).  Returns false when stop() ended
// the work early (the result is then incomplete).  Allocation failures
// throw std::bad_alloc before any parallel work of their block.
inline bool grid_six(const GridInputs& in, std::complex<double>* out, int threads,
                     const GridStop& stop, std::size_t budget,
                     const GridKernels* grid_kern = nullptr,
                     const NodeKernels* node_kern = nullptr) {
    using grid_detail::for_each_item;
    const GridKernels& gk = grid_kern != nullptr ? *grid_kern : process_grid_kernels();
    const NodeKernels& nk = node_kern != nullptr ? *node_kern : process_node_kernels();
    const std::size_t a = in.a, pairs = in.b * in.c, m = in.m;
    if (a == 0 || pairs == 0) return true;
    double* const out_d = reinterpret_cast<double*>(out);
    const std::size_t ld = in.out_row > 6 * pairs ? 2 * in.out_row : 12 * pairs;  // doubles per row
    auto zero_rows = [&]() {
        for (std::size_t i = 0; i < a; ++i) std::fill(out_d + i * ld, out_d + i * ld + 12 * pairs, 0.0);
    };
    if (m == 0) {
        zero_rows();
        return true;
    }
    if (threads < 1) threads = 1;
    // each pair's depth, the pairs 2t and 2t + 1 taking the larger of theirs;
    // nodes beyond the deepest pair are no part of the product
    std::vector<std::size_t> depth(pairs, m);
    if (in.depth != nullptr) {
        for (std::size_t jl = 0; jl < pairs; jl += 2) {
            std::size_t d = in.depth[jl];
            if (jl + 1 < pairs) d = std::max(d, in.depth[jl + 1]);
            d = std::min(d, m);
            depth[jl] = d;
            if (jl + 1 < pairs) depth[jl + 1] = d;
        }
    }
    const std::size_t m_used = *std::max_element(depth.begin(), depth.end());
    if (m_used == 0) {
        zero_rows();
        return true;
    }
    grid_detail::Nodes nd;
    grid_detail::node_factors(in, m_used, nk, nd, threads);
    const std::size_t K = m_used;                   // rows of H
    const std::size_t KW = nd.real ? K : 2 * K;     // weights per row of W
    const std::size_t mr = gk.mr, pw = gk.pw;

    // Blocks: all of W if it takes at most half the budget, else as many
    // rows as half the budget holds; pairs of H from the rest.
    budget = std::max(budget, KV_GRID_MIN_BUDGET);
    const std::size_t row_bytes = KW * sizeof(double);
    const std::size_t a_pad = (a + mr - 1) / mr * mr;
    std::size_t rows_sb = a_pad;
    if (a_pad * row_bytes > budget / 2) rows_sb = std::max(mr, budget / 2 / row_bytes / mr * mr);
    const std::size_t left = budget - std::min(budget, rows_sb * row_bytes);
    const std::size_t pair_bytes = K * 12 * sizeof(double);
    // an even number of pairs per block (a block's panels never straddle two
    // pairs of different depths), as many as KV_GRID_H_BLOCK holds: the
    // block's panels stay in the second-level cache while every row sweeps
    // them, and the scratch is small (fresh memory costs its first touch);
    // but at least KV_GRID_MIN_PAIRS where the budget allows, for W is read
    // again for every block
    const std::size_t fit = std::min(left, KV_GRID_H_BLOCK) / pair_bytes;
    const std::size_t floor_pairs =
        std::min(KV_GRID_MIN_PAIRS, std::max<std::size_t>(2, left / pair_bytes));
    std::size_t pairs_sb = std::min(pairs, std::max(fit, floor_pairs) / 2 * 2);
    // with several threads, blocks small enough that each thread has a few
    // (see own_blocks below), where every block keeps two pairs or more
    const std::size_t want = KV_GRID_OWN_BLOCKS * static_cast<std::size_t>(threads);
    if (threads > 1 && (pairs + pairs_sb - 1) / pairs_sb < want && pairs >= 2 * want) {
        pairs_sb = pairs / want / 2 * 2;
    }
    const std::size_t panels_sb = (12 * pairs_sb + pw - 1) / pw;

    // Two ways to share the pair blocks of a row block between threads:
    // where there are enough of them, each block is a thread's from its
    // height factors to its last product tile (its panels stay in that
    // core's cache, and one parallel region serves the row block);
    // otherwise each block's factors and then its tiles are shared out in
    // two regions of their own.  Every output element's sum is the same
    // either way.
    const std::size_t blocks = (pairs + pairs_sb - 1) / pairs_sb;
    const std::size_t h_room = panels_sb * K * pw;
    const bool own_blocks = threads > 1 && blocks >= want &&
                            static_cast<std::size_t>(threads) * h_room * sizeof(double) <= left;
    const std::size_t rooms_h = own_blocks ? static_cast<std::size_t>(threads) : 1;

    // not cleared: every entry is written before it is read (every node
    // lies in one pass of one kernel's list)
    const std::unique_ptr<double[]> wbuf(new double[rows_sb * KW]);
    const std::vector<grid_detail::BesselPass> passes = grid_detail::bessel_passes(nd);
    const std::unique_ptr<double[]> hbuf(new double[h_room * rooms_h]);
    std::vector<std::size_t> panel_depth(panels_sb * rooms_h);
    std::vector<grid_detail::BesselRoom> rooms(static_cast<std::size_t>(threads));
    const std::size_t work = height_work(pairs_sb, in.c);
    const std::unique_ptr<double[]> hwork(new double[work * static_cast<std::size_t>(threads)]);
    const std::size_t groups_per_item = std::max<std::size_t>(1, KV_GRID_ITEM_ROWS / mr);
    const std::size_t panels_per_item = std::max<std::size_t>(1, KV_GRID_ITEM_COLS / pw);
    const std::size_t acc_room = groups_per_item * mr * panels_per_item * pw;
    const std::unique_ptr<double[]> accs(new double[acc_room * static_cast<std::size_t>(threads)]);

    for (std::size_t i0 = 0; i0 < a; i0 += rows_sb) {
        const std::size_t rows = std::min(rows_sb, a - i0);
        const std::size_t groups = (rows + mr - 1) / mr;
        // W: one item per row group and pass of nodes
        for_each_item(groups * passes.size(), threads, stop, [&](std::size_t it, int t) {
            const std::size_t g = it / passes.size();
            const grid_detail::BesselPass pass = passes[it % passes.size()];
            double* wg = wbuf.get() + g * KW * mr;
            for (std::size_t r = 0; r < mr; ++r) {
                const std::size_t i = i0 + g * mr + r;
                if (i < a) {
                    grid_detail::bessel_pass(nd, nk, gk, in.rho[i], wg, mr, r, rooms[t], pass);
                } else {
                    grid_detail::zero_pass(nd, wg, mr, r, pass);
                }
            }
        });
        const std::size_t row_items = (groups + groups_per_item - 1) / groups_per_item;
        // The pair block from jl0 in room h: its panels' depths (the depth
        // of the block's deepest panel returned), the padding of its last
        // panel, its height factors for the nodes of item it, and its
        // product tiles (item it of row_items x col_items), each on thread t.
        auto block_cols = [&](std::size_t jl0) { return 12 * (std::min(pairs, jl0 + pairs_sb) - jl0); };
        auto prepare = [&](std::size_t jl0, std::size_t h) {
            const std::size_t cols = block_cols(jl0);
            const std::size_t panels = (cols + pw - 1) / pw;
            double* hb = hbuf.get() + h * h_room;
            if (cols % pw != 0) std::fill(hb + (panels - 1) * K * pw, hb + panels * K * pw, 0.0);
            std::size_t block_depth = 0;
            for (std::size_t p = 0; p < panels; ++p) {
                // the panel's first column belongs to the pair of the block
                // whose depth every column of it shares
                panel_depth[h * panels_sb + p] = depth[jl0 + p * pw / 12];
                block_depth = std::max(block_depth, panel_depth[h * panels_sb + p]);
            }
            return block_depth;
        };
        auto heights = [&](std::size_t jl0, std::size_t h, std::size_t it, int t) {
            HeightBlock hb{nd.gp_re.data(), nd.gp_im.data(), nd.gm_re.data(),
                           nd.gm_im.data(), nd.coef_re.data(), nd.coef_im.data(),
                           K, it * KV_GRID_NODE_ITEM,
                           std::min(K, (it + 1) * KV_GRID_NODE_ITEM), in.z, in.zp, in.c,
                           jl0, std::min(pairs, jl0 + pairs_sb), hbuf.get() + h * h_room, K, pw,
                           hwork.get() + work * static_cast<std::size_t>(t),
                           depth.data()};
            gk.heights(hb);
        };
        auto tiles = [&](std::size_t jl0, std::size_t h, std::size_t it, std::size_t col_items,
                         std::size_t per_item, int t) {
            const std::size_t cols = block_cols(jl0);
            const std::size_t panels = (cols + pw - 1) / pw;
            const std::size_t gi = it / col_items, ci = it % col_items;
            const std::size_t g0 = gi * per_item, p0 = ci * panels_per_item;
            const std::size_t r0 = g0 * mr, c0 = p0 * pw;
            const ProductBlock pb{wbuf.get() + g0 * KW * mr,
                                  hbuf.get() + h * h_room + p0 * K * pw,
                                  K,
                                  std::min(per_item, groups - g0),
                                  std::min(panels_per_item, panels - p0),
                                  std::min(per_item * mr, rows - r0),
                                  std::min(panels_per_item * pw, cols - c0),
                                  out_d + (i0 + r0) * ld + 12 * jl0 + c0,
                                  ld,
                                  accs.get() + acc_room * static_cast<std::size_t>(t),
                                  !nd.real,
                                  panel_depth.data() + h * panels_sb + p0};
            gk.product(pb);
        };
        auto col_items_of = [&](std::size_t jl0) {
            const std::size_t panels = (block_cols(jl0) + pw - 1) / pw;
            return (panels + panels_per_item - 1) / panels_per_item;
        };
        auto node_items_of = [](std::size_t block_depth) {
            return (block_depth + KV_GRID_NODE_ITEM - 1) / KV_GRID_NODE_ITEM;
        };
        if (own_blocks) {
            for_each_item(blocks, threads, stop, [&](std::size_t bi, int t) {
                const std::size_t jl0 = bi * pairs_sb, h = static_cast<std::size_t>(t);
                const std::size_t items = node_items_of(prepare(jl0, h));
                for (std::size_t it = 0; it < items; ++it) heights(jl0, h, it, t);
                const std::size_t col_items = col_items_of(jl0);
                for (std::size_t it = 0; it < row_items * col_items; ++it) {
                    if (stop()) return;
                    tiles(jl0, h, it, col_items, groups_per_item, t);
                }
            });
            if (stop()) return false;
            continue;
        }
        for (std::size_t jl0 = 0; jl0 < pairs; jl0 += pairs_sb) {
            if (stop()) return false;
            const std::size_t items = node_items_of(prepare(jl0, 0));
            for_each_item(items, threads, stop,
                          [&](std::size_t it, int t) { heights(jl0, 0, it, t); });
            // the product: items of row groups x panels, at least two a
            // thread where the rows allow
            const std::size_t col_items = col_items_of(jl0);
            std::size_t per_item = groups_per_item, n_rows = row_items;
            const std::size_t want_rows =
                (2 * static_cast<std::size_t>(threads) + col_items - 1) / col_items;
            if (threads > 1 && n_rows < want_rows) {
                per_item = std::max<std::size_t>(1, (groups + want_rows - 1) / want_rows);
                n_rows = (groups + per_item - 1) / per_item;
            }
            for_each_item(n_rows * col_items, threads, stop, [&](std::size_t it, int t) {
                tiles(jl0, 0, it, col_items, per_item, t);
            });
        }
    }
    return !stop();
}

}  // namespace kv899
