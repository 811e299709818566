#!/usr/bin/env python3
"""Far points through six_batch and six_columns at default controls: true
error, estimate, warning and time, per point, each in a fresh interpreter.

Equal media (k = 2 pi) against the closed form e^{-ikR}/R and its companions,
glass (k_m = 1.5 k_p) against tests/reference/far_points.json (branch-cut
integrals in mpmath, tests/reference/far_reference.py).

    .venv/bin/python benchmarks/bench_far.py [--site DIR] [--rho 1e4 1e5 ...]
        [--family equal interface glass] [--call six_batch] [--kwargs "lam_mult=10"]

--site puts DIR first on the path (an older build's site-packages, to compare).
Each point runs on one thread under a timeout (--timeout, seconds)."""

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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--site", default=None)
    parser.add_argument("--rho", type=float, nargs="+", default=[1e4, 1e5, 1e6, 1e7, 1e8])
    parser.add_argument("--family", nargs="+", default=["equal", "interface", "glass"])
    parser.add_argument("--call", default="six_batch")
    parser.add_argument("--kwargs", default="")
    parser.add_argument("--timeout", type=float, default=300.0)
    args = parser.parse_args()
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
