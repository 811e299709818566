// dipole_columns: the field integrals' columns (columns/field_column.hpp)
// through the column entries' common run (module/column_run.hpp): the
// same validation, sizing, threads, memory budget and Ctrl-C watch as
// near_interface_six_columns, rows of five components.
#include <complex>
#include <cstddef>

#include "columns/field_column.hpp"
#include "module/column_run.hpp"
#include "module/field_entries.hpp"

namespace near_interface {

namespace {

struct FieldColumns {
    // Also the row stride: run_columns writes member j at out + N * j, so this must equal the
    // number of values field_column_members stores per member.
    static constexpr int N = kv899::KV_FIELD_MEMBER_N;
    using Scratch = kv899::FieldScratch;
    static Scratch& scratch() noexcept { return kv899::field_thread_scratch(); }
    static void build(const kv899::ColumnInputs& in, std::size_t nodes, Scratch& s, int threads,
                      const kv899::BuildStop& stop) {
        kv899::field_column_rule(in, s, nodes, threads, nullptr, stop);
        // Unlike the six integrals' factors, these take rho as well, because each node's
        // coefficients hold Bessel functions of lam rho; the tables therefore serve one column
        // only.
        kv899::field_column_factors(std::complex<double>(in.k_p, 0.0), in.k_m, in.rho, s,
                                    threads, nullptr, stop);
    }
    // In a split column several threads call this at once on one scratch, each with its own range
    // of rows, so s must stay unchanged here.
    static void members(const Scratch& s, const double* z, const double* zp, std::size_t count,
                        std::complex<double>* out) {
        kv899::field_column_members(s, z, zp, count, out);
    }
    // The kv899:: qualifier is needed: an unqualified call would find this member function and
    // recurse.
    static void release_if_large(Scratch& s) noexcept { kv899::release_if_large(s); }
};

}  // namespace

ComplexArray dipole_columns(double k_p, std::complex<double> k_m, DoubleArray rho,
                            LongArray offsets, DoubleArray z, DoubleArray zp, double lam_mult,
                            int p, double detour, int n_threads, DoubleArray gx, DoubleArray gw) {
    // With offsets {0, 2, 2, 5}, column 0 owns rows 0 and 1, column 1 is empty and skipped, and
    // column 2 owns rows 2 to 4, giving a (5, N) result.
    return run_columns<FieldColumns>(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour,
                                     n_threads, gx, gw);
}

// A const pointer at namespace scope has internal linkage by default; the extern declaration in
// field_entries.hpp is what lets fields_module.cpp link to it.
const char* const KV_DIPOLE_COLUMNS_DOC =
    "dipole_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads, gx, gw) -> "
    "complex (n, 5).\n"
    "The transmitted dyadic of a point dipole over k_m^2 in the frame of the horizontal "
    "offset, (rr, phph, rz, zr, zz), for members grouped in columns of equal rho (column c "
    "owns members offsets[c] .. offsets[c+1]-1) on the fixed rule of "
    "near_interface_six_columns (the same arguments, checks and errors), each node's "
    "coefficients w [A J0 + B J1(x)/x](lam rho) (the Hankel halves on the rays) summed with "
    "the height factors by the member kernel. The same bits on every vector path and thread "
    "count.";

}  // namespace near_interface
