// Four lanes in one 256-bit register, shared by the AVX and AVX-512 kernels
// (each includes it into its own translation unit).
#pragma once

#include <immintrin.h>

namespace kv899 {
namespace {

struct QuadAvx {
    using Q = __m256d;
    static Q qzero() { return _mm256_setzero_pd(); }
    static Q qload(const double* p) { return _mm256_loadu_pd(p); }
    static void qstore(double* p, Q a) { _mm256_storeu_pd(p, a); }
    static Q qmul(Q a, Q b) { return _mm256_mul_pd(a, b); }
    static Q qsub(Q a, Q b) { return _mm256_sub_pd(a, b); }
    static Q qadd(Q a, Q b) { return _mm256_add_pd(a, b); }
};

}  // namespace
}  // namespace kv899
