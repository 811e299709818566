"""Accuracy against cost: achieved error on the two-media reference cases
against time per point, for the batch path over rtol and the column path
over p, so a caller can pick the controls.

The reference cases (tests/reference/two_media.json) mix lossless, lossy,
metal-like and strongly contrasting lower media with rho from 0 to 20 and
heights from 0 to 8.  Every case is repeated `--copies` times so each timing
covers a batch of realistic size; the error is the worst over the cases of
max_n |I_n - ref_n| / max_n |ref_n|.  One thread, best of three.

    python benchmarks/bench_accuracy.py [--copies 40] [--order 8]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _near_interface_accel_sse2 as accel  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "reference" / "two_media.json"


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--copies", type=int, default=40)
    parser.add_argument("--order", type=int, default=8)
    args = parser.parse_args()
    cases = json.loads(DATA.read_text())["cases"]
    gx, gw = np.polynomial.legendre.leggauss(args.order)
    copies = args.copies

    groups = {}
    for c in cases:
        groups.setdefault((c["k_p"], tuple(c["k_m"])), []).append(c)

    def run(evaluate):
        worst, seconds, points = 0.0, 0.0, 0
        for (k_p, k_m), cs in groups.items():
            rho = np.repeat([c["rho"] for c in cs], copies)
            z = np.repeat([c["z"] for c in cs], copies)
            zp = np.repeat([c["zp"] for c in cs], copies)
            t, rows = best_of(lambda: evaluate(k_p, complex(*k_m), rho, z, zp))
            seconds += t
            points += rho.size
            for i, c in enumerate(cs):
                want = np.array([complex(*v) for v in c["values"]])
                err = np.abs(rows[i * copies] - want).max() / np.abs(want).max()
                worst = max(worst, err)
        return worst, seconds / points

    print(f"{len(cases)} reference cases x {copies} copies, {args.order}-point Gauss-Legendre,"
          " lam_mult 10, detour 0.3, 1 thread")
    print(f"{'path':<8} {'control':<12} {'worst error':>12} {'us/point':>10}")
    for rtol in (1e-4, 1e-6, 1e-8, 1e-10, 1e-12):
        err, per = run(lambda k_p, k_m, r, z, zp: accel.near_interface_six_batch(
            k_p, k_m, r, z, zp, rtol, 10.0, 50, 0.3, gx, gw))
        print(f"{'batch':<8} {'rtol ' + format(rtol, 'g'):<12} {err:>12.1e} {per * 1e6:>10.1f}")
    for p in range(0, 8):
        def columns(k_p, k_m, r, z, zp):
            # each case is one column of `copies` members
            return accel.near_interface_six_columns(k_p, k_m, r[::copies], np.arange(0, r.size + 1, copies),
                                                    z, zp, 10.0, p, 0.3, 1, gx, gw)
        err, per = run(columns)
        print(f"{'columns':<8} {'p ' + str(p):<12} {err:>12.1e} {per * 1e6:>10.1f}")


if __name__ == "__main__":
    main()
