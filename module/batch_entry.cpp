// near_interface_six_batch: n independent points, each integrated along its
// own contour to the relative tolerance rtol.
#include "module/batch_entry.hpp"

#include <complex>
#include <stdexcept>

#include "module/batch_run.hpp"

namespace near_interface {

ComplexArray near_interface_six_batch(double k_p, std::complex<double> k_m, DoubleArray rho,
                                      DoubleArray z, DoubleArray zp, double rtol,
                                      double lam_mult, int depth, double detour, DoubleArray gx,
                                      DoubleArray gw) {
    // The call holds plain pointers into the argument arrays, which live as parameters until the
    // return, so the threads can read them without the interpreter lock.
    const BatchCall c = checked_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw);
    ComplexArray result({c.n, py::ssize_t{6}});
    std::complex<double>* out = result.mutable_unchecked<2>().mutable_data(0, 0);
    // Zero threads asks for OpenMP's own count.
    const bool failed = run_batch<InterruptWatch>(
        c, 0, [](Interruption* interrupt) { return InterruptWatch{interrupt}; },
        [out](py::ssize_t i, const std::complex<double>* six, const InterruptWatch&) {
            // Each point owns six consecutive values, point 2 writing out[12] to out[17], so the
            // threads need no lock here.
            std::complex<double>* row = out + 6 * i;
            for (int j = 0; j < 6; ++j) row[j] = six[j];
        });
    // One unsettled point discards the whole batch, since its row was never written.
    if (failed) throw std::runtime_error(KV_RAYS_UNSETTLED);
    return result;
}

}  // namespace near_interface
