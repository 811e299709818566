// The node kernel of the dipole's field integrals, written once over an
// instruction-set description `I` like the six-integral kernel beside it
// (node_kernel.hpp); the one-lane instantiation is what a single node
// gives, and every vector lane gives its bits.
//
// A node carries two Bessel-type weights, w0 of order 0 and w1 of order 1
// divided by its argument: J0(lam rho) and J1(lam rho)/(lam rho) on the real
// axis and the head, and direction * H0^(k)(lam rho)/2 and
// direction * H1^(k)(lam rho)/(2 lam rho) on the rays.  With the height
// factor E = exp(zp gm - z gp), N = 2 lam E, D = k_m^2 gp + k_p^2 gm and
//   C0 = N/(gp + gm)   (the TE factor P_0),   C1 = N/D   (the TM factor P_1),
//   P4 = -gp gm C1,    U = lam^2 C1,
// the five components of the transmitted dyadic in the frame of the
// horizontal offset (rho-hat, phi-hat, z-hat), each over k_m^2, are
//   rr = C0 w1 + P4 (w0 - w1)          phph = C0 (w0 - w1) + P4 w1
//   rz = gp U rho w1                   zr   = gm U rho w1
//   zz = U w0
// (rho w1 = J1(lam rho)/lam: lam^2 rho w1 = lam J1).  The README derives
// them.
//
// Internal linkage throughout (see member_tables.hpp).
#pragma once

#include <cstddef>

#include "vecmath/elementary.hpp"
#include "vecmath/node_kernel.hpp"
#include "vecmath/node_tables.hpp"

namespace kv899 {
namespace {

template <class I>
inline Cx<I> c_add(const Cx<I>& a, const Cx<I>& b) {
    return Cx<I>{I::add(a.re, b.re), I::add(a.im, b.im)};
}

// Nodes [i, i + W): component k of node i at k * n + i; lam_lo, when not
// null, the low parts of double-double Re lam, which the height factor
// takes into its exponent with pm.height_dd (node_kernel.hpp).
template <class I>
inline void dipole_run(const PointNodeMedia& pm, double rho, const double* lam_re,
                       const double* lam_im, const double* lam_lo, const double* w0r,
                       const double* w0i, const double* w1r, const double* w1i, std::size_t n,
                       std::size_t i, double* f_re, double* f_im) {
    using V = typename I::V;
    const FactorMedia& md = pm.media;
    const Cx<I> lam{I::load(lam_re + i), I::load(lam_im + i)};
    V lo;
    Cx<I> gp, gm;
    const Cx<I> Nv = node_numerator<I>(pm, lam, height_lo<I>(pm, lam_lo, i, lo), gp, gm);
    const Cx<I> sum = c_add<I>(gp, gm);
    const Cx<I> C0 = cdiv_c99<I>(Nv.re, Nv.im, sum.re, sum.im);
    const Cx<I> D = c_add<I>(c_mul<I>(c_set<I>(md.k_m2[0], md.k_m2[1]), gp),
                             c_mul<I>(c_set<I>(md.k_p2[0], md.k_p2[1]), gm));
    const Cx<I> C1 = cdiv_c99<I>(Nv.re, Nv.im, D.re, D.im);
    const Cx<I> P4 = c_mul<I>(c_neg<I>(c_mul<I>(gp, gm)), C1);
    const Cx<I> U = c_mul<I>(c_mul<I>(lam, lam), C1);
    const Cx<I> w0{I::load(w0r + i), I::load(w0i + i)};
    const Cx<I> w1{I::load(w1r + i), I::load(w1i + i)};
    const Cx<I> wd{I::sub(w0.re, w1.re), I::sub(w0.im, w1.im)};
    const V r = I::set1(rho);
    const Cx<I> rw1{I::mul(w1.re, r), I::mul(w1.im, r)};
    const Cx<I> F[5] = {
        c_add<I>(c_mul<I>(C0, w1), c_mul<I>(P4, wd)),
        c_add<I>(c_mul<I>(C0, wd), c_mul<I>(P4, w1)),
        c_mul<I>(c_mul<I>(gp, U), rw1),
        c_mul<I>(c_mul<I>(gm, U), rw1),
        c_mul<I>(U, w0),
    };
    for (std::size_t k = 0; k < 5; ++k) {
        I::store(f_re + k * n + i, F[k].re);
        I::store(f_im + k * n + i, F[k].im);
    }
}

template <class I>
void dipole_nodes(const PointNodeMedia& pm, double rho, const double* lam_re,
                  const double* lam_im, const double* lam_lo, const double* w0r,
                  const double* w0i, const double* w1r, const double* w1i, std::size_t n,
                  double* f_re, double* f_im) {
    std::size_t i = 0;
    for (; i + I::W <= n; i += I::W) {
        dipole_run<I>(pm, rho, lam_re, lam_im, lam_lo, w0r, w0i, w1r, w1i, n, i, f_re, f_im);
    }
    for (; i < n; ++i) {
        dipole_run<IsaScalar>(pm, rho, lam_re, lam_im, lam_lo, w0r, w0i, w1r, w1i, n, i, f_re,
                              f_im);
    }
}

}  // namespace
}  // namespace kv899
