"""Sommerfeld integrals of a source on a plane interface, observed above it.

Two lower media under air (wavelength 1, so k_p = 2*pi): glass (n = 1.5) and
a lossy metal (relative permittivity -10 - 1j).  The observation points form
a grid of horizontal distances rho and heights z; the source sits on the
interface (zp = 0).  The short form first: near_interface_accel.six_columns
groups the points into columns of equal rho and chooses each column's
resolution until two agree to rtol; six_batch integrates every point
adaptively.  Then the raw extension, which the package calls.  Finally a
field map of the integrals I_0 and I_4 over (rho, z), Re I beside |I|, with
their zeros marked, written to docs/field_map.png.

Run:  bash scripts/demo.sh      (or  python examples/demo.py  once installed)
"""

from __future__ import annotations

import argparse
import pathlib
import time
from typing import List, Tuple

import numpy as np
import numpy.typing as npt

import _near_interface_accel_sse2 as accel
import near_interface_accel as nia

K_P = 2.0 * np.pi
MEDIA = {
    "glass n=1.5": 1.5 * K_P + 0j,
    "metal eps=-10-1j": complex(K_P * np.sqrt(-10.0 - 1.0j)),
}
PNG = pathlib.Path(__file__).resolve().parents[1] / "docs" / "field_map.png"

Grid = npt.NDArray[np.float64]


def table(n_rho: int, rtol: float) -> None:
    rho = np.linspace(0.0, 3.0, n_rho)[:, None]                  # shape (n_rho, 1)
    heights = np.array([0.02, 0.05, 0.1, 0.2, 0.5, 1.0])          # shape (6,): broadcast
    hs = ", ".join(f"{h:g}" for h in heights)
    print(f"{rho.size * heights.size} observation points per medium (rho 0..3, z in {{{hs}}}), "
          f"source at zp = 0")
    for name, k_m in MEDIA.items():
        # The short form: points in any broadcasting shape, results in the same shape + (6,).
        t0 = time.perf_counter()
        six, error, p_used, order_used = nia.six_columns(K_P, k_m, rho, heights, 0.0, rtol=rtol,
                                                         full_output=True)
        t_cols = time.perf_counter() - t0
        t0 = time.perf_counter()
        batch = nia.six_batch(K_P, k_m, rho, heights, 0.0, rtol=rtol)
        t_batch = time.perf_counter() - t0

        # The raw extension, as the package calls it: one column per rho, at
        # the rule (order, p) most rows kept.
        # (A map like this one mostly goes to the grid engine, p_used -2: one
        # node set per band of rho, README "Maps: the grid engine".)
        rule = np.stack([order_used.ravel(), p_used.ravel()], axis=1)
        kinds, counts = np.unique(rule[rule[:, 1] >= 0], axis=0, return_counts=True)
        how = "the grid engine"
        if counts.size:
            order, p = (int(v) for v in kinds[np.argmax(counts)])
            gx, gw = nia.gauss_rule(order)
            z = np.tile(heights, rho.size)
            offsets = np.arange(0, z.size + 1, heights.size)
            raw = accel.near_interface_six_columns(K_P, k_m, rho.ravel(), offsets, z,
                                                   np.zeros_like(z), 10.0, p, 0.3, 0, gx, gw)
            same = (rule == (order, p)).all(axis=1)
            assert np.array_equal(raw[same], six.reshape(-1, 6)[same])
            how = f"mostly order {order}, p = {p}"

        n = six.shape[0] * six.shape[1]
        scale = np.abs(batch).max(axis=-1)
        agree = float(np.max(np.abs(six - batch).max(axis=-1) / scale))
        print(f"\n{name}: k_m = {k_m:.4f}")
        print(f"  six_columns (p auto): {t_cols * 1e3:8.1f} ms  ({n / t_cols:,.0f} points/s), "
              f"{how}, largest error estimate {error.max():.1e}")
        print(f"  six_batch (rtol {rtol:g}): {t_batch * 1e3:8.1f} ms  ({n / t_batch:,.0f} points/s)")
        print(f"  largest columns-vs-batch difference, relative to each row's largest value: {agree:.1e}")
        print("     rho      z     |I0|          |I1|          |I2|          |I4|")
        for r_show in (0.0, 0.5, 1.0, 3.0):
            for z_show in (0.05, 0.5):
                i = int(np.argmin(np.abs(rho.ravel() - r_show)))
                j = int(np.flatnonzero(np.isclose(heights, z_show))[0])
                v = np.abs(six[i, j])
                print(f"  {rho[i, 0]:6.2f} {heights[j]:6.2f}  {v[0]:.6e}  {v[1]:.6e}  {v[2]:.6e}  {v[4]:.6e}")


def zeros(rho: Grid, z: Grid, values: npt.NDArray[np.complex128]) -> List[Tuple[float, float, int]]:
    """The zeros of a complex field sampled on a grid (rows z, columns rho):
    cells around which its phase turns by a whole cycle.  Returns (rho, z,
    winding) at each cell's centre; winding is +1 or -1 turns."""
    phase = np.angle(values)

    def step(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        d: npt.NDArray[np.float64] = np.angle(np.exp(1j * (b - a)))   # wrapped to (-pi, pi]
        return d

    turn = (step(phase[:-1, :-1], phase[:-1, 1:]) + step(phase[:-1, 1:], phase[1:, 1:])
            + step(phase[1:, 1:], phase[1:, :-1]) + step(phase[1:, :-1], phase[:-1, :-1]))
    winding = np.rint(turn / (2 * np.pi)).astype(int)
    out = []
    for i, j in zip(*np.nonzero(winding)):
        out.append((float(0.5 * (rho[j] + rho[j + 1])), float(0.5 * (z[i] + z[i + 1])),
                    int(winding[i, j])))
    return out


def field_map(path: pathlib.Path, n_rho: int, n_z: int, rtol: float) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm, SymLogNorm

    rho = np.linspace(0.0, 3.0, n_rho)
    z = np.linspace(0.02, 1.5, n_z)
    rr, zz = np.meshgrid(rho, z)                                 # rows: z, columns: rho
    six = {name: nia.six_columns(K_P, k_m, rr, zz, 0.0, rtol=rtol) for name, k_m in MEDIA.items()}
    components = (0, 4)
    fig, axes = plt.subplots(len(MEDIA) * len(components), 2, figsize=(11, 12.5),
                             sharex=True, sharey=True, constrained_layout=True)
    print("\nzeros in the field map (cells around which the phase turns by a whole cycle):")
    for c, n in enumerate(components):
        # One colour scale per component and kind, shared by glass and metal.
        mags = np.stack([np.abs(six[name][..., n]) for name in MEDIA])
        top = float(np.percentile(mags, 99.5))
        bottom = max(float(mags.min()), top * 1e-4)
        images = []
        for m, name in enumerate(MEDIA):
            values = six[name][..., n]
            row = c * len(MEDIA) + m
            ax_re, ax_abs = axes[row]
            images.append(ax_re.pcolormesh(rr, zz, values.real, shading="auto", cmap="RdBu_r",
                                           norm=SymLogNorm(linthresh=top * 1e-2, vmin=-top, vmax=top)))
            images.append(ax_abs.pcolormesh(rr, zz, np.abs(values), shading="auto", cmap="viridis",
                                            norm=LogNorm(vmin=bottom, vmax=top)))
            ax_re.set_title(f"Re $I_{n}$, {name}", fontsize=10)
            ax_abs.set_title(f"$|I_{n}|$, {name}", fontsize=10)
            found = zeros(rho, z, values)
            for r0, z0, w in found:
                ax_abs.plot(r0, z0, marker="o", mfc="none", mec="white", ms=9, mew=1.2)
            listed = ", ".join(f"rho {r0:.2f} z {z0:.2f} ({w:+d})" for r0, z0, w in found) or "none"
            print(f"  I_{n}, {name}: {listed}")
            for ax in (ax_re, ax_abs):
                ax.set_aspect("equal")
                ax.set_ylabel("height z")
        fig.colorbar(images[0], ax=axes[c * len(MEDIA):(c + 1) * len(MEDIA), 0], shrink=0.9,
                     label=f"Re $I_{n}$ (glass and metal alike)")
        fig.colorbar(images[1], ax=axes[c * len(MEDIA):(c + 1) * len(MEDIA), 1], shrink=0.9,
                     label=f"$|I_{n}|$ (glass and metal alike)")
    for ax in axes[-1]:
        ax.set_xlabel("horizontal distance rho (wavelengths in air)")
    fig.suptitle("The integrals $I_0$ (TE factor) and $I_4$ (TM factor, $-\\gamma_p\\gamma_m P_1$) of a source "
                 "on the interface (zp = 0) under air, $k_p = 2\\pi$\n"
                 "Re I: the waves leaving the source; |I|: their size.  Circles: zeros, where the phase "
                 "turns by a whole cycle.  Colours saturate at the 99.5th percentile.", fontsize=10)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"\nfield map: {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--n-rho", type=int, default=121, help="horizontal distances (default 121)")
    parser.add_argument("--rtol", type=float, default=1e-8, help="tolerance (default 1e-8)")
    parser.add_argument("--png", type=pathlib.Path, default=PNG,
                        help=f"field map to write (default {PNG.relative_to(PNG.parents[1])})")
    parser.add_argument("--map-size", type=int, nargs=2, default=(181, 120), metavar=("N_RHO", "N_Z"),
                        help="field map grid (default 181 120)")
    parser.add_argument("--no-png", action="store_true", help="print the table only")
    args = parser.parse_args()
    table(args.n_rho, args.rtol)
    if not args.no_png:
        field_map(args.png, args.map_size[0], args.map_size[1], args.rtol)


if __name__ == "__main__":
    main()
