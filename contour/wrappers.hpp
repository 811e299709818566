// The real-axis part of a point's contour as integrands of one real
// parameter: the head bowed above the real axis by a half sine, and the tail
// on the real axis.  Core is the kernel: `void operator()(cplx lam, cplx* F)`
// yielding N values at a complex lambda.
#pragma once

#include <cmath>
#include <complex>
#include <type_traits>
#include <utility>

#include "vecmath/isa_scalar.hpp"
#include "vecmath/member_tables.hpp"
#include "vecmath/node_tables.hpp"
#include "contour/common.hpp"
#include "contour/segment.hpp"

namespace kv_contour {

// Whether a kernel evaluates many complex lambda at once:
//     void Core::many(const double* lam_re, const double* lam_im, int n, cplx* F) const;
// (F[i*N + k]), each lambda's values those of its evaluation alone.
template <class Core, class = void>
struct core_evaluates_many : std::false_type {};
template <class Core>
struct core_evaluates_many<Core, std::void_t<decltype(std::declval<const Core&>().many(
                                     std::declval<const double*>(), std::declval<const double*>(),
                                     0, std::declval<cplx*>()))>> : std::true_type {};

// The kernel at n lambda, with the kernel's own vector evaluation when it
// has one, node by node otherwise.
template <int N, class Core>
inline void core_at(const Core& core, const double* lam_re, const double* lam_im, int n,
                    cplx* F) noexcept {
    if constexpr (core_evaluates_many<Core>::value) {
        core.many(lam_re, lam_im, n, F);
    } else {
        for (int i = 0; i < n; ++i) core(cplx(lam_re[i], lam_im[i]), F + i * N);
    }
}

// Whether a kernel can take double-double real parts of lambda, and wants
// them now (far out: vecmath/double_double.hpp):
//     bool Core::phase_dd;
//     void Core::operator()(cplx lam, double lam_re_lo, cplx* F) const;
//     void Core::many(const double* lam_re, const double* lam_re_lo,
//                     const double* lam_im, int n, cplx* F) const;
template <class Core, class = void>
struct core_takes_low_parts : std::false_type {};
template <class Core>
struct core_takes_low_parts<Core, std::void_t<decltype(bool(std::declval<const Core&>().phase_dd))>>
    : std::true_type {};

template <class Core>
inline bool core_wants_low_parts(const Core& core) noexcept {
    if constexpr (core_takes_low_parts<Core>::value) {
        return core.phase_dd;
    } else {
        (void)core;
        return false;
    }
}

// The kernel at one lambda whose real part is the double-double
// Re lam + lam_re_lo (a kernel without the double-double form ignores it).
template <int N, class Core>
inline void core_at_lo(const Core& core, const cplx& lam, double lam_re_lo, cplx* F) noexcept {
    if constexpr (core_takes_low_parts<Core>::value) {
        core(lam, lam_re_lo, F);
    } else {
        (void)lam_re_lo;
        core(lam, F);
    }
}

// The same at n lambda.
template <int N, class Core>
inline void core_at_lo(const Core& core, const double* lam_re, const double* lam_re_lo,
                       const double* lam_im, int n, cplx* F) noexcept {
    if constexpr (core_takes_low_parts<Core>::value) {
        core.many(lam_re, lam_re_lo, lam_im, n, F);
    } else {
        (void)lam_re_lo;
        core_at<N>(core, lam_re, lam_im, n, F);
    }
}

// lambda(t) = t + i*delta*sin(pi t / L) on [0, L]: leaves the origin, rises
// to delta at L/2 and rejoins the real axis at L, so branch points and poles
// on or just below the real axis inside (0, L) are passed above.
template <int N, class Core>
struct HeadWrap {
    const Core* core;
    double L;
    double delta;

    struct Node {
        const Core* core;
        double L, delta, kappa;
        // lambda(t) and kappa cos(theta), the bow and its derivative's slope
        void place(double t, double& lam_im, double& kc) const noexcept {
            const double theta = (KV_PI * t) / L;
            double s, c;
            kv899::IsaScalar::sincos_u10(theta, s, c);  // the column head's sine
            lam_im = delta * s;
            kc = kappa * c;
        }
        // times lambda'(t) = 1 + i*kappa*cos(theta)
        static void turn(const cplx* F, double kc, cplx* g) noexcept {
            for (int k = 0; k < N; ++k) {
                g[k] = cplx(F[k].real() - kc * F[k].imag(), kc * F[k].real() + F[k].imag());
            }
        }
        void operator()(double t, cplx* g) const noexcept {
            double im, kc;
            place(t, im, kc);
            cplx F[N];
            (*core)(cplx(t, im), F);
            turn(F, kc, g);
        }
        void many(const double* t, int n, cplx* g) const noexcept {
            // the bow on the vector path: the same 1-ulp sincos, lane for lane
            alignas(64) double im[KV_NODE_CHUNK], cs[KV_NODE_CHUNK];
            kv899::process_node_kernels().bow(t, static_cast<std::size_t>(n), L, delta, im, cs);
            cplx F[KV_NODE_CHUNK * N];
            core_at<N>(*core, t, im, n, F);
            for (int i = 0; i < n; ++i) turn(F + i * N, kappa * cs[i], g + i * N);
        }
        // Double-double parameters t + t_lo: the kernel's phase lambda rho
        // takes t_lo.  The bow's phase pi t / L is at most pi, so the bow
        // (of height delta, with delta rho of order detour) and its slope
        // take the double t.
        bool low_parts() const noexcept { return core_wants_low_parts(*core); }
        void operator()(double t, double t_lo, cplx* g) const noexcept {
            double im, kc;
            place(t, im, kc);
            cplx F[N];
            core_at_lo<N>(*core, cplx(t, im), t_lo, F);
            turn(F, kc, g);
        }
        void many(const double* t, const double* t_lo, int n, cplx* g) const noexcept {
            alignas(64) double im[KV_NODE_CHUNK], cs[KV_NODE_CHUNK];
            kv899::process_node_kernels().bow(t, static_cast<std::size_t>(n), L, delta, im, cs);
            cplx F[KV_NODE_CHUNK * N];
            core_at_lo<N>(*core, t, t_lo, im, n, F);
            for (int i = 0; i < n; ++i) turn(F + i * N, kappa * cs[i], g + i * N);
        }
    };
    Node start() const noexcept { return Node{core, L, delta, (KV_PI / L) * delta}; }
};

// lambda(t) = t on the real axis: the Bessel argument stays exactly real.
template <int N, class Core>
struct TailWrap {
    const Core* core;

    struct Node {
        const Core* core;
        void operator()(double t, cplx* g) const noexcept { (*core)(cplx(t, 0.0), g); }
        void many(const double* t, int n, cplx* g) const noexcept {
            const double zero[KV_NODE_CHUNK] = {};
            core_at<N>(*core, t, zero, n, g);
        }
        // double-double parameters t + t_lo (the kernel's phase takes t_lo)
        bool low_parts() const noexcept { return core_wants_low_parts(*core); }
        void operator()(double t, double t_lo, cplx* g) const noexcept {
            core_at_lo<N>(*core, cplx(t, 0.0), t_lo, g);
        }
        void many(const double* t, const double* t_lo, int n, cplx* g) const noexcept {
            const double zero[KV_NODE_CHUNK] = {};
            core_at_lo<N>(*core, t, t_lo, zero, n, g);
        }
    };
    Node start() const noexcept { return Node{core}; }
};

}  // namespace kv_contour
