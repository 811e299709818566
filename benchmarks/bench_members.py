"""The column path's cost per member x node on every vector path, side by
side with an older build: near_interface_six_columns on columns of many
members (rule building included), divided by members times
nodes.

    python benchmarks/bench_members.py [--baseline-python OLD/.venv/bin/python]
        [--simd scalar sse2 avx avx512] [--members 50] [--columns 40] [--p 3]

Every (build, path) pair runs in a worker interpreter of its own (the
extension reads NEAR_INTERFACE_SIMD once per process); the workers take
turns call by call and the best of --repeat is kept, as one-thread CPU time
(which other jobs on the same cores disturb much less than the wall clock).
The node counts come from this build's test hooks (_near_interface_probe);
the rule is the same in both builds.

A second table gives the member sum alone: each build's own test hooks
build one column's tables (rho = 2.5, the benchmark's media and rule) and
run 200 members through that path's member kernel, the column call's work
less its rule.  That is the cost the member kernel's figures speak of.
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
import _near_interface_accel_sse2 as accel
n_col, n_mem, p = (int(a) for a in sys.argv[1:4])
k_p = 1.0
k_m = 1.5 - 0.01j
rng = np.random.default_rng(2024)
rho = np.sort(rng.uniform(0.0, 5.0, n_col))
z = rng.uniform(0.0, 1.0, n_col * n_mem)
zp = -rng.uniform(0.0, 0.5, n_col * n_mem)
offsets = np.arange(0, n_col * n_mem + 1, n_mem)
gx, gw = np.polynomial.legendre.leggauss(8)
import _near_interface_probe as probe
path = sys.argv[4]
nodes, weights = probe.column_rule(2.5, k_p, k_m, 0.5, 10.0, p, 0.3, gx, gw)
gp, gm, coef = probe.column_factors(k_p, k_m, nodes, weights)
kz, kzp = rng.uniform(0.0, 1.0, 200), -rng.uniform(0.0, 0.5, 200)
for line in sys.stdin:
    t0 = time.process_time()
    accel.near_interface_six_columns(k_p, k_m, rho, offsets, z, zp, 10.0, p, 0.3, 1, gx, gw)
    t1 = time.process_time()
    probe.column_members(gp, gm, coef, kz, kzp, path)
    t2 = time.process_time()
    print(json.dumps([t1 - t0, (t2 - t1) / (gp.size * kz.size)]), flush=True)
"""


def node_total(args) -> int:
    import numpy as np
    import _near_interface_probe as probe

    rng = np.random.default_rng(2024)
    rho = np.sort(rng.uniform(0.0, 5.0, args.columns))
    z = rng.uniform(0.0, 1.0, args.columns * args.members)
    zp = -rng.uniform(0.0, 0.5, args.columns * args.members)
    gx, gw = np.polynomial.legendre.leggauss(8)
    total = 0
    for c in range(args.columns):
        sl = slice(c * args.members, (c + 1) * args.members)
        h = float(np.min(z[sl] - zp[sl]))
        total += probe.column_rule_size(rho[c], 1.0, 1.5 - 0.01j, h, 10.0, args.p, 0.3, gx, gw,
                                        2**62)[1]
    return total


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline-python")
    parser.add_argument("--simd", nargs="+", default=["scalar", "sse2", "avx", "avx512"])
    parser.add_argument("--members", type=int, default=50)
    parser.add_argument("--columns", type=int, default=40)
    parser.add_argument("--p", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    builds = [("this build", sys.executable)]
    if args.baseline_python:
        builds.append(("baseline", args.baseline_python))
    workers = {}
    for bname, py in builds:
        for path in args.simd:
            env = dict(os.environ, OMP_NUM_THREADS="1", NEAR_INTERFACE_SIMD=path)
            workers[(bname, path)] = subprocess.Popen(
                [py, "-c", WORKER, str(args.columns), str(args.members), str(args.p), path],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    best = {key: float("inf") for key in workers}
    alone = {key: float("inf") for key in workers}
    for _ in range(args.repeat):
        for key, w in workers.items():
            w.stdin.write("go\n")
            w.stdin.flush()
            call, member = json.loads(w.stdout.readline())
            best[key] = min(best[key], call)
            alone[key] = min(alone[key], member)
    for w in workers.values():
        w.stdin.close()
        w.wait()
    nodes = node_total(args)
    mn = nodes * args.members
    print(f"{args.columns} columns x {args.members} members, p = {args.p}, k_p = 1,"
          f" k_m = 1.5 - 0.01i, 8-point rule, {nodes / args.columns:.0f} nodes per column;"
          f" 1 thread, CPU time, best of {args.repeat}")
    head = f"{'path':<8}" + "".join(f" {b + ' ns/(m*n)':>22}" for b, _ in builds)
    if len(builds) == 2:
        head += f" {'speed-up':>9}"
    for cost, label in ((lambda key: best[key] / mn, "all in, rule building included"),
                        (lambda key: alone[key], "the member sum alone, 200 members")):
        print(f"\n{label}:")
        print(head)
        for path in args.simd:
            row = f"{path:<8}" + "".join(f" {cost((b, path)) * 1e9:>22.2f}" for b, _ in builds)
            if len(builds) == 2:
                row += f" {cost(('baseline', path)) / cost(('this build', path)):>8.2f}x"
            print(row)


if __name__ == "__main__":
    main()
