// The grid engine's per-point error estimate: the check rule's differences
// on the grid's axes, and the floors below which no rule is more accurate,
// put together at every point of the grid rho x z x zp,
//
//   rel[i, j, l] = (s fmax(low[i, l], top[j, l]) + floor[i, j, l]) / size[i, j, l]
//                  + fixed[j, l],
//   floor = near[i, l] + tail[i] far[j, l]   (inf where that is NaN),
//   size  = max_n |values[i, j, l, n]|       (NaN where a |component| is),
//
// and NaN where the size is not finite.  Every step is one IEEE operation
// (+, x, /, sqrt, fmax, compare), taken in this order, so the bits are the
// same on any machine (the size as largest_magnitude takes it).  Nothing
// here throws.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kv899 {

// |x + iy| from IEEE-exact operations alone (so the same bits everywhere,
// which a libm hypot does not promise): big sqrt(1 + (small / big)^2),
// within two units in the last place.  inf where either part is infinite,
// else NaN where either is NaN.
inline double hypot_exact(double x, double y) noexcept {
    const double ax = std::fabs(x), ay = std::fabs(y);
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (ax == inf || ay == inf) return inf;
    if (std::isnan(ax) || std::isnan(ay)) return std::numeric_limits<double>::quiet_NaN();
    const double big = ax < ay ? ay : ax, small = ax < ay ? ax : ay;
    if (big == 0.0) return 0.0;
    const double r = small / big;
    return big * std::sqrt(1.0 + r * r);
}

// Re^2 + Im^2 within the range where its square root is |x| to within two
// units in the last place: finite and far from underflow.
inline constexpr double KV_SQUARES_FLOOR = 0x1p-960;

// |x|: sqrt(Re^2 + Im^2) where that lies in range, else hypot_exact.
inline double magnitude(std::complex<double> x) noexcept {
    const double e = x.real() * x.real() + x.imag() * x.imag();
    if (e >= KV_SQUARES_FLOOR && e <= std::numeric_limits<double>::max()) return std::sqrt(e);
    return hypot_exact(x.real(), x.imag());
}

// max_n magnitude(v[n s]) over n < count (count > 0), NaN where any is NaN;
// where every Re^2 + Im^2 is finite and the largest in range, that is
// sqrt of the largest (sqrt is monotone), at a fraction of the cost.
// N > 0: count is N and s is 1 (the packed rows of the engines, unrolled).
template <std::size_t N = 0>
inline double largest_magnitude(const std::complex<double>* v, std::int64_t s,
                                std::size_t count) noexcept {
    const std::size_t n_all = N > 0 ? N : count;
    const std::int64_t step = N > 0 ? 1 : s;
    double q = 0.0;
    bool finite = true;
    for (std::size_t n = 0; n < n_all; ++n) {
        const std::complex<double> x = v[static_cast<std::int64_t>(n) * step];
        const double e = x.real() * x.real() + x.imag() * x.imag();
        finite = finite && e <= std::numeric_limits<double>::max();   // false for inf, NaN
        q = e > q ? e : q;
    }
    if (finite && q >= KV_SQUARES_FLOOR) return std::sqrt(q);
    double size = 0.0;
    for (std::size_t n = 0; n < n_all; ++n) {
        const double m = magnitude(v[static_cast<std::int64_t>(n) * step]);
        if (n == 0 || std::isnan(m)) {
            size = m;
        } else if (!std::isnan(size) && m > size) {
            size = m;
        }
    }
    return size;
}

// fmax(x, y) (the number where the other is NaN), inline.
inline double fmax_of(double x, double y) noexcept {
    return std::isnan(x) ? y : std::isnan(y) ? x : x < y ? y : x;
}

// The operands of the estimate; values[i, j, l, n] sits at
// values + i s0 + j s1 + l s2 + n s3 (strides in complex values), the
// other arrays packed in C order of the shapes named.
struct EstimateInputs {
    const std::complex<double>* values;
    std::int64_t s0, s1, s2, s3;
    std::size_t a, b, c, components;
    const double* low;    // (a, c)
    const double* top;    // (b, c)
    const double* near;   // (a, c)
    const double* tail;   // (a)
    const double* far;    // (b, c)
    const double* fixed;  // (b, c)
    double safety;
};

namespace estimate_detail {

template <std::size_t N>
void rows(const EstimateInputs& in, double* rel, int threads) noexcept {
    const std::int64_t a = static_cast<std::int64_t>(in.a);
    const std::size_t b = in.b, c = in.c;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1 && a > 1)
    for (std::int64_t i = 0; i < a; ++i) {
        const double tail = in.tail[i];
        for (std::size_t j = 0; j < b; ++j) {
            const std::complex<double>* row = in.values + i * in.s0 + static_cast<std::int64_t>(j) * in.s1;
            double* out = rel + (static_cast<std::size_t>(i) * b + j) * c;
            for (std::size_t l = 0; l < c; ++l) {
                const double size = largest_magnitude<N>(row + static_cast<std::int64_t>(l) * in.s2,
                                                         in.s3, in.components);
                if (!std::isfinite(size)) {
                    out[l] = nan;
                    continue;
                }
                const std::size_t il = static_cast<std::size_t>(i) * c + l, jl = j * c + l;
                const double absolute = in.safety * fmax_of(in.low[il], in.top[jl]);
                double floor = in.near[il] + tail * in.far[jl];
                if (std::isnan(floor)) floor = inf;
                out[l] = (absolute + floor) / size + in.fixed[jl];
            }
        }
    }
}

}  // namespace estimate_detail

// rel (a, b, c, packed) on `threads` threads, rows of rho shared out.
inline void grid_estimate(const EstimateInputs& in, double* rel, int threads) noexcept {
    if (in.components == 0) {
        std::fill(rel, rel + in.a * in.b * in.c, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    if (in.components == 6 && in.s3 == 1) {
        estimate_detail::rows<6>(in, rel, threads);
    } else {
        estimate_detail::rows<0>(in, rel, threads);
    }
}

// The check rule's differences along one axis of the grid, spread over it.
// The check was evaluated at rows i_idx (p of them) and heights j_idx (q),
// check[u, v, l, n] packed; values[i, j, l, n] at values + i s0 + j s1 +
// l s2 + n s3.  For each check point, d = max_n magnitude(check - values)
// (NaN where any is, or where d is not finite); over the axis
// `across` (1: the heights, keeping the rows; 0: the rows, keeping the
// heights) the largest d that is a number (NaN where none is).  The kept
// points sit at `picked` (ascending) of 0 .. n - 1, and every position k
// takes the larger of the two kept values around it: those at the first
// picked index >= k (the last where none is) and at the one before it.
struct AxisDifferenceInputs {
    const std::complex<double>* check;
    const std::complex<double>* values;
    std::int64_t s0, s1, s2, s3;
    const std::int64_t* i_idx;
    std::size_t p;
    const std::int64_t* j_idx;
    std::size_t q;
    std::size_t c, components;
    int across;           // 1 or 0
    std::size_t n;        // positions of the kept axis
};

// out (n, c); kept (p or q, c) is scratch.
inline void axis_differences(const AxisDifferenceInputs& in, double* kept, double* out) noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t c = in.c, N = in.components;
    const std::size_t n_kept = in.across == 1 ? in.p : in.q;
    const std::int64_t* picked = in.across == 1 ? in.i_idx : in.j_idx;
    std::fill(kept, kept + n_kept * c, nan);
    for (std::size_t u = 0; u < in.p; ++u) {
        for (std::size_t v = 0; v < in.q; ++v) {
            const std::complex<double>* ch = in.check + ((u * in.q + v) * c) * N;
            const std::complex<double>* va = in.values + in.i_idx[u] * in.s0 + in.j_idx[v] * in.s1;
            double* k_row = kept + (in.across == 1 ? u : v) * c;
            for (std::size_t l = 0; l < c; ++l) {
                // the largest magnitude, NaN where any is (as a maximum over
                // the components of NumPy's takes it)
                double d = nan;
                for (std::size_t m = 0; m < N; ++m) {
                    const std::complex<double> x = ch[l * N + m];
                    const std::complex<double> y = va[static_cast<std::int64_t>(l) * in.s2 +
                                                      static_cast<std::int64_t>(m) * in.s3];
                    const double e =
                        magnitude(std::complex<double>(x.real() - y.real(), x.imag() - y.imag()));
                    if (m == 0 || std::isnan(e) || (!std::isnan(d) && e > d)) d = e;
                }
                if (!std::isfinite(d)) continue;
                double& top = k_row[l];
                if (std::isnan(top) || d > top) top = d;
            }
        }
    }
    if (n_kept == 0) return;
    std::size_t right = 0;
    for (std::size_t k = 0; k < in.n; ++k) {
        while (right + 1 < n_kept && picked[right] < static_cast<std::int64_t>(k)) ++right;
        const std::size_t left = right > 0 ? right - 1 : 0;
        for (std::size_t l = 0; l < c; ++l) {
            out[k * c + l] = fmax_of(kept[left * c + l], kept[right * c + l]);
        }
    }
}

// A sum over nodes with J0's envelope as weight, in node order:
//   out[i, m] = sum_q env(i, q) weighted[q, m],
//   env(i, q) = min(1, sqrt(2 / ((pi |lam_q|) rho_i)))  (NaN where that is),
// each term one product and one sum, so the same bits on every machine
// (a BLAS product's order and fusing follow the CPU).  out (a, m) packed,
// weighted (q, m) packed.
inline void envelope_sum(const double* rho, std::size_t a, const double* lam_abs, std::size_t q,
                         const double* weighted, std::size_t m, double* out) noexcept {
    constexpr double pi = 3.141592653589793;
    std::fill(out, out + a * m, 0.0);
    for (std::size_t i = 0; i < a; ++i) {
        double* row = out + i * m;
        for (std::size_t k = 0; k < q; ++k) {
            const double r = std::sqrt(2.0 / (pi * lam_abs[k] * rho[i]));
            const double env = std::isnan(r) ? r : (1.0 < r ? 1.0 : r);
            const double* w = weighted + k * m;
            for (std::size_t n = 0; n < m; ++n) row[n] += env * w[n];
        }
    }
}

namespace estimate_detail {

// component_errors of a packed row of N components where every Re^2 + Im^2
// lies in range (false, nothing written, otherwise): each |v| is then the
// square root of its own and the size that of the largest, as magnitude
// and largest_magnitude take them, in one sweep.
template <std::size_t N>
inline bool plain_row(const std::complex<double>* v, double error, double* out) noexcept {
    double e[N];
    double q = 0.0;
    bool in_range = true;
    for (std::size_t n = 0; n < N; ++n) {
        e[n] = v[n].real() * v[n].real() + v[n].imag() * v[n].imag();
        in_range = in_range && e[n] >= KV_SQUARES_FLOOR &&
                   e[n] <= std::numeric_limits<double>::max();
        q = e[n] > q ? e[n] : q;
    }
    if (!in_range) return false;
    const double absolute = error * std::sqrt(q);
    if (absolute == 0.0) {
        for (std::size_t n = 0; n < N; ++n) out[n] = 0.0;
        return true;
    }
    double m[N];
    for (std::size_t n = 0; n < N; ++n) m[n] = std::sqrt(e[n]);
    for (std::size_t n = 0; n < N; ++n) out[n] = absolute / m[n];
    return true;
}

}  // namespace estimate_detail

// Each component's error relative to itself from its row's estimate
// error[i] (relative to the row's largest component): rel[i, n] =
// error[i] size[i] / |values[i, n]|, size = largest_magnitude of the row;
// 0 where error[i] size[i] is 0, NaN where the size is not finite.
// values[i, n] at values + i s0 + n s1, rel packed (rows x components).
inline void component_errors(const std::complex<double>* values, std::int64_t s0,
                             std::int64_t s1, std::size_t rows, std::size_t components,
                             const double* error, double* rel, int threads) noexcept {
    const std::int64_t n_rows = static_cast<std::int64_t>(rows);
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1 && n_rows > 1)
    for (std::int64_t i = 0; i < n_rows; ++i) {
        const std::complex<double>* v = values + i * s0;
        double* out = rel + static_cast<std::size_t>(i) * components;
        if (components == 0) continue;
        if (components == 6 && s1 == 1 && estimate_detail::plain_row<6>(v, error[i], out)) continue;
        const double size = largest_magnitude<0>(v, s1, components);
        const double absolute = error[i] * size;
        for (std::size_t n = 0; n < components; ++n) {
            out[n] = !std::isfinite(size) ? nan
                     : absolute == 0.0   ? 0.0
                                         : absolute / magnitude(v[static_cast<std::int64_t>(n) * s1]);
        }
    }
}

}  // namespace kv899
