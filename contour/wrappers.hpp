// The real-axis part of a point's contour as integrands of one real
// parameter: the head bowed above the real axis by a half sine, and the tail
// on the real axis.  Core is the kernel: `void operator()(cplx lam, cplx* F)`
// yielding N values at a complex lambda.
#pragma once

#include <cmath>
#include <complex>

#include "columns/isa_scalar.hpp"
#include "contour/common.hpp"

namespace kv_contour {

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
        void operator()(double t, cplx* g) const noexcept {
            const double theta = (KV_PI * t) / L;
            double s, c;
            kv899::IsaScalar::sincos_u10(theta, s, c);  // the column head's sine
            const cplx lam(t, delta * s);
            cplx F[N];
            (*core)(lam, F);
            // times lambda'(t) = 1 + i*kappa*cos(theta)
            const double kc = kappa * c;
            for (int k = 0; k < N; ++k) {
                g[k] = cplx(F[k].real() - kc * F[k].imag(), kc * F[k].real() + F[k].imag());
            }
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
    };
    Node start() const noexcept { return Node{core}; }
};

}  // namespace kv_contour
