// Which member and node kernels run: decided once per process from what the CPU
// offers, optionally narrowed by NEAR_INTERFACE_SIMD for testing and
// comparison.  All kernels give the same bits, so the choice only changes
// speed.  A kernel is never handed out for an instruction set the CPU (and
// the operating system's register saving) lacks.
#include <cstdlib>
#include <cstring>

#include "vecmath/grid_tables.hpp"
#include "vecmath/member_tables.hpp"
#include "vecmath/node_tables.hpp"

namespace kv899 {

namespace {

SimdPath widest_available() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return SimdPath::avx512;
    if (__builtin_cpu_supports("avx")) return SimdPath::avx;
    return SimdPath::sse2;  // part of the x86-64 baseline
}

SimdPath choose() {
    const char* want = std::getenv("NEAR_INTERFACE_SIMD");
    const SimdPath best = widest_available();
    if (want == nullptr) return best;
    for (int k = 0; k <= static_cast<int>(SimdPath::avx512); ++k) {
        const SimdPath path = static_cast<SimdPath>(k);
        if (std::strcmp(want, simd_path_name(path)) == 0) {
            return simd_available(path) ? path : best;
        }
    }
    return best;
}

}  // namespace

bool simd_available(SimdPath path) {
    return static_cast<int>(path) <= static_cast<int>(widest_available());
}

SimdPath simd_path() {
    static const SimdPath path = choose();
    return path;
}

MembersKernel members_kernel(SimdPath path) {
    if (!simd_available(path)) path = widest_available();
    switch (path) {
        case SimdPath::scalar:
            // the FMA instruction inline where the CPU has it; the same bits
            return __builtin_cpu_supports("fma") ? isa::members_scalar_fma : isa::members_scalar;
        case SimdPath::sse2: return isa::members_sse2;
        case SimdPath::avx:
            // fused multiply-adds in hardware where the CPU has FMA; the same bits
            return __builtin_cpu_supports("fma") ? isa::members_avx_fma : isa::members_avx;
        case SimdPath::avx512: return isa::members_avx512;
    }
    return isa::members_sse2;
}

PhasesKernel phases_kernel(SimdPath path) {
    if (!simd_available(path)) path = widest_available();
    switch (path) {
        case SimdPath::scalar:
            return __builtin_cpu_supports("fma") ? isa::phases_scalar_fma : isa::phases_scalar;
        case SimdPath::sse2: return isa::phases_sse2;
        case SimdPath::avx:
            return __builtin_cpu_supports("fma") ? isa::phases_avx_fma : isa::phases_avx;
        case SimdPath::avx512: return isa::phases_avx512;
    }
    return isa::phases_sse2;
}

const NodeKernels& node_kernels(SimdPath path) {
    if (!simd_available(path)) path = widest_available();
    switch (path) {
        case SimdPath::scalar: return isa::nodes_scalar;
        case SimdPath::sse2: return isa::nodes_sse2;
        case SimdPath::avx: return isa::nodes_avx;
        case SimdPath::avx512: return isa::nodes_avx512;
    }
    return isa::nodes_sse2;
}

const NodeKernels& process_node_kernels() {
    static const NodeKernels& kernels = node_kernels(simd_path());
    return kernels;
}

const GridKernels& grid_kernels(SimdPath path) {
    if (!simd_available(path)) path = widest_available();
    switch (path) {
        case SimdPath::scalar: return isa::grid_scalar;
        case SimdPath::sse2: return isa::grid_sse2;
        case SimdPath::avx: {
            // the product with hardware FMA where the CPU has it; the same bits
            static const GridKernels with_fma{&isa::grid_product_avx_fma, isa::grid_avx.heights,
                                              isa::grid_avx.mr, isa::grid_avx.pw, true,
                                              isa::grid_avx.j0_real};
            return __builtin_cpu_supports("fma") ? with_fma : isa::grid_avx;
        }
        case SimdPath::avx512: return isa::grid_avx512;
    }
    return isa::grid_sse2;
}

const GridKernels& process_grid_kernels() {
    static const GridKernels& kernels = grid_kernels(simd_path());
    return kernels;
}

// F = C_n E_m of every distinct l of the block: six complex planes of one
// pass of nodes each (grid_kernel.hpp).
std::size_t height_work(std::size_t n_pairs, std::size_t c) {
    const std::size_t nl = n_pairs < c ? n_pairs : c;
    return nl * 6 * 2 * KV_GRID_NODE_PASS;
}

const char* simd_path_name(SimdPath path) {
    switch (path) {
        case SimdPath::scalar: return "scalar";
        case SimdPath::sse2: return "sse2";
        case SimdPath::avx: return "avx";
        case SimdPath::avx512: return "avx512";
    }
    return "?";
}

}  // namespace kv899
