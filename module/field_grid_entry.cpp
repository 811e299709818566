// dipole_grid: the field grid engine (grid/field_grid.hpp) behind the grid
// calls' shared checks (module/grid_args.hpp).
#include <complex>
#include <cstddef>
#include <vector>

#include "grid/field_grid.hpp"
#include "module/field_entries.hpp"

namespace near_interface {

ComplexArray dipole_grid(double k_p, std::complex<double> k_m, ComplexInput lam, ComplexInput w,
                         py::array kind, DoubleArray rho, DoubleArray z, DoubleArray zp,
                         int n_threads, py::object depth_in) {
    constexpr std::size_t N = kv899::KV_FIELD_COMPONENTS;
    // Runs first because the depth check below needs the grid's b and c.
    GridCall g = checked_grid(k_p, k_m, lam, w, kind, rho, z, zp, n_threads, N);
    // One count per (z, zp) pair: with b = 3 and c = 4 there are 12, and pair (2, 1) is entry 2 *
    // 4 + 1 = 9. The vector is a local of this function because g.in only borrows its data, which
    // must live until run_grid returns.
    const std::vector<std::size_t> depth = checked_depth(depth_in, g.in.b * g.in.c);
    // An empty vector is turned into null explicitly, since data() of an empty vector need not be
    // null.
    g.in.depth = depth.empty() ? nullptr : depth.data();
    // The lambda captures nothing: run_grid supplies the inputs, output, thread count, stop hook
    // and memory budget, and the engine's return value goes back to it.
    return run_grid(g, N, [](const kv899::GridInputs& in, std::complex<double>* out, int threads,
                             const kv899::GridStop& stop, std::size_t budget) {
        return kv899::field_grid(in, out, threads, stop, budget);
    });
}

const char* const KV_DIPOLE_GRID_DOC =
    "dipole_grid(k_p, k_m, lam, w, kind, rho, z, zp, n_threads, depth=None) -> complex "
    "(a, b, c, 5).\n"
    "The transmitted dyadic of a point dipole over k_m^2 in the frame of the horizontal "
    "offset, (rr, phph, rz, zr, zz) at every point of the grid rho x z x zp, from the node "
    "set lam with weights w (Gauss weight times d lam / d t) and kinds (0: J0 and J1 of "
    "lam rho; 1, 2: the Hankel functions of that kind, halved), as grid_six takes it. "
    "The same bits on every vector path and thread count. n_threads <= 0 takes OpenMP's "
    "count. depth (one count per pair (j, l), index j * c + l): the pair sums its first "
    "depth nodes only, each component group the largest count of its aligned run of pairs "
    "(6 pairs for rr + phph, zz, rz and zr; 12 for rr - phph).";

}  // namespace near_interface
