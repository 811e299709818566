"""Throughput of near_interface_six_batch: points per second on a realistic
batch, at two tolerances, with 1 and 2 OpenMP threads, and the speed-up.

Each thread count runs in its own child interpreter (the OpenMP runtime reads
OMP_NUM_THREADS once, at start-up); all figures come from one invocation, so
they are measured side by side on the same machine state.

    python benchmarks/bench_batch.py [--points 2000] [--repeat 3]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

CHILD = r"""
import json, sys, time
import numpy as np
import _near_interface_accel_sse2 as accel

n, repeat = int(sys.argv[1]), int(sys.argv[2])
k_p = 2 * np.pi
media = {"glass": 1.5 * k_p + 0j, "lossy metal": k_p * np.sqrt(-10 - 1j)}
rng = np.random.default_rng(12345)
rho = rng.uniform(0.0, 5.0, n)
z = rng.uniform(0.0, 1.0, n)
zp = -rng.uniform(0.0, 0.5, n)
gx, gw = np.polynomial.legendre.leggauss(8)
out = {}
for name, k_m in media.items():
    for rtol in (1e-6, 1e-10):
        best = float("inf")
        for _ in range(repeat):
            t0 = time.perf_counter()
            accel.near_interface_six_batch(k_p, k_m, rho, z, zp, rtol, 10.0, 40, 0.3, gx, gw)
            best = min(best, time.perf_counter() - t0)
        out[f"{name}|{rtol:g}"] = n / best
print(json.dumps(out))
"""


def run(threads: int, points: int, repeat: int) -> dict[str, float]:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="false")
    res = subprocess.run([sys.executable, "-c", CHILD, str(points), str(repeat)],
                         capture_output=True, text=True, env=env, check=True)
    return json.loads(res.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    t0 = time.perf_counter()
    one = run(1, args.points, args.repeat)
    two = run(2, args.points, args.repeat)
    print(f"near_interface_six_batch, {args.points} points (rho 0..5, z 0..1, zp -0.5..0, k_p = 2 pi),"
          f" 8-point Gauss-Legendre, depth 40, lam_mult 10, best of {args.repeat}")
    print(f"{'medium':<12} {'rtol':>6} {'1 thread pts/s':>15} {'2 threads pts/s':>16} {'speed-up':>9}")
    for key in one:
        medium, rtol = key.split("|")
        print(f"{medium:<12} {rtol:>6} {one[key]:>15,.0f} {two[key]:>16,.0f} {two[key] / one[key]:>9.2f}")
    print(f"(total {time.perf_counter() - t0:.1f} s)")


if __name__ == "__main__":
    main()
