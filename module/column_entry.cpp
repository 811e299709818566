// near_interface_six_columns: the six integrals' columns (module/column_run.hpp).
#include "module/column_entry.hpp"

#include <complex>
#include <cstddef>

#include "columns/column_member.hpp"
#include "columns/column_rule.hpp"
#include "columns/scratch.hpp"
#include "module/column_run.hpp"

namespace near_interface {

namespace {

// Passed as Family to run_columns, which calls these static functions directly; the record holds
// no state, and a column's tables live in the Scratch.
struct SixColumns {
    static constexpr int N = 6;
    using Scratch = kv899::Scratch;
    // One scratch per thread: a worker builds and sums a whole column in its own, while the
    // threads of a split column all read the calling thread's.
    static Scratch& scratch() noexcept { return kv899::thread_scratch(); }
    static void build(const kv899::ColumnInputs& in, std::size_t nodes, Scratch& s, int threads,
                      const kv899::BuildStop& stop) {
        // The rule goes first: column_factors is given no node count and works from what the rule
        // left in s.
        kv899::column_rule(in, s, nodes, threads, nullptr, stop);
        kv899::column_factors(std::complex<double>(in.k_p, 0.0), in.k_m, s, threads, nullptr,
                              stop);
    }
    static void members(const Scratch& s, const double* z, const double* zp, std::size_t count,
                        std::complex<double>* out) {
        // The node count comes from s itself, so members must follow a build on the same scratch.
        kv899::column_members(s, s.size(), z, zp, count, out);
    }
    static void release_if_large(Scratch& s) noexcept { kv899::release_if_large(s); }
};

}  // namespace

ComplexArray near_interface_six_columns(double k_p, std::complex<double> k_m, DoubleArray rho,
                                        LongArray offsets, DoubleArray z, DoubleArray zp,
                                        double lam_mult, int p, double detour, int n_threads,
                                        DoubleArray gx, DoubleArray gw) {
    return run_columns<SixColumns>(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour,
                                   n_threads, gx, gw);
}

}  // namespace near_interface
