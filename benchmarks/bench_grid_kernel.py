"""The grid engine's cost against NumPy's own matrix product of the same
operands, side by side.

    .venv/bin/python benchmarks/bench_grid_kernel.py [--repeat 5] \
        [--simd default scalar sse2 avx avx512] [--threads 1 2] [--size 200]

Workloads: a 200 x 200 map (--size; rho 0..5, z 0..2, zp = -0.5, glass k_p = 2 pi,
k_m = 1.5 k_p) over
  real     700 real-axis nodes of kind 0 (real Bessel weights: one real
           product of depth 700),
  complex  2000 nodes on a bowed head and two Hankel rays (complex weights:
           a real product of depth 4000).
The peer is what a NumPy program pays for the sum alone: W @ H with W the
(rho, node) weights and H the (node, (z, n)) height factors, real for the
real workload, complex for the complex one (OpenBLAS, the same number of
real multiply-adds as the engine), its operands made beforehand and not
timed.  grid_six's time includes everything: node factors, Bessel and
Hankel weights, height factors and the product.

Each vector path and thread count runs in a worker interpreter of its own
(NEAR_INTERFACE_SIMD is read once per process, OpenBLAS's thread count at
its start); inside a worker the engine and NumPy take turns call by call,
so a change in the machine's load hits both alike.  Printed per path,
workload and thread count: best wall time of each, their ratio, and the
engine's ns per (rho, node, output) multiply-add, output being one of the
6 b c complex results of a rho (a complex multiply-add of a real or a
complex weight).  The paths without hardware FMA (scalar: the C library's
fma; sse2: the emulation) are 15 to 30 times slower: give them --size 50.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

WORKER = r"""
import json, sys, time
import numpy as np
import scipy.special as sp
import _near_interface_accel_grid as grid

K_P = 2 * np.pi
K_M = 1.5 * K_P
rho = np.linspace(0.0, 5.0, int(sys.argv[3]))
z = np.linspace(0.0, 2.0, int(sys.argv[3]))
zp = np.array([-0.5])

def workload(name):
    if name == "real":
        m = 700
        lam = np.linspace(0.005, 60.0, m).astype(complex)
        w = np.full(m, 60.0 / m + 0j)
        kind = np.zeros(m, np.int64)
        W = sp.j0(np.outer(rho, lam.real))
        H = np.random.default_rng(0).standard_normal((m, 2 * 6 * len(z)))
    else:
        m = 2000
        t = np.linspace(0.0, 1.0, 700)
        head = t * 12.0 + 0.4j * np.sin(np.pi * t)
        s = np.linspace(0.0, 30.0, 650)
        up = 12.0 + s * np.exp(1j * np.pi / 4)
        down = 12.0 + s * np.exp(-1j * np.pi / 4)
        lam = np.concatenate([head, up, down])
        kind = np.concatenate([np.zeros(700), np.ones(650), np.full(650, 2)]).astype(np.int64)
        w = np.full(m, 0.02 + 0j)
        W = sp.jv(0, np.outer(rho, lam))
        rng = np.random.default_rng(0)
        H = rng.standard_normal((m, 6 * len(z))) + 1j * rng.standard_normal((m, 6 * len(z)))
    return lam, w, kind, W, H

out = {}
repeat = int(sys.argv[1])
T = int(sys.argv[2])
for name in ("real", "complex"):
    lam, w, kind, W, H = workload(name)
    best_g = best_n = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, T)
        t1 = time.perf_counter()
        W @ H
        t2 = time.perf_counter()
        best_g, best_n = min(best_g, t1 - t0), min(best_n, t2 - t1)
    madds = len(rho) * len(lam) * len(z) * len(zp) * 6
    out[f"{name} {T}"] = dict(grid=best_g, numpy=best_n, ns=best_g / madds * 1e9)
print(json.dumps(out))
"""


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--simd", nargs="+", default=["default"])
    ap.add_argument("--threads", nargs="+", type=int, default=[1, 2])
    ap.add_argument("--size", type=int, default=200, help="rho and z values of the map")
    args = ap.parse_args()
    print(f"{'path':8} {'workload':8} {'thr':>3} {'grid_six':>10} {'W @ H':>10} {'ratio':>6} "
          f"{'ns/madd':>8}")
    for path in args.simd:
        for T in args.threads:
            env = dict(os.environ, OMP_NUM_THREADS=str(T), OPENBLAS_NUM_THREADS=str(T))
            if path != "default":
                env["NEAR_INTERFACE_SIMD"] = path
            res = subprocess.run([sys.executable, "-c", WORKER, str(args.repeat), str(T),
                                  str(args.size)],
                                 env=env, capture_output=True, text=True, check=True)
            report(path, json.loads(res.stdout))


def report(path, results):
    for key, r in results.items():
        name, T = key.split()
        print(f"{path:8} {name:8} {T:>3} {r['grid']:10.4f} {r['numpy']:10.4f} "
              f"{r['grid'] / r['numpy']:6.2f} {r['ns']:8.4f}", flush=True)


if __name__ == "__main__":
    main()
