"""Per-node work, side by side: two builds of the extension (or one build on
several vector paths) on the same column and batch workloads, 1 thread.

    .venv/bin/python benchmarks/bench_node_work.py \
        --module new=.venv/lib/python3.11/site-packages --module old=build/baseline \
        [--simd default scalar] [--repeat 5]

Each (module, vector path) runs in a worker interpreter of its own
(NEAR_INTERFACE_SIMD is read once per process); the workers take turns call
by call, so a change in the machine's load hits all of them alike.  Printed:
best time per workload and its ratio to the first worker; how far the rows of
every worker move from the first one's, relative to each row's largest
component (median, 99 %, max); and the minor page faults of one call at two
column counts, which stay flat when no column allocates.

Workloads (k_p = 1, k_m = 1.5 - 0.01i, rho in 0.1 .. 6, z in 0 .. 1, zp in
-1 .. 0, Gauss order 8): 600 columns x 3 members at p = 4, 200 x 50 at
p = 3, and 200 batch points at rtol 1e-8.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

import numpy as np

WORKER = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import _near_interface_accel_sse2 as accel

sys.path.insert(0, sys.argv[3])
from bench_peers import K_M, K_P, workload  # the peers' grid: rho 0.1..6, z 0..1, zp -1..0

gx, gw = np.polynomial.legendre.leggauss(8)

def minflt():
    with open("/proc/self/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])

def run(name):
    if name.startswith("columns"):
        _, c, m, p = name.split(":")
        rho, off, z, zp = workload(int(c), int(m))
        return accel.near_interface_six_columns(K_P, K_M, rho, off, z, zp, 10.0, int(p), 0.3, 1, gx, gw)
    if name.startswith("faults"):
        _, c = name.split(":")
        rho, off, z, zp = workload(int(c), 3)
        accel.near_interface_six_columns(K_P, K_M, rho, off, z, zp, 10.0, 4, 0.3, 1, gx, gw)
        f0 = minflt()
        accel.near_interface_six_columns(K_P, K_M, rho, off, z, zp, 10.0, 4, 0.3, 1, gx, gw)
        return np.array([minflt() - f0], dtype=complex)
    rho, off, z, zp = workload(200, 1, seed=7)
    return accel.near_interface_six_batch(K_P, K_M, rho, z, zp, 1e-8, 10.0, 40, 0.3, gx, gw)

for line in sys.stdin:
    name = line.strip()
    t0 = time.perf_counter()
    out = run(name)
    dt = time.perf_counter() - t0
    np.save(sys.argv[2] + "_" + name.replace(":", "_") + ".npy", out)
    print(json.dumps({"t": dt}), flush=True)
"""

WORKLOADS = ["columns:600:3:4", "columns:200:50:3", "batch"]


def row_movement(a: np.ndarray, b: np.ndarray) -> tuple[float, float, float]:
    scale = np.abs(b).max(axis=1)
    rel = np.abs(a - b).max(axis=1) / np.where(scale > 0, scale, 1.0)
    rel = rel[np.isfinite(rel)]
    return float(np.median(rel)), float(np.quantile(rel, 0.99)), float(rel.max())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", action="append", required=True,
                        help="label=directory holding _near_interface_accel_sse2")
    parser.add_argument("--simd", nargs="+", default=["default"])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    tmp = os.path.join(os.getcwd(), "build", "bench_node_work")
    os.makedirs(tmp, exist_ok=True)
    workers = []
    for module_arg in args.module:
        label, path = module_arg.split("=", 1)
        for simd in args.simd:
            env = dict(os.environ, OMP_NUM_THREADS="1")
            if simd != "default":
                env["NEAR_INTERFACE_SIMD"] = simd
            name = f"{label}/{simd}"
            proc = subprocess.Popen([sys.executable, "-c", WORKER, os.path.abspath(path),
                                     os.path.join(tmp, name.replace("/", "_")),
                                     os.path.dirname(os.path.abspath(__file__))],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                    env=env)
            workers.append((name, proc))

    def call(proc, work):
        proc.stdin.write(work + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())["t"]

    best = {(n, w): float("inf") for n, _ in workers for w in WORKLOADS}
    for _ in range(args.repeat):
        for w in WORKLOADS:
            for n, proc in workers:
                best[n, w] = min(best[n, w], call(proc, w))
    faults = {}
    for n, proc in workers:
        faults[n] = []
        for c in (300, 3000):
            call(proc, f"faults:{c}")
            got = np.load(os.path.join(tmp, n.replace("/", "_") + f"_faults_{c}.npy"))
            faults[n].append(int(got[0].real))
    for _, proc in workers:
        proc.stdin.close()
        proc.wait()

    first = workers[0][0]
    print(f"{'worker':<16}" + "".join(f"{w:>20}" for w in WORKLOADS) + f"{'faults 300/3000 cols':>24}")
    for n, _ in workers:
        cells = "".join(f"{best[n, w]:>11.4f} s {best[first, w] / best[n, w]:>5.2f}x" for w in WORKLOADS)
        print(f"{n:<16}{cells}{faults[n][0]:>12}/{faults[n][1]:<10}")
    print("\nrow movement against", first, "(relative to the row's largest component: median, 99 %, max)")
    for n, _ in workers[1:]:
        for w in WORKLOADS:
            a = np.load(os.path.join(tmp, n.replace("/", "_") + "_" + w.replace(":", "_") + ".npy"))
            b = np.load(os.path.join(tmp, first.replace("/", "_") + "_" + w.replace(":", "_") + ".npy"))
            med, q99, mx = row_movement(a, b)
            print(f"  {n:<16} {w:<18} {med:9.2e} {q99:9.2e} {mx:9.2e}")


if __name__ == "__main__":
    main()
