// The column path of a dipole's field integrals: one fixed rule per column
// of equal rho (the six integrals' rule, column_rule.hpp: the same head,
// tail and rays, the same refinement and ladder), and per node the field's
// five coefficients
//   C_c = w [A_c J0 + B_c J1(x)/x](lam rho)      (the Hankel halves on the rays)
// -- the dipole node kernel's integrands (vecmath/field_kernel.hpp) without
// their height factor -- so that a member at (z, zp) is the member kernel's
// sum  sum_q C_c(q) exp(zp gm - z gp)  (member_tables.hpp), its sixth
// coefficient plane zero.
//
// Unlike the six integrals' rule, whose weights carry J0 (or H0/2), the
// field's keeps each node's bare weight (Gauss weight times d lam / d t)
// and its two Bessel weights apart until the coefficients are made.  Far
// out (kv680::phase_in_double_double) both Bessel weights take their phase
// lam rho in double-double, as the six integrals' rule does.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "columns/column_member.hpp"
#include "columns/column_rule.hpp"
#include "columns/fixed_rule.hpp"
#include "columns/scratch.hpp"
#include "single_point/point_plan.hpp"
#include "single_point/ray.hpp"
#include "vecmath/double_double.hpp"
#include "vecmath/isa_scalar.hpp"
#include "vecmath/node_tables.hpp"

namespace kv899 {

// Components of a field member: rr, phph, rz, zr, zz over k_m^2.
inline constexpr int KV_FIELD_MEMBER_N = 5;

// A field column's tables: the six integrals' scratch (nodes, bare weights,
// decay constants, the five coefficients and a zero plane) and the two
// Bessel weights of every node.
struct FieldScratch : Scratch {
    Plane b0r, b0i, b1r, b1i;

    std::size_t bytes() const noexcept {
        return Scratch::bytes() +
               (b0r.capacity() + b0i.capacity() + b1r.capacity() + b1i.capacity()) *
                   sizeof(double);
    }
    void release() noexcept {
        Scratch::release();
        for (Plane* v : {&b0r, &b0i, &b1r, &b1i}) Plane().swap(*v);
    }
};

// The calling thread's field scratch, kept between columns and calls.
inline FieldScratch& field_thread_scratch() noexcept {
    thread_local FieldScratch s;
    return s;
}

inline void release_if_large(FieldScratch& s) noexcept {
    if (s.bytes() > KV_SCRATCH_KEEP_BYTES) s.release();
}

namespace field_detail {

using kv680::KV_COS_PI_4;
using kv680::KV_SIN_PI_4;

// Makes room for m more nodes after the current n; returns where they start.
inline std::size_t grow(FieldScratch& s, std::size_t m) {
    const std::size_t base = detail::grow(s, m);
    for (Plane* v : {&s.b0r, &s.b0i, &s.b1r, &s.b1i}) detail::fit(*v, s.n);
    return base;
}

// J0 and J1(x)/x at x = lam rho of nodes [base, base + n); t_lo, when not
// null, the double-double low parts of Re lam.
inline void bessel(FieldScratch& s, const NodeKernels& kern, std::size_t base, std::size_t n,
                   double rho, const double* t_lo) {
    constexpr std::size_t CH = detail::KV_NODE_CHUNK;
    double x[CH], y[CH], xl[CH];
    for (std::size_t c0 = 0; c0 < n; c0 += CH) {
        const std::size_t nc = n - c0 < CH ? n - c0 : CH;
        const std::size_t at = base + c0;
        for (std::size_t i = 0; i < nc; ++i) {
            x[i] = s.lam_re[at + i] * rho;
            y[i] = s.lam_im[at + i] * rho;
            if (t_lo != nullptr) {
                xl[i] = phase_lo<IsaScalar>(s.lam_re[at + i], t_lo[c0 + i], rho, x[i]);
            }
        }
        kern.j0(x, y, nc, s.b0r.data() + at, s.b0i.data() + at, s.b1r.data() + at,
                s.b1i.data() + at, t_lo != nullptr ? xl : nullptr);
    }
}

// H1^(2) at conj(x) from H1^(1) at x, as hankel2_of_conjugate for order 0.
inline cplx hankel1_2_of_conjugate(const cplx& x, const cplx& h1) noexcept {
    if (x.real() > 0.0 && x.imag() > 0.0 && std::isfinite(h1.real()) &&
        std::isfinite(h1.imag()) && h1.real() != 0.0 && h1.imag() != 0.0) {
        return cplx(h1.real(), -h1.imag());
    }
    return kv680::hankel1_order1(2, cplx(x.real(), -x.imag()));
}

}  // namespace field_detail

// Builds nodes, bare weights and Bessel weights of the column, as
// column_rule does for the six integrals (same inputs, reserve, threads,
// kernels and stop; the same nodes).
inline void field_column_rule(const ColumnInputs& in, FieldScratch& s, std::size_t reserve = 0,
                              int threads = 1, const NodeKernels* kernels = nullptr,
                              const BuildStop& stop = BuildStop{}) {
    using field_detail::KV_COS_PI_4;
    using field_detail::KV_SIN_PI_4;
    const kv680::Plan plan = column_plan(in);
    s.n = 0;
    for (Plane* v : {&s.lam_re, &s.lam_im, &s.w_re, &s.w_im, &s.b0r, &s.b0i, &s.b1r, &s.b1i}) {
        detail::fit(*v, reserve);
    }
    const double L = plan.L, lam_c = plan.lam_c, delta = plan.delta, rho = in.rho;
    const NodeKernels& kern = kernels != nullptr ? *kernels : column_node_kernels();
    constexpr std::size_t chunk = detail::KV_NODE_CHUNK;
    const bool dd = kv680::phase_in_double_double(plan, rho);
    std::vector<double>* t_lo = dd ? &s.t_lo : nullptr;
    const auto lows = [&s, dd](std::size_t b) { return dd ? s.t_lo.data() + b : nullptr; };

    // head: lam = t + i delta sin(pi t / L), weight w (1 + i kappa cos(pi t / L))
    detail::head_seeds(plan, in, s.seeds);
    sub_seed(s.seeds, rho, s.breaks);
    fixed_gauss(s.breaks, in.p, in.gx, in.gw, in.m, s.t_nodes, s.t_weights, t_lo);
    const double kappa = (KV_PI / L) * delta;
    std::size_t base = field_detail::grow(s, s.t_nodes.size());
    detail::for_each_range(s.t_nodes.size(), chunk, threads, [&](std::size_t b, std::size_t e) {
        double cs[chunk];
        kern.bow(s.t_nodes.data() + b, e - b, L, delta, s.lam_im.data() + base + b, cs);
        for (std::size_t i = b; i < e; ++i) {
            const double w = s.t_weights[i];
            s.lam_re[base + i] = s.t_nodes[i];
            s.w_re[base + i] = w;
            s.w_im[base + i] = (kappa * cs[i - b]) * w;
        }
        field_detail::bessel(s, kern, base + b, e - b, rho, lows(b));
    }, stop);

    // tail: real nodes from L towards lambda_c
    s.seeds.assign({L, lam_c});
    sub_seed(s.seeds, rho, s.breaks);
    fixed_gauss(s.breaks, in.p, in.gx, in.gw, in.m, s.t_nodes, s.t_weights, t_lo);
    base = field_detail::grow(s, s.t_nodes.size());
    detail::for_each_range(s.t_nodes.size(), chunk, threads, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            s.lam_re[base + i] = s.t_nodes[i];
            s.lam_im[base + i] = 0.0;
            s.w_re[base + i] = s.t_weights[i];
            s.w_im[base + i] = 0.0;
        }
        field_detail::bessel(s, kern, base + b, e - b, rho, lows(b));
    }, stop);

    // rays
    detail::ray_parameters(plan, in, s, t_lo);
    const double alpha = KV_COS_PI_4, beta = KV_SIN_PI_4;
    const std::size_t R = s.t_nodes.size();
    if (rho == 0.0) {
        // one ray, J0(0) = 1 and the limit J1(x)/x -> 1/2
        base = field_detail::grow(s, R);
        detail::single_ray(s, base, lam_c);
        for (std::size_t i = 0; i < R; ++i) {
            s.b0r[base + i] = 1.0;
            s.b0i[base + i] = 0.0;
            s.b1r[base + i] = 0.5;
            s.b1i[base + i] = 0.0;
        }
        return;
    }
    // all nodes of the upward ray (the H^(1) halves), then all of the
    // downward ray (H^(2)), whose nodes are the conjugates of the upward ones
    base = field_detail::grow(s, 2 * R);
    detail::for_each_range(R, chunk, threads, [&](std::size_t b, std::size_t e) {
        double xr[chunk], xi[chunk], xl[chunk], h0r[chunk], h0i[chunk], h1r[chunk], h1i[chunk];
        unsigned char done0[chunk], done1[chunk];
        const std::size_t n = e - b;
        for (std::size_t i = 0; i < n; ++i) {
            detail::ray_argument(s, b + i, lam_c, rho, dd, xr[i], xi[i], xl[i]);
        }
        const double* lo = dd ? xl : nullptr;
        kern.hankel1(xr, xi, n, h0r, h0i, done0, lo);
        kern.hankel1_order1(xr, xi, n, h1r, h1i, done1, lo);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t up = base + b + i, down = up + R;
            const double t = s.t_nodes[b + i], w = s.t_weights[b + i];
            const cplx x_up(xr[i], xi[i]), x_down(xr[i], -xi[i]);
            const cplx a0 = done0[i] ? cplx(h0r[i], h0i[i]) : kv680::hankel0(1, x_up);
            const cplx a1 = done1[i] ? cplx(h1r[i], h1i[i]) : kv680::hankel1_order1(1, x_up);
            const cplx d0 = hankel2_of_conjugate(x_up, a0);
            const cplx d1 = field_detail::hankel1_2_of_conjugate(x_up, a1);
            const cplx up0 = a0 / 2.0, up1 = (a1 / x_up) / 2.0;
            const cplx down0 = d0 / 2.0, down1 = (d1 / x_down) / 2.0;
            s.lam_re[up] = t * alpha + lam_c;
            s.lam_im[up] = t * beta;
            s.w_re[up] = w * alpha;
            s.w_im[up] = w * beta;
            s.lam_re[down] = t * alpha + lam_c;
            s.lam_im[down] = (-beta) * t;
            s.w_re[down] = w * alpha;
            s.w_im[down] = w * (-beta);
            s.b0r[up] = up0.real();
            s.b0i[up] = up0.imag();
            s.b1r[up] = up1.real();
            s.b1i[up] = up1.imag();
            s.b0r[down] = down0.real();
            s.b0i[down] = down0.imag();
            s.b1r[down] = down1.real();
            s.b1i[down] = down1.imag();
        }
    }, stop);
}

// The decay constants and the five field coefficients of every node (the
// sixth plane zero): the dipole node kernel at zero heights (its height
// factor exp(0) = 1) with the weights w B0 and w B1, on the process's
// vector path or `kernels`'; `threads` as for column_factors (same bits).
inline void field_column_factors(const cplx& k_p, const cplx& k_m, double rho, FieldScratch& s,
                                 int threads = 1, const NodeKernels* kernels = nullptr,
                                 const BuildStop& stop = BuildStop{}) {
    // the decay constants (and the six integrals' coefficients, replaced below)
    column_factors(k_p, k_m, s, threads, kernels, stop);
    const cplx k_p2 = k_p * k_p, k_m2 = k_m * k_m;
    const PointNodeMedia pm{{{k_p.real(), k_p.imag()},
                             {k_m.real(), k_m.imag()},
                             {k_p2.real(), k_p2.imag()},
                             {k_m2.real(), k_m2.imag()}},
                            0.0,
                            0.0};
    const NodeKernels& kern = kernels != nullptr ? *kernels : column_node_kernels();
    const std::size_t N = s.n;
    constexpr std::size_t CH = detail::KV_NODE_CHUNK;
    constexpr std::size_t F = KV_FIELD_MEMBER_N;
    detail::for_each_range(N, CH, threads, [&](std::size_t b, std::size_t e) {
        double w0r[CH], w0i[CH], w1r[CH], w1i[CH], fr[F * CH], fi[F * CH];
        const std::size_t n = e - b;
        for (std::size_t i = 0; i < n; ++i) {
            const cplx w(s.w_re[b + i], s.w_im[b + i]);
            const cplx w0 = w * cplx(s.b0r[b + i], s.b0i[b + i]);
            const cplx w1 = w * cplx(s.b1r[b + i], s.b1i[b + i]);
            w0r[i] = w0.real();
            w0i[i] = w0.imag();
            w1r[i] = w1.real();
            w1i[i] = w1.imag();
        }
        kern.dipole_nodes(pm, rho, s.lam_re.data() + b, s.lam_im.data() + b, nullptr, w0r, w0i, w1r,
                          w1i, n, fr, fi);
        for (std::size_t k = 0; k < F; ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                s.coef_re[k * N + b + i] = fr[k * n + i];
                s.coef_im[k * N + b + i] = fi[k * n + i];
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            s.coef_re[F * N + b + i] = 0.0;
            s.coef_im[F * N + b + i] = 0.0;
        }
    }, stop);
}

// `count` consecutive members of a field column into rows
// out[5*j .. 5*j+4], by the member kernel (its sixth sum, over the zero
// plane, dropped).
inline void field_column_members(const FieldScratch& s, const double* z, const double* zp,
                                 std::size_t count, cplx* out) {
    constexpr std::size_t BLOCK = 32;
    cplx rows[6 * BLOCK];
    for (std::size_t j0 = 0; j0 < count; j0 += BLOCK) {
        const std::size_t nj = count - j0 < BLOCK ? count - j0 : BLOCK;
        column_members(s, s.size(), z + j0, zp + j0, nj, rows);
        for (std::size_t j = 0; j < nj; ++j) {
            for (int k = 0; k < KV_FIELD_MEMBER_N; ++k) {
                out[KV_FIELD_MEMBER_N * (j0 + j) + k] = rows[6 * j + k];
            }
        }
    }
}

}  // namespace kv899
