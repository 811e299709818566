#!/usr/bin/env python3
"""Far points through six_batch and six_columns at default controls: true
error, estimate, warning and time, per point, each in a fresh interpreter.

Equal media (k = 2 pi) against the closed form e^{-ikR}/R and its companions,
glass (k_m = 1.5 k_p) against tests/reference/far_points.json (branch-cut
integrals in mpmath, tests/reference/far_reference.py).

    .venv/bin/python benchmarks/bench_far.py [--site DIR] [--rho 1e4 1e5 ...]
        [--family equal interface glass] [--call six_batch] [--kwargs "lam_mult=10"]

--site puts DIR first on the path (an older build's site-packages, to compare).
Each point runs on one thread under a timeout (--timeout, seconds).

    .venv/bin/python benchmarks/bench_far.py --reference-times [--repeat 3]

times every committed reference case (tests/reference/*.json: two media, the
hard regimes up to k R = 1e4, far members) through six_batch and six_columns
at the automatic cut and at lam_mult = 10, one thread, the two sides taking
turns case by case (best of --repeat), with their worst true errors and
whether every estimate is at least its true error."""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reference"))

from far_reference import equal_media, row_error  # noqa: E402

FAMILIES = {
    "equal": (1.0, 0.5, -0.5),       # (k_m / k_p, z, zp)
    "interface": (1.0, 0.0, 0.0),
    "glass": (1.5, 0.1, -0.1),
    "glass0": (1.5, 0.0, 0.0),
}

CHILD = r"""
import json, sys, time, warnings
import numpy as np
import near_interface_accel as nia
k_p, ratio, rho, z, zp, call, extra = json.loads(sys.argv[1])
kwargs = eval("dict(" + extra + ")")
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    t0 = time.perf_counter()
    out = getattr(nia, call)(k_p, ratio * k_p, np.array([rho]), z, zp, full_output=True, **kwargs)
    t = time.perf_counter() - t0
values, error = out[0][0], out[1][0]
print(json.dumps({"six": [[v.real, v.imag] for v in values], "error": float(error), "time": t,
                  "warnings": [str(w.message) for w in caught]}))
"""


def exact(family: str, k_p: float, rho: float, z: float, zp: float):
    if family in ("equal", "interface"):
        return equal_media(k_p, rho, z, zp)
    with open(os.path.join(HERE, "..", "tests", "reference", "far_points.json")) as f:
        for case in json.load(f)["cases"]:
            if case["rho"] == rho and case["z"] == z and case["zp"] == zp:
                return [complex(a, b) for a, b in case["six"]]
    return None


TIMES_CHILD = r"""
import json, math, sys, time, warnings
import numpy as np
import near_interface_accel as nia
cases, repeat = json.loads(sys.argv[1])
warnings.simplefilter("ignore")
out = {}
for call in ("six_batch", "six_columns"):
    for side in ("auto", "10"):
        out[call, side] = [0.0, 0.0, True]
    for c in cases:
        km = complex(*c["k_m"])
        want = np.array([complex(a, b) for a, b in c["values"]])
        for side, lm in (("auto", None), ("10", 10.0)):
            best = math.inf
            for _ in range(repeat):
                t0 = time.perf_counter()
                res = getattr(nia, call)(c["k_p"], km, c["rho"], c["z"], c["zp"], lam_mult=lm,
                                         full_output=True)
                best = min(best, time.perf_counter() - t0)
            err = float(np.abs(res[0] - want).max() / np.abs(want).max())
            acc = out[call, side]
            acc[0] += best
            acc[1] = max(acc[1], err)
            acc[2] = acc[2] and (err <= max(float(res[1]), 1e-12) or err <= 1e-8)
print(json.dumps({f"{k[0]} {k[1]}": v for k, v in out.items()}))
"""


def reference_times(repeat: int) -> None:
    ref = os.path.join(HERE, "..", "tests", "reference")
    cases = []
    for name in ("two_media.json", "hard_regimes.json", "far_members.json"):
        with open(os.path.join(ref, name)) as f:
            for c in json.load(f)["cases"]:
                k_max = max(c["k_p"], abs(complex(*c["k_m"])))
                if k_max * math.hypot(c["rho"], c["z"] - c["zp"]) <= 1.5e4:
                    cases.append({k: c[k] for k in ("k_p", "k_m", "rho", "z", "zp")}
                                 | {"values": c["values"]})
    for c in cases:
        if isinstance(c["values"][0], dict):
            c["values"] = [[v["re"], v["im"]] for v in c["values"]]
    env = dict(os.environ, OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", TIMES_CHILD, json.dumps([cases, repeat])],
                         capture_output=True, text=True, env=env, check=True, cwd="/")
    got = json.loads(run.stdout)
    print(f"{len(cases)} reference cases (rtol 1e-8, one thread, best of {repeat})")
    print(f"{'call':12} {'cut':>5} {'time s':>8} {'worst err':>10}  estimates >= error")
    for key, (t, err, ok) in got.items():
        call, side = key.split()
        print(f"{call:12} {side:>5} {t:8.3f} {err:10.2e}  {ok}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--site", default=None)
    parser.add_argument("--rho", type=float, nargs="+", default=[1e4, 1e5, 1e6, 1e7, 1e8])
    parser.add_argument("--family", nargs="+", default=["equal", "interface", "glass"])
    parser.add_argument("--call", default="six_batch")
    parser.add_argument("--kwargs", default="")
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("--reference-times", action="store_true")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if args.reference_times:
        reference_times(args.repeat)
        return 0
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if args.site:
        env["PYTHONPATH"] = os.pathsep.join([args.site, env.get("PYTHONPATH", "")])
    k_p = 2 * math.pi
    print(f"{args.call}({args.kwargs}) site={args.site or 'this build'}")
    print(f"{'family':10} {'rho':>6} {'true err':>9} {'estimate':>9} {'time s':>7}  warning")
    for family in args.family:
        ratio, z, zp = FAMILIES[family]
        for rho in args.rho:
            payload = json.dumps([k_p, ratio, rho, z, zp, args.call, args.kwargs])
            t0 = time.perf_counter()
            try:
                # from / so that no package in the working directory shadows the build
                run = subprocess.run([sys.executable, "-c", CHILD, payload], capture_output=True,
                                     text=True, timeout=args.timeout, env=env, check=False,
                                     cwd="/")
            except subprocess.TimeoutExpired:
                print(f"{family:10} {rho:6.0e} {'-':>9} {'-':>9} {'>' + str(int(args.timeout)):>7}"
                      f"  (timed out)", flush=True)
                continue
            if run.returncode:
                print(f"{family:10} {rho:6.0e} failed: {run.stderr.strip().splitlines()[-1]}",
                      flush=True)
                continue
            got = json.loads(run.stdout.strip().splitlines()[-1])
            ref = exact(family, k_p, rho, z, zp)
            six = [complex(a, b) for a, b in got["six"]]
            err = row_error(six, ref) if ref is not None else math.nan
            warn = " | ".join(w[:200] for w in got["warnings"]) or "none"
            print(f"{family:10} {rho:6.0e} {err:9.2e} {got['error']:9.2e} {got['time']:7.2f}  "
                  f"{warn}", flush=True)
            del t0
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
