// The column entries' common run: members grouped in columns that share one
// rho; one fixed rule and one factor table per column, reused by every
// member.  Written once for every family of integrals (the six integrals,
// column_entry.cpp; a dipole's fields, field_column_entry.cpp).
//
// Columns small enough to be a unit go whole to one thread each (phase 1);
// a larger column, or one whose rule is too big to have T of them alive at
// once, is built by the calling thread and its members are shared among all
// threads (phase 2).  A call whose work is too small to share runs on the
// calling thread alone, every column a unit (module/work_sharing.hpp).  Both
// phases build a column from the same inputs with the same routines and sum
// members in a fixed order, so a row's bits do not depend on the thread
// count or on the phase its column went to.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "columns/column_rule.hpp"
#include "columns/scratch.hpp"
#include "module/arrays.hpp"
#include "module/interruption.hpp"
#include "module/validation.hpp"
#include "module/memory_budget.hpp"
#include "module/work_sharing.hpp"

namespace near_interface {

namespace column_run_detail {

using cplx = std::complex<double>;

// Members are evaluated in chunks of up to this many (handed out one chunk
// at a time in a split column), and of fewer in a column with a huge rule,
// so that an interrupt is seen within a fraction of a second: a chunk costs
// at most about KV_CHUNK_NODE_MEMBERS member-nodes (some 20 ms; 2^24 took
// up to 0.5 s from the signal to the exception with four threads on a
// crowded machine).  Members go through the sums four at a time, and the
// grouping changes no bit.
constexpr long KV_MEMBER_CHUNK = 32;
constexpr std::size_t KV_CHUNK_NODE_MEMBERS = std::size_t{1} << 22;

inline long member_chunk(std::size_t nodes) {
    const std::size_t fit = KV_CHUNK_NODE_MEMBERS / (nodes > 0 ? nodes : 1) / 4 * 4;
    return fit >= static_cast<std::size_t>(KV_MEMBER_CHUNK) ? KV_MEMBER_CHUNK
                                                            : static_cast<long>(fit < 4 ? 4 : fit);
}

// The call's columns: member arrays, the result, and the inputs every
// column's rule shares (its own rho and h_min are filled in per column).
template <class Family>
struct Members {
    static constexpr int N = Family::N;

    const double* rho;
    const long* offsets;
    const double* z;
    const double* zp;
    kv899::ColumnInputs common;
    cplx* out;

    double h_min(std::int64_t c) const {
        const long first = offsets[c], end = offsets[c + 1];
        double h = z[first] - zp[first];
        for (long j = first + 1; j < end; ++j) {
            const double d = z[j] - zp[j];
            h = d < h ? d : h;
        }
        return h;
    }

    // The rule inputs of column c: its rho, its smallest z - zp and the
    // dead-range floor its members call for.
    kv899::ColumnInputs inputs(std::int64_t c) const {
        kv899::ColumnInputs in = common;
        in.rho = rho[c];
        in.h_min = h_min(c);
        const long first = offsets[c];
        in.dead_floor = kv899::column_dead_floor(in, z + first, zp + first,
                                                 static_cast<std::size_t>(offsets[c + 1] - first));
        return in;
    }

    void write_nan_rows(std::int64_t c) const {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (long j = offsets[c]; j < offsets[c + 1]; ++j) {
            for (int k = 0; k < N; ++k) out[N * j + k] = cplx(nan, nan);
        }
    }

    // `threads` > 1 shares the per-node work of the build among that many
    // threads; each node is computed alone, so the bits are the same.
    // An interrupt abandons the build between chunks of nodes.
    void build(const kv899::ColumnInputs& in, std::size_t nodes, typename Family::Scratch& s,
               int threads, Interruption& interrupt) const {
        const kv899::BuildStop stop{
            [](void* c) { return static_cast<Interruption*>(c)->stop(); }, &interrupt};
        Family::build(in, nodes, s, threads, stop);
    }

    // Members first .. end-1 of a column, written straight into their rows.
    void members(const typename Family::Scratch& s, long first, long end) const {
        Family::members(s, z + first, zp + first, static_cast<std::size_t>(end - first),
                        out + N * first);
    }
};

struct ColumnPlan {
    kv899::ColumnInputs inputs;
    std::size_t nodes;
    kv899::RuleStatus status;
};

// Predicted seconds of one column at one thread, the package's fitted cost
// (near_interface_accel/_cost.py): 0.4 us a call, about 50 ns a node of the
// rule and 4.8 ns a node and member.  Only a guide for sharing.
inline double column_seconds(const ColumnPlan& plan, long members) {
    if (members == 0) return 0.0;
    return 4e-7 + static_cast<double>(plan.nodes) * (5e-8 + 4.8e-9 * static_cast<double>(members));
}

// The call's work in seconds at one thread, summed only until it reaches
// `enough`.
inline double columns_seconds(const std::vector<ColumnPlan>& plans, const long* off,
                              double enough) {
    double t = 0.0;
    for (std::size_t c = 0; c < plans.size() && t < enough; ++c) {
        t += column_seconds(plans[c], off[c + 1] - off[c]);
    }
    return t;
}

}  // namespace column_run_detail

// The column entry of a family of integrals: a record with
//     static constexpr int N;                       // components of a row
//     using Scratch = ...;                          // a column's tables
//     static Scratch& scratch();                    // the calling thread's
//     static void build(const kv899::ColumnInputs&, std::size_t nodes, Scratch&, int threads,
//                       const kv899::BuildStop&);   // rule and factors
//     static void members(const Scratch&, const double* z, const double* zp,
//                         std::size_t count, std::complex<double>* out);   // N per member
//     static void release_if_large(Scratch&);
// (n, N) rows of the members of every column, validated, planned, threaded
// and interrupted as described above.
template <class Family>
ComplexArray run_columns(double k_p, std::complex<double> k_m, DoubleArray rho,
                         LongArray offsets, DoubleArray z, DoubleArray zp, double lam_mult,
                         int p, double detour, int n_threads, DoubleArray gx, DoubleArray gw) {
    using namespace column_run_detail;
    constexpr int N = Family::N;
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1) {
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    }
    const py::ssize_t n_col = rho.shape(0);
    if (offsets.shape(0) != n_col + 1) {
        throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    }
    const py::ssize_t n = z.shape(0);
    if (zp.shape(0) != n) throw std::invalid_argument("z and zp must have the same length");
    const long* off = offsets.data();
    if (off[0] != 0 || off[n_col] != n) {
        throw std::invalid_argument("offsets must span 0 .. len(z)");
    }
    for (py::ssize_t c = 0; c < n_col; ++c) {
        if (off[c + 1] < off[c]) throw std::invalid_argument("offsets must be non-decreasing");
    }
    const int m = checked_rule_length(gx, gw);
    if (static_cast<unsigned>(p) > 20u) throw std::invalid_argument("column p out of range");
    const double* r = rho.data();
    const double* zz = z.data();
    const double* zzp = zp.data();
    for (py::ssize_t c = 0; c < n_col; ++c) {
        for (long j = off[c]; j < off[c + 1]; ++j) check_point(zz[j], zzp[j], r[c]);
    }

    const kv899::ColumnInputs common{0.0, k_p, k_m, 0.0, lam_mult, p, detour, gx.data(), gw.data(), m};
    Members<Family> cols{r, off, zz, zzp, common, nullptr};
    Interruption interrupt;

    // Size every column's rule before anything is allocated for it: a rule
    // that cannot fit is refused at once, a rule that cannot be defined gives
    // NaN rows, and no refinement can run without bound.
    const std::size_t budget = column_node_budget();
    std::vector<ColumnPlan> plans(static_cast<std::size_t>(n_col));
    py::ssize_t too_large = -1;
    {
        py::gil_scoped_release nogil;
        std::vector<double> seeds;
        for (py::ssize_t c = 0; c < n_col && !interrupt.stop(); ++c) {
            if (off[c + 1] == off[c]) continue;
            const kv899::ColumnInputs in = cols.inputs(c);
            const kv899::RuleSize size = kv899::column_rule_size(in, budget, seeds);
            plans[c] = ColumnPlan{in, size.nodes, size.status};
            if (size.status == kv899::RuleStatus::too_large) {
                too_large = c;
                break;
            }
        }
    }
    interrupt.raise_if_stopped();
    if (too_large >= 0) {
        const std::string msg =
            "column rule too large: column " + std::to_string(too_large) +
            " (rho = " + std::to_string(r[too_large]) + ", p = " + std::to_string(p) +
            ") needs more than " + std::to_string(budget) +
            " quadrature nodes, more than the memory available to this process can hold";
        py::set_error(PyExc_MemoryError, msg.c_str());
        throw py::error_already_set();
    }

    ComplexArray result({n, py::ssize_t{N}});
    cols.out = result.mutable_unchecked<2>().mutable_data(0, 0);

    const int M = omp_get_max_threads();
    int T = n_threads > 0 ? (n_threads < M ? n_threads : M) : M;
    if (T < 1) T = 1;
    const double work = T > 1 ? columns_seconds(plans, off, share_below()) : 0.0;
    if (work < share_below()) T = 1;
    const std::int64_t threshold = (static_cast<std::int64_t>(n) + T - 1) / T;
    const std::size_t unit_nodes = budget / static_cast<std::size_t>(T);
    std::vector<std::int64_t> units, splits;
    for (py::ssize_t c = 0; c < n_col; ++c) {
        const std::int64_t size = off[c + 1] - off[c];
        if (size == 0) continue;
        if (size > threshold || plans[c].nodes > unit_nodes) {
            splits.push_back(c);
        } else {
            units.push_back(c);
        }
    }

    // The longest columns first: taken from the queue in the order given
    // (callers sort by rho, and a column's rule grows with rho), the longest
    // would come last and leave the other threads idle while one finishes
    // it.  Longest first, the threads end within about the shortest column
    // of each other.  Each column is computed alike on any thread and in any
    // order, so no bit depends on it.
    if (T > 1) {
        std::vector<std::pair<double, std::int64_t>> by_cost;
        by_cost.reserve(units.size());
        for (const std::int64_t c : units) {
            by_cost.emplace_back(column_seconds(plans[c], off[c + 1] - off[c]), c);
        }
        std::stable_sort(by_cost.begin(), by_cost.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t u = 0; u < units.size(); ++u) units[u] = by_cost[u].second;
    }

    std::atomic<bool> out_of_memory{false};
    {
        py::gil_scoped_release nogil;

        // Phase 1: whole columns, one per thread at a time.  Nothing may
        // leave the parallel region by exception: an allocation failure or
        // an interrupt is recorded, the remaining columns are skipped, and
        // it is raised below.
        // Each thread builds all its columns in its own scratch, kept between
        // columns and calls.
        const std::int64_t n_units = static_cast<std::int64_t>(units.size());
        share_items(n_units, T, work, interrupt, [&](std::int64_t u) {
            if (out_of_memory.load(std::memory_order_relaxed)) return;
            const std::int64_t c = units[u];
            const ColumnPlan& plan = plans[c];
            if (plan.status != kv899::RuleStatus::ok) {
                cols.write_nan_rows(c);
                return;
            }
            typename Family::Scratch& s = Family::scratch();
            try {
                cols.build(plan.inputs, plan.nodes, s, 1, interrupt);
                // in chunks, so that an interrupt is seen within a long column
                const long end = off[c + 1], chunk = member_chunk(plan.nodes);
                for (long j = off[c]; j < end && !interrupt.stop(); j += chunk) {
                    cols.members(s, j, j + chunk < end ? j + chunk : end);
                }
            } catch (...) {
                s.release();  // whatever it holds is given back for what follows
                out_of_memory.store(true, std::memory_order_relaxed);
            }
            Family::release_if_large(s);
        });

        // Phase 2: one column at a time, its rule and factors built here with
        // the nodes shared among the threads, then its members shared out.
        typename Family::Scratch& s = Family::scratch();  // the calling thread's
        for (const std::int64_t c : splits) {
            if (out_of_memory.load(std::memory_order_relaxed) || interrupt.stop()) break;
            const ColumnPlan& plan = plans[c];
            if (plan.status != kv899::RuleStatus::ok) {
                cols.write_nan_rows(c);
                continue;
            }
            try {
                cols.build(plan.inputs, plan.nodes, s, T, interrupt);
            } catch (...) {
                s.release();
                out_of_memory.store(true, std::memory_order_relaxed);
                break;
            }
            if (interrupt.stop()) break;  // the build may have been abandoned
            // Members in chunks, handed out one chunk at a time.
            const long first = off[c], end = off[c + 1], chunk = member_chunk(plan.nodes);
            const long chunks = (end - first + chunk - 1) / chunk;
#pragma omp parallel for num_threads(T) schedule(nonmonotonic : dynamic, 1)
            for (long q = 0; q < chunks; ++q) {
                if (interrupt.stop()) continue;
                const long j = first + q * chunk;
                cols.members(s, j, j + chunk < end ? j + chunk : end);
            }
            Family::release_if_large(s);
        }
    }
    interrupt.raise_if_stopped();
    if (out_of_memory.load(std::memory_order_relaxed)) {
        py::set_error(PyExc_MemoryError,
                      "not enough memory to build a column rule; try a smaller p or Gauss rule");
        throw py::error_already_set();
    }
    return result;
}

}  // namespace near_interface
