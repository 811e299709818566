"""The grid engine on the five maps, side by side with today's package and
with NumPy programs in the manner of a newcomer (numpy_grid_a.py: bands of
rho sharing a complex contour; numpy_grid_b.py: one real-axis node set).

    .venv/bin/python benchmarks/bench_grid_maps.py --baseline-python OLD/.venv/bin/python
        [--n 200] [--repeat 2] [--only glass05 gold ...] [--no-extra]
        [--threads 1 2 [--sides new]]

OLD is a build of the package to compare with, e.g.

    git worktree add /tmp/nia-3db3729 3db3729
    NEAR_INTERFACE_VENV=/tmp/nia-3db3729/.venv bash /tmp/nia-3db3729/scripts/test.sh --co -q

Every call runs in its own interpreter at one thread (OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS = 1; OPENBLAS_CORETYPE=Haswell, see README), the sides
take turns call by call, and each side keeps its best of --repeat.  Printed
per map: seconds, today's time over each side's, the worst error over
--check seeded points against this package's batch path at rtol 1e-13, and
for the package's sides how honest the estimates are there (the largest
true / estimate, and how many points have it above 1).  Then the workloads
where nothing may get slower: lossy ground (21 x 11), a 2,000-point line
scan and single far points.

With --threads T1 T2 ... this package's side runs at each thread count
(OMP_NUM_THREADS and n_threads), taking turns with the others, and each map
also prints the speed-up of every count over the first and each count's
CPU time over its wall time and threads, the median over the repeats (how
much of its cores the call had: below 1 on a busy machine, or where one
thread waits for the other; libgomp's threads spin while they wait, so it
also counts waiting).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import warnings

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
K = 2 * math.pi
C0 = 299792458.0

WORKER = r"""
import json, sys, time, warnings
import numpy as np
job = json.load(open(sys.argv[1]))
rho, z = np.array(job["rho"]), np.array(job["z"])
zp = np.array(job["zp"])
k_m = complex(*job["k_m"])
side = job["side"]
warnings.simplefilter("ignore")
if side in ("numpy_a", "numpy_b"):
    sys.path.insert(0, job["bench"])
    mod = __import__("numpy_grid_" + side[-1])
    call = lambda: (mod.field_map(job["k_p"], k_m, rho, z, float(zp[0])), None)
else:
    import near_interface_accel as nia
    shape = job["shape"]
    R, Z, P = (np.broadcast_to(a, shape) for a in
               (rho.reshape(job["rs"]), z.reshape(job["zs"]), zp.reshape(job["ps"])))
    def call():
        v, e, _, _ = nia.six_columns(job["k_p"], k_m, R, Z, P, rtol=job["rtol"],
                                     n_threads=job.get("threads", 1), full_output=True)
        return v, e
t0, c0 = time.perf_counter(), time.process_time()
values, error = call()
seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
idx = tuple(np.array(job["check"]).T)
np.save(job["save"], values[idx])
if error is not None:
    np.save(job["save"] + ".err", error[idx])
print(json.dumps({"seconds": seconds, "cpu": cpu}))
"""


def maps():
    import near_interface_accel as nia

    gold = nia.wavenumber(-11.7 - 1.26j, k_0=K)
    return {
        "glass05": ("glass, zp = -0.5", 1.5 * K + 0j, -0.5, 5.0, 2.0, 50.0),
        "glass01": ("glass, zp = -0.1", 1.5 * K + 0j, -0.1, 5.0, 2.0, 15.0),
        "silicon": ("silicon, zp = -2", (3.9 - 0.02j) * K, -2.0, 10.0, 2.0, 10.0),
        "gold": ("gold, zp = -0.02", gold, -0.02, 20.0, 1.0, 5.0),
        "glass0": ("glass, zp = 0", 1.5 * K + 0j, 0.0, 5.0, 2.0, 5.0),
    }


def extra():
    import near_interface_accel as nia

    ground = nia.wavenumber(15.0, frequency=1e6, sigma=0.01) * (K / (2 * math.pi * 1e6 / C0))
    g_r, g_z = np.linspace(0, 20, 21), np.linspace(0, 1, 11)
    scan = np.linspace(0.005, 10.0, 2000)
    glass = 1.5 * K + 0j
    return [
        ("lossy ground 21 x 11", ground, g_r[:, None], g_z[None, :], np.array(-0.1)),
        ("line scan 2000", glass, scan, np.array(0.5), np.array(-0.5)),
        ("far rho = 1000, z = zp = 0", glass, np.array([1000.0]), np.array([0.0]),
         np.array([0.0])),
        ("far rho = 300, z = 0.5, zp = -0.5", glass, np.array([300.0]), np.array([0.5]),
         np.array([-0.5])),
        ("far rho = 3, z = 2000", glass, np.array([3.0]), np.array([2000.0]), np.array([0.0])),
    ]


def run(python, side, job, tmp, tag, timeout, threads=1, cpu=None):
    job = dict(job, side=side, save=str(tmp / f"{tag}_{side}"), bench=str(ROOT / "benchmarks"),
               threads=threads)
    path = tmp / f"{tag}_{side}.json"
    path.write_text(json.dumps(job))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               OPENBLAS_CORETYPE="Haswell")
    env.pop("PYTHONPATH", None)
    if side == "new":
        env["PYTHONPATH"] = str(ROOT)
    try:
        res = subprocess.run([python, "-c", WORKER, str(path)], capture_output=True, text=True,
                             env=env, timeout=timeout, check=False, cwd=tmp)
    except subprocess.TimeoutExpired:
        return math.inf
    if res.returncode != 0:
        print(f"{side}: {res.stderr[-1500:]}", file=sys.stderr)
        return math.nan
    out = json.loads(res.stdout.strip().splitlines()[-1])
    if cpu is not None:
        cpu.append(out["cpu"] / (out["seconds"] * threads))
    return float(out["seconds"])


def load(tmp, tag, side):
    values = np.load(tmp / f"{tag}_{side}.npy")
    err = tmp / f"{tag}_{side}.err.npy"
    return values, (np.load(err) if err.exists() else None)


def row_error(got, want):
    with np.errstate(all="ignore"):
        return np.abs(got - want).max(axis=-1) / np.abs(want).max(axis=-1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline-python", required=True)
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--check", type=int, default=256)
    ap.add_argument("--only", nargs="+")
    ap.add_argument("--sides", nargs="+", default=["today", "new", "numpy_a", "numpy_b"])
    ap.add_argument("--no-extra", action="store_true")
    ap.add_argument("--timeout", type=float, default=600.0)
    ap.add_argument("--threads", nargs="+", type=int, default=[1],
                    help="thread counts of this package's side (the first is the reference)")
    args = ap.parse_args()
    import near_interface_accel as nia

    here = sys.executable
    pythons = {"today": args.baseline_python, "new": here, "numpy_a": here, "numpy_b": here}
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_grid_"))
    rng = np.random.default_rng(17)
    print(f"{args.n} x {args.n} maps, k_p = 2 pi, rtol 1e-8, one thread; best of {args.repeat}; "
          f"errors over {args.check} points against six_batch(rtol=1e-13)")
    for tag, (label, k_m, zp, rmax, zmax, target) in maps().items():
        if args.only and tag not in args.only:
            continue
        rho, z = np.linspace(0, rmax, args.n), np.linspace(0, zmax, args.n)
        check = np.stack([rng.integers(0, args.n, args.check),
                          rng.integers(0, args.n, args.check)], axis=1)
        at_source = (rho[check[:, 0]] == 0) & (z[check[:, 1]] == 0) & (zp == 0)
        check = check[~at_source]
        job = dict(k_p=K, k_m=[k_m.real, k_m.imag], rho=rho.tolist(), z=z.tolist(), zp=[zp],
                   rs=[args.n, 1], zs=[1, args.n], ps=[1, 1], shape=[args.n, args.n],
                   rtol=1e-8, check=check.tolist())
        sides = [s for s in args.sides if not (s == "numpy_b" and (zp == 0 or tag == "gold"))]
        best = {s: math.inf for s in sides}
        more = {t: math.inf for t in args.threads[1:]} if "new" in sides else {}
        share = {t: [] for t in args.threads}
        for _ in range(args.repeat):
            for s in sides:
                t0 = args.threads[0] if s == "new" else 1
                best[s] = min(best[s], run(pythons[s], s, job, tmp, tag, args.timeout, t0,
                                           share[t0] if s == "new" else None))
                if s == "new":
                    for t in more:
                        more[t] = min(more[t], run(pythons[s], s, job, tmp, f"{tag}_{t}",
                                                   args.timeout, t, share[t]))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = nia.six_batch(K, k_m, rho[check[:, 0]], z[check[:, 1]], zp, rtol=1e-13)
        print(f"\n{label} (target {target:g}x):")
        for s in sides:
            got, est = load(tmp, tag, s)
            err = row_error(got, want)
            ratio = f"today/this {best['today'] / best[s]:7.1f}x  " if "today" in best else ""
            line = f"  {s:8s} {best[s]:8.3f} s  {ratio}worst error {np.nanmax(err):.1e}"
            if est is not None:
                with np.errstate(all="ignore"):
                    ratio = err / est
                line += (f"  true/estimate max {np.nanmax(ratio):.2f}, above 1 at "
                         f"{int(np.count_nonzero(ratio > 1))} of {ratio.size}")
            print(line, flush=True)
        if more:
            t0 = args.threads[0]
            parts = [f"{t0} thread(s) {best['new']:.3f} s, CPU share "
                     f"{float(np.median(share[t0])):.2f}"]
            parts += [f"{t} threads {more[t]:.3f} s ({best['new'] / more[t]:.2f}x), CPU share "
                      f"{float(np.median(share[t])):.2f}" for t in more]
            print("  threads: " + "; ".join(parts), flush=True)
    if args.no_extra:
        return
    print("\nworkloads that may not get slower (six_columns, rtol 1e-8, one thread):")
    for i, (label, k_m, r, h, hp) in enumerate(extra()):
        shape = np.broadcast_shapes(r.shape, h.shape, hp.shape)
        check = np.argwhere(np.ones(shape, dtype=bool))
        job = dict(k_p=K, k_m=[k_m.real, k_m.imag], rho=r.ravel().tolist(),
                   z=h.ravel().tolist(), zp=hp.ravel().tolist(), rs=list(r.shape),
                   zs=list(h.shape), ps=list(hp.shape), shape=list(shape), rtol=1e-8,
                   check=check.tolist())
        best = {s: math.inf for s in ("today", "new")}
        for _ in range(args.repeat):
            for s in best:
                best[s] = min(best[s], run(pythons[s], s, job, tmp, f"x{i}", args.timeout))
        got, _ = load(tmp, f"x{i}", "new")
        old, _ = load(tmp, f"x{i}", "today")
        print(f"  {label:34s} today {best['today']:7.3f} s  this {best['new']:7.3f} s  "
              f"ratio {best['today'] / best['new']:5.2f}  rows differ by {np.nanmax(row_error(got, old)):.1e}",
              flush=True)


if __name__ == "__main__":
    main()
