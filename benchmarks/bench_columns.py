"""Throughput of near_interface_six_columns: members per second and time per
member x node on realistic columns, with 1 and 2 threads, side by side with
the batch path on the same points.

The column path builds one fixed rule per column (one Bessel or Hankel value
per node) and then pays one exp and one sincos per live node and member; the
time per member x node is that inner cost, the rule building included.

    python benchmarks/bench_columns.py [--columns 200] [--members 50] [--p 3] [--order 8]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import _near_interface_accel_sse2 as accel
sys.path.insert(0, sys.argv[6])
import _near_interface_probe as probe

n_col, n_mem, p, order, threads = (int(a) for a in sys.argv[1:6])
k_p = 2 * np.pi
media = {"glass": 1.5 * k_p + 0j, "lossy metal": k_p * np.sqrt(-10 - 1j)}
rng = np.random.default_rng(2024)
rho = np.sort(rng.uniform(0.0, 5.0, n_col))
z = rng.uniform(0.0, 1.0, n_col * n_mem)
zp = -rng.uniform(0.0, 0.5, n_col * n_mem)
offsets = np.arange(0, n_col * n_mem + 1, n_mem)
gx, gw = np.polynomial.legendre.leggauss(order)
out = {}
for name, k_m in media.items():
    nodes = 0
    for c in range(n_col):
        h = float(np.min(z[offsets[c]:offsets[c + 1]] - zp[offsets[c]:offsets[c + 1]]))
        nodes += probe.column_rule_size(rho[c], k_p, k_m, h, 10.0, p, 0.3, gx, gw, 2**62)[1]
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        accel.near_interface_six_columns(k_p, k_m, rho, offsets, z, zp, 10.0, p, 0.3, threads, gx, gw)
        best = min(best, time.perf_counter() - t0)
    n = n_col * n_mem
    out[name] = {"members_per_s": n / best, "ns_per_member_node": best / (n_mem * nodes) * 1e9,
                 "nodes_per_column": nodes / n_col}
    rr = np.repeat(rho, n_mem)
    t0 = time.perf_counter()
    accel.near_interface_six_batch(k_p, k_m, rr, z, zp, 1e-8, 10.0, 40, 0.3, gx, gw)
    out[name]["batch_points_per_s"] = n / (time.perf_counter() - t0)
print(json.dumps(out))
"""


def run(threads: int, args) -> dict:
    import _near_interface_probe  # the column rule sizes come from the test hooks

    probe_dir = os.path.dirname(_near_interface_probe.__file__)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    res = subprocess.run([sys.executable, "-c", CHILD, str(args.columns), str(args.members),
                          str(args.p), str(args.order), str(threads), probe_dir],
                         capture_output=True, text=True, env=env, check=True)
    return json.loads(res.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--columns", type=int, default=200)
    parser.add_argument("--members", type=int, default=50)
    parser.add_argument("--p", type=int, default=3)
    parser.add_argument("--order", type=int, default=8)
    args = parser.parse_args()
    one, two = run(1, args), run(2, args)
    print(f"near_interface_six_columns: {args.columns} columns x {args.members} members, p = {args.p},"
          f" {args.order}-point rule, rho 0..5, z 0..1, zp -0.5..0, k_p = 2 pi; best of 3")
    print(f"{'medium':<12} {'nodes/col':>9} {'thr':>3} {'members/s':>11} {'ns/(member*node)':>17}"
          f" {'batch pts/s':>12} {'cols/batch':>10}")
    for name in one:
        for threads, res in ((1, one), (2, two)):
            r = res[name]
            print(f"{name:<12} {r['nodes_per_column']:>9.0f} {threads:>3} {r['members_per_s']:>11,.0f}"
                  f" {r['ns_per_member_node']:>17.2f} {r['batch_points_per_s']:>12,.0f}"
                  f" {r['members_per_s'] / r['batch_points_per_s']:>10.1f}")
        print(f"{'':<12} 2-thread speed-up (columns): {two[name]['members_per_s'] / one[name]['members_per_s']:.2f}")


if __name__ == "__main__":
    main()
