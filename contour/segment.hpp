// Gauss segment rule and adaptive bisection for vector-valued complex
// integrands of one real parameter.
//
// An integrand F is a small immutable record with
//     typename F::Node F::start() const;          // per-rule-call constants
//     void Node::operator()(double t, cplx* v) const;  // N values at t
// start() is called once per rule application, before the node loop, so an
// integrand can hoist factors such as the head's kappa = (pi/L)*delta out of
// the loop; the node call is a template parameter and is inlined.
#pragma once

#include <complex>
#include <type_traits>
#include <utility>

#include "contour/common.hpp"
#include "vecmath/double_double.hpp"
#include "vecmath/isa_scalar.hpp"

namespace kv_contour {

// Deepest bisection level the adaptive rule will ever use, whatever budget it
// is given.  At 2^-129 of a segment every subinterval that does not touch
// lambda = 0 is narrower than one ulp of its ends (the halves degenerate and
// reproduce their parent), so the clamp only binds where bisection could not
// make progress anyway; it bounds the recursion to a few tens of KB of stack
// on every thread, so no budget, however large, can exhaust a thread's stack.
inline constexpr int KV_MAX_DEPTH = 128;

// What long adaptive work asks of its caller and reports to it.  stop() is
// asked at every node of a bisection and after every panel of a ray march:
// true abandons the work (its sums are then meaningless and the caller
// discards them), which is how Ctrl-C reaches into a single point.  With
// `diagnostics`, leaf() receives the error |S - whole| of every leaf of the
// bisection (the largest over the components, and each component's own),
// and whether it met the tolerance (a leaf at the bottom of the budget may
// not have), and ray_tail() an estimate of what a ray march left beyond its
// last panel: its last panel's largest component M, the factor that panel's
// shrinking gives (what is left is M * factor), and the panel itself.  None
// of it changes a computed value.  The plain watch does nothing and compiles
// away.
struct NoWatch {
    static constexpr bool diagnostics = false;
    bool stop() const noexcept { return false; }
    template <int N>
    void leaf(double, bool, const double (&)[N]) noexcept {}
    template <int N>
    void ray_tail(double, double, const cplx (&)[N]) noexcept {}
};

// Whether an integrand's node can evaluate many parameters at once:
//     void Node::many(const double* t, int n, cplx* v) const;   // v[i*N + j]
template <class Node, class = void>
struct evaluates_many : std::false_type {};
template <class Node>
struct evaluates_many<Node, std::void_t<decltype(std::declval<const Node&>().many(
                                std::declval<const double*>(), 0, std::declval<cplx*>()))>>
    : std::true_type {};

// Nodes handed to Node::many at a time.
inline constexpr int KV_NODE_CHUNK = 32;

// Whether an integrand's node can take its parameters as double-doubles
// t + t_lo (far out, where the phase lambda rho of a node must be exact to
// well below an ulp of the double t; vecmath/double_double.hpp):
//     bool Node::low_parts() const;                                   // wanted now?
//     void Node::operator()(double t, double t_lo, cplx* v) const;
//     void Node::many(const double* t, const double* t_lo, int n, cplx* v) const;
// t_lo is what the double t lost of the exact affine image mid + half x of
// the rule's node x: the rounding of mid = (a + b)/2 and of the sum.  The
// rounding of half x is a fraction of an ulp of the panel's width, which
// moves the node within its panel by far less than the rule resolves.
template <class Node, class = void>
struct takes_low_parts : std::false_type {};
template <class Node>
struct takes_low_parts<Node, std::void_t<decltype(std::declval<const Node&>().low_parts())>>
    : std::true_type {};

template <class Node>
inline bool wants_low_parts(const Node& node) noexcept {
    if constexpr (takes_low_parts<Node>::value) {
        return node.low_parts();
    } else {
        (void)node;
        return false;
    }
}

// The low part of the node t = fl(p + mid), p = fl(half x), given the low
// part mid_lo of the panel's midpoint.
inline double node_low_part(double p, double mid, double t, double mid_lo) noexcept {
    return kv899::two_sum_err<kv899::IsaScalar>(p, mid, t) + mid_lo;
}

// n-point rule mapped affinely onto [a, b]; out receives N sums.  Kept out
// of line so that the integrand's temporaries live in this frame only, not in
// every level of the bisection recursion that calls it.  An integrand that
// evaluates many nodes at once (a vector kernel) gets the rule's nodes in
// chunks; each node's values are those of its evaluation alone, and the sums
// run node by node in the rule's order either way, so the bits are the same.
template <int N, class F>
__attribute__((noinline)) void gauss_segment(const F& f, double a, double b, const double* gx,
                          const double* gw, int n, cplx* out) noexcept {
    for (int j = 0; j < N; ++j) out[j] = cplx(0.0, 0.0);
    const double mid = (a + b) * 0.5;
    const double half = (b - a) * 0.5;
    if (n < 1) return;
    const typename F::Node node = f.start();
    using Node = typename F::Node;
    // the nodes as double-doubles where the integrand asks for them; the
    // doubles t are the same either way.  (a + b)/2 = mid + mid_lo exactly.
    const bool low = wants_low_parts(node);
    const double mid_lo =
        low ? 0.5 * kv899::two_sum_err<kv899::IsaScalar>(a, b, a + b) : 0.0;
    if constexpr (evaluates_many<Node>::value) {
        for (int k0 = 0; k0 < n; k0 += KV_NODE_CHUNK) {
            const int m = n - k0 < KV_NODE_CHUNK ? n - k0 : KV_NODE_CHUNK;
            double t[KV_NODE_CHUNK], t_lo[KV_NODE_CHUNK];
            for (int i = 0; i < m; ++i) {
                const double p = half * gx[k0 + i];
                t[i] = p + mid;
                if (low) t_lo[i] = node_low_part(p, mid, t[i], mid_lo);
            }
            cplx v[KV_NODE_CHUNK * N];
            if constexpr (takes_low_parts<Node>::value) {
                if (low) {
                    node.many(t, t_lo, m, v);
                } else {
                    node.many(t, m, v);
                }
            } else {
                node.many(t, m, v);
            }
            for (int i = 0; i < m; ++i) {
                const double w = half * gw[k0 + i];
                for (int j = 0; j < N; ++j) out[j] += v[i * N + j] * w;
            }
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const double p = half * gx[k];
            const double t = p + mid;
            const double w = half * gw[k];
            cplx v[N];
            if constexpr (takes_low_parts<Node>::value) {
                if (low) {
                    node(t, node_low_part(p, mid, t, mid_lo), v);
                } else {
                    node(t, v);
                }
            } else {
                node(t, v);
            }
            for (int j = 0; j < N; ++j) out[j] += v[j] * w;
        }
    }
}

namespace detail {

// One node of the bisection tree; `whole` is the rule's estimate over [a, b]
// already known from the parent.  The accepted value is the two-half sum.
template <int N, class F, class W>
void adaptive_node(const F& f, double a, double b, double rtol, int depth,
                   const double* gx, const double* gw, int n, const cplx* whole,
                   double floor, cplx* out, W& watch) noexcept {
    if (watch.stop()) {
        for (int j = 0; j < N; ++j) out[j] = cplx(0.0, 0.0);
        return;
    }
    const double mid = 0.5 * (a + b);
    cplx L[N], R[N], S[N];
    gauss_segment<N>(f, a, mid, gx, gw, n, L);
    gauss_segment<N>(f, mid, b, gx, gw, n, R);
    for (int j = 0; j < N; ++j) S[j] = L[j] + R[j];
    // Error and scale over all components; NaN moduli never enter (the
    // running maxima only grow on a strictly greater value).
    auto error_and_scale = [&](double& err, double& scale) {
        err = 0.0;
        scale = 0.0;
        for (int j = 0; j < N; ++j) {
            const double e = modulus(S[j] - whole[j]);
            if (e > err) err = e;
            const double s = modulus(S[j]);
            if (s > scale) scale = s;
        }
    };
    // Each component's own |S - whole|, for the diagnostics alone.
    auto each_error = [&](double (&each)[N]) {
        for (int j = 0; j < N; ++j) each[j] = modulus(S[j] - whole[j]);
    };
    if (depth <= 0) {
        for (int j = 0; j < N; ++j) out[j] = S[j];
        if constexpr (W::diagnostics) {
            double err, scale;
            error_and_scale(err, scale);
            double each[N];
            each_error(each);
            watch.leaf(err, rtol * max_of(floor, scale) >= err, each);
        }
        return;
    }
    double err, scale;
    error_and_scale(err, scale);
    if (rtol * max_of(floor, scale) >= err) {
        for (int j = 0; j < N; ++j) out[j] = S[j];
        if constexpr (W::diagnostics) {
            double each[N];
            each_error(each);
            watch.leaf(err, true, each);
        }
        return;
    }
    // The left child writes straight into out; S is free again and holds the
    // right child, so a level keeps three vectors on the stack.
    adaptive_node<N>(f, a, mid, rtol, depth - 1, gx, gw, n, L, floor, out, watch);
    adaptive_node<N>(f, mid, b, rtol, depth - 1, gx, gw, n, R, floor, S, watch);
    for (int j = 0; j < N; ++j) out[j] = out[j] + S[j];
}

}  // namespace detail

// Bisect [a, b] until the relative, largest-component test passes or the
// budget `depth` is spent.  `whole` may carry the rule's estimate over [a, b];
// callers outside this header pass null.
template <int N, class F, class W>
inline void adaptive_segment(const F& f, double a, double b, double rtol, int depth,
                             const double* gx, const double* gw, int n,
                             const cplx* whole, double floor, cplx* out, W& watch) noexcept {
    cplx own[N];
    if (whole == nullptr) {
        gauss_segment<N>(f, a, b, gx, gw, n, own);
        whole = own;
    }
    const int budget = depth < KV_MAX_DEPTH ? depth : KV_MAX_DEPTH;
    detail::adaptive_node<N>(f, a, b, rtol, budget, gx, gw, n, whole, floor, out, watch);
}

template <int N, class F>
inline void adaptive_segment(const F& f, double a, double b, double rtol, int depth,
                             const double* gx, const double* gw, int n,
                             const cplx* whole, double floor, cplx* out) noexcept {
    NoWatch none;
    adaptive_segment<N>(f, a, b, rtol, depth, gx, gw, n, whole, floor, out, none);
}

}  // namespace kv_contour
