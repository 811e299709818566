// The entry points of the node kernels for one instruction set `I`: each
// per-instruction-set file includes this after its description and names
// the record (KV_NODE_KERNELS).  Internal linkage except for that record.
#pragma once

#include "vecmath/isa_scalar.hpp"
#include "vecmath/lean_factors.hpp"
#include "vecmath/node_kernel.hpp"
#include "vecmath/field_kernel.hpp"

namespace kv899 {
namespace {

// Gathers the kernels for one instruction set into a table of function pointers, which callers
// reach without knowing `I`. Most entries are templates from the included headers; the two
// wrappers here turn runtime arguments, an operation code and a null pointer, into compile-time
// choices.
template <class I>
void elementary_values(int op, const double* a, const double* b, const double* c, const double* d,
                       std::size_t n, double* re, double* im, double* re2, double* im2) {
    // The tag argument carries only a type, so full vectors and leftovers share one body.
    auto run = [&](auto isa, std::size_t i) {
        using J = decltype(isa);
        const auto A = J::load(a + i), B = J::load(b + i);
        Cx<J> r{}, s{};
        switch (op) {
            case 0: r = csqrt<J>(A, B); break;
            case 1: r = cmul_c99<J>(A, B, J::load(c + i), J::load(d + i)); break;
            case 2: r = cdiv_c99<J>(A, B, J::load(c + i), J::load(d + i)); break;
            case 3: r = cexp<J>(A, B); break;
            // Any op outside 0 to 3 lands here; only this case writes re2 and im2.
            default: {
                ccos_csin<J>(Cx<J>{A, B}, r, s);
                J::store(re2 + i, s.re);
                J::store(im2 + i, s.im);
            }
        }
        J::store(re + i, r.re);
        J::store(im + i, r.im);
    };
    std::size_t i = 0;
    for (; i + I::W <= n; i += I::W) run(I{}, i);
    // With W = 4 and n = 10, vectors start at 0 and 4, then elements 8 and 9 go singly.
    for (; i < n; ++i) run(IsaScalar{}, i);
}

template <class I>
void j0_values(const double* x, const double* y, std::size_t n, double* j0r, double* j0i,
               double* j1r, double* j1i, const double* x_lo) {
    // Only j1r is tested, so j1i must be valid whenever j1r is.
    if (j1r != nullptr) {
        j0_array<I, true>(x, y, n, j0r, j0i, j1r, j1i, x_lo);
    } else {
        j0_array<I, false>(x, y, n, j0r, j0i, nullptr, nullptr, x_lo);
    }
}

template <class I>
constexpr NodeKernels node_kernels_of() {
    // Initialisation is positional: entries must follow the field order of NodeKernels. The two
    // hankel1_large entries share a signature, so swapping them would still compile.
    return NodeKernels{&column_factors_nodes<I>, &column_head_nodes<I>, &column_tail_nodes<I>,
                       &j0_values<I>, &point_nodes<I>, &point_nodes_times<I>,
                       &bow_nodes<I>, &hankel1_large<I>, &hankel1_large<I, 1>,
                       &dipole_nodes<I>, &elementary_values<I>, &lean_factors_nodes<I>};
}

}  // namespace
}  // namespace kv899
