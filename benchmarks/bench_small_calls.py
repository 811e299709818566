"""Small calls on a busy machine: a 1-point and a 10-point call through the
raw batch and column entries, six_batch and six_columns, with the default
thread count against one thread, under three CPU hogs per core; then, with
the hogs gone, the 2-thread speed-up of large calls and the CPU that idle
OpenMP threads burn after a call.

Each side is a worker interpreter of its own (OpenMP reads OMP_NUM_THREADS
and OMP_WAIT_POLICY once, at start-up): "default" (the environment as
given, OMP_NUM_THREADS removed), "one" (OMP_NUM_THREADS=1) and, with
--passive, "passive" (default threads, OMP_WAIT_POLICY=passive).  The sides
take turns batch by batch, in alternating order, and each figure is the
median of its calls.  The hogs are started here (busy-loop processes) and
killed at the end.

    python benchmarks/bench_small_calls.py [--rounds 15] [--calls 20] [--passive]
                                           [--no-small] [--no-large]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from typing import Dict, List

WORKER = r"""
import json, sys, time
import numpy as np
import _near_interface_accel_sse2 as accel
import near_interface_accel as nia

k_p = 2 * np.pi
k_m = 1.5 * k_p              # glass
gx, gw = nia.gauss_rule(8)


def points(n):
    return np.linspace(0.5, 3.0, n), np.full(n, 0.1), np.full(n, -0.1)


def field(n):
    rho, z = np.meshgrid(np.linspace(0.0, 5.0, n), np.linspace(0.05, 2.0, n), indexing="ij")
    return rho.ravel(), z.ravel(), np.full(n * n, -0.5)


def make(case, n):
    if case == "field map":     # six_columns on an n x n map (large)
        rho, z, zp = field(n)
        return lambda: nia.six_columns(k_p, k_m, rho, z, zp)
    rho, z, zp = points(n)
    if case == "raw batch":
        return lambda: accel.near_interface_six_batch(k_p, k_m + 0j, rho, z, zp, 1e-8, 10.0, 20,
                                                      0.3, gx, gw)
    if case == "raw columns":
        offsets = np.arange(n + 1, dtype=np.int64)
        return lambda: accel.near_interface_six_columns(k_p, k_m + 0j, rho, offsets, z, zp, 10.0,
                                                        3, 0.3, 0, gx, gw)
    if case == "six_batch":
        return lambda: nia.six_batch(k_p, k_m, rho, z, zp)
    if case == "six_columns":
        return lambda: nia.six_columns(k_p, k_m, rho, z, zp)
    raise ValueError(case)


made = {}
print("ready", flush=True)
for line in sys.stdin:
    order = json.loads(line)
    key = (order["case"], order["n"])
    if key not in made:
        made[key] = make(*key)
        made[key]()                      # warm-up: imports, tables, scratch
    fn = made[key]
    if order.get("idle"):
        # CPU the process burns while the caller sleeps after a call
        out = []
        for _ in range(order["calls"]):
            fn()
            c = time.process_time()
            time.sleep(order["idle"])
            out.append(time.process_time() - c)
    else:
        out = []
        for _ in range(order["calls"]):
            t = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t)
    print(json.dumps(out), flush=True)
"""

SMALL_CASES = ["raw batch", "raw columns", "six_batch", "six_columns"]


class Worker:
    def __init__(self, name: str, env: Dict[str, str]) -> None:
        self.name = name
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        assert self.proc.stdout is not None and self.proc.stdout.readline().strip() == "ready"

    def ask(self, **order: object) -> List[float]:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(json.dumps(order) + "\n")
        self.proc.stdin.flush()
        times: List[float] = json.loads(self.proc.stdout.readline())
        return times

    def close(self) -> None:
        if self.proc.stdin is not None:
            self.proc.stdin.close()
        self.proc.wait(timeout=60)


def side_env(name: str) -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT",
                        "NEAR_INTERFACE_SHARE_BELOW")}
    if name == "one":
        env["OMP_NUM_THREADS"] = "1"
    if name == "passive":
        env["OMP_WAIT_POLICY"] = "passive"
    return env


def alternate(workers: List[Worker], rounds: int, **order: object) -> Dict[str, List[float]]:
    got: Dict[str, List[float]] = {w.name: [] for w in workers}
    for r in range(rounds):
        for w in (workers if r % 2 == 0 else workers[::-1]):
            got[w.name] += w.ask(**order)
    return got


def start_hogs(count: int) -> List[subprocess.Popen[bytes]]:
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def small_calls(workers: List[Worker], names: List[str], rounds: int, calls: int,
                hogs_per_core: int) -> None:
    cores = os.cpu_count() or 1
    hogs = start_hogs(hogs_per_core * cores)
    try:
        time.sleep(0.5)
        print(f"{len(hogs)} CPU hogs on {cores} cores; glass (k_m = 1.5 k_p, k_p = 2 pi), "
              f"points rho 0.5..3, z = 0.1, zp = -0.1; median of {rounds} x {calls} calls "
              f"per side, sides alternating")
        head = "".join(f"{name + ' ms':>12}" for name in names)
        print(f"{'call':<22}{head}{'default/one':>13}{'target':>9}")
        for case in SMALL_CASES:
            for n in (1, 10):
                got = alternate(workers, rounds, case=case, n=n, calls=calls)
                med = {k: 1e3 * statistics.median(v) for k, v in got.items()}
                ok = med["default"] <= 1.5 * med["one"] + 0.1
                cells = "".join(f"{med[name]:>12.3f}" for name in names)
                print(f"{case + f', {n} pt':<22}{cells}{med['default'] / med['one']:>13.2f}"
                      f"{'met' if ok else 'MISSED':>9}")
    finally:
        for hog in hogs:
            hog.kill()
        for hog in hogs:
            hog.wait()


def large_calls(workers: List[Worker], names: List[str], rounds: int) -> None:
    head = "".join(f"{name + ' ms':>12}" for name in names)
    print(f"\nlarge calls, no hogs (median of {rounds} x 1 calls)")
    print(f"{'call':<26}{head}{'one/default':>13}")
    for case, n in (("raw batch", 400), ("six_batch", 400), ("field map", 100)):
        got = alternate(workers, rounds, case=case, n=n, calls=1)
        med = {k: 1e3 * statistics.median(v) for k, v in got.items()}
        cells = "".join(f"{med[name]:>12.1f}" for name in names)
        label = f"{case}, {n} pt" if case != "field map" else f"six_columns {n}x{n} map"
        print(f"{label:<26}{cells}{med['one'] / med['default']:>13.2f}")
    print("\nCPU burnt by the process in the 100 ms after a call (ms, median of 10): "
          "idle OpenMP threads spinning")
    for case, n in (("raw batch", 1), ("raw batch", 400)):
        got = alternate(workers, 2, case=case, n=n, calls=5, idle=0.1)
        cells = "  ".join(f"{k} {1e3 * statistics.median(v):.2f}" for k, v in got.items())
        print(f"  after {case}, {n} pt: {cells}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15, help="turns of each side per case")
    parser.add_argument("--calls", type=int, default=20, help="calls per turn")
    parser.add_argument("--hogs-per-core", type=int, default=3)
    parser.add_argument("--passive", action="store_true",
                        help="also a side with OMP_WAIT_POLICY=passive")
    parser.add_argument("--no-small", action="store_true", help="skip the small calls (and hogs)")
    parser.add_argument("--no-large", action="store_true", help="skip the large calls")
    args = parser.parse_args()
    t0 = time.perf_counter()
    names = ["default", "one"] + (["passive"] if args.passive else [])
    workers = [Worker(name, side_env(name)) for name in names]
    try:
        if not args.no_small:
            small_calls(workers, names, args.rounds, args.calls, args.hogs_per_core)
            time.sleep(1.0)
        if not args.no_large:
            large_calls(workers, names, max(3, args.rounds // 3))
    finally:
        for w in workers:
            w.close()
    print(f"(total {time.perf_counter() - t0:.1f} s)")


if __name__ == "__main__":
    main()
