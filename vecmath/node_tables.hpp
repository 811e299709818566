// Plain records and entry points of the node kernels (node_kernel.hpp,
// bessel_kernel.hpp, elementary.hpp) built once per instruction set, like
// the member kernel (member_tables.hpp says why nothing here is inline).
#pragma once

#include <cstddef>

#include "vecmath/member_tables.hpp"

namespace kv899 {

// Wavenumbers and their squares as (re, im) pairs.
struct FactorMedia {
    double k_p[2], k_m[2], k_p2[2], k_m2[2];
};

// A point's media and heights, for its kernel at n nodes (point_nodes).
// height_dd: the height factor's exponent zp gamma_m - z gamma_p is carried
// in double-double when the nodes come with low parts (a point far above or
// below the interface; node_kernel.hpp, height_factor).
struct PointNodeMedia {
    FactorMedia media;
    double z, zp;
    bool height_dd = false;
};

// n nodes and their weights, real and imaginary parts in separate planes.
struct FactorNodes {
    const double* lam_re;
    const double* lam_im;
    const double* w_re;
    const double* w_im;
    std::size_t n;
};

// Decay constants per node, coefficient k of node i at k * stride + i.
struct FactorOut {
    double* gp_re;
    double* gp_im;
    double* gm_re;
    double* gm_im;
    double* coef_re;
    double* coef_im;
    std::size_t stride;
};

// n nodes of a piece of the rule: parameters t and Gauss weights w in, the
// complex nodes and their weights out.  t_lo, when not null, holds the low
// parts of double-double parameters t + t_lo (far out, where the phase
// lambda rho of a node must be exact to well below an ulp; see
// double_double.hpp); the nodes written out are the doubles t.
struct RuleNodes {
    const double* t;
    const double* w;
    double* lam_re;
    double* lam_im;
    double* w_re;
    double* w_im;
    std::size_t n;
    const double* t_lo = nullptr;
};

// From this modulus on, H0^(1) comes from Hankel's asymptotic expansion
// (node_kernel.hpp) instead of the special-function library.
inline constexpr double KV_HANKEL_ASYMPTOTIC = 20.0;

// The node kernels of one instruction set.  Elementary functions over n
// values are there for the tests: every path must give the scalar bits.
struct NodeKernels {
    void (*factors)(const FactorMedia&, const FactorNodes&, const FactorOut&);
    void (*head)(const RuleNodes&, double L, double delta, double kappa, double rho);
    void (*tail)(const RuleNodes&, double rho);
    // J0(x + iy) (and J1(z)/z when j1r is not null) of n arguments; x_lo,
    // when not null, the low parts of double-double real parts x + x_lo
    void (*j0)(const double* x, const double* y, std::size_t n, double* j0r, double* j0i,
               double* j1r, double* j1i, const double* x_lo);
    // The batch path's kernel at n nodes lam: F_k = P_k(lam) (E included),
    // times J0(lam rho) when with_j0, component k of node i at k * n + i --
    // lane for lane what kv680::J0Core and point_factors give at one node.
    // lam_lo, when not null: the low parts of double-double Re lam, which J0
    // takes into its phase, and the height factor into its exponent when
    // the media say height_dd.
    void (*point_nodes)(const PointNodeMedia&, double rho, bool with_j0, const double* lam_re,
                        const double* lam_im, const double* lam_lo, std::size_t n,
                        double* f_re, double* f_im);
    // The batch path's kernel at n nodes lam, times given weights m:
    // F_k = P_k(lam) m (E included), component k of node i at k * n + i --
    // lane for lane the C99 product of point_factors and the weight; lam_lo
    // as for point_nodes (the weights carry the phase).
    void (*point_nodes_times)(const PointNodeMedia&, const double* lam_re, const double* lam_im,
                              const double* lam_lo, const double* m_re, const double* m_im,
                              std::size_t n, double* f_re, double* f_im);
    // The head's bow at n parameters t: Im lam = delta sin(pi t / L) and
    // cos(pi t / L), by SLEEF's 1-ulp sincos (the scalar head's values).
    void (*bow)(const double* t, std::size_t n, double L, double delta, double* lam_im,
                double* cs);
    // H0^(1)(x) where |x| >= KV_HANKEL_ASYMPTOTIC (done[i] = 1), else
    // done[i] = 0; xr_lo, when not null, the low parts of double-double Re x
    void (*hankel1)(const double* xr, const double* xi, std::size_t n, double* hr, double* hi,
                    unsigned char* done, const double* xr_lo);
    // H1^(1)(x) where |x| >= KV_HANKEL_ASYMPTOTIC (done[i] = 1), else
    // done[i] = 0; xr_lo as for hankel1
    void (*hankel1_order1)(const double* xr, const double* xi, std::size_t n, double* hr,
                           double* hi, unsigned char* done, const double* xr_lo);
    // The dipole's field kernel at n nodes lam with the order-0 weights w0
    // and the order-1-over-argument weights w1 (field_kernel.hpp): five
    // components, component k of node i at k * n + i; lam_lo as for
    // point_nodes_times.
    void (*dipole_nodes)(const PointNodeMedia&, double rho, const double* lam_re,
                         const double* lam_im, const double* lam_lo, const double* w0r,
                         const double* w0i, const double* w1r, const double* w1i, std::size_t n,
                         double* f_re, double* f_im);
    // op 0: sqrt(a + ib); 1: (a + ib)(c + id); 2: (a + ib)/(c + id);
    // 3: exp(a + ib); 4: cos(a + ib) into (re, im) and sin into (re2, im2)
    void (*elementary)(int op, const double* a, const double* b, const double* c,
                       const double* d, std::size_t n, double* re, double* im, double* re2,
                       double* im2);
    // The tables of `factors` by shorter formulas (lean_factors.hpp), equal
    // to them up to rounding; the column path's.
    void (*lean_factors)(const FactorMedia&, const FactorNodes&, const FactorOut&);
};

namespace isa {
extern const NodeKernels nodes_scalar;
extern const NodeKernels nodes_sse2;
extern const NodeKernels nodes_avx;
extern const NodeKernels nodes_avx512;
}  // namespace isa

// Node kernels of a given path, or of the widest path the CPU has when it
// lacks the one asked for.
const NodeKernels& node_kernels(SimdPath path);
// The node kernels of the path this process uses (simd_path(), chosen once).
const NodeKernels& process_node_kernels();

}  // namespace kv899
