// The member kernel without vector instructions: SLEEF's scalar functions,
// one node at a time.
#include "columns/member_kernel.hpp"

namespace kv899 {
namespace {

// Supplies the member kernel's operations on plain doubles: V carries one node at a time, while Q
// carries four lanes in an array, so the same template runs without vector registers.
struct Scalar {
    static constexpr std::size_t W = 1;
    using V = double;
    using Mask = bool;
    static V load(const double* p) { return *p; }
    static void store(double* p, V v) { *p = v; }
    static V set1(double x) { return x; }
    static V mul(V a, V b) { return a * b; }
    static V sub(V a, V b) { return a - b; }
    static Mask no_lanes() { return false; }
    // The comparison binds before the or, and a NaN g compares false, so it leaves m as it was.
    // Once true, m stays true through later calls.
    static Mask or_ge(Mask m, V g, V lim) { return m || g >= lim; }
    static bool any(Mask m) { return m; }
    static void exp_sincos(V g, V phi, V& e, V& sn, V& cs) {
        // SLEEF returns the sine in x and the cosine in y. The purec variants use no vector
        // instructions.
        const Sleef_double_2 sc = Sleef_cinz_sincosd1_u35purec(phi);
        e = Sleef_cinz_expd1_u10purec(g);
        sn = sc.x;
        cs = sc.y;
    }

    struct Q {
        double v[4];
    };
    static Q qzero() { return Q{{0.0, 0.0, 0.0, 0.0}}; }
    static Q qload(const double* p) { return Q{{p[0], p[1], p[2], p[3]}}; }
    static void qstore(double* p, const Q& a) {
        for (int l = 0; l < 4; ++l) p[l] = a.v[l];
    }
    // Lanewise product: lane l of the result depends on lane l of a and b alone, as in qsub and
    // qadd.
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

void isa::members_scalar(const MemberTables& t, const double* z, const double* zp,
                         std::size_t count, std::complex<double>* out) {
    members<Scalar>(t, z, zp, count, out);
}

}  // namespace kv899
