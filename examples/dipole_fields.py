"""The field in the air above a dipole 0.1 wavelength under a glass surface.

Air above (wavelength 1, k_p = 2 pi), glass below (n = 1.5, k_m = 1.5 k_p),
the dipole at zp = -0.1, the field in the plane y = 0 through the dipole
(x from -3 to 3, z from 0 to 3), from near_interface_accel.dipole_field:
G[..., i, j] is E_i of a unit dipole along j, so a vertical dipole's field
is G[..., :, 2] and a horizontal one's (along x) G[..., :, 0].

- Re E_z shows the transmitted wavefronts: circles of wavelength 1 around
  the point above the dipole (the glass's rays leave through the surface
  within its critical angle, 41.8 degrees, and spread over the whole half
  space of air).  The vertical dipole sends nothing straight up (its E_z
  vanishes on the axis far away, as a dipole's along its own axis), the
  horizontal one sends E_z that changes sign across x = 0.
- |E|^2 (log scale) shows, beside the outgoing wave that falls like 1/r^2,
  the evanescent layer at the surface: the dipole's near field in the glass
  holds plane waves of horizontal wavenumber between k_p and k_m (and
  beyond), which cannot propagate in the air and decay away from the surface
  within a fraction of a wavelength (1/sqrt(lam^2 - k_p^2)).  Over the dipole
  the field at z = 0 is hundreds of times stronger than at z = 0.3.

The script prints the time taken, the largest error estimate, and how fast
|E|^2 falls from the surface above the dipole.

Run:  python examples/dipole_fields.py                 (docs/dipole_fields.png)
      python examples/dipole_fields.py --size 41 21    (a quick look)
"""

from __future__ import annotations

import argparse
import pathlib
import time
from typing import List, Tuple

import numpy as np
import numpy.typing as npt

import near_interface_accel as nia

K_P = 2.0 * np.pi
K_M = 1.5 * K_P
ZP = -0.1
PNG = pathlib.Path(__file__).resolve().parents[1] / "docs" / "dipole_fields.png"

Field = npt.NDArray[np.complex128]
Grid = npt.NDArray[np.float64]


def fields(nx: int, nz: int) -> Tuple[Grid, Grid, Field, float, float]:
    """x, z grids, G over them (nz, nx, 3, 3), seconds taken, largest estimate."""
    x = np.linspace(-3.0, 3.0, nx)
    z = np.linspace(0.0, 3.0, nz)
    t0 = time.perf_counter()
    G, err = nia.dipole_field(K_P, K_M, x[None, :], 0.0, z[:, None], ZP, full_output=True)
    return x, z, G, time.perf_counter() - t0, float(np.nanmax(err))


def layer_fall(K_M_: complex = K_M) -> List[Tuple[float, float]]:
    """|E|^2 of the vertical dipole straight above it, at a few heights."""
    z = np.array([0.0, 0.05, 0.1, 0.2, 0.3, 0.5, 1.0])
    G = nia.dipole_field(K_P, K_M_, 0.02, 0.0, z, ZP)
    e2 = (np.abs(G[:, :, 2]) ** 2).sum(axis=1)
    return [(float(a), float(b)) for a, b in zip(z, e2)]


def draw(x: Grid, z: Grid, G: Field, png: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm, SymLogNorm

    fig, axes = plt.subplots(2, 2, figsize=(11, 7), constrained_layout=True)
    extent = (float(x[0]), float(x[-1]), float(z[0]), float(z[-1]))
    for row, (name, j) in enumerate((("vertical dipole (along z)", 2),
                                     ("horizontal dipole (along x)", 0))):
        E = G[:, :, :, j]
        ez = E[:, :, 2].real
        lim = float(np.nanpercentile(np.abs(ez), 99))
        ax = axes[row, 0]
        im = ax.imshow(ez, origin="lower", extent=extent, cmap="RdBu_r",
                       norm=SymLogNorm(linthresh=lim / 100, vmin=-lim, vmax=lim), aspect="equal")
        ax.set_title(f"Re E_z, {name}")
        fig.colorbar(im, ax=ax, shrink=0.8)
        e2 = (np.abs(E) ** 2).sum(axis=2)
        ax = axes[row, 1]
        top = float(np.nanmax(e2))
        im = ax.imshow(e2, origin="lower", extent=extent, cmap="magma",
                       norm=LogNorm(vmin=top * 1e-6, vmax=top), aspect="equal")
        ax.set_title(f"|E|^2, {name}")
        fig.colorbar(im, ax=ax, shrink=0.8)
        for a in axes[row]:
            a.set_xlabel("x (wavelengths)")
            a.set_ylabel("z (wavelengths)")
            a.plot([0.0], [0.0], marker="v", color="k", markersize=5)
    fig.suptitle("Air over glass (n = 1.5), dipole 0.1 wavelength under the surface "
                 "(marked below the axis)")
    png.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(png, dpi=90)
    plt.close(fig)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", nargs=2, type=int, default=[241, 121], metavar=("NX", "NZ"))
    ap.add_argument("--png", type=pathlib.Path, default=PNG)
    args = ap.parse_args()
    nx, nz = args.size
    x, z, G, seconds, worst = fields(nx, nz)
    print(f"glass n = 1.5, dipole at zp = {ZP}: {nx} x {nz} points in {seconds:.1f} s, "
          f"largest error estimate {worst:.1e}")
    print("vertical dipole, |E|^2 above it (relative to the surface):")
    fall = layer_fall()
    for h, e2 in fall:
        print(f"  z = {h:4.2f}: {e2 / fall[0][1]:.3e}")
    draw(x, z, G, args.png)
    print(f"wrote {args.png}")


if __name__ == "__main__":
    main()
