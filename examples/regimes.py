"""Two hard regimes as pictures: a dipole deep in silicon, and gold's surface plasmon.

Air above (wavelength 1, so k_p = 2*pi), the lower medium made from its
permittivity by near_interface_accel.wavenumber:

- silicon, n = 3.9 - 0.02i (eps = n^2): the source 5 wavelengths below the
  interface (about 20 wavelengths of silicon), the observer in the air above
  and on the interface.  Only rays inside the critical angle (14.9 degrees,
  within rho < 1.33 at the interface) leave the silicon: they make the wave
  of wavelength 1 that spreads into the air.  Beyond, the silicon's totally
  reflected wave reaches the air only as an evanescent layer a few tenths of
  a wavelength thick, with the horizontal wavenumber k_m rho / R of the ray
  from the source; it beats with the outgoing wave (wavenumber ~k_p along
  the interface), which puts a row of nodes of |I_0| at z ~ 0.2 whose spacing
  2 pi / (Re k_m rho/R - k_p) shrinks with rho (1.1 at rho = 2.8, 0.57 at 5).
  Such a point is hard for a contour code: the source's factor
  exp(zp*gamma_m) does not decay between k_p and Re k_m = 24.5, however deep
  the source.
- gold at about 633 nm, eps = -11.7 - 1.26i: the source 0.02 wavelengths
  inside the metal, the field followed 12 wavelengths along the surface.
  The surface plasmon is the pole of the TM factor 2/D, D = k_m^2 gamma_p +
  k_p^2 gamma_m, at lam_sp = k_p sqrt(eps / (1 + eps)); it shows in I_1 (and
  I_2 ... I_5), which fall along the surface like exp(Im lam_sp rho)/sqrt(rho)
  and away from it like exp(-Re sqrt(lam_sp^2 - k_p^2) z).  I_0, the TE part
  2/(gamma_p + gamma_m), has no such pole: it falls like 1/rho^2.

The picture (docs/regimes.png) shows Re I (the wave pattern, on a symmetric
log scale) and |I| (log scale) over horizontal distance rho and height z.
The script also prints the time taken, the resolution p chosen, a check of
six_columns against six_batch, and the plasmon's measured decay rates against
those of its pole.

Run:  python examples/regimes.py   (once installed: bash scripts/demo.sh sets up .venv)
      python examples/regimes.py --size 41 21 61 21   (a quick look)
"""

from __future__ import annotations

import argparse
import pathlib
import time
from dataclasses import dataclass
from typing import List, Tuple

import numpy as np
import numpy.typing as npt

import near_interface_accel as nia

K_P = 2.0 * np.pi
PNG = pathlib.Path(__file__).resolve().parents[1] / "docs" / "regimes.png"

Grid = npt.NDArray[np.float64]
Field = npt.NDArray[np.complex128]


@dataclass(frozen=True)
class Regime:
    title: str
    eps: complex            # relative permittivity of the lower medium
    zp: float               # source height (below the interface)
    rho_max: float
    z_max: float
    components: Tuple[int, ...]

    @property
    def k_m(self) -> complex:
        return nia.wavenumber(self.eps, k_0=K_P)


SILICON = Regime("silicon, n = 3.9 - 0.02i, source 5 wavelengths deep", (3.9 - 0.02j) ** 2, -5.0,
                 6.0, 2.0, (0,))
GOLD = Regime("gold, eps = -11.7 - 1.26i, source 0.02 inside", -11.7 - 1.26j, -0.02, 12.0, 1.5, (0, 1))


def rules(p_used: npt.NDArray[np.int64], order_used: npt.NDArray[np.int64]) -> str:
    """What six_columns used: its rules (order, p) and how many points went to
    the batch path (p_used -1)."""
    on_batch = int(np.count_nonzero(p_used < 0))
    used = sorted({(int(o), int(p)) for o, p in zip(order_used.ravel(), p_used.ravel()) if p >= 0})
    return (f"rules {' '.join(f'({o}, {p})' for o, p in used) or 'none'}, "
            f"{on_batch} points on the batch path")


def grid(regime: Regime, n_rho: int, n_z: int) -> Tuple[Grid, Grid]:
    """rho evenly; z crowded towards the interface (z ~ t^2), where the
    evanescent part of the field lives."""
    rho = np.linspace(0.0, regime.rho_max, n_rho)
    z = regime.z_max * np.linspace(0.0, 1.0, n_z) ** 2
    return rho, z


def compute(regime: Regime, n_rho: int, n_z: int, rtol: float) -> Tuple[Grid, Grid, Field]:
    rho, z = grid(regime, n_rho, n_z)
    t0 = time.perf_counter()
    six, error, p_used, order_used = nia.six_columns(K_P, regime.k_m, rho[:, None], z[None, :],
                                                     regime.zp, rtol=rtol, full_output=True)
    took = time.perf_counter() - t0
    print(f"\n{regime.title}: k_m = {regime.k_m:.4f}")
    print(f"  six_columns over {rho.size} x {z.size} points: {took:.1f} s, {rules(p_used, order_used)}, "
          f"largest error estimate {np.nanmax(error):.1e}")
    # a few points again, each integrated adaptively on its own
    pick = (np.linspace(0, rho.size - 1, 4).astype(int)[:, None], np.linspace(0, z.size - 1, 3).astype(int))
    batch = nia.six_batch(K_P, regime.k_m, rho[pick[0]], z[pick[1]], regime.zp, rtol=rtol)
    cols = six[pick[0], pick[1]]
    agree = float(np.max(np.abs(cols - batch).max(axis=-1) / np.abs(batch).max(axis=-1)))
    print(f"  six_columns against six_batch at 12 of them: largest row-relative difference {agree:.1e}")
    return rho, z, six


def plasmon_check(regime: Regime) -> None:
    """Measured decay of I_1 along and away from the surface, against the pole."""
    eps = regime.eps
    lam_sp = K_P * np.sqrt(eps / (1 + eps))
    kappa = np.sqrt(lam_sp**2 - K_P**2)
    far = np.linspace(10.0, 40.0, 31)
    along = nia.six_batch(K_P, regime.k_m, far, 0.1, regime.zp)[:, 1]
    rate = -np.polyfit(far, np.log(np.abs(along) * np.sqrt(far)), 1)[0]
    up = np.linspace(0.3, 1.2, 10)
    above = nia.six_batch(K_P, regime.k_m, 10.0, up, regime.zp)[:, 1]
    rate_z = -np.polyfit(up, np.log(np.abs(above)), 1)[0]
    print(f"  plasmon pole lam_sp = {lam_sp:.4f} (wavelength along the surface {2 * np.pi / lam_sp.real:.3f}, "
          f"1/e length of the intensity {1 / (2 * -lam_sp.imag):.1f})")
    print(f"  |I_1| sqrt(rho) along z = 0.1, rho 10..40: falls at {rate:.4f} per unit, the pole "
          f"{-lam_sp.imag:.4f}")
    print(f"  |I_1| at rho = 10, z 0.3..1.2: falls at {rate_z:.2f} per unit, the pole "
          f"{kappa.real:.2f}")


def picture(path: pathlib.Path, panels: List[Tuple[Regime, Grid, Grid, Field]]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm, SymLogNorm

    rows = [(regime, rho, z, six, n) for regime, rho, z, six in panels for n in regime.components]
    # Equal aspect: a wavelength is as long upwards as along the interface,
    # so wavefronts keep their true angles; each row is as tall as its
    # heights are, against its distances.
    ratios = [regime.z_max / regime.rho_max for regime, *_ in rows]
    fig, axes = plt.subplots(len(rows), 2, figsize=(13, 1.6 + 6.2 * sum(ratios)),
                             constrained_layout=True, squeeze=False,
                             gridspec_kw=dict(height_ratios=ratios))
    for row, (regime, rho, z, six, n) in enumerate(rows):
        values = six[..., n].T                                      # rows: z, columns: rho
        mag = np.abs(values)
        top = float(np.percentile(mag, 99.5))
        re = axes[row, 0].pcolormesh(rho, z, values.real, shading="auto", cmap="RdBu_r",
                                     norm=SymLogNorm(linthresh=top * 1e-2, vmin=-top, vmax=top))
        ab = axes[row, 1].pcolormesh(rho, z, mag, shading="auto", cmap="viridis",
                                     norm=LogNorm(vmin=max(float(mag.min()), top * 1e-4), vmax=top))
        fig.colorbar(re, ax=axes[row, 0], label=f"Re $I_{n}$")
        fig.colorbar(ab, ax=axes[row, 1], label=f"$|I_{n}|$")
        axes[row, 0].set_title(f"Re $I_{n}$: {regime.title}", fontsize=10)
        axes[row, 1].set_title(f"$|I_{n}|$: {regime.title}", fontsize=10)
        for ax in axes[row]:
            ax.set_aspect("equal")
            ax.set_ylabel("height z")
            ax.set_xlabel("horizontal distance rho (wavelengths in air)")
    fig.suptitle(r"Air above ($k_p = 2\pi$).  Gold's plasmon is a pole of the TM factor, so it shows "
                 r"in $I_1$, not in the TE $I_0$.  Colours saturate at the 99.5th percentile of $|I|$.")
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"\npicture: {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--size", type=int, nargs=4, default=(161, 61, 241, 41),
                        metavar=("SI_RHO", "SI_Z", "AU_RHO", "AU_Z"),
                        help="grid sizes, silicon then gold (default 161 61 241 41)")
    parser.add_argument("--rtol", type=float, default=1e-6,
                        help="tolerance (default 1e-6, far below what a picture shows)")
    parser.add_argument("--png", type=pathlib.Path, default=PNG,
                        help=f"picture to write (default {PNG.relative_to(PNG.parents[1])})")
    args = parser.parse_args()
    si_rho, si_z, au_rho, au_z = args.size
    t0 = time.perf_counter()
    silicon = compute(SILICON, si_rho, si_z, args.rtol)
    gold = compute(GOLD, au_rho, au_z, args.rtol)
    plasmon_check(GOLD)
    print(f"\nall integrals: {time.perf_counter() - t0:.1f} s")
    picture(args.png, [(SILICON, *silicon), (GOLD, *gold)])


if __name__ == "__main__":
    main()
