// One lane: the instruction-set description every vector kernel is also
// instantiated with.  It serves the remainders of the vector loops and the
// batch path's one node at a time, so a value computed here has the bits of
// the same value computed in any lane of a vector path.
//
// Internal linkage throughout (see member_tables.hpp): each translation unit
// that includes this gets its own copy, compiled with its own flags.
#pragma once

#include <sleef.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv899 {
namespace {

struct IsaScalar {
    static constexpr std::size_t W = 1;
    using V = double;
    using Mask = bool;

    static V load(const double* p) { return *p; }
    static void store(double* p, V v) { *p = v; }
    static V set1(double x) { return x; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V div(V a, V b) { return a / b; }
    static V sqrt(V a) { return __builtin_sqrt(a); }
    static V neg(V a) { return -a; }
    static V abs(V a) { return __builtin_fabs(a); }
    static V copysign(V mag, V sgn) { return __builtin_copysign(mag, sgn); }
    // |x| < 2^31 towards zero, exactly
    static V trunc_small(V a) { return static_cast<double>(static_cast<std::int32_t>(a)); }

    static Mask lt(V a, V b) { return a < b; }
    static Mask le(V a, V b) { return a <= b; }
    static Mask gt(V a, V b) { return a > b; }
    static Mask ge(V a, V b) { return a >= b; }
    static Mask eq(V a, V b) { return a == b; }
    static Mask is_nan(V a) { return a != a; }
    static Mask m_and(Mask a, Mask b) { return a && b; }
    static Mask m_or(Mask a, Mask b) { return a || b; }
    static Mask m_andnot(Mask a, Mask b) { return a && !b; }  // a and not b
    static bool any(Mask m) { return m; }
    static bool all_set(Mask m) { return m; }
    static V select(Mask m, V a, V b) { return m ? a : b; }

    // SLEEF's deterministic functions (no FMA, same bits at every width)
    static void sincos_u35(V x, V& s, V& c) {
        const Sleef_double_2 r = Sleef_cinz_sincosd1_u35purec(x);
        s = r.x;
        c = r.y;
    }
    static void sincos_u10(V x, V& s, V& c) {
        const Sleef_double_2 r = Sleef_cinz_sincosd1_u10purec(x);
        s = r.x;
        c = r.y;
    }
    static V exp_u10(V x) { return Sleef_cinz_expd1_u10purec(x); }
    static V sinh_u10(V x) { return Sleef_cinz_sinhd1_u10purec(x); }
    static V cosh_u10(V x) { return Sleef_cinz_coshd1_u10purec(x); }

    // the member kernel's names
    static Mask no_lanes() { return false; }
    static Mask or_ge(Mask m, V g, V lim) { return m || g >= lim; }
    static void exp_sincos(V g, V phi, V& e, V& sn, V& cs) {
        sincos_u35(phi, sn, cs);
        e = exp_u10(g);
    }

    // four member-sum lanes
    struct Q {
        double v[4];
    };
    static Q qzero() { return Q{{0.0, 0.0, 0.0, 0.0}}; }
    static Q qload(const double* p) { return Q{{p[0], p[1], p[2], p[3]}}; }
    static void qstore(double* p, const Q& a) {
        for (int l = 0; l < 4; ++l) p[l] = a.v[l];
    }
    static Q qmul(const Q& a, const Q& b) {
        return Q{{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
    }
    static Q qsub(const Q& a, const Q& b) {
        return Q{{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
    }
    static Q qadd(const Q& a, const Q& b) {
        return Q{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
    }
};

}  // namespace
}  // namespace kv899
