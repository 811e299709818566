// exp and log whose bits are the same on every machine, for the error
// estimates' floors and contractions: SLEEF's deterministic pure-C forms
// (within 1 ulp, no fused multiply-add, no instruction set chosen at run
// time).  A C library's or NumPy's exp picks its code from what the CPU
// offers (FMA, AVX-512) and rounds differently on each.
#pragma once

#include <sleef.h>

#include <cstddef>

namespace kv899 {

inline double portable_exp(double x) noexcept { return Sleef_cinz_expd1_u10purec(x); }
inline double portable_log(double x) noexcept { return Sleef_cinz_logd1_u10purec(x); }

inline void portable_exp(const double* x, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = portable_exp(x[i]);
}
inline void portable_log(const double* x, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = portable_log(x[i]);
}

}  // namespace kv899
