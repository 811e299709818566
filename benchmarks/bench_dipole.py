"""What the dipole's field costs: a single field point against a single
six-integral point, and dipole_field against a NumPy/SciPy field code of
one's own at equal accuracy.

1. Single point: the field engine (_near_interface_accel_fields.dipole_batch,
   five components with J0 and J1 weights) against the six integrals' batch
   entry with diagnostics (_near_interface_accel_diag, what six_batch calls),
   one point per call at the package's defaults (Gauss order 16, rtol 1e-8),
   over a set of points; and the package's dipole_field against six_batch,
   one point per call.  The sides take turns call by call, best of
   --repeat, one OpenMP thread; the ratio is the figure (the target: at
   most 3).
2. Against NumPy/SciPy: the same nine components from a fixed composite
   Gauss-Legendre rule along a banded contour (the head bowed above the
   branch points by a half sine, then the real axis out to where
   exp(-lam (z - zp)) falls below 1e-18), with scipy.special.jv for J0 and
   J1 of complex arguments, vectorised over nodes.  Its panels per
   oscillation (from 1/4) are doubled until every point is within --target (relative
   to the largest entry) of dipole_field at rtol 1e-12; dipole_field runs at
   the loosest of rtol 1e-8, 1e-9, 1e-10 that meets the same target.

3. A map (--map N): the nine components on an N x N grid of the six
   integrals' field-map benchmark (glass, x = rho in [0, 5], y = 0,
   z in [0, 2], zp = -0.5) by dipole_field (the grid engine) against the six
   integrals on the same grid by six_columns and six_batch (both on the
   grid engine too), and against numpy_dipole_grid.py (a NumPy/SciPy field
   code of my own: one real-axis node set, two real matrix products) at
   equal accuracy: its panels are halved (from three periods of J0 at the
   largest rho) until its worst error over --check seeded points is within
   --map-target or within dipole_field's own worst error, whichever is
   larger, errors against dipole_field's batch path at rtol 1e-12.  The
   sides take turns, best of --repeat; the field map's target is at most 3
   times the six integrals' map.

4. Columns (--columns M): points that share their rho but are no grid
   (M members at each of 4 rho, 0 .. 12 wavelengths, in random directions,
   observer and dipole at random heights: too many source heights for the
   grid engine), by dipole_field on the column path's ladder against the
   batch path (an explicit cut, the automatic one, keeps them there),
   glass and gold, errors against the batch path at rtol 1e-12.

    python benchmarks/bench_dipole.py [--points 100] [--repeat 3] [--target 1e-8] [--map 200]
        [--check 256] [--map-target 1e-12] [--columns 40] [--skip-points]
"""

from __future__ import annotations

import argparse
import os
import time
import warnings
from typing import Callable, Tuple

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# NumPy's complex exp after the AVX-512 kernels (README, "Benchmarks")
os.environ.setdefault("OPENBLAS_CORETYPE", "Haswell")

import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from scipy import special  # noqa: E402

import _near_interface_accel_diag as diag  # noqa: E402
import _near_interface_accel_fields as fields  # noqa: E402
import near_interface_accel as nia  # noqa: E402
import numpy_dipole_grid  # noqa: E402

K_P = 2 * np.pi
K_M = 1.5 * K_P
C = npt.NDArray[np.complex128]
F = npt.NDArray[np.float64]


def _gamma(lam: C, k: complex) -> C:
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def numpy_dipole(k_p: float, k_m: complex, x: F, y: F, z: F, zp: F, per_wave: float) -> C:
    """G (n, 3, 3) by a fixed rule: per point, panels of 16 Gauss nodes,
    `per_wave` panels per period of the fastest oscillation (2 pi/(rho + h)),
    on the head at least 16 per_wave (its branch points want them)."""
    gx, gw = np.polynomial.legendre.leggauss(16)
    k_max = max(k_p, abs(k_m))
    L = 1.1 * k_max
    out = np.empty((x.size, 3, 3), dtype=np.complex128)
    for i in range(x.size):
        rho = float(np.hypot(x[i], y[i]))
        h = float(z[i] - zp[i])
        lam_end = L + 42.0 / h
        period = 2 * np.pi / (rho + h)
        n_head = int(np.ceil(max(16.0, L / period) * per_wave))
        n_tail = int(np.ceil((lam_end - L) / period * per_wave)) + 1
        edges_h = np.linspace(0.0, L, n_head + 1)
        edges_t = np.linspace(L, lam_end, n_tail + 1)
        edges = np.concatenate([edges_h[:-1], edges_t])
        a, b = edges[:-1], edges[1:]
        t = (0.5 * (b - a))[:, None] * gx[None, :] + (0.5 * (a + b))[:, None]
        w = (0.5 * (b - a))[:, None] * gw[None, :]
        t, w = t.ravel(), w.ravel()
        delta = min(0.3 / max(rho, 1e-12), 0.35 * L)
        on_head = t < L
        lam = t + 1j * np.where(on_head, delta * np.sin(np.pi * t / L), 0.0)
        dlam = 1 + 1j * np.where(on_head, delta * np.pi / L * np.cos(np.pi * t / L), 0.0)
        wt = w * dlam
        gp, gm = _gamma(lam, k_p), _gamma(lam, k_m)
        N = 2 * lam * np.exp(zp[i] * gm - z[i] * gp)
        P0 = N / (gp + gm)
        P1 = N / (k_m * k_m * gp + k_p * k_p * gm)
        P4 = -gp * gm * P1
        U = lam * lam * P1
        arg = lam * rho
        j0 = special.jv(0, arg)
        j1x = special.jv(1, arg) / arg if rho > 0 else np.full_like(lam, 0.5)
        rr = np.dot(P0 * j1x + P4 * (j0 - j1x), wt)
        pp = np.dot(P0 * (j0 - j1x) + P4 * j1x, wt)
        rz = np.dot(gp * U * rho * j1x, wt)
        zr = np.dot(gm * U * rho * j1x, wt)
        zz = np.dot(U * j0, wt)
        c, s = (x[i] / rho, y[i] / rho) if rho > 0 else (1.0, 0.0)
        k2 = k_m * k_m
        out[i] = k2 * np.array([[rr * c * c + pp * s * s, (rr - pp) * c * s, rz * c],
                                [(rr - pp) * c * s, rr * s * s + pp * c * c, rz * s],
                                [zr * c, zr * s, zz]])
    return out


def err(G: C, ref: C) -> float:
    return float((np.abs(G - ref).reshape(-1, 9).max(1) / np.abs(ref).reshape(-1, 9).max(1)).max())


def best_of(fns: Tuple[Callable[[], object], ...], repeat: int) -> list[float]:
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for j, fn in enumerate(fns):          # the sides take turns
            t0 = time.perf_counter()
            fn()
            best[j] = min(best[j], time.perf_counter() - t0)
    return best


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--points", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--target", type=float, default=1e-8)
    ap.add_argument("--map", type=int, default=200, help="grid size of section 3 (0: skip)")
    ap.add_argument("--check", type=int, default=256, help="check points of the map")
    ap.add_argument("--map-target", type=float, default=1e-12)
    ap.add_argument("--columns", type=int, default=40, help="members a column, section 4 "
                    "(0: skip)")
    ap.add_argument("--skip-points", action="store_true", help="sections 3 and 4 only")
    args = ap.parse_args()
    if not args.skip_points:
        points(args)
    if args.map:
        field_map(args)
    if args.columns:
        columns(args)


def points(args: argparse.Namespace) -> None:
    rng = np.random.default_rng(2024)
    n = args.points
    rho = rng.uniform(0.0, 3.0, n)
    phi = rng.uniform(0, 2 * np.pi, n)
    x, y = rho * np.cos(phi), rho * np.sin(phi)
    z = rng.uniform(0.05, 1.0, n)
    zp = -rng.uniform(0.05, 0.5, n)
    gx, gw = nia.gauss_rule(16)

    # 1. single points, engines and package
    def one_by_one(call: Callable[[int], object]) -> Callable[[], None]:
        def run() -> None:
            for i in range(n):
                call(i)
        return run

    sl = [slice(i, i + 1) for i in range(n)]
    field_engine = one_by_one(lambda i: fields.dipole_batch(K_P, K_M, rho[sl[i]], z[sl[i]],
                                                            zp[sl[i]], 1e-8, 10.0, 20, 0.3, gx, gw))
    six_engine = one_by_one(lambda i: diag.six_batch_diagnostics(K_P, K_M, rho[sl[i]], z[sl[i]],
                                                                 zp[sl[i]], 1e-8, 10.0, 20, 0.3,
                                                                 gx, gw))
    field_pkg = one_by_one(lambda i: nia.dipole_field(K_P, K_M, x[i], y[i], z[i], zp[i]))
    six_pkg = one_by_one(lambda i: nia.six_batch(K_P, K_M, rho[i], z[i], zp[i]))
    tf, ts, pf, ps = best_of((field_engine, six_engine, field_pkg, six_pkg), args.repeat)
    print(f"single point, glass, {n} points one per call, rtol 1e-8, order 16, 1 thread:")
    print(f"  engine : field {1e3 * tf / n:.3f} ms, six integrals {1e3 * ts / n:.3f} ms, "
          f"ratio {tf / ts:.2f}")
    print(f"  package: dipole_field {1e3 * pf / n:.3f} ms, six_batch {1e3 * ps / n:.3f} ms, "
          f"ratio {pf / ps:.2f}")

    # 2. NumPy/SciPy at equal accuracy
    ref = nia.dipole_field(K_P, K_M, x, y, z, zp, rtol=1e-12)
    per_wave = 0.25
    while True:
        e_np = err(numpy_dipole(K_P, K_M, x, y, z, zp, per_wave), ref)
        if e_np <= args.target or per_wave >= 64:
            break
        per_wave *= 2
    for rtol in (1e-8, 1e-9, 1e-10):
        e_pkg = err(nia.dipole_field(K_P, K_M, x, y, z, zp, rtol=rtol), ref)
        if e_pkg <= args.target:
            break
    tp, tn = best_of((lambda: nia.dipole_field(K_P, K_M, x, y, z, zp, rtol=rtol),
                      lambda: numpy_dipole(K_P, K_M, x, y, z, zp, per_wave)), args.repeat)
    print(f"all {n} points at once, target {args.target:g} (error against rtol 1e-12):")
    print(f"  dipole_field rtol {rtol:g}: error {e_pkg:.1e}, {1e3 * tp:.1f} ms")
    print(f"  NumPy/SciPy fixed rule, {per_wave:g} panels per period: error {e_np:.1e}, "
          f"{1e3 * tn:.1f} ms")
    print(f"  NumPy/SciPy over dipole_field: {tn / tp:.1f}x")


def field_map(args: argparse.Namespace) -> None:
    from near_interface_accel import _checks, _field_grid

    m = args.map
    rho, z = np.linspace(0.0, 5.0, m), np.linspace(0.0, 2.0, m)
    xs, zs, zp = rho[:, None], z[None, :], -0.5
    X, Z = np.broadcast_arrays(xs, zs)
    served = _field_grid.serve(K_P, K_M, X.ravel(), Z.ravel(), np.full(m * m, zp), 1e-8, 1)
    rng = np.random.default_rng(17)
    i, j = rng.integers(0, m, args.check), rng.integers(0, m, args.check)
    cut = _checks.auto_lam_mult(K_P, K_M)
    want = nia.dipole_field(K_P, K_M, rho[i], 0.0, z[j], zp, rtol=1e-12, lam_mult=cut)
    G, est = nia.dipole_field(K_P, K_M, xs, 0.0, zs, zp, full_output=True)
    e_grid = err(G[i, j], want)
    ratio = float(np.max(np.abs(G[i, j] - want).reshape(-1, 9).max(1)
                         / np.abs(want).reshape(-1, 9).max(1) / est[i, j]))

    def numpy_tensor(periods: float) -> C:
        cyl = numpy_dipole_grid.field_map(K_P, K_M, rho, z, zp, periods).reshape(-1, 5)
        return _tensor_of(cyl, X.ravel(), K_M * K_M).reshape(m, m, 3, 3)

    goal = max(args.map_target, e_grid)
    periods = numpy_dipole_grid.PERIODS
    while True:
        e_np = err(numpy_tensor(periods)[i, j], want)
        if e_np <= goal or periods < 0.05:
            break
        periods /= 2
    tf, tc, tb, tn = best_of((lambda: nia.dipole_field(K_P, K_M, xs, 0.0, zs, zp),
                              lambda: nia.six_columns(K_P, K_M, xs, zs, zp),
                              lambda: nia.six_batch(K_P, K_M, xs, zs, zp),
                              lambda: numpy_tensor(periods)), args.repeat)
    count = 0 if served is None else int(served.done.sum())
    print(f"map {m} x {m}, glass, zp = -0.5, rtol 1e-8, 1 thread, best of {args.repeat} "
          f"(the grid engine serves {count} of {m * m} field points):")
    print(f"  dipole_field {tf:.3f} s, six_columns {tc:.3f} s, six_batch {tb:.3f} s: "
          f"field / six_columns {tf / tc:.2f}, field / six_batch {tf / tb:.2f} (target <= 3)")
    print(f"  dipole_field worst error {e_grid:.1e} over {args.check} points "
          f"(true / estimate max {ratio:.2f})")
    print(f"  NumPy/SciPy real-axis code, {periods:g} periods a panel: worst error {e_np:.1e}, "
          f"{tn:.3f} s: {tn / tf:.1f} x dipole_field's time")


def columns(args: argparse.Namespace) -> None:
    from near_interface_accel import _checks

    m = args.columns
    rng = np.random.default_rng(5)
    rho = np.repeat([0.0, 0.7, 3.0, 12.0], m)
    phi = rng.uniform(0.0, 2 * np.pi, rho.size)
    x, y = rho * np.cos(phi), rho * np.sin(phi)
    z, zp = rng.uniform(0.0, 1.0, rho.size), -rng.uniform(0.005, 0.5, rho.size)
    print(f"columns: {m} members at each of 4 rho, random heights, rtol 1e-8, 1 thread, "
          f"best of {args.repeat}:")
    gold = nia.wavenumber(-11.7 - 1.26j, k_0=K_P)
    for name, k_m in (("glass", K_M), ("gold", gold)):
        cut = _checks.auto_lam_mult(K_P, k_m)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", nia.AccuracyWarning)
            want = nia.dipole_field(K_P, k_m, x, y, z, zp, rtol=1e-12, lam_mult=cut)
            G, est = nia.dipole_field(K_P, k_m, x, y, z, zp, full_output=True)
            Gb = nia.dipole_field(K_P, k_m, x, y, z, zp, lam_mult=cut)
            tc, tb = best_of((lambda: nia.dipole_field(K_P, k_m, x, y, z, zp),
                              lambda: nia.dipole_field(K_P, k_m, x, y, z, zp, lam_mult=cut)),
                             args.repeat)
        e = np.abs(G - want).reshape(-1, 9).max(1) / np.abs(want).reshape(-1, 9).max(1)
        print(f"  {name:5s}: column path {1e3 * tc:.1f} ms, batch path {1e3 * tb:.1f} ms "
              f"({tb / tc:.1f} x); worst error {e.max():.1e} (batch {err(Gb, want):.1e}), "
              f"true / estimate max {(e / est).max():.2f}")


def _tensor_of(cyl: C, x: F, k_m2: complex) -> C:
    """(n, 3, 3) Cartesian G on y = 0 from the cylindrical (n, 5) over k_m^2."""
    from near_interface_accel import _dipole

    return _dipole._tensor(cyl, x, np.zeros_like(x), k_m2)[0]


if __name__ == "__main__":
    main()
