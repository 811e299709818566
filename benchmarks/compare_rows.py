"""How far the raw column rows of this build moved from those of another
build, on every committed reference case (tests/reference/two_media.json,
far_members.json, hard_regimes.json) at p = 2 .. 6, and what that did to
their error against the references: per file the median and the largest
move, relative to a row's largest component, and the cases whose error
changed by more than the move itself would explain.

    python benchmarks/compare_rows.py --baseline-python OLD/.venv/bin/python
        [--p 2 3 4 5 6] [--order 8] [--cases-over 1e-14]

The other build runs in a worker interpreter of its own; both compute the
same calls (lam_mult 10, detour 0.3, one thread).  A rule over the memory
budget (the largest hard regimes at high p) counts as NaN on both sides.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys

import numpy as np

REF = pathlib.Path(__file__).resolve().parents[1] / "tests" / "reference"
FILES = ["two_media.json", "far_members.json", "hard_regimes.json"]
LAM_MULT, DETOUR = 10.0, 0.3

WORKER = r"""
import json, sys
import numpy as np
import _near_interface_accel_sse2 as accel
calls, order = json.loads(sys.argv[1]), int(sys.argv[2])
gx, gw = np.polynomial.legendre.leggauss(order)
out = []
for k_p, k_m, rho, z, zp, p, lam_mult, detour in calls:
    try:
        row = accel.near_interface_six_columns(k_p, complex(*k_m), [rho], [0, 1], [z], [zp],
                                               lam_mult, p, detour, 1, gx, gw)[0]
        out.append([[v.real, v.imag] for v in row])
    except (ValueError, MemoryError):   # a rule over the memory budget
        out.append([[float("nan"), float("nan")]] * 6)
print(json.dumps(out))
"""


def rows(python: str, calls, order: int) -> np.ndarray:
    res = subprocess.run([python, "-c", WORKER, json.dumps(calls), str(order)],
                         capture_output=True, text=True, check=True)
    a = np.array(json.loads(res.stdout))
    return a[..., 0] + 1j * a[..., 1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline-python", required=True)
    parser.add_argument("--p", type=int, nargs="+", default=[2, 3, 4, 5, 6])
    parser.add_argument("--order", type=int, default=8)
    parser.add_argument("--cases-over", type=float, default=1e-14,
                        help="list the rows that moved by more than this")
    args = parser.parse_args()
    print(f"raw column rows, this build against {args.baseline_python}; Gauss order {args.order},"
          f" lam_mult {LAM_MULT:g}, detour {DETOUR:g}, p in {args.p}; moves and errors relative"
          f" to a row's largest component")
    for name in FILES:
        cases = json.loads((REF / name).read_text())["cases"]
        calls, keys, want = [], [], []
        for c in cases:
            for p in args.p:
                calls.append([c["k_p"], c["k_m"], c["rho"], c["z"], c["zp"], p, LAM_MULT, DETOUR])
                keys.append((c["name"], p))
                want.append([complex(*v) for v in c["values"]])
        new = rows(sys.executable, calls, args.order)
        old = rows(args.baseline_python, calls, args.order)
        want = np.array(want)
        scale = np.abs(old).max(axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            move = np.abs(new - old).max(axis=1) / scale
            err_new = np.abs(new - want).max(axis=1) / np.abs(want).max(axis=1)
            err_old = np.abs(old - want).max(axis=1) / np.abs(want).max(axis=1)
        same = np.array([np.array_equal(a.view(np.uint64), b.view(np.uint64))
                         for a, b in zip(new, old)])
        ok = np.isfinite(move)
        worst = int(np.nanargmax(np.where(ok, move, -1.0)))
        print(f"\n{name}: {len(keys)} rows, {int(same.sum())} bit for bit; move median"
              f" {np.median(move[ok]):.1e}, at most {move[worst]:.1e} ({keys[worst][0]}, p ="
              f" {keys[worst][1]}: error {err_old[worst]:.1e} -> {err_new[worst]:.1e});"
              f" worst error {np.nanmax(err_old):.2e} -> {np.nanmax(err_new):.2e}")
        for i in np.argsort(-np.where(ok, move, -1.0)):
            if not ok[i] or move[i] <= args.cases_over:
                break
            print(f"  {keys[i][0]:<28} p = {keys[i][1]}: moved {move[i]:.1e}, error"
                  f" {err_old[i]:.1e} -> {err_new[i]:.1e}")


if __name__ == "__main__":
    main()
