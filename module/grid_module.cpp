// _near_interface_accel_grid: the package's private grid engine
// (grid/grid_engine.hpp), its estimate (grid/grid_estimate.hpp) and the
// laying of its rules (grid/rule_laying.hpp).  The arguments are checked
// here once, then the work runs on raw pointers without the interpreter
// lock.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "grid/grid_engine.hpp"
#include "grid/grid_estimate.hpp"
#include "grid/rule_laying.hpp"
#include "vecmath/portable_elementary.hpp"
#include "module/arrays.hpp"
#include "module/grid_args.hpp"
#include "module/work_sharing.hpp"

namespace near_interface {
namespace {

ComplexArray grid_six(double k_p, std::complex<double> k_m, ComplexInput lam, ComplexInput w,
                      py::array kind_in, DoubleArray rho, DoubleArray z, DoubleArray zp,
                      int n_threads, py::object depth_in, py::object out_in) {
    GridCall g = checked_grid(k_p, k_m, lam, w, kind_in, rho, z, zp, n_threads, 6);
    const std::vector<std::size_t> depth = checked_depth(depth_in, g.in.b * g.in.c);
    g.in.depth = depth.empty() ? nullptr : depth.data();
    std::size_t row = 0;
    ComplexArray result = checked_out(out_in, g, 6, row);
    g.in.out_row = row;
    return run_grid_into(g, result,
                         [](const kv899::GridInputs& in, std::complex<double>* out, int threads,
                            const kv899::GridStop& stop, std::size_t budget) {
                             return kv899::grid_six(in, out, threads, stop, budget);
                         });
}

// One product of grid_six_many: its arguments (held alive), its checked
// call, its depths, its result and its estimated work.
struct SixJob {
    ComplexInput lam, w;
    DoubleArray rho, z, zp;
    GridCall g;
    std::vector<std::size_t> depth;
    ComplexArray result;
    double seconds = 0.0;
};

// Seconds at one thread of a product, from its phases: the node factors,
// the Bessel or Hankel weights per (rho, node), the height factors per
// (pair, node) and the multiply-adds per (rho, pair, node); complex nodes
// cost several times real ones (fitted to the checks and bands of the
// 200 x 200 maps, one thread).  It only decides how products are shared.
inline double six_job_seconds(const kv899::GridInputs& in, const std::vector<std::size_t>& depth) {
    std::size_t used = in.m;
    if (!depth.empty()) used = std::min(in.m, *std::max_element(depth.begin(), depth.end()));
    bool real = true;
    for (std::size_t q = 0; q < in.m && real; ++q) {
        real = in.kind[q] == 0 && in.lam[q].imag() == 0.0;
    }
    const double a = static_cast<double>(in.a), pairs = static_cast<double>(in.b * in.c);
    const double m = static_cast<double>(used);
    const double bessel = real ? 26e-9 : 200e-9, height = real ? 12.6e-9 : 20e-9;
    const double product = real ? 0.4e-9 : 1.6e-9;
    return 50e-6 + m * (120e-9 + a * bessel + pairs * height + a * pairs * product);
}

// A product runs on every thread by itself when it is this share of the
// work still to do, times the thread count, or more: the others, one thread
// each beside it, could not hide it.
constexpr double KV_ALONE_SHARE = 0.85;

// grid_six of several independent products (a map's bands and their
// checks), each job a tuple (k_p, k_m, lam, w, kind, rho, z, zp, depth,
// out) as grid_six takes them.  The largest products run one after another
// on every thread, the rest side by side, one thread each, largest first:
// a small product shares its threads badly (its weights and its node
// factors are short loops), and products of several bands keep the
// threads busy together.  Every product's bits are those of grid_six at any
// thread count.
py::list grid_six_many(const py::sequence& jobs_in, int n_threads) {
    using grid_args::bad;
    const std::size_t n = static_cast<std::size_t>(py::len(jobs_in));
    std::vector<std::unique_ptr<SixJob>> jobs;
    jobs.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const py::object item = jobs_in[j];
        if (!py::isinstance<py::tuple>(item) || py::len(item) != 10) {
            bad("jobs must be tuples (k_p, k_m, lam, w, kind, rho, z, zp, depth, out) (job " +
                std::to_string(j) + ")");
        }
        const py::tuple t = item.cast<py::tuple>();
        auto job = std::make_unique<SixJob>(SixJob{
            t[2].cast<ComplexInput>(), t[3].cast<ComplexInput>(), t[5].cast<DoubleArray>(),
            t[6].cast<DoubleArray>(), t[7].cast<DoubleArray>(), GridCall{}, {}, ComplexArray{},
            0.0});
        job->g = checked_grid(t[0].cast<double>(), t[1].cast<std::complex<double>>(), job->lam,
                              job->w, t[4].cast<py::array>(), job->rho, job->z, job->zp,
                              n_threads, 6);
        job->depth = checked_depth(t[8], job->g.in.b * job->g.in.c);
        job->g.in.depth = job->depth.empty() ? nullptr : job->depth.data();
        std::size_t row = 0;
        job->result = checked_out(t[9], job->g, 6, row);
        job->g.in.out_row = row;
        job->seconds = six_job_seconds(job->g.in, job->depth);
        jobs.push_back(std::move(job));
    }
    const int threads = grid_threads(n_threads);
    std::vector<std::size_t> order(n);
    for (std::size_t j = 0; j < n; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return jobs[x]->seconds > jobs[y]->seconds;
    });
    double left = 0.0;
    for (const auto& job : jobs) left += job->seconds;
    std::vector<std::complex<double>*> outs(n);
    for (std::size_t j = 0; j < n; ++j) outs[j] = jobs[j]->result.mutable_data();

    Interruption interrupt;
    std::exception_ptr failed;
    {
        py::gil_scoped_release nogil;
        const kv899::GridStop stop{
            [](void* ctx) { return static_cast<Interruption*>(ctx)->stop(); }, &interrupt};
        std::size_t k = 0;
        try {
            for (; k < n && threads > 1 &&
                   jobs[order[k]]->seconds * threads * KV_ALONE_SHARE > left;
                 ++k) {
                const SixJob& job = *jobs[order[k]];
                kv899::grid_six(job.g.in, outs[order[k]], threads, stop, job.g.result_bytes);
                left -= job.seconds;
                if (interrupt.stop()) break;
            }
        } catch (...) {
            failed = std::current_exception();
        }
        if (!failed && !interrupt.stop() && k < n) {
            // nothing may leave the parallel region: each product's error is
            // kept, the products not started are skipped, and the first error
            // is raised once the lock is back
            std::vector<std::exception_ptr> errors(n - k);
            std::atomic<bool> broken{false};
            // shared at once, as grid_six's own items are
            share_items(static_cast<std::int64_t>(n - k), threads, HUGE_VAL, interrupt,
                        [&](std::int64_t i) {
                            if (broken.load(std::memory_order_relaxed)) return;
                            const std::size_t j = order[k + static_cast<std::size_t>(i)];
                            try {
                                kv899::grid_six(jobs[j]->g.in, outs[j], 1, stop,
                                                jobs[j]->g.result_bytes);
                            } catch (...) {
                                errors[static_cast<std::size_t>(i)] = std::current_exception();
                                broken.store(true, std::memory_order_relaxed);
                            }
                        });
            for (const std::exception_ptr& e : errors) {
                if (e) {
                    failed = e;
                    break;
                }
            }
        }
    }
    if (failed) std::rethrow_exception(failed);
    interrupt.raise_if_stopped();
    py::list out;
    for (const auto& job : jobs) out.append(job->result);
    return out;
}

// A grid's values as the estimate reads them, where they lie: 4-D
// complex128 with strides of whole items.
void check_grid_values(const py::array& values_in) {
    using grid_args::bad;
    if (!values_in.dtype().is(py::dtype::of<std::complex<double>>()) || values_in.ndim() != 4) {
        bad("values must be a 4-D complex128 array");
    }
    for (int d = 0; d < 4; ++d) {
        if (values_in.strides(d) % static_cast<py::ssize_t>(sizeof(std::complex<double>)) != 0) {
            bad("values must be aligned to its items");
        }
    }
}

// The estimate of every point of a grid whose values are `values` (a, b, c,
// components), from the axes' terms (grid/grid_estimate.hpp).  values is
// read where it lies (any strides); the terms are checked for their shapes.
py::array_t<double> grid_estimate(py::array values_in, DoubleArray low, DoubleArray top,
                                  DoubleArray near, DoubleArray tail, DoubleArray far,
                                  DoubleArray fixed, double safety, int n_threads) {
    using grid_args::bad;
    check_grid_values(values_in);
    const py::ssize_t item = sizeof(std::complex<double>);
    const py::ssize_t a = values_in.shape(0), b = values_in.shape(1), c = values_in.shape(2);
    auto need = [&](const DoubleArray& x, const char* name, std::initializer_list<py::ssize_t> shape) {
        bool ok = x.ndim() == static_cast<py::ssize_t>(shape.size());
        int d = 0;
        for (py::ssize_t n : shape) ok = ok && x.shape(d++) == n;
        if (!ok) bad(std::string(name) + " does not match the grid of values");
    };
    need(low, "low", {a, c});
    need(top, "top", {b, c});
    need(near, "near", {a, c});
    need(tail, "tail", {a});
    need(far, "far", {b, c});
    need(fixed, "fixed", {b, c});
    const int threads = grid_threads(n_threads);
    py::array_t<double> rel({a, b, c});
    const kv899::EstimateInputs in{
        static_cast<const std::complex<double>*>(values_in.data()),
        static_cast<std::int64_t>(values_in.strides(0) / item),
        static_cast<std::int64_t>(values_in.strides(1) / item),
        static_cast<std::int64_t>(values_in.strides(2) / item),
        static_cast<std::int64_t>(values_in.strides(3) / item),
        static_cast<std::size_t>(a), static_cast<std::size_t>(b), static_cast<std::size_t>(c),
        static_cast<std::size_t>(values_in.shape(3)),
        low.data(), top.data(), near.data(), tail.data(), far.data(), fixed.data(), safety};
    double* out = rel.mutable_data();
    {
        py::gil_scoped_release nogil;
        kv899::grid_estimate(in, out, threads);
    }
    return rel;
}

// Each component's error relative to itself (grid/grid_estimate.hpp) from
// the rows' estimates; values (rows, components) read where they lie.
py::array_t<double> grid_component_error(py::array values_in, DoubleArray error,
                                         int n_threads) {
    using grid_args::bad;
    if (!values_in.dtype().is(py::dtype::of<std::complex<double>>()) || values_in.ndim() != 2) {
        bad("values must be a 2-D complex128 array");
    }
    const py::ssize_t item = sizeof(std::complex<double>);
    if (values_in.strides(0) % item != 0 || values_in.strides(1) % item != 0) {
        bad("values must be aligned to its items");
    }
    const py::ssize_t rows = values_in.shape(0), components = values_in.shape(1);
    if (error.ndim() != 1 || error.shape(0) != rows) bad("error must hold one entry per row");
    const int threads = grid_threads(n_threads);
    py::array_t<double> rel({rows, components});
    const auto* v = static_cast<const std::complex<double>*>(values_in.data());
    const std::int64_t s0 = values_in.strides(0) / item, s1 = values_in.strides(1) / item;
    const double* e = error.data();
    double* out = rel.mutable_data();
    {
        py::gil_scoped_release nogil;
        kv899::component_errors(v, s0, s1, static_cast<std::size_t>(rows),
                                static_cast<std::size_t>(components), e, out, threads);
    }
    return rel;
}

// The check's differences along one axis, spread over it
// (grid/grid_estimate.hpp): check (p, q, c, components) at rows i_idx and
// heights j_idx of values (a, b, c, components, read where it lies).
py::array_t<double> grid_axis_differences(ComplexInput check, py::array values_in,
                                          LongArray i_idx, LongArray j_idx, int across,
                                          py::ssize_t n) {
    using grid_args::bad;
    check_grid_values(values_in);
    const py::ssize_t item = sizeof(std::complex<double>);
    grid_args::need_1d(i_idx, "i_idx");
    grid_args::need_1d(j_idx, "j_idx");
    const py::ssize_t p = i_idx.shape(0), q = j_idx.shape(0);
    const py::ssize_t c = values_in.shape(2), components = values_in.shape(3);
    if (check.ndim() != 4 || check.shape(0) != p || check.shape(1) != q || check.shape(2) != c ||
        check.shape(3) != components) {
        bad("check must have the shape (i_idx, j_idx) x values' last two");
    }
    if (across != 0 && across != 1) bad("across must be 0 or 1");
    auto in_range = [](const LongArray& x, py::ssize_t size, const char* name) {
        for (py::ssize_t k = 0; k < x.shape(0); ++k) {
            if (x.data()[k] < 0 || x.data()[k] >= size) {
                bad(std::string(name) + " must index values");
            }
        }
    };
    in_range(i_idx, values_in.shape(0), "i_idx");
    in_range(j_idx, values_in.shape(1), "j_idx");
    const LongArray& picked = across == 1 ? i_idx : j_idx;
    for (py::ssize_t k = 1; k < picked.shape(0); ++k) {
        if (picked.data()[k] <= picked.data()[k - 1]) bad("the kept indices must increase");
    }
    if (n < 0) bad("n must not be negative");
    if (n > 0 && picked.shape(0) == 0) bad("nothing to spread over n positions");
    std::vector<double> kept(static_cast<std::size_t>(picked.shape(0) * c));
    py::array_t<double> out({n, c});
    static_assert(sizeof(long) == sizeof(std::int64_t), "indices are 64-bit");
    const kv899::AxisDifferenceInputs in{
        check.data(),
        static_cast<const std::complex<double>*>(values_in.data()),
        static_cast<std::int64_t>(values_in.strides(0) / item),
        static_cast<std::int64_t>(values_in.strides(1) / item),
        static_cast<std::int64_t>(values_in.strides(2) / item),
        static_cast<std::int64_t>(values_in.strides(3) / item),
        reinterpret_cast<const std::int64_t*>(i_idx.data()), static_cast<std::size_t>(p),
        reinterpret_cast<const std::int64_t*>(j_idx.data()), static_cast<std::size_t>(q),
        static_cast<std::size_t>(c), static_cast<std::size_t>(components), across,
        static_cast<std::size_t>(n)};
    double* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        kv899::axis_differences(in, kept.data(), o);
    }
    return out;
}

// The field grid's rounding floor's sum over its nodes
// (grid/grid_estimate.hpp): rho (a), lam_abs (q), weighted (q, m) -> (a, m).
py::array_t<double> grid_envelope_sum(DoubleArray rho, DoubleArray lam_abs, DoubleArray weighted) {
    grid_args::need_1d(rho, "rho");
    grid_args::need_1d(lam_abs, "lam_abs");
    if (weighted.ndim() != 2 || weighted.shape(0) != lam_abs.shape(0)) {
        grid_args::bad("weighted must be 2-D with one row per node");
    }
    const py::ssize_t a = rho.shape(0), q = lam_abs.shape(0), m = weighted.shape(1);
    py::array_t<double> out({a, m});
    const double *r = rho.data(), *l = lam_abs.data(), *w = weighted.data();
    double* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        kv899::envelope_sum(r, static_cast<std::size_t>(a), l, static_cast<std::size_t>(q), w,
                            static_cast<std::size_t>(m), o);
    }
    return out;
}

// exp or log elementwise, the same bits on every machine
// (vecmath/portable_elementary.hpp); the result has x's shape.
// |x| elementwise (grid_estimate.hpp's magnitude, as the estimates take it),
// of the shape of x.
py::array_t<double> portable_magnitude(ComplexInput x) {
    py::array_t<double> out(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
    const std::complex<double>* in = x.data();
    double* o = out.mutable_data();
    const std::size_t n = static_cast<std::size_t>(x.size());
    for (std::size_t i = 0; i < n; ++i) o[i] = kv899::magnitude(in[i]);
    return out;
}

template <void (*F)(const double*, double*, std::size_t) noexcept>
py::array_t<double> portable(DoubleArray x) {
    py::array_t<double> out(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
    const double* in = x.data();
    double* o = out.mutable_data();
    const std::size_t n = static_cast<std::size_t>(x.size());
    {
        py::gil_scoped_release nogil;
        F(in, o, n);
    }
    return out;
}

namespace laying = kv899::laying;

std::vector<laying::Cx> points_of(const std::vector<std::complex<double>>& xs) {
    std::vector<laying::Cx> out;
    out.reserve(xs.size());
    for (const auto& x : xs) out.push_back({x.real(), x.imag()});
    return out;
}

// (panel_rad, decay_weight, decay_efolds, bernstein_min, pole_bernstein,
// clear_radius, max_nodes), as the package holds them.
laying::LayingConstants constants_of(const py::tuple& t) {
    if (t.size() != 7) grid_args::bad("constants must hold 7 numbers");
    laying::LayingConstants k{t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>(),
                              t[3].cast<double>(), t[4].cast<double>(), t[5].cast<double>(),
                              t[6].cast<long long>()};
    if (k.max_nodes < 0) grid_args::bad("max_nodes must not be negative");
    return k;
}

// The panels of a real-axis rule (grid/rule_laying.hpp) in the package's
// form: ("gauss", edges) and ("sqrt", x, h, side, 0.0, 1.0, rounded), or
// None where they would take more than max_nodes nodes.
py::object grid_axis_panels(std::complex<double> k_p, std::complex<double> k_m,
                            const std::vector<std::complex<double>>& singular,
                            const std::vector<std::complex<double>>& ghosts,
                            const std::vector<std::complex<double>>& poles,
                            std::vector<double> on_axis, double reach, double z_max,
                            double zp_abs_max, double rho_max, double end, double scale,
                            long long order, double start, bool rounded,
                            const py::tuple& constants) {
    if (order < 1) grid_args::bad("order must be positive");
    if (!(std::isfinite(start) && std::isfinite(end))) {
        grid_args::bad("start and end must be finite");
    }
    if (!(scale > 0 && std::isfinite(scale))) {
        grid_args::bad("scale must be positive and finite");
    }
    const laying::LayingConstants k = constants_of(constants);
    const laying::Singularities m{{k_p.real(), k_p.imag()}, {k_m.real(), k_m.imag()},
                                  points_of(singular), points_of(ghosts), points_of(poles),
                                  std::move(on_axis), reach};
    std::vector<laying::AxisPanel> panels;
    if (!laying::axis_panels(m, z_max, zp_abs_max, rho_max, end, scale, order, start, k,
                             panels)) {
        return py::none();
    }
    py::list out;
    for (const laying::AxisPanel& p : panels) {
        if (p.substituted) {
            out.append(py::make_tuple("sqrt", p.x, p.h, p.side, 0.0, 1.0, rounded));
        } else {
            py::list edges;
            for (double e : p.edges) edges.append(e);
            out.append(py::make_tuple("gauss", edges));
        }
    }
    return out;
}

// The panels of a Hankel ray (grid/rule_laying.hpp) into t and h, the
// arguments checked first; false beyond `budget` panels or where a panel's
// length is not finite.
bool checked_ray_panels(double origin, std::complex<double> direction, double slow, double fast,
                        double end, double efolds, double scale,
                        const std::vector<std::complex<double>>& sings,
                        const std::vector<std::complex<double>>& poles, long long budget,
                        const py::tuple& constants, std::vector<double>& t,
                        std::vector<double>& h) {
    if (!(slow > 0)) grid_args::bad("slow must be positive");
    if (!(scale > 0 && std::isfinite(scale))) {
        grid_args::bad("scale must be positive and finite");
    }
    const laying::LayingConstants k = constants_of(constants);
    return laying::ray_panels(origin, {direction.real(), direction.imag()}, slow, fast, end,
                              efolds, scale, points_of(sings), points_of(poles), budget, k, t,
                              h);
}

// A Gauss rule on [-1, 1] as the node entries take it: gx and gw of one
// positive length.
std::size_t checked_gauss(const DoubleArray& gx, const DoubleArray& gw) {
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1) {
        grid_args::bad("gx and gw must be 1-D of one positive length");
    }
    return static_cast<std::size_t>(gx.shape(0));
}

// Two complex128 arrays from the real and imaginary parts of nodes and
// weights given as (re, im) pairs by `part(i)`.
template <class Part>
py::tuple complex_pair(std::size_t n, Part part) {
    ComplexArray lam_out(static_cast<py::ssize_t>(n)), w_out(static_cast<py::ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const std::array<double, 4> v = part(i);
        lam_out.mutable_data()[i] = {v[0], v[1]};
        w_out.mutable_data()[i] = {v[2], v[3]};
    }
    return py::make_tuple(lam_out, w_out);
}

// Where the panels of a Hankel ray start and how long they are
// (grid/rule_laying.hpp), as two arrays, or None beyond `budget` panels or
// where a panel's length is not finite.
py::object grid_ray_panels(double origin, std::complex<double> direction, double slow,
                           double fast, double end, double efolds, double scale,
                           const std::vector<std::complex<double>>& sings,
                           const std::vector<std::complex<double>>& poles, long long budget,
                           const py::tuple& constants) {
    std::vector<double> t, h;
    if (!checked_ray_panels(origin, direction, slow, fast, end, efolds, scale, sings, poles,
                            budget, constants, t, h)) {
        return py::none();
    }
    auto array_of = [](const std::vector<double>& x) {
        py::array_t<double> a(static_cast<py::ssize_t>(x.size()));
        std::copy(x.begin(), x.end(), a.mutable_data());
        return a;
    };
    return py::make_tuple(array_of(t), array_of(h));
}

// A Hankel ray's rule: its panels as grid_ray_panels lays them, and their
// nodes and weights for the Gauss rule gx, gw (grid/rule_laying.hpp), as two
// complex arrays, or None where grid_ray_panels gives None.
py::object grid_ray_rule(double origin, std::complex<double> direction, double slow,
                         double fast, double end, double efolds, double scale,
                         const std::vector<std::complex<double>>& sings,
                         const std::vector<std::complex<double>>& poles, long long budget,
                         const py::tuple& constants, DoubleArray gx, DoubleArray gw) {
    const std::size_t order = checked_gauss(gx, gw);
    std::vector<double> t, h;
    if (!checked_ray_panels(origin, direction, slow, fast, end, efolds, scale, sings, poles,
                            budget, constants, t, h)) {
        return py::none();
    }
    std::vector<laying::Cx> lam, w;
    laying::ray_nodes(origin, {direction.real(), direction.imag()}, t, h, gx.data(), gw.data(),
                      order, lam, w);
    return complex_pair(lam.size(), [&](std::size_t i) {
        return std::array<double, 4>{lam[i].re, lam[i].im, w[i].re, w[i].im};
    });
}

// The nodes and weights of a real-axis rule's panels, in the package's form
// (grid_axis_panels', and their halves: ("sqrt", x, h, side, u0, u1,
// rounded) over a part [u0, u1] of u), as two complex arrays of the panels'
// nodes in order (grid/rule_laying.hpp).
py::tuple grid_panel_nodes(const py::list& panels, DoubleArray gx, DoubleArray gw) {
    const std::size_t order = checked_gauss(gx, gw);
    std::vector<laying::NodePanel> parsed;
    parsed.reserve(panels.size());
    for (const py::handle item : panels) {
        if (!py::isinstance<py::tuple>(item)) grid_args::bad("each panel must be a tuple");
        const py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        const std::string what = t.size() > 0 && py::isinstance<py::str>(t[0])
                                     ? t[0].cast<std::string>()
                                     : std::string();
        laying::NodePanel p;
        bool ok = true;
        try {
            if (what == "gauss" && t.size() == 2) {
                p.edges = t[1].cast<std::vector<double>>();
            } else if (what == "sqrt" && t.size() == 7) {
                p.substituted = true;
                p.x = t[1].cast<double>();
                p.h = t[2].cast<double>();
                p.side = t[3].cast<double>();
                p.u0 = t[4].cast<double>();
                p.u1 = t[5].cast<double>();
                p.rounded = t[6].cast<bool>();
            } else {
                ok = false;
            }
        } catch (const py::cast_error&) {
            ok = false;
        }
        if (!ok) {
            grid_args::bad("a panel must be ('gauss', edges) or ('sqrt', x, h, side, u0, u1, "
                           "rounded), of numbers");
        }
        parsed.push_back(std::move(p));
    }
    std::vector<double> lam, w;
    laying::panel_nodes(parsed, gx.data(), gw.data(), order, lam, w);
    return complex_pair(lam.size(), [&](std::size_t i) {
        return std::array<double, 4>{lam[i], 0.0, w[i], 0.0};
    });
}

// The complex arithmetic the laying takes, elementwise: a b, a / b (NaN where
// b is 0), sqrt(a) and |a|, for checking it against the interpreter's.
py::tuple grid_laying_arithmetic(ComplexInput a, ComplexInput b) {
    if (a.ndim() != 1 || b.ndim() != 1 || a.shape(0) != b.shape(0)) {
        grid_args::bad("a and b must be 1-D of one length");
    }
    const py::ssize_t n = a.shape(0);
    ComplexArray prod(n), quot(n), root(n);
    py::array_t<double> modulus(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        const laying::Cx x{a.data()[i].real(), a.data()[i].imag()};
        const laying::Cx y{b.data()[i].real(), b.data()[i].imag()};
        const laying::Cx p = laying::mul(x, y);
        const laying::Cx q =
            laying::nonzero(y) ? laying::quot(x, y) : laying::Cx{laying::NaN, laying::NaN};
        const laying::Cx r = laying::root(x);
        prod.mutable_data()[i] = {p.re, p.im};
        quot.mutable_data()[i] = {q.re, q.im};
        root.mutable_data()[i] = {r.re, r.im};
        modulus.mutable_data()[i] = laying::modulus(x);
    }
    return py::make_tuple(prod, quot, root, modulus);
}

constexpr const char* AXIS_PANELS_DOC =
    "grid_axis_panels(k_p, k_m, singular, ghosts, poles, on_axis, reach, z_max, zp_abs_max, "
    "rho_max, end, scale, order, start, rounded, constants) -> list | None.\n"
    "The panels of a real-axis rule on [start, end]: ('gauss', edges) runs and ('sqrt', x, h, "
    "side, 0.0, 1.0, rounded) substituted panels beside an on-axis branch point, in order; "
    "None beyond constants' max_nodes nodes of `order` a panel; on_axis increasing. "
    "constants: (panel_rad, "
    "decay_weight, decay_efolds, bernstein_min, pole_bernstein, clear_radius, max_nodes).";

constexpr const char* RAY_PANELS_DOC =
    "grid_ray_panels(origin, direction, slow, fast, end, efolds, scale, sings, poles, budget, "
    "constants) -> (t, h) | None.\n"
    "Where the panels of the ray origin + t direction, t in [0, end], start (t) and their "
    "lengths (h); None beyond `budget` panels or where a length is not finite. constants as "
    "grid_axis_panels'.";

constexpr const char* COMPONENT_DOC =
    "grid_component_error(values, error, n_threads) -> float (rows, components).\n"
    "rel[i, n] = error[i] size[i] / |values[i, n]|, size the row's largest |component| as "
    "grid_estimate takes it; 0 where error[i] size[i] is 0, NaN where size is not finite.";

constexpr const char* ESTIMATE_DOC =
    "grid_estimate(values, low, top, near, tail, far, fixed, safety, n_threads) -> float "
    "(a, b, c).\n"
    "rel = (safety fmax(low[i, l], top[j, l]) + floor) / size + fixed[j, l] at every point, "
    "floor = near[i, l] + tail[i] far[j, l] (inf where NaN), size = max_n |values[i, j, l, n]| "
    "(NaN where any is), NaN where size is not finite; every step one IEEE operation, "
    "|v| from IEEE-exact operations alone.";

constexpr const char* GRID_DOC =
    "grid_six(k_p, k_m, lam, w, kind, rho, z, zp, n_threads, depth=None, out=None) -> complex "
    "(a, b, c, 6).\n"
    "out[i, j, l, n] = sum_q w[q] B_kind[q](lam[q] rho[i]) P_n(lam[q]) "
    "exp(zp[l] gm(lam[q]) - z[j] gp(lam[q])), B_0 = J0, B_1 = H0^(1)/2, B_2 = H0^(2)/2; "
    "every output summed over q in the given order (real weights: acc += W H; complex: "
    "Re += Re W Re H, Re += Im W (-Im H), Im += Re W Im H, Im += Im W Re H), the same bits "
    "on every vector path and thread count. n_threads <= 0 takes OpenMP's count. "
    "depth (one count per pair (j, l), index j * c + l): the pair sums its first depth "
    "nodes only, the pairs 2t and 2t + 1 the larger of their two counts. out: an array of "
    "shape (a, b, c, 6), complex128, whose rows hold their values packed (a view of rows of a "
    "larger grid, say), written and returned.";

}  // namespace
}  // namespace near_interface

namespace py = pybind11;

PYBIND11_MODULE(_near_interface_accel_grid, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private to near_interface_accel: the grid engine (one node set shared by a grid).";
    m.def("grid_six", &near_interface::grid_six, near_interface::GRID_DOC, py::arg("k_p"),
          py::arg("k_m"), py::arg("lam"), py::arg("w"), py::arg("kind"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("n_threads"), py::arg("depth") = py::none(),
          py::arg("out") = py::none());
    m.def("grid_six_many", &near_interface::grid_six_many,
          "grid_six_many(jobs, n_threads) -> list of complex (a, b, c, 6): grid_six of each "
          "job, a tuple (k_p, k_m, lam, w, kind, rho, z, zp, depth, out) of grid_six's "
          "arguments, every job checked before any work; the largest products on every thread "
          "one after another, the rest side by side, one thread each. Each result has the bits "
          "of grid_six.",
          py::arg("jobs"), py::arg("n_threads"));
    m.def("grid_estimate", &near_interface::grid_estimate, near_interface::ESTIMATE_DOC,
          py::arg("values"), py::arg("low"), py::arg("top"), py::arg("near"), py::arg("tail"),
          py::arg("far"), py::arg("fixed"), py::arg("safety"), py::arg("n_threads"));
    m.def("grid_component_error", &near_interface::grid_component_error,
          near_interface::COMPONENT_DOC, py::arg("values"), py::arg("error"),
          py::arg("n_threads"));
    m.def("grid_axis_panels", &near_interface::grid_axis_panels, near_interface::AXIS_PANELS_DOC,
          py::arg("k_p"), py::arg("k_m"), py::arg("singular"), py::arg("ghosts"),
          py::arg("poles"), py::arg("on_axis"), py::arg("reach"), py::arg("z_max"),
          py::arg("zp_abs_max"), py::arg("rho_max"), py::arg("end"), py::arg("scale"),
          py::arg("order"), py::arg("start"), py::arg("rounded"), py::arg("constants"));
    m.def("grid_ray_panels", &near_interface::grid_ray_panels, near_interface::RAY_PANELS_DOC,
          py::arg("origin"), py::arg("direction"), py::arg("slow"), py::arg("fast"),
          py::arg("end"), py::arg("efolds"), py::arg("scale"), py::arg("sings"),
          py::arg("poles"), py::arg("budget"), py::arg("constants"));
    m.def("grid_ray_rule", &near_interface::grid_ray_rule,
          "grid_ray_rule(origin, direction, slow, fast, end, efolds, scale, sings, poles, budget, "
          "constants, gx, gw) -> (lam, w) | None: the nodes and weights of the ray's panels "
          "(grid_ray_panels) for the Gauss rule gx, gw, as complex128; None where "
          "grid_ray_panels gives None.",
          py::arg("origin"), py::arg("direction"), py::arg("slow"), py::arg("fast"),
          py::arg("end"), py::arg("efolds"), py::arg("scale"), py::arg("sings"),
          py::arg("poles"), py::arg("budget"), py::arg("constants"), py::arg("gx"),
          py::arg("gw"));
    m.def("grid_panel_nodes", &near_interface::grid_panel_nodes,
          "grid_panel_nodes(panels, gx, gw) -> (lam, w): the nodes and weights of a real-axis "
          "rule's panels (grid_axis_panels' form, a substituted panel ('sqrt', x, h, side, u0, "
          "u1, rounded) over u in [u0, u1]) for the Gauss rule gx, gw, in order, as complex128.",
          py::arg("panels"), py::arg("gx"), py::arg("gw"));
    m.def("grid_axis_differences", &near_interface::grid_axis_differences,
          "grid_axis_differences(check, values, i_idx, j_idx, across, n) -> float (n, c): the "
          "largest |check - values| over the components at each check point (rows i_idx, "
          "heights j_idx; NaN where not finite), the largest number of those over the axis "
          "`across` (1: heights, 0: rows), spread over the n positions of the kept axis: "
          "position k takes the larger of the kept values at the first kept index >= k (the "
          "last where none is) and at the one before. |v| from IEEE-exact operations alone.",
          py::arg("check"), py::arg("values"), py::arg("i_idx"), py::arg("j_idx"),
          py::arg("across"), py::arg("n"));
    m.def("grid_envelope_sum", &near_interface::grid_envelope_sum,
          "grid_envelope_sum(rho, lam_abs, weighted) -> float (a, m): out[i, n] = sum_q "
          "min(1, sqrt(2 / ((pi lam_abs[q]) rho[i]))) weighted[q, n], summed in node order, "
          "each term one product and one sum.",
          py::arg("rho"), py::arg("lam_abs"), py::arg("weighted"));
    m.def("portable_magnitude", &near_interface::portable_magnitude,
          "portable_magnitude(x) -> float: |x| elementwise for complex128 x, sqrt(Re^2 + Im^2) "
          "where that is in range, else an IEEE-exact hypot: the estimates' magnitude, the same "
          "bits on every machine.",
          py::arg("x"));
    m.def("portable_exp", &near_interface::portable<kv899::portable_exp>,
          "portable_exp(x) -> float: exp elementwise, within 1 ulp, the same bits on every "
          "machine.", py::arg("x"));
    m.def("portable_log", &near_interface::portable<kv899::portable_log>,
          "portable_log(x) -> float: log elementwise, within 1 ulp, the same bits on every "
          "machine.", py::arg("x"));
    m.def("grid_laying_arithmetic", &near_interface::grid_laying_arithmetic,
          "grid_laying_arithmetic(a, b) -> (a * b, a / b, sqrt(a), |a|): the complex arithmetic "
          "grid_axis_panels and grid_ray_panels take, elementwise (a / b NaN where b is 0).",
          py::arg("a"), py::arg("b"));
}
