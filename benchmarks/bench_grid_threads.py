"""Thread scaling of the grid engine on the maps of bench_grid_maps.py, in a
warm interpreter: how much faster a map is at each thread count than at
the first, and how much of the call the compiled products and estimate
take (the rest is Python on one thread: finding the grid, laying the
rules, the estimate's axes).

    .venv/bin/python benchmarks/bench_grid_threads.py [--threads 1 2] [--n 200 1000]
        [--only glass05 ...] [--rounds 15] [--cpus 0,1]
        [--baseline-python OLD/.venv/bin/python [--baseline-path DIR]]

Each map runs in an interpreter of its own per side (OMP_NUM_THREADS the
largest count, OPENBLAS_NUM_THREADS = 1), pinned to --cpus when given (the
cores of a shared host can differ in speed: pin every count to the same
ones).  Its first call is timed apart (a fresh process pays for its first
touch of tables, code and memory); then every round calls the map once at
every count on every side in turn, so that a slow spell of the host weighs
on all of them, the order of the counts and of the sides reversed from
round to round (a call just after another pays for what that one left).  Printed per map, side and count: the best time, the median
over the rounds of the first count's time over this count's, and the
compiled and Python parts of the best call; with a baseline (a build of the
package to compare with, its package found on --baseline-path when that is
given, e.g. its site-packages), also the median over the rounds of its
time over this package's at each count.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "benchmarks"))

WORKER = r"""
import json, math, sys, time, warnings
import numpy as np
import near_interface_accel as nia
from near_interface_accel import _grid
job = json.loads(sys.argv[1])
warnings.simplefilter("ignore")
rho = np.linspace(0, job["rmax"], job["n"])[:, None]
z = np.linspace(0, job["zmax"], job["n"])[None, :]
k_m = complex(*job["k_m"])
spent = [0.0]
def timed(f):
    def g(*a, **k):
        t = time.perf_counter()
        try:
            return f(*a, **k)
        finally:
            spent[0] += time.perf_counter() - t
    return g
_grid._grid_six_compiled = timed(_grid._grid_six_compiled)
for name in ("_grid_estimate_compiled", "_grid_six_many_compiled"):
    if getattr(_grid, name, None) is not None:
        setattr(_grid, name, timed(getattr(_grid, name)))
def call(t):
    spent[0] = 0.0
    t0 = time.perf_counter()
    nia.six_columns(job["k_p"], k_m, rho, z, job["zp"], rtol=1e-8, n_threads=t)
    return time.perf_counter() - t0, spent[0]
print(json.dumps({"first": call(job["threads"][0])[0]}), flush=True)
for line in sys.stdin:              # a thread count a line: one call at it
    s, c = call(int(line))
    print(json.dumps({"seconds": s, "compiled": c}), flush=True)
"""


def main() -> None:
    from bench_grid_maps import K, maps

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", nargs="+", type=int, default=[1, 2])
    ap.add_argument("--n", nargs="+", type=int, default=[200])
    ap.add_argument("--only", nargs="+")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--cpus", help="CPUs to pin every worker to, e.g. 0,1")
    ap.add_argument("--baseline-python")
    ap.add_argument("--baseline-path", help="PYTHONPATH of the baseline's package")
    args = ap.parse_args()
    import numpy as np

    base = dict(os.environ, OMP_NUM_THREADS=str(max(args.threads)), OPENBLAS_NUM_THREADS="1")
    # this side: the package of this tree (or of PYTHONPATH, when set: a
    # build beside it); the baseline's from its own interpreter
    sides = {"this": (sys.executable, os.environ.get("PYTHONPATH") or str(ROOT))}
    if args.baseline_python:
        sides["baseline"] = (args.baseline_python, args.baseline_path)
    prefix = ["taskset", "-c", args.cpus] if args.cpus else []
    print(f"six_columns on n x n maps, rtol 1e-8, warm; threads {args.threads}; "
          f"{args.rounds} rounds" + (f"; pinned to CPUs {args.cpus}" if args.cpus else ""))
    for tag, (label, k_m, zp, rmax, zmax, _target) in maps().items():
        if args.only and tag not in args.only:
            continue
        for n in args.n:
            job = dict(k_p=K, k_m=[k_m.real, k_m.imag], zp=zp, rmax=rmax, zmax=zmax, n=n,
                       threads=args.threads)
            workers, first = {}, {}
            for side, (python, path) in sides.items():
                env = dict(base)
                env.pop("PYTHONPATH", None)
                if path:
                    env["PYTHONPATH"] = path
                w = subprocess.Popen(prefix + [python, "-c", WORKER, json.dumps(job)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env, cwd=tempfile.gettempdir())
                line = w.stdout.readline() if w.stdout else ""
                if not line:
                    raise SystemExit(f"{side} worker failed on {label}")
                workers[side], first[side] = w, json.loads(line)["first"]
            times = {(s, t): [] for s in sides for t in args.threads}
            compiled = {(s, t): [] for s in sides for t in args.threads}
            for r in range(args.rounds):
                # the counts and the sides in turn reversed from round to
                # round: the call after another's pays for what that one
                # left (its spinning threads, the caches it filled), and
                # no count or side may always be the one after
                counts = args.threads if r % 2 == 0 else args.threads[::-1]
                order = list(workers.items())
                if (r // 2) % 2:
                    order.reverse()
                for t in counts:
                    for side, w in order:
                        assert w.stdin is not None and w.stdout is not None
                        w.stdin.write(f"{t}\n")
                        w.stdin.flush()
                        out = json.loads(w.stdout.readline())
                        times[side, t].append(out["seconds"])
                        compiled[side, t].append(out["compiled"])
            for w in workers.values():
                if w.stdin:
                    w.stdin.close()
                w.wait()
            t0 = args.threads[0]
            print(f"\n{label}, {n} x {n}:")
            for side in sides:
                print(f"  {side} (first call {1e3 * first[side]:.1f} ms)")
                for t in args.threads:
                    tt, cc = np.array(times[side, t]), np.array(compiled[side, t])
                    i = int(np.argmin(tt))
                    ratio = float(np.median(np.array(times[side, t0]) / tt))
                    line = (f"    {t} thread(s): best {1e3 * tt[i]:8.1f} ms, speed-up "
                            f"{ratio:4.2f}x, compiled {1e3 * cc[i]:7.1f} ms, Python "
                            f"{1e3 * (tt[i] - cc[i]):6.1f} ms")
                    if "baseline" in sides and side == "this":
                        over = np.array(times["baseline", t]) / tt
                        line += f", baseline / this {float(np.median(over)):4.2f}"
                    print(line, flush=True)


if __name__ == "__main__":
    main()
