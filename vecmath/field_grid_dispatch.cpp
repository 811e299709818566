// Which field grid kernels run: those of the path simd_dispatch.cpp chose
// (every path gives the same bits).
#include "vecmath/field_grid_tables.hpp"

namespace kv899 {

const FieldGridKernels& field_grid_kernels(SimdPath path) {
    // the widest path the CPU has, when it lacks the one asked for
    for (int k = static_cast<int>(SimdPath::avx512); !simd_available(path) && k >= 0; --k) {
        path = static_cast<SimdPath>(k);
    }
    switch (path) {
        case SimdPath::scalar: return isa::field_grid_scalar;
        case SimdPath::sse2: return isa::field_grid_sse2;
        case SimdPath::avx: return isa::field_grid_avx;
        case SimdPath::avx512: return isa::field_grid_avx512;
    }
    return isa::field_grid_sse2;
}

const FieldGridKernels& process_field_grid_kernels() {
    static const FieldGridKernels& kernels = field_grid_kernels(simd_path());
    return kernels;
}

}  // namespace kv899
