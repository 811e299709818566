"""Two threads on columns of unequal cost: near_interface_six_columns on a
radial profile (rho geometric from 0.1 to --rho-max, the columns' rules
growing with rho), at 1 and 2 threads, side by side with an older build.

    python benchmarks/bench_column_order.py [--baseline-python OLD/.venv/bin/python]
        [--columns 10] [--members 200] [--rho-max 100] [--repeat 12] [--cpus 0,1]

Columns are handed to the threads from a queue.  Taken in the caller's
order (rho ascending), the longest column comes last and one thread finishes
it alone; taken longest first, the threads end together.  Besides the
measured times the benchmark prints the bound each order sets, from the
column's rule sizes (this build's test hooks) and the cost model's weights:
total work over the time the busier thread needs.  Every worker is pinned
to the same CPUs (--cpus), since on a shared host the cores themselves run
at different speeds; the workers take turns call by call and each keeps its
best wall-clock time.
"""

from __future__ import annotations

import argparse
import heapq
import json
import os
import subprocess
import sys

WORKER = r"""
import json, os, sys, time
import numpy as np
import _near_interface_accel_sse2 as accel
n_col, n_mem, rho_max = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
os.sched_setaffinity(0, {int(c) for c in sys.argv[4].split(",")})
rng = np.random.default_rng(5)
rho = np.geomspace(0.1, rho_max, n_col)
z = rng.uniform(0, 1, n_col * n_mem)
zp = -rng.uniform(0, 1, n_col * n_mem)
off = np.arange(0, n_col * n_mem + 1, n_mem)
gx, gw = np.polynomial.legendre.leggauss(8)
for line in sys.stdin:
    t0 = time.perf_counter()
    accel.near_interface_six_columns(1.0, 1.5 - 0.01j, rho, off, z, zp, 10.0, 3, 0.3,
                                     int(line), gx, gw)
    print(json.dumps(time.perf_counter() - t0), flush=True)
"""


def schedule_bounds(args) -> tuple:
    """Speed-up bounds at two threads of the caller's order and of longest
    first, from the rule sizes and the column entry's cost weights."""
    import numpy as np
    import _near_interface_probe as probe

    rng = np.random.default_rng(5)
    rho = np.geomspace(0.1, args.rho_max, args.columns)
    z = rng.uniform(0, 1, args.columns * args.members)
    zp = -rng.uniform(0, 1, args.columns * args.members)
    gx, gw = np.polynomial.legendre.leggauss(8)
    cost = []
    for c in range(args.columns):
        rows = slice(c * args.members, (c + 1) * args.members)
        h = float(np.min(z[rows] - zp[rows]))
        nodes = probe.column_rule_size(rho[c], 1.0, 1.5 - 0.01j, h, 10.0, 3, 0.3, gx, gw,
                                       2**62)[1]
        cost.append(4e-7 + nodes * (5e-8 + 4.8e-9 * args.members))

    def busier(order):
        free = [0.0, 0.0]
        for c in order:
            heapq.heappush(free, heapq.heappop(free) + c)
        return max(free)

    total = sum(cost)
    return total / busier(cost), total / busier(sorted(cost, reverse=True))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline-python")
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--members", type=int, default=200)
    parser.add_argument("--rho-max", type=float, default=100.0)
    parser.add_argument("--repeat", type=int, default=12)
    parser.add_argument("--cpus", default="0,1")
    args = parser.parse_args()
    builds = [("this build", sys.executable)]
    if args.baseline_python:
        builds.append(("baseline", args.baseline_python))
    env = dict(os.environ, OMP_NUM_THREADS="2")
    workers = {name: subprocess.Popen(
        [py, "-c", WORKER, str(args.columns), str(args.members), str(args.rho_max), args.cpus],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        for name, py in builds}
    best = {(name, t): float("inf") for name in workers for t in (1, 2)}
    for _ in range(args.repeat):
        for name, w in workers.items():
            for t in (1, 2):
                w.stdin.write(f"{t}\n")
                w.stdin.flush()
                best[(name, t)] = min(best[(name, t)], json.loads(w.stdout.readline()))
    for w in workers.values():
        w.stdin.close()
        w.wait()
    in_order, longest_first = schedule_bounds(args)
    print(f"{args.columns} columns x {args.members} members, rho geometric 0.1 .. "
          f"{args.rho_max:g}, p = 3, k_p = 1, k_m = 1.5 - 0.01i; CPUs {args.cpus}; "
          f"best of {args.repeat}")
    print(f"bound at 2 threads from the rule sizes: caller's order {in_order:.2f}x, "
          f"longest first {longest_first:.2f}x")
    for name, _ in builds:
        one, two = best[(name, 1)], best[(name, 2)]
        print(f"{name:<11} 1 thread {one * 1e3:8.1f} ms   2 threads {two * 1e3:8.1f} ms   "
              f"speed-up {one / two:.2f}x")


if __name__ == "__main__":
    main()
