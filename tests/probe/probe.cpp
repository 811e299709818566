// _near_interface_probe: test hooks into the numerical headers, built only
// for the test suite (CMake option NEAR_INTERFACE_PROBE).  Each hook calls
// one routine on NumPy arrays so the tests can hold it against SciPy, mpmath
// or a closed form.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <complex>
#include <vector>

#include "columns/column_member.hpp"
#include "columns/column_rule.hpp"
#include "vecmath/grid_tables.hpp"
#include "vecmath/node_tables.hpp"
#include "columns/fixed_rule.hpp"
#include "columns/scratch.hpp"
#include "contour/bessel.hpp"
#include "contour/segment.hpp"
#include "contour/wrappers.hpp"
#include "single_point/kernel.hpp"
#include "single_point/point_plan.hpp"
#include "single_point/ray.hpp"

namespace py = pybind11;
using cplx = std::complex<double>;
using DArr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using CArr = py::array_t<cplx, py::array::c_style | py::array::forcecast>;

namespace {

// The array has shape (n, 6) in C order, so row i starts at mutable_data() + 6 * i. The hooks that
// fill one row per node depend on that stride. The entries are uninitialised until a routine
// writes them.
CArr rows(py::ssize_t n) { return CArr({n, py::ssize_t{6}}); }

// Flattens any shape: size() counts the elements over all dimensions, and the c_style and
// forcecast flags of DArr make the buffer one contiguous run of doubles, so the pointer range is
// valid for strided or integer input too.
std::vector<double> to_vec(const DArr& a) { return std::vector<double>(a.data(), a.data() + a.size()); }

// Copies into a new one-dimensional array that owns its memory, so the result stays valid after
// the caller's local vector is gone.
DArr from_vec(const std::vector<double>& v) {
    DArr a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

CArr from_cvec(const std::vector<cplx>& v) {
    CArr a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Test integrand: component j is (1 - i/2) t^(j + q) exp(alpha t), q = 0 for
// polynomials or e.g. -1/2 for an integrable singularity at t = 0, optionally
// NaN in component 5; counts its evaluations through a pointer (the record
// itself stays immutable).
struct PolyExp {
    double alpha;
    double q;
    bool nan_last;
    // Held by pointer so that the const call operator of Node can still count. The counter belongs
    // to the caller and must outlive every node.
    std::atomic<long>* evals;
    struct Node {
        const PolyExp* f;
        void operator()(double t, cplx* v) const noexcept {
            // Relaxed order is enough because only the total matters, and it is read after the
            // rule has returned. No other data is published through the counter.
            f->evals->fetch_add(1, std::memory_order_relaxed);
            // With q = 0 the power is skipped, so t may be zero or negative; with q = -1/2, t = 0
            // gives infinity and a negative t gives NaN. Example: alpha = 0, q = -1/2, t = 0.25
            // gives e = 2, so v[0] = 2 - i and v[1] = 0.5 - 0.25i.
            const double e = std::exp(f->alpha * t) * (f->q == 0.0 ? 1.0 : std::pow(t, f->q));
            double tp = 1.0;
            for (int j = 0; j < 6; ++j) {
                // tp holds t^j, built by repeated multiplication, so the six components share the
                // one exponential and the one power computed above.
                v[j] = cplx(tp * e, -0.5 * tp * e);
                tp *= t;
            }
            // Runs after the loop so that it replaces the finite value just stored. Components 0
            // to 4 keep their ordinary values.
            if (f->nan_last) v[5] = cplx(kv_contour::KV_NAN, kv_contour::KV_NAN);
        }
    };
    // The node points back at this record, so the PolyExp has to stay alive and in place while the
    // node is in use.
    Node start() const noexcept { return Node{this}; }
};

// Kernel of a point that counts its evaluations (the head and tail wrappers
// call it once per node), so a test can see how much of the bisection budget
// a point spends without timing it.
struct CountedCore {
    const kv680::J0Core* core;
    // A plain long, unlike the atomic counter of PolyExp, so a CountedCore may be run by one
    // thread at a time. The caller resets it between pieces.
    long* evals;
    void operator()(const cplx& lam, cplx* F) const noexcept {
        // One step per kernel call, whatever the values turn out to be. Dividing the total by the
        // number of Gauss nodes therefore gives the number of rule applications, as point_work
        // does.
        ++*evals;
        (*core)(lam, F);
    }
};

kv899::ColumnInputs column_inputs(double rho, double k_p, cplx k_m, double h_min,
                                  double lam_mult, int p, double detour, const DArr& gx,
                                  const DArr& gw) {
    return kv899::ColumnInputs{rho,    k_p,       k_m,       h_min,
                               lam_mult, p,       detour,    gx.data(),
                               gw.data(), static_cast<int>(gx.size())};
}

// An explicit rule into a scratch's planes.
void load_rule(kv899::Scratch& s, const CArr& nodes, const CArr& weights) {
    // The length is taken from nodes, and weights is read by the same index, so it needs at least
    // as many entries. Resizing the planes before the loop makes the indexed writes valid.
    s.n = static_cast<std::size_t>(nodes.size());
    s.lam_re.resize(s.n);
    s.lam_im.resize(s.n);
    s.w_re.resize(s.n);
    s.w_im.resize(s.n);
    for (std::size_t i = 0; i < s.n; ++i) {
        // The kernels work on separate real and imaginary planes, so each complex node and weight
        // is split into two doubles here. join does the reverse for results.
        s.lam_re[i] = nodes.data()[i].real();
        s.lam_im[i] = nodes.data()[i].imag();
        s.w_re[i] = weights.data()[i].real();
        s.w_im[i] = weights.data()[i].imag();
    }
}

// Compares the name with the library's own spelling of each path, exactly and with case. It does
// not ask whether the CPU has the path: the enumerator is returned as named and the kernel lookup
// deals with the rest. An unknown name throws std::invalid_argument, which pybind11 turns into a
// Python ValueError.
kv899::SimdPath path_named(const std::string& path) {
    const kv899::SimdPath paths[] = {kv899::SimdPath::scalar, kv899::SimdPath::sse2,
                                     kv899::SimdPath::avx, kv899::SimdPath::avx512};
    for (const kv899::SimdPath q : paths) {
        if (path == kv899::simd_path_name(q)) return q;
    }
    throw std::invalid_argument("unknown vector path");
}

// The length follows re, so im must have at least as many entries. The result is always
// one-dimensional, even where the planes hold a table of several rows.
CArr join(const std::vector<double>& re, const std::vector<double>& im) {
    CArr a(static_cast<py::ssize_t>(re.size()));
    for (std::size_t i = 0; i < re.size(); ++i) a.mutable_data()[i] = cplx(re[i], im[i]);
    return a;
}

// An integrand seen node by node only: its Node has no many(), so the Gauss
// rule evaluates it one node at a time (the reference for the vector path).
template <class F>
struct OneByOne {
    // Not owned: the wrapped integrand must outlive this record and its nodes.
    const F* f;
    struct Node {
        typename F::Node inner;
        void operator()(double t, cplx* v) const noexcept { inner(t, v); }
        // double-double parameters, where the integrand takes them
        bool low_parts() const noexcept { return kv_contour::wants_low_parts(inner); }
        void operator()(double t, double t_lo, cplx* v) const noexcept {
            // The test has to be made at compile time: a node type without the three-argument call
            // would not compile in the first branch. For such a type the low part is dropped and
            // the plain call is used.
            if constexpr (kv_contour::takes_low_parts<typename F::Node>::value) {
                inner(t, t_lo, v);
            } else {
                inner(t, v);
            }
        }
    };
    // Each start() also starts a fresh inner node, so any state the wrapped node keeps is not
    // shared between two walks over the segment.
    Node start() const noexcept { return Node{f->start()}; }
};

// The six sums of one Gauss segment of a piece of a point's contour, by the
// rule's vector evaluation and node by node.
// With phase_dd, the nodes' phases in double-double (a point far out); with
// height_dd, the height factor's exponent too (phase_dd implied).
py::tuple segment_both(const std::string& piece, double k_p, cplx k_m, double z, double zp,
                       double rho, double L, double delta, double a, double b, const DArr& gx,
                       const DArr& gw, bool phase_dd, bool height_dd) {
    // media stays on this stack frame, and the core and the ray integrands below hold its address.
    // Everything that uses them finishes before the function returns.
    const kv680::PointMedia media = kv680::make_media(k_p, k_m, z, zp);
    // Must come before the core is built, since the core and the rays take the flag by value. A
    // call with phase_dd = false and height_dd = true thus runs with both on.
    phase_dd = phase_dd || height_dd;
    const kv680::J0Core core{&media, rho, phase_dd, height_dd};
    CArr vec(6), one(6);
    const int n = static_cast<int>(gx.size());
    // Generic because each piece is a different integrand type. Both calls use the same limits,
    // nodes and weights, so a difference between vec and one comes from the way the integrand is
    // evaluated. It captures by reference and is called only inside this function.
    auto both = [&](const auto& f) {
        using Fn = std::decay_t<decltype(f)>;
        kv_contour::gauss_segment<6>(f, a, b, gx.data(), gw.data(), n, vec.mutable_data());
        const OneByOne<Fn> slow{&f};
        kv_contour::gauss_segment<6>(slow, a, b, gx.data(), gw.data(), n, one.mutable_data());
    };
    // The rays leave the real axis at L, so for the three ray pieces L enters only through this
    // origin. The head takes L and delta directly, and the tail uses neither. The limits a and b
    // are in the parameter of the piece chosen.
    const cplx origin(L, 0.0);
    // Unit directions at plus and minus 45 degrees, conjugates of each other, so the parameter
    // along either ray is the distance from the origin.
    const cplx up(kv680::KV_COS_PI_4, kv680::KV_SIN_PI_4), down(kv680::KV_COS_PI_4, -kv680::KV_SIN_PI_4);
    if (piece == "head") {
        both(kv_contour::HeadWrap<6, kv680::J0Core>{&core, L, delta});
    } else if (piece == "tail") {
        both(kv_contour::TailWrap<6, kv680::J0Core>{&core});
    } else if (piece == "up") {
        both(kv680::RayIntegrand{&media, origin, up, rho, 1, phase_dd, height_dd});
    } else if (piece == "down") {
        both(kv680::RayIntegrand{&media, origin, down, rho, 2, phase_dd, height_dd});
    } else if (piece == "plain") {
        both(kv680::RayIntegrand{&media, origin, up, rho, 0, phase_dd, height_dd});
    } else {
        throw std::invalid_argument("unknown piece");
    }
    // The order matters to the caller: the rule's own evaluation first, the node-by-node reference
    // second.
    return py::make_tuple(vec, one);
}

// Shared by plan_values and point_plan, so both hooks report a plan under the same keys.
// point_plan adds its floor entries to the returned dict. A field of Plan that is not copied here
// stays invisible to the tests.
py::dict plan_dict(const kv680::Plan& p) {
    py::dict d;
    d["k_max"] = p.k_max;
    d["L"] = p.L;
    d["lam_c"] = p.lam_c;
    d["delta"] = p.delta;
    d["s"] = p.s;
    d["shortened"] = p.shortened;
    return d;
}

}  // namespace

PYBIND11_MODULE(_near_interface_probe, m) {
    m.attr("MAX_DEPTH") = kv_contour::KV_MAX_DEPTH;

    m.def("bessel", [](CArr z) {
        // The outputs are one-dimensional with z.size() entries, whatever the shape of z: a (2, 3)
        // input comes back as length 6 in C order. The other hooks that take arrays flatten their
        // input in the same way.
        CArr j0(z.size()), j1x(z.size());
        for (py::ssize_t i = 0; i < z.size(); ++i) {
            // One call fills both results, so the two arrays come from the same evaluation at each
            // argument.
            kv_contour::bessel_j0_j1x(z.data()[i], j0.mutable_data()[i], j1x.mutable_data()[i]);
        }
        return py::make_tuple(j0, j1x);
    });

    m.def("bessel_j0", [](CArr z) {
        CArr j0(z.size());
        // The single-value routine, separate from the joint one used by the hook above, so the two
        // can be compared at equal arguments.
        for (py::ssize_t i = 0; i < z.size(); ++i) j0.mutable_data()[i] = kv_contour::bessel_j0(z.data()[i]);
        return j0;
    });

    m.def("decay_constant", [](CArr lam, cplx k) {
        CArr g(lam.size());
        for (py::ssize_t i = 0; i < lam.size(); ++i) {
            g.mutable_data()[i] = kv680::decay_constant(lam.data()[i], k);
        }
        return g;
    });

    m.def("kernel", [](double k_p, cplx k_m, double z, double zp, double rho, CArr lam) {
        // The core stores the address of media, so media has to be a named local that lives until
        // the loop is done.
        const kv680::PointMedia media = kv680::make_media(k_p, k_m, z, zp);
        // The two double-double flags are left out of the initialiser here; kernel_lo is the hook
        // that sets them.
        const kv680::J0Core core{&media, rho};
        CArr out = rows(lam.size());
        // Each call writes six values, and the offset 6 * i puts them in row i of the output.
        for (py::ssize_t i = 0; i < lam.size(); ++i) core(lam.data()[i], out.mutable_data() + 6 * i);
        return out;
    });

    m.def("head_values", [](double k_p, cplx k_m, double z, double zp, double rho, double L,
                            double delta, DArr t) {
        const kv680::PointMedia media = kv680::make_media(k_p, k_m, z, zp);
        const kv680::J0Core core{&media, rho};
        // The wrapper refers to the core by address and carries L and delta by value. t is the
        // wrapper's own parameter, and the map from t to the complex plane is made inside it.
        const kv_contour::HeadWrap<6, kv680::J0Core> head{&core, L, delta};
        // One node object serves the whole loop, as it would inside a quadrature rule, instead of
        // a new start() for each t.
        const auto node = head.start();
        CArr out = rows(t.size());
        for (py::ssize_t i = 0; i < t.size(); ++i) node(t.data()[i], out.mutable_data() + 6 * i);
        return out;
    });

    m.def("tail_values", [](double k_p, cplx k_m, double z, double zp, double rho, DArr t) {
        const kv680::PointMedia media = kv680::make_media(k_p, k_m, z, zp);
        const kv680::J0Core core{&media, rho};
        // Unlike the head, the tail needs neither L nor delta: its values depend on t and the core
        // only.
        const kv_contour::TailWrap<6, kv680::J0Core> tail{&core};
        const auto node = tail.start();
        CArr out = rows(t.size());
        for (py::ssize_t i = 0; i < t.size(); ++i) node(t.data()[i], out.mutable_data() + 6 * i);
        return out;
    });

    m.def("hankel0", [](int kind, CArr x) {
        CArr h(x.size());
        for (py::ssize_t i = 0; i < x.size(); ++i) h.mutable_data()[i] = kv680::hankel0(kind, x.data()[i]);
        return h;
    });

    // with the low parts of double-double real parts
    m.def("hankel0_lo", [](int kind, CArr x, DArr x_lo) {
        CArr h(x.size());
        for (py::ssize_t i = 0; i < x.size(); ++i) {
            // Hands over the address of the low part that belongs to x[i], so x_lo must have one
            // entry for each element of x. The imaginary part has no low part.
            h.mutable_data()[i] = kv680::hankel0(kind, x.data()[i], x_lo.data() + i);
        }
        return h;
    });

    m.def("ray_values", [](double k_p, cplx k_m, double z, double zp, double rho, cplx origin,
                           cplx direction, int kind, DArr t) {
        const kv680::PointMedia media = kv680::make_media(k_p, k_m, z, zp);
        // origin and direction are taken as given and direction is not normalised here, so a
        // caller who wants t to be a length must pass a unit direction.
        const kv680::RayIntegrand ray{&media, origin, direction, rho, kind};
        const auto node = ray.start();
        CArr out = rows(t.size());
        for (py::ssize_t i = 0; i < t.size(); ++i) node(t.data()[i], out.mutable_data() + 6 * i);
        return out;
    });

    m.def("ray_integral", [](double k_p, cplx k_m, double z, double zp, double rho, cplx origin,
                             cplx direction, int kind, double h_max, double decay_length,
                             double rtol, int depth, DArr gx, DArr gw) {
        const kv680::PointMedia media = kv680::make_media(k_p, k_m, z, zp);
        const kv680::RayIntegrand ray{&media, origin, direction, rho, kind};
        // Starts uninitialised; the integrator is the one that writes it.
        CArr out(6);
        const bool ok = kv680::ray_integral(ray, h_max, decay_length, rtol, depth, gx.data(),
                                            gw.data(), static_cast<int>(gx.size()), out.mutable_data());
        // The six sums are returned together with the flag even when ok is false, so a test has to
        // look at ok before it trusts the numbers.
        return py::make_tuple(ok, out);
    });

    // Gauss and adaptive rules on the PolyExp integrand; returns the sums
    // and the number of integrand evaluations.
    m.def("polyexp_segment", [](double alpha, double q, bool nan_last, double a, double b,
                                double rtol, int depth, DArr gx, DArr gw, int n, bool adaptive) {
        // Lives for one call only, so the count returned belongs to this integral alone.
        std::atomic<long> evals{0};
        const PolyExp f{alpha, q, nan_last, &evals};
        CArr out(6);
        // rtol and depth matter in the adaptive branch only. n is passed separately from the
        // arrays in both branches and must not exceed the length of gx or gw.
        if (adaptive) {
            kv_contour::adaptive_segment<6>(f, a, b, rtol, depth, gx.data(), gw.data(), n, nullptr,
                                            1e-300, out.mutable_data());
        } else {
            kv_contour::gauss_segment<6>(f, a, b, gx.data(), gw.data(), n, out.mutable_data());
        }
        // The counter is read once the rule has returned, so it holds the full total, including
        // evaluations on intervals that were later split.
        return py::make_tuple(out, evals.load());
    });

    m.def("plan_values", [](double k_p, cplx k_m, double h, double rho, double lam_mult,
                            double detour, double dead_floor) {
        return plan_dict(kv680::plan_values(k_p, k_m, h, rho, lam_mult, detour, dead_floor));
    }, py::arg("k_p"), py::arg("k_m"), py::arg("h"), py::arg("rho"), py::arg("lam_mult"),
       py::arg("detour"), py::arg("dead_floor") = 0.0);

    // The plan a batch point uses, and the floor test behind it.
    m.def("point_plan", [](double k_p, cplx k_m, double rho, double z, double zp, double lam_mult,
                           double detour) {
        py::dict d = plan_dict(kv680::point_plan(k_p, k_m, rho, z, zp, lam_mult, detour));
        // The floor is derived from a plan built without a floor argument, for the height z - zp.
        // The dict above comes from point_plan instead, so its entries can be set against the
        // floor that was found.
        const kv680::DeadRangeFloor f = kv680::dead_range_floor(
            k_p, k_m, rho, kv680::plan_values(k_p, k_m, z - zp, rho, lam_mult, detour));
        d["floor"] = f.floor;
        d["singularities"] = f.count;
        // Asks the floor record about this very pair of heights, while floor and singularities
        // describe the record itself.
        d["negligible"] = f.negligible(z, zp);
        return d;
    });

    // The dead-range floor a column's members call for (0: none).
    m.def("column_dead_floor", [](double rho, double k_p, cplx k_m, double lam_mult,
                                  double detour, DArr z, DArr zp) {
        // The starting value survives only for an empty column, which then reaches the library
        // with an infinite height and a count of zero.
        double h_min = kv_contour::KV_INF;
        for (py::ssize_t j = 0; j < z.size(); ++j) {
            const double d = z.data()[j] - zp.data()[j];
            // The condition groups as (j == 0 || d < h_min), so the first member is always taken
            // and later ones only when smaller. With z = {3, 2} and zp = {-1, -1} the differences
            // are 4 and 3, and h_min ends at 3. A NaN difference after the first member is passed
            // over, since its comparison is false.
            h_min = j == 0 || d < h_min ? d : h_min;
        }
        // No Gauss rule is supplied: the order is 0, both rule pointers are null and the rule
        // length is 0. The floor search must therefore work from the media, the heights and the
        // contour parameters alone.
        kv899::ColumnInputs in{rho, k_p, k_m, h_min, lam_mult, 0, detour, nullptr, nullptr, 0};
        return kv899::column_dead_floor(in, z.data(), zp.data(), static_cast<std::size_t>(z.size()));
    });

    m.def("segment_both", &segment_both, py::arg("piece"), py::arg("k_p"), py::arg("k_m"),
          py::arg("z"), py::arg("zp"), py::arg("rho"), py::arg("L"), py::arg("delta"),
          py::arg("a"), py::arg("b"), py::arg("gx"), py::arg("gw"), py::arg("phase_dd") = false,
          py::arg("height_dd") = false);

    m.def("head_breakpoints", [](double L, double k_p, cplx k_m) {
        // A fixed buffer at the library's own upper bound; head_breakpoints returns how many
        // entries it filled, and only those are copied out. The rest stay uninitialised and must
        // not be read.
        double bp[kv680::KV_MAX_BREAKPOINTS];
        const int n = kv680::head_breakpoints(L, k_p, k_m, bp);
        return std::vector<double>(bp, bp + n);
    });

    m.def("six_at_point", [](double k_p, cplx k_m, double rho, double z, double zp, double rtol,
                             double lam_mult, int depth, double detour, DArr gx, DArr gw) {
        CArr out(6);
        // The point routine in one piece, from plan to sums. As with ray_integral, the sums are
        // handed back whether or not ok is true.
        const bool ok = kv680::six_at_point(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour,
                                            gx.data(), gw.data(), static_cast<int>(gx.size()),
                                            out.mutable_data());
        return py::make_tuple(ok, out);
    });

    // The head segments and the tail of one point, laid out and integrated as
    // the point plan does, with a counting kernel: the number of rule
    // applications of each piece (head segments in order, then the tail).
    m.def("point_work", [](double k_p, cplx k_m, double rho, double z, double zp, double rtol,
                           double lam_mult, int depth, double detour, DArr gx, DArr gw) {
        // The plan supplies L and delta for the head and lam_c as the end of the tail, so the
        // pieces below match those of a batch point with the same inputs.
        const kv680::Plan p = kv680::point_plan(k_p, k_m, rho, z, zp, lam_mult, detour);
        const kv680::PointMedia media = kv680::make_media(k_p, k_m, z, zp);
        const kv680::J0Core core{&media, rho};
        long evals = 0;
        // Head and tail share this one counting core, and so one counter. That works because the
        // pieces run one after another and the counter is cleared before each.
        const CountedCore counted{&core, &evals};
        const kv_contour::HeadWrap<6, CountedCore> head{&counted, p.L, p.delta};
        const kv_contour::TailWrap<6, CountedCore> tail{&counted};
        double bp[kv680::KV_MAX_BREAKPOINTS];
        const int nb = kv680::head_breakpoints(p.L, k_p, k_m, bp);
        const int n = static_cast<int>(gx.size());
        std::vector<long> applications;
        // Overwritten by each piece and never returned: only the amount of work is of interest
        // here.
        cplx out[6];
        // Starts at 1 because nb breakpoints bound nb - 1 segments. With nb = 4 the list gets
        // three head entries and then one for the tail, four in all.
        for (int i = 1; i < nb; ++i) {
            evals = 0;
            kv_contour::adaptive_segment<6>(head, bp[i - 1], bp[i], rtol, depth, gx.data(),
                                            gw.data(), n, nullptr, 1e-300, out);
            // One application of the rule calls the kernel n times, so the division is exact: 48
            // calls with n = 16 are three applications. The rule must have at least one node.
            applications.push_back(evals / n);
        }
        // Cleared again, or the tail would also be charged with the last head segment.
        evals = 0;
        kv_contour::adaptive_segment<6>(tail, p.L, p.lam_c, rtol, depth, gx.data(), gw.data(), n,
                                        nullptr, 1e-300, out);
        applications.push_back(evals / n);
        return applications;
    });

    // The breakpoint walk of the column rule's refinement with a limit:
    // how it ended and how many breakpoints it produced on the way.
    m.def("sub_seed_walk", [](DArr seeds, double rho, std::size_t limit) {
        std::size_t emitted = 0;
        // The callback only counts and drops the breakpoint, so a long walk costs no memory. It
        // captures emitted by reference, and the count therefore also covers a walk that ended
        // early.
        const kv899::Walk w = kv899::walk_sub_seed(seeds.data(), static_cast<std::size_t>(seeds.size()),
                                                   rho, limit, [&emitted](double) { ++emitted; });
        // Indexed by the enumerator's value, so the strings must stay in the order of kv899::Walk.
        // A new enumerator needs a new string here, or the index runs past the array.
        const char* names[] = {"done", "stalled", "too_long"};
        return py::make_tuple(names[static_cast<int>(w)], emitted);
    });

    m.def("sub_seed", [](DArr seeds, double rho) {
        std::vector<double> out;
        // Collects the breakpoints themselves, where sub_seed_walk reports only their number and
        // how the walk ended.
        kv899::sub_seed(to_vec(seeds), rho, out);
        return from_vec(out);
    });

    m.def("fixed_gauss", [](DArr breaks, int p, DArr gx, DArr gw) {
        std::vector<double> t, w;
        // The routine fills both vectors, which start empty; the breaks are copied to a vector
        // first because it does not take a NumPy array.
        kv899::fixed_gauss(to_vec(breaks), p, gx.data(), gw.data(), static_cast<int>(gx.size()), t, w);
        return py::make_tuple(from_vec(t), from_vec(w));
    });

    // the same with the nodes' double-double low parts
    m.def("fixed_gauss_lo", [](DArr breaks, int p, DArr gx, DArr gw) {
        std::vector<double> t, w, lo;
        // The extra pointer is what asks for the low parts. The hook above leaves it off and gets
        // nodes and weights only.
        kv899::fixed_gauss(to_vec(breaks), p, gx.data(), gw.data(), static_cast<int>(gx.size()), t, w,
                           &lo);
        return py::make_tuple(from_vec(t), from_vec(w), from_vec(lo));
    });

    m.def("column_rule_size", [](double rho, double k_p, cplx k_m, double h_min, double lam_mult,
                                 int p, double detour, DArr gx, DArr gw, std::size_t max_nodes,
                                 double dead_floor) {
        // Working storage that the size routine requires; its contents are not returned.
        std::vector<double> seeds;
        kv899::ColumnInputs in = column_inputs(rho, k_p, k_m, h_min, lam_mult, p, detour, gx, gw);
        // Set separately because column_inputs leaves the floor out. It must happen before the
        // size is computed, or the floor would have no effect.
        in.dead_floor = dead_floor;
        const kv899::RuleSize r = kv899::column_rule_size(in, max_nodes, seeds);
        // Again indexed by the enumerator, so the order has to follow the status type of RuleSize.
        // The node count is returned next to every status, so read the status first.
        const char* names[] = {"ok", "undefined", "too_large"};
        return py::make_tuple(names[static_cast<int>(r.status)], r.nodes);
    }, py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("h_min"), py::arg("lam_mult"),
       py::arg("p"), py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("max_nodes"),
       py::arg("dead_floor") = 0.0);

    m.def("column_rule", [](double rho, double k_p, cplx k_m, double h_min, double lam_mult,
                            int p, double detour, DArr gx, DArr gw, double dead_floor,
                            py::object path) {
        // A fresh scratch for each call, so no table left from an earlier rule can reach the
        // result.
        kv899::Scratch s{};
        kv899::ColumnInputs in = column_inputs(rho, k_p, k_m, h_min, lam_mult, p, detour, gx, gw);
        in.dead_floor = dead_floor;
        // With path None the pointer is null and column_rule is left to choose its kernels. A name
        // fixes them, which lets a test compare paths on the same rule.
        const kv899::NodeKernels* kern =
            path.is_none() ? nullptr : &kv899::node_kernels(path_named(path.cast<std::string>()));
        kv899::column_rule(in, s, 0, 1, kern);
        std::vector<cplx> nodes, weights;
        // Reads the rule back through the scratch's accessors and gathers it into complex vectors;
        // from_cvec then copies them, since the scratch dies with this call.
        for (std::size_t i = 0; i < s.size(); ++i) {
            nodes.push_back(s.node(i));
            weights.push_back(s.weight(i));
        }
        return py::make_tuple(from_cvec(nodes), from_cvec(weights));
    }, py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("h_min"), py::arg("lam_mult"),
       py::arg("p"), py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("dead_floor") = 0.0,
       py::arg("path") = py::none());

    // Factors of an explicit rule: gamma_p, gamma_m (complex) and the (6, N)
    // coefficient table.
    m.def("column_factors", [](double k_p, cplx k_m, CArr nodes, CArr weights) {
        kv899::Scratch s{};
        // The rule has to be loaded first: column_factors reads the node and weight planes of the
        // scratch and leaves gamma_p, gamma_m and the coefficients in other planes of the same
        // scratch.
        load_rule(s, nodes, weights);
        kv899::column_factors(cplx(k_p, 0.0), k_m, s);
        const py::ssize_t N = static_cast<py::ssize_t>(s.size());
        CArr gp(N), gm(N), coef({py::ssize_t{6}, N});
        for (py::ssize_t i = 0; i < N; ++i) {
            gp.mutable_data()[i] = cplx(s.gp_re[i], s.gp_im[i]);
            gm.mutable_data()[i] = cplx(s.gm_re[i], s.gm_im[i]);
        }
        // The scratch and the (6, N) array share one layout, with coefficient k of node i at k * N
        // + i, so a single flat loop copies the table. With N = 4, coefficient 2 of node 1 is
        // entry 9 on both sides.
        for (py::ssize_t i = 0; i < 6 * N; ++i) coef.mutable_data()[i] = cplx(s.coef_re[i], s.coef_im[i]);
        return py::make_tuple(gp, gm, coef);
    });

    // One member over explicit tables (gamma_p, gamma_m: N complex; coef:
    // (6, N) complex).
    m.def("column_member", [](CArr gp, CArr gm, CArr coef, double z, double zp) {
        // Only the gamma and coefficient planes are filled; there are no nodes or weights. That is
        // why N is passed to column_member explicitly.
        kv899::Scratch s{};
        const py::ssize_t N = gp.size();
        for (py::ssize_t i = 0; i < N; ++i) {
            s.gp_re.push_back(gp.data()[i].real());
            s.gp_im.push_back(gp.data()[i].imag());
            s.gm_re.push_back(gm.data()[i].real());
            s.gm_im.push_back(gm.data()[i].imag());
        }
        // Runs over all elements of coef, which must be 6 * N for the N taken from gp. The flat C
        // order keeps each coefficient's N values together, as the scratch stores them.
        for (py::ssize_t i = 0; i < coef.size(); ++i) {
            s.coef_re.push_back(coef.data()[i].real());
            s.coef_im.push_back(coef.data()[i].imag());
        }
        CArr out(6);
        kv899::column_member(s, static_cast<unsigned long>(N), z, zp, out.mutable_data());
        return out;
    });

    // Several members over explicit tables, evaluated together on a named
    // vector path ("scalar", "sse2", "avx", "avx512"; one the CPU lacks runs
    // the widest it has), rows (len(z), 6).
    m.def("column_members", [](CArr gp, CArr gm, CArr coef, DArr z, DArr zp, std::string path) {
        const py::ssize_t N = gp.size();
        // Planes 0 to 3 hold the real and imaginary parts of gamma_p and gamma_m, N entries each.
        // Planes 4 and 5 hold those of the coefficient table, 6 * N entries each.
        std::vector<double> t[6];
        for (py::ssize_t i = 0; i < N; ++i) {
            t[0].push_back(gp.data()[i].real());
            t[1].push_back(gp.data()[i].imag());
            t[2].push_back(gm.data()[i].real());
            t[3].push_back(gm.data()[i].imag());
        }
        for (py::ssize_t i = 0; i < coef.size(); ++i) {
            t[4].push_back(coef.data()[i].real());
            t[5].push_back(coef.data()[i].imag());
        }
        // Stores bare pointers into the vectors, so it has to come after the last push_back: a
        // later one could reallocate and leave a pointer dangling.
        const kv899::MemberTables tables{t[0].data(), t[1].data(), t[2].data(), t[3].data(),
                                         t[4].data(), t[5].data(), static_cast<std::size_t>(N)};
        const kv899::SimdPath paths[] = {kv899::SimdPath::scalar, kv899::SimdPath::sse2,
                                         kv899::SimdPath::avx, kv899::SimdPath::avx512};
        kv899::SimdPath chosen = kv899::SimdPath::scalar;
        bool known = false;
        for (const kv899::SimdPath q : paths) {
            // The comma joins both assignments under the one if. known is needed because chosen
            // starts as scalar, which is also a valid answer, so chosen alone cannot show that
            // nothing matched.
            if (path == kv899::simd_path_name(q)) chosen = q, known = true;
        }
        if (!known) throw std::invalid_argument("unknown vector path");
        CArr out = rows(z.size());
        // All members go to the kernel in one call, one output row per member. The count comes
        // from z, so zp must be as long.
        kv899::members_kernel(chosen)(tables, z.data(), zp.data(),
                                      static_cast<std::size_t>(z.size()), out.mutable_data());
        return out;
    });

    // The member kernel's own 2^g (g in octaves) and sin, cos of pi y / 2
    // (y in quarter turns; with y_lo, of pi (y + y_lo) / 2, the low parts
    // joining the reduced fraction as in the member sums) on a named vector
    // path: (2^g, sin, cos), each of len(g).
    m.def("member_phases", [](DArr g, DArr phi, std::string path, py::object y_lo) {
        // The kernel receives a single count for all its arrays, so unequal lengths must be
        // refused before it runs.
        if (g.size() != phi.size()) throw std::invalid_argument("g and y differ in length");
        const std::size_t n = static_cast<std::size_t>(g.size());
        // Without y_lo the vector is empty and the call below passes a null pointer instead of its
        // data(), since data() of an empty vector need not be null.
        const std::vector<double> lo =
            y_lo.is_none() ? std::vector<double>() : y_lo.cast<std::vector<double>>();
        // Checked only when low parts were given; otherwise the empty vector would fail the test
        // for any n above zero.
        if (!y_lo.is_none() && lo.size() != n) throw std::invalid_argument("y_lo length");
        DArr e(g.size()), sn(g.size()), cs(g.size());
        kv899::phases_kernel(path_named(path))(g.data(), phi.data(),
                                               y_lo.is_none() ? nullptr : lo.data(), n,
                                               e.mutable_data(), sn.mutable_data(),
                                               cs.mutable_data());
        return py::make_tuple(e, sn, cs);
    }, py::arg("g"), py::arg("y"), py::arg("path"), py::arg("y_lo") = py::none());

    // The node kernels of a named vector path (one the CPU lacks runs the
    // widest it has).  Elementary functions: op "sqrt" (of a), "mul", "div"
    // (a by b), "exp" (of a), "cos_sin" (of a, two results).
    m.def("elementary", [](std::string op, CArr a, CArr b, std::string path) {
        // The position of the name is the code handed to the kernel: sqrt 0, mul 1, div 2, exp 3,
        // cos_sin 4. The order must therefore agree with the kernel's own numbering.
        const char* names[] = {"sqrt", "mul", "div", "exp", "cos_sin"};
        int code = -1;
        for (int k = 0; k < 5; ++k) {
            if (op == names[k]) code = k;
        }
        if (code < 0) throw std::invalid_argument("unknown operation");
        const std::size_t n = static_cast<std::size_t>(a.size());
        // Only mul (1) and div (2) read b. For the other operations b may have any length, and its
        // planes stay at zero.
        if (code == 1 || code == 2) {
            if (static_cast<std::size_t>(b.size()) != n) throw std::invalid_argument("sizes differ");
        }
        // All planes start at zero, so for an operation with one result the second array returned
        // is zero unless the kernel writes to it.
        std::vector<double> ar(n), ai(n), br(n), bi(n), r(n), i(n), r2(n), i2(n);
        for (std::size_t k = 0; k < n; ++k) {
            ar[k] = a.data()[k].real();
            ai[k] = a.data()[k].imag();
            if (code == 1 || code == 2) {
                br[k] = b.data()[k].real();
                bi[k] = b.data()[k].imag();
            }
        }
        kv899::node_kernels(path_named(path))
            .elementary(code, ar.data(), ai.data(), br.data(), bi.data(), n, r.data(), i.data(),
                        r2.data(), i2.data());
        return py::make_tuple(join(r, i), join(r2, i2));
    });

    // The same operations by the compiler's and the system library's complex
    // arithmetic (std::sqrt, *, /, std::exp, std::cos, std::sin): what the
    // kernels used before, the reference for their special values.
    m.def("elementary_libm", [](std::string op, CArr a, CArr b) {
        const py::ssize_t n = a.size();
        CArr r(n), r2(n);
        for (py::ssize_t k = 0; k < n; ++k) {
            const cplx x = a.data()[k];
            // b is read for mul and div only and must then have as many entries as a. Other
            // operations never touch it, so an empty array will do.
            const cplx y = (op == "mul" || op == "div") ? b.data()[k] : cplx();
            // Both start at zero, so the second array is all zeros except for cos_sin, which puts
            // the cosine in the first and the sine in the second.
            cplx v, w;
            if (op == "sqrt") v = std::sqrt(x);
            else if (op == "mul") v = x * y;
            else if (op == "div") v = x / y;
            else if (op == "exp") v = std::exp(x);
            else if (op == "cos_sin") v = std::cos(x), w = std::sin(x);
            else throw std::invalid_argument("unknown operation");
            r.mutable_data()[k] = v;
            r2.mutable_data()[k] = w;
        }
        return py::make_tuple(r, r2);
    });

    // x_lo: low parts of double-double real parts (None: plain doubles)
    m.def("j0_path", [](CArr z, std::string path, py::object x_lo) {
        const std::size_t n = static_cast<std::size_t>(z.size());
        std::vector<double> x(n), y(n), a(n), b(n), c(n), d(n);
        for (std::size_t k = 0; k < n; ++k) {
            x[k] = z.data()[k].real();
            y[k] = z.data()[k].imag();
        }
        const std::vector<double> lo_v = x_lo.is_none() ? std::vector<double>()
                                                          : x_lo.cast<std::vector<double>>();
        if (!x_lo.is_none() && lo_v.size() != n) throw std::invalid_argument("x_lo length");
        // Points into lo_v, which therefore has to outlive both kernel calls. Null tells the
        // kernel that the arguments are plain doubles.
        const double* lo = x_lo.is_none() ? nullptr : lo_v.data();
        const kv899::NodeKernels& kern = kv899::node_kernels(path_named(path));
        kern.j0(x.data(), y.data(), n, a.data(), b.data(), c.data(), d.data(), lo);
        std::vector<double> e(n), f(n);
        // The same arguments again, now with null for the second pair of output planes. The result
        // thus holds the first function from both modes, (a, b) and (e, f), and a test can check
        // that leaving out the second one does not change it.
        kern.j0(x.data(), y.data(), n, e.data(), f.data(), nullptr, nullptr, lo);
        return py::make_tuple(join(a, b), join(c, d), join(e, f));
    }, py::arg("z"), py::arg("path"), py::arg("x_lo") = py::none());

    // The grid engine's J0 of real arguments (vecmath/grid_bessel.hpp) on a
    // named path.
    m.def("grid_j0_path", [](DArr x, std::string path) {
        DArr out(x.size());
        // Real arguments and real results, so the input and output buffers go straight to the
        // kernel without being split into planes.
        kv899::grid_kernels(path_named(path)).j0_real(x.data(), static_cast<std::size_t>(x.size()),
                                                      out.mutable_data());
        return out;
    });

    // J0 of one argument on the batch path's one-lane form, optionally with
    // the low part of a double-double real part.
    m.def("bessel_j0_lo", [](CArr z, DArr x_lo) {
        CArr j0(z.size());
        for (py::ssize_t i = 0; i < z.size(); ++i) {
            // Receives the real and the imaginary part of the value. The second output is declined
            // with a null pointer.
            double a[2];
            kv899::j_one<false>(z.data()[i].real(), z.data()[i].imag(), a, nullptr,
                                x_lo.data() + i);
            j0.mutable_data()[i] = cplx(a[0], a[1]);
        }
        return j0;
    });

    // H0^(1) by the asymptotic kernel where it serves, with the flags.
    m.def("hankel1_path", [](CArr x, std::string path, py::object x_lo) {
        const std::size_t n = static_cast<std::size_t>(x.size());
        // r and i are cleared so that a node the kernel does not serve reads as zero unless the
        // kernel writes there. The flag, not the value, tells whether a result counts.
        std::vector<double> a(n), b(n), r(n, 0.0), i(n, 0.0);
        // Bytes and not std::vector<bool>, which packs its bits and has no array the kernel could
        // write through a pointer.
        std::vector<unsigned char> done(n);
        for (std::size_t k = 0; k < n; ++k) {
            a[k] = x.data()[k].real();
            b[k] = x.data()[k].imag();
        }
        const std::vector<double> lo_v = x_lo.is_none() ? std::vector<double>()
                                                          : x_lo.cast<std::vector<double>>();
        if (!x_lo.is_none() && lo_v.size() != n) throw std::invalid_argument("x_lo length");
        kv899::node_kernels(path_named(path)).hankel1(a.data(), b.data(), n, r.data(), i.data(),
                                                      done.data(),
                                                      x_lo.is_none() ? nullptr : lo_v.data());
        py::array_t<bool> flags(static_cast<py::ssize_t>(n));
        // Any nonzero byte becomes True, so the test does not depend on which value the kernel
        // uses to mark a node as done.
        for (std::size_t k = 0; k < n; ++k) flags.mutable_data()[k] = done[k] != 0;
        return py::make_tuple(join(r, i), flags);
    }, py::arg("x"), py::arg("path"), py::arg("x_lo") = py::none());

    // The batch kernel (J0Core's values, or point_factors' without J0) at
    // nodes lam, all at once on a named path: rows (len(lam), 6); with
    // height_dd, the height factor takes the low parts lam_lo too.
    m.def("point_nodes_path", [](double k_p, cplx k_m, double z, double zp, double rho,
                                 bool with_j0, CArr lam, std::string path, py::object lam_lo,
                                 bool height_dd) {
        const std::size_t n = static_cast<std::size_t>(lam.size());
        // The output planes are stored by component: component k of node i sits at k * n + i.
        std::vector<double> a(n), b(n), fr(6 * n), fi(6 * n);
        for (std::size_t k = 0; k < n; ++k) {
            a[k] = lam.data()[k].real();
            b[k] = lam.data()[k].imag();
        }
        const kv680::PointMedia m = kv680::make_media(k_p, k_m, z, zp);
        // Repacks the media as pairs of doubles, first k_p and k_m, then their squares as
        // make_media computed them, followed by the heights and the flag. The initialiser is
        // positional, so its order must follow the fields of PointNodeMedia.
        const kv899::PointNodeMedia pm{{{m.k_p.real(), m.k_p.imag()}, {m.k_m.real(), m.k_m.imag()},
                                        {m.k_p2.real(), m.k_p2.imag()}, {m.k_m2.real(), m.k_m2.imag()}},
                                       z, zp, height_dd};
        const std::vector<double> lo_v = lam_lo.is_none() ? std::vector<double>()
                                                            : lam_lo.cast<std::vector<double>>();
        if (!lam_lo.is_none() && lo_v.size() != n) throw std::invalid_argument("lam_lo length");
        kv899::node_kernels(path_named(path))
            .point_nodes(pm, rho, with_j0, a.data(), b.data(),
                         lam_lo.is_none() ? nullptr : lo_v.data(), n, fr.data(), fi.data());
        CArr out = rows(static_cast<py::ssize_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            // Turns the kernel's component-first planes into rows by node. With n = 3, component 2
            // of node 1 is read from 2 * 3 + 1 = 7 and written to 6 * 1 + 2 = 8.
            for (std::size_t k = 0; k < 6; ++k) out.mutable_data()[6 * i + k] = cplx(fr[k * n + i], fi[k * n + i]);
        }
        return out;
    }, py::arg("k_p"), py::arg("k_m"), py::arg("z"), py::arg("zp"), py::arg("rho"),
       py::arg("with_j0"), py::arg("lam"), py::arg("path"), py::arg("lam_lo") = py::none(),
       py::arg("height_dd") = false);

    // J0Core at nodes lam with double-double real parts (one node at a time,
    // the batch path's scalar form); height_dd as for point_nodes_path.
    m.def("kernel_lo", [](double k_p, cplx k_m, double z, double zp, double rho, CArr lam,
                          DArr lam_lo, bool height_dd) {
        const kv680::PointMedia media = kv680::make_media(k_p, k_m, z, zp);
        // phase_dd is fixed to true, because the three-argument call below passes a low part for
        // every node; height_dd stays with the caller.
        const kv680::J0Core core{&media, rho, true, height_dd};
        CArr out = rows(lam.size());
        for (py::ssize_t i = 0; i < lam.size(); ++i) {
            // lam_lo is read by the index of lam and must have an entry for each node. It refines
            // the real part only.
            core(lam.data()[i], lam_lo.data()[i], out.mutable_data() + 6 * i);
        }
        return out;
    }, py::arg("k_p"), py::arg("k_m"), py::arg("z"), py::arg("zp"), py::arg("rho"),
       py::arg("lam"), py::arg("lam_lo"), py::arg("height_dd") = false);

    // The dipole's field kernel at nodes lam with weights w0, w1 on a named
    // path: rows (len(lam), 5); lam_lo and height_dd as for point_nodes_path.
    m.def("dipole_nodes_path", [](double k_p, cplx k_m, double z, double zp, double rho,
                                  CArr lam, CArr w0, CArr w1, std::string path,
                                  py::object lam_lo, bool height_dd) {
        const std::size_t n = static_cast<std::size_t>(lam.size());
        // The kernel gets one count for the nodes and both sets of weights, so a short array would
        // be read past its end.
        if (static_cast<std::size_t>(w0.size()) != n || static_cast<std::size_t>(w1.size()) != n) {
            throw std::invalid_argument("weights length");
        }
        // Inputs split into planes: a and b for lam, c and d for w0, e and f for w1. The output
        // planes have five components per node here, not six.
        std::vector<double> a(n), b(n), c(n), d(n), e(n), f(n), fr(5 * n), fi(5 * n);
        for (std::size_t k = 0; k < n; ++k) {
            a[k] = lam.data()[k].real();
            b[k] = lam.data()[k].imag();
            c[k] = w0.data()[k].real();
            d[k] = w0.data()[k].imag();
            e[k] = w1.data()[k].real();
            f[k] = w1.data()[k].imag();
        }
        const kv680::PointMedia m = kv680::make_media(k_p, k_m, z, zp);
        const std::vector<double> lo_v = lam_lo.is_none() ? std::vector<double>()
                                                            : lam_lo.cast<std::vector<double>>();
        if (!lam_lo.is_none() && lo_v.size() != n) throw std::invalid_argument("lam_lo length");
        // The media record comes from node_media, where point_nodes_path fills its own by hand.
        // Null low parts again mean plain double nodes.
        kv899::node_kernels(path_named(path))
            .dipole_nodes(kv680::node_media(m, height_dd), rho, a.data(), b.data(),
                          lam_lo.is_none() ? nullptr : lo_v.data(), c.data(), d.data(), e.data(),
                          f.data(), n, fr.data(), fi.data());
        CArr out({static_cast<py::ssize_t>(n), py::ssize_t{5}});
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 5; ++k) {
                // Same change of layout as in point_nodes_path, with a row length of five: for n =
                // 3, component 1 of node 2 moves from 1 * 3 + 2 = 5 to 5 * 2 + 1 = 11.
                out.mutable_data()[5 * i + k] = cplx(fr[k * n + i], fi[k * n + i]);
            }
        }
        return out;
    }, py::arg("k_p"), py::arg("k_m"), py::arg("z"), py::arg("zp"), py::arg("rho"),
       py::arg("lam"), py::arg("w0"), py::arg("w1"), py::arg("path"),
       py::arg("lam_lo") = py::none(), py::arg("height_dd") = false);

    // point_factors at nodes lam, one node at a time (the batch path).
    m.def("point_factors", [](double k_p, cplx k_m, double z, double zp, CArr lam) {
        const kv680::PointMedia media = kv680::make_media(k_p, k_m, z, zp);
        CArr out = rows(lam.size());
        for (py::ssize_t i = 0; i < lam.size(); ++i) {
            // Takes no rho, since these are the factors without J0. point_nodes_path with with_j0
            // false gives the same quantities from the batch kernel.
            kv680::point_factors(media, lam.data()[i], out.mutable_data() + 6 * i);
        }
        return out;
    });

    // The factor tables of a named path: the general kernel (the grid
    // engine's), or with lean the column path's shorter formulas.
    m.def("column_factors_path", [](double k_p, cplx k_m, CArr nodes, CArr weights,
                                    std::string path, bool lean) {
        kv899::Scratch s{};
        load_rule(s, nodes, weights);
        const std::size_t N = s.size();
        // k_p is real and gets a zero imaginary part so that both media have the same form. The
        // squares are full complex products: k_m = 1 + 2i gives km2 = -3 + 4i.
        const cplx kp(k_p, 0.0), kp2 = kp * kp, km2 = k_m * k_m;
        const kv899::FactorMedia md{{k_p, 0.0}, {k_m.real(), k_m.imag()},
                                    {kp2.real(), kp2.imag()}, {km2.real(), km2.imag()}};
        std::vector<double> g[4], cr(6 * N), ci(6 * N);
        // Sized before the kernel runs, because it writes through raw pointers and cannot grow a
        // vector.
        for (auto& v : g) v.resize(N);
        // Both factor kernels take the same media, node and output records, so lean only selects
        // which function is called.
        const kv899::NodeKernels& kern = kv899::node_kernels(path_named(path));
        (lean ? kern.lean_factors : kern.factors)(
            md, kv899::FactorNodes{s.lam_re.data(), s.lam_im.data(), s.w_re.data(), s.w_im.data(), N},
            kv899::FactorOut{g[0].data(), g[1].data(), g[2].data(), g[3].data(), cr.data(),
                             ci.data(), N});
        // The third result is flat, with 6 * N entries, where column_factors returns a (6, N)
        // array. Reshape it before comparing the two.
        return py::make_tuple(join(g[0], g[1]), join(g[2], g[3]), join(cr, ci));
    }, py::arg("k_p"), py::arg("k_m"), py::arg("nodes"), py::arg("weights"), py::arg("path"),
       py::arg("lean") = false);

    // Head (delta > 0) or tail (delta = None) nodes and weights from
    // parameters t and Gauss weights w on a named path.
    m.def("rule_piece_path", [](DArr t, DArr w, double L, py::object delta, double rho,
                                std::string path, py::object t_lo) {
        const std::size_t n = static_cast<std::size_t>(t.size());
        std::vector<double> a(n), b(n), c(n), d(n);
        const std::vector<double> lo_v = t_lo.is_none() ? std::vector<double>()
                                                          : t_lo.cast<std::vector<double>>();
        if (!t_lo.is_none() && lo_v.size() != n) throw std::invalid_argument("t_lo length");
        // t and w are read in place while the results go to a to d: nodes in the first two,
        // weights in the last two. The count comes from t, so w must be as long.
        const kv899::RuleNodes r{t.data(), w.data(), a.data(), b.data(), c.data(), d.data(), n,
                                 t_lo.is_none() ? nullptr : lo_v.data()};
        const kv899::NodeKernels& kern = kv899::node_kernels(path_named(path));
        // None is what selects the tail, and L is then ignored. A number selects the head.
        if (delta.is_none()) {
            kern.tail(r, rho);
        } else {
            const double dl = delta.cast<double>();
            // The fourth argument is pi * delta / L, worked out once for all nodes: L = 2 and
            // delta = 0.5 give about 0.785. L must not be zero.
            kern.head(r, L, dl, (kv_contour::KV_PI / L) * dl, rho);
        }
        return py::make_tuple(join(a, b), join(c, d));
    }, py::arg("t"), py::arg("w"), py::arg("L"), py::arg("delta"), py::arg("rho"),
       py::arg("path"), py::arg("t_lo") = py::none());

    // The vector path this process uses, and whether the CPU runs a path.
    m.def("simd_path", [] { return std::string(kv899::simd_path_name(kv899::simd_path())); });
    m.def("simd_available", [](std::string path) {
        const kv899::SimdPath paths[] = {kv899::SimdPath::scalar, kv899::SimdPath::sse2,
                                         kv899::SimdPath::avx, kv899::SimdPath::avx512};
        for (const kv899::SimdPath q : paths) {
            // Answers for the CPU, not for the path in use, which simd_path reports. A name that
            // matches no path throws instead of returning False, so a misspelt name cannot pass
            // for a missing feature.
            if (path == kv899::simd_path_name(q)) return kv899::simd_available(q);
        }
        throw std::invalid_argument("unknown vector path");
    });
}
