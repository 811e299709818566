// Complex Bessel functions J0(z) and J1(z)/z of one complex argument.
//
// Four methods, chosen by the squared modulus u = |z|^2:
//   u < 1e-12        two-term Taylor formulas,
//   u < 64           power series (|z| < 8),
//   u < 625          Miller's backward recurrence normalised by the Neumann
//                    sum J0 + 2 (J2 + J4 + ...) = 1 (8 <= |z| < 25),
//   otherwise        Hankel's asymptotic expansion (also for NaN u).
// Each method has a real version, taken when Im z is exactly zero, so that
// real arguments give results with imaginary part +0.0.  Both functions are
// even, so the work is done on the argument with non-negative real part.
//
// Pure, reentrant, allocation free; it sits in the innermost node loop.
#pragma once

#include <array>
#include <cmath>
#include <complex>

#include "contour/common.hpp"

namespace kv_contour {

namespace detail {
constexpr std::array<double, 82> make_kv_inv() {
    std::array<double, 82> t{};
    t[0] = 0.0;
    for (int k = 1; k < 82; ++k) t[k] = 1.0 / static_cast<double>(k);
    return t;
}
}  // namespace detail

// KV_INV[k] = 1/k for 1 <= k <= 81, KV_INV[0] = 0: reciprocals for the series
// and the asymptotic coefficients, so the loops multiply instead of divide.
inline constexpr std::array<double, 82> KV_INV = detail::make_kv_inv();

namespace detail {

// Every method is written once for T = cplx (the complex path, on z' with
// non-negative real part) and T = double (the real path, on a = |x|).  The
// two differ only in these measures of size:
inline double sq_size(const cplx& v) noexcept { return sq_mod(v); }
inline double sq_size(double v) noexcept { return v * v; }
inline double part_size(const cplx& v) noexcept {
    return max_of(std::fabs(v.real()), std::fabs(v.imag()));
}
inline double part_size(double v) noexcept { return std::fabs(v); }
inline void cos_sin(const cplx& v, cplx& c, cplx& s) noexcept {
    c = std::cos(v);
    s = std::sin(v);
}
inline void cos_sin(double v, double& c, double& s) noexcept { ::sincos(v, &s, &c); }

// Power series with w = -z'^2/4: terms w^k/(k!)^2 for J0 and
// (1/2) w^k/(k!(k+1)!) for J1/z.  The J1/z sums are carried even when only
// J0 is wanted: their convergence is part of the stopping rule, so J0 has the
// same terms either way.
template <bool WithJ1, class T>
inline void j0_j1_series(const T& zp, const T& w, T& J0, T& J1) noexcept {
    T Tk(1.0), U(0.5), ST(1.0), SU(0.5);
    double MT = 1.0, MU = 0.25;
    for (int k = 0; k <= 78; ++k) {
        const double r1 = KV_INV[k + 1], r2 = KV_INV[k + 2];
        Tk = Tk * w * (r1 * r1);
        U = U * w * (r1 * r2);
        ST += Tk;
        SU += U;
        const double nT = sq_size(Tk), nU = sq_size(U);
        MT = max_of(MT, nT);
        MU = max_of(MU, nU);
        if (nT <= 1e-38 * MT && nU <= 1e-38 * MU) break;
    }
    J0 = ST;
    if (WithJ1) J1 = zp * SU;
}

// Miller's backward recurrence J_{n-1} = (2n/z) J_n - J_{n+1} from a tiny
// seed, rescaled by 1e-250 before it can overflow, normalised by the Neumann
// sum J0 + 2 (J2 + J4 + ...) = 1.
template <bool WithJ1, class T>
inline void j0_j1_recurrence(const T& zp, double u, T& J0, T& J1) noexcept {
    const T q = 2.0 / zp;
    const int n0 = 2 * static_cast<int>(0.75 * std::sqrt(u) + 16.0);
    T Jnp1(0.0), Jn(1e-280), S(0.0), J1s(0.0), Jlow(0.0);
    for (int n = n0; n >= 1; --n) {
        if ((n & 1) == 0) S += 2.0 * Jn;
        const T Jm = (static_cast<double>(n) * q) * Jn - Jnp1;
        if (n == 2) J1s = Jm;
        if (n == 1) {
            Jlow = Jm;
            break;
        }
        Jnp1 = Jn;
        Jn = Jm;
        if (part_size(Jm) > 1e250) {
            Jnp1 *= 1e-250;
            Jn *= 1e-250;
            S *= 1e-250;
            J1s *= 1e-250;
        }
    }
    if (part_size(Jlow) > 1e250) {
        Jlow *= 1e-250;
        S *= 1e-250;
        J1s *= 1e-250;
    }
    S += Jlow;
    const T s = 1.0 / S;
    J0 = Jlow * s;
    if (WithJ1) J1 = J1s * s;
}

// P and Q of Hankel's expansion of order 0 (mu = 0) or 1 (mu = 4), summed
// until the terms stop decreasing, fall below 1e-20, or 40 terms are used.
template <class T>
inline void hankel_pq(const T& v, double mu, T& P, T& Q) noexcept {
    T t(1.0);
    P = T(1.0);
    Q = T(0.0);
    double prev = KV_INF;
    for (int k = 1; k <= 40; ++k) {
        const double m = 2.0 * k - 1.0;
        const double c = (mu - m * m) * 0.125 * KV_INV[k];
        t = t * v * c;
        const double nt = sq_size(t);
        if (!(nt < prev)) break;  // past the smallest term of the series
        switch (k & 3) {
            case 1: Q += t; break;
            case 2: P -= t; break;
            case 3: Q -= t; break;
            default: P += t; break;
        }
        if (nt < 1e-40) break;
        prev = nt;
    }
}

// J0 = R [cos z (P0 + Q0) + sin z (P0 - Q0)] and its order-1 twin, with
// R = sqrt(2/(pi z)) / sqrt(2): the 1/sqrt(2) of cos(z - pi/4) and
// cos(z - 3 pi/4) written through cos z and sin z.
template <bool WithJ1, class T>
inline void j0_j1_asymptotic(const T& zp, T& J0, T& J1) noexcept {
    const T v = 1.0 / zp;
    T P0, Q0;
    hankel_pq(v, 0.0, P0, Q0);
    const T R = std::sqrt(1.0 / (KV_PI * zp));
    T cz, sz;
    cos_sin(zp, cz, sz);
    J0 = R * (cz * (P0 + Q0) + sz * (P0 - Q0));
    if (WithJ1) {
        T P1, Q1;
        hankel_pq(v, 4.0, P1, Q1);
        J1 = R * (cz * (Q1 - P1) + sz * (P1 + Q1));
    }
}

template <bool WithJ1, class T>
inline void j0_j1_method(const T& zp, const T& w, double u, T& J0, T& J1) noexcept {
    if (u < 64.0) {
        j0_j1_series<WithJ1>(zp, w, J0, J1);
    } else if (u < 625.0) {
        j0_j1_recurrence<WithJ1>(zp, u, J0, J1);
    } else {
        j0_j1_asymptotic<WithJ1>(zp, J0, J1);
    }
}

}  // namespace detail

namespace detail {

template <bool WithJ1>
inline void bessel_impl(const cplx& z, cplx& j0, cplx& j1x) noexcept {
    const double x = z.real(), y = z.imag();
    const double u = x * x + y * y;
    if (u < 1e-12) {
        const double d = x * x - y * y, p = 2.0 * x * y;
        j0 = cplx(1.0 - 0.25 * d, -0.25 * p);
        if (WithJ1) j1x = cplx(0.5 - 0.0625 * d, -0.0625 * p);
        return;
    }
    if (y == 0.0) {
        const double a = std::fabs(x);
        double J0 = 0.0, J1 = 0.0;
        j0_j1_method<WithJ1>(a, -(a * a) / 4.0, u, J0, J1);
        j0 = cplx(J0, 0.0);
        if (WithJ1) j1x = cplx(J1 / a, 0.0);
        return;
    }
    const cplx zp = (x < 0.0) ? -z : z;
    const double xp = zp.real(), yp = zp.imag();
    cplx J0, J1;
    j0_j1_method<WithJ1>(zp, cplx(-(xp * xp - yp * yp) / 4.0, -(2.0 * xp * yp) / 4.0), u, J0, J1);
    j0 = J0;
    if (WithJ1) j1x = J1 / zp;
}

}  // namespace detail

// j0 = J0(z), j1x = J1(z)/z.  Both outputs are always written; non-finite
// arguments give non-finite outputs and nothing is reported.
inline void bessel_j0_j1x(const cplx& z, cplx& j0, cplx& j1x) noexcept {
    detail::bessel_impl<true>(z, j0, j1x);
}

// J0 alone, bit for bit the j0 of bessel_j0_j1x: the kernels use only J0 and
// skip the order-1 expansion and the final division by z.
inline cplx bessel_j0(const cplx& z) noexcept {
    cplx j0, unused;
    detail::bessel_impl<false>(z, j0, unused);
    return j0;
}

}  // namespace kv_contour
