// The member kernel with AVX-512F: eight nodes per SLEEF call; the lane sums
// take the eight nodes as two groups of four, low half first, so every lane
// sees its nodes in increasing order.  Built with -mavx512f; called only
// when the CPU has AVX-512F.
#include <immintrin.h>

#include "columns/member_kernel.hpp"
#include "columns/member_quad_avx.hpp"

namespace kv899 {
namespace {

struct Avx512 : QuadAvx {
    static constexpr std::size_t W = 8;
    using V = __m512d;
    using Mask = __mmask8;
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V set1(double x) { return _mm512_set1_pd(x); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static Q low(V a) { return _mm512_castpd512_pd256(a); }
    static Q high(V a) { return _mm512_extractf64x4_pd(a, 1); }
    static Mask no_lanes() { return 0; }
    static Mask or_ge(Mask m, V g, V lim) {
        return static_cast<Mask>(m | _mm512_cmp_pd_mask(g, lim, _CMP_GE_OQ));
    }
    static bool any(Mask m) { return m != 0; }
    static void exp_sincos(V g, V phi, V& e, V& sn, V& cs) {
        const Sleef___m512d_2 sc = Sleef_cinz_sincosd8_u35avx512fnofma(phi);
        e = Sleef_cinz_expd8_u10avx512fnofma(g);
        sn = sc.x;
        cs = sc.y;
    }
};

}  // namespace

void isa::members_avx512(const MemberTables& t, const double* z, const double* zp,
                         std::size_t count, std::complex<double>* out) {
    members<Avx512>(t, z, zp, count, out);
}

}  // namespace kv899
