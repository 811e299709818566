"""Sommerfeld integrals of a source on a plane interface, observed above it.

Two lower media under air (wavelength 1, so k_p = 2*pi): glass (n = 1.5) and
a lossy metal (relative permittivity -10 - 1j).  The observation points form
a grid of horizontal distances rho and heights z; the source sits on the
interface (zp = 0).  Both entry points of the module are used: the adaptive
batch path, and the column path that shares one fixed rule per rho.

Run:  bash scripts/demo.sh      (or  python examples/demo.py  once installed)
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import _near_interface_accel_sse2 as accel

K_P = 2.0 * np.pi
MEDIA = {
    "glass n=1.5": 1.5 * K_P + 0j,
    "metal eps=-10-1j": K_P * np.sqrt(-10.0 - 1.0j),
}


def grid(n_rho: int, heights: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rho = np.linspace(0.0, 3.0, n_rho)
    rr, zz = np.meshgrid(rho, heights, indexing="ij")
    return rr.ravel(), zz.ravel(), np.zeros(rr.size)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n-rho", type=int, default=121, help="horizontal distances (default 121)")
    parser.add_argument("--rtol", type=float, default=1e-8, help="batch tolerance (default 1e-8)")
    args = parser.parse_args()

    heights = np.array([0.02, 0.05, 0.1, 0.2, 0.5, 1.0])
    rho, z, zp = grid(args.n_rho, heights)
    gx, gw = np.polynomial.legendre.leggauss(8)
    hs = ", ".join(f"{h:g}" for h in heights)
    print(f"{rho.size} observation points per medium (rho 0..3, z in {{{hs}}}), source at zp = 0")

    for name, k_m in MEDIA.items():
        t0 = time.perf_counter()
        batch = accel.near_interface_six_batch(K_P, k_m, rho, z, zp, args.rtol, 10.0, 40, 0.3, gx, gw)
        t_batch = time.perf_counter() - t0

        # The column path: one column per rho, its members the heights.
        n_h = heights.size
        col_rho = rho[::n_h]
        offsets = np.arange(0, rho.size + 1, n_h)
        t0 = time.perf_counter()
        cols = accel.near_interface_six_columns(K_P, k_m, col_rho, offsets, z, zp, 10.0, 3, 0.3, 0, gx, gw)
        t_cols = time.perf_counter() - t0

        scale = np.abs(batch).max(axis=1, keepdims=True)
        agree = np.max(np.abs(cols - batch) / scale)
        print(f"\n{name}: k_m = {k_m:.4f}")
        print(f"  batch  (rtol {args.rtol:g}): {t_batch * 1e3:8.1f} ms  ({rho.size / t_batch:,.0f} points/s)")
        print(f"  columns (p = 3)    : {t_cols * 1e3:8.1f} ms  ({rho.size / t_cols:,.0f} points/s)")
        print(f"  largest column-vs-batch difference, relative to each row's largest value: {agree:.1e}")
        print("     rho      z     |I0|          |I1|          |I2|          |I4|")
        for r_show in (0.0, 0.5, 1.0, 3.0):
            for z_show in (0.05, 0.5):
                i = int(np.flatnonzero(np.isclose(rho, r_show, atol=1e-9) & np.isclose(z, z_show))[0])
                v = np.abs(batch[i])
                print(f"  {rho[i]:6.2f} {z[i]:6.2f}  {v[0]:.6e}  {v[1]:.6e}  {v[2]:.6e}  {v[4]:.6e}")


if __name__ == "__main__":
    main()
