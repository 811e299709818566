"""The double-double phase of far nodes against a build without it, side by
side: the time of the raw entries on the far reference points (k_max rho
above 100, where both paths carry lambda rho in double-double), their errors
before and after, and the bits of every committed reference case at or below
that threshold, which must not change.

    python benchmarks/bench_phase_dd.py --old DIR [--repeat 3]

DIR holds the other build's extension module (_near_interface_accel_sse2*.so,
for example a copy of site-packages from a checkout without the change).
Each side runs in child interpreters (one thread), alternating old and new,
so both see the same machine state; the figure per point is the best of
--repeat runs of CPU time, and the ratio new / old is printed per point and
over all far points.  The bit check runs every case of
tests/reference/two_media.json, far_members.json and the hard regimes at or
below the threshold through the raw batch (rtol 1e-6, 1e-8, 1e-10, 1e-12)
and the raw columns (p = 2 .. 6), and compares the SHA-256 of the rows.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
THRESHOLD = 100.0  # kv680::KV_PHASE_DD_FROM

CHILD = r"""
import hashlib, json, math, sys, time
import numpy as np
import _near_interface_accel_sse2 as accel

mode, root, threshold, repeat = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
gx, gw = np.polynomial.legendre.leggauss(8)

def cases(name):
    return json.load(open(f"{root}/tests/reference/{name}.json"))["cases"]

def k_max(c):
    return max(c["k_p"], abs(complex(*c["k_m"])))

def batch(c, rtol):
    return accel.near_interface_six_batch(c["k_p"], complex(*c["k_m"]), [c["rho"]], [c["z"]],
                                          [c["zp"]], rtol, 10.0, 50, 0.3, gx, gw)[0]

def columns(c, p):
    return accel.near_interface_six_columns(c["k_p"], complex(*c["k_m"]), [c["rho"]], [0, 1],
                                            [c["z"]], [c["zp"]], 10.0, p, 0.3, 1, gx, gw)[0]

def error(c, got):
    want = np.array([complex(*v) for v in c["values"]])
    return float(np.abs(got - want).max() / np.abs(want).max())

out = {}
if mode == "bits":
    for name in ("two_media", "far_members", "hard_regimes"):
        for c in cases(name):
            if k_max(c) * c["rho"] > threshold:
                continue
            h = hashlib.sha256()
            for rtol in (1e-6, 1e-8, 1e-10, 1e-12):
                h.update(np.ascontiguousarray(batch(c, rtol)).tobytes())
            for p in range(2, 7):
                h.update(np.ascontiguousarray(columns(c, p)).tobytes())
            out[f"{name}/{c['name']}"] = h.hexdigest()
else:
    for c in cases("hard_regimes"):
        kr = k_max(c) * math.hypot(c["rho"], c["z"] - c["zp"])
        if k_max(c) * c["rho"] <= threshold or kr >= 1e5:
            continue
        for way, run in (("batch", lambda: batch(c, 1e-10)), ("columns", lambda: columns(c, 6))):
            best = math.inf
            for _ in range(repeat):
                t0 = time.process_time()
                got = run()
                best = min(best, time.process_time() - t0)
            out[f"{c['name']} {way}"] = [best, error(c, got)]
print(json.dumps(out))
"""


def child(mode: str, build: str | None, repeat: int) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if build is not None:
        env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    res = subprocess.run([sys.executable, "-c", CHILD, mode, str(ROOT), str(THRESHOLD),
                          str(repeat)], env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--old", required=True, help="directory of the other build's module")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2, help="alternating child runs per side")
    args = parser.parse_args()

    old_bits, new_bits = child("bits", args.old, 1), child("bits", None, 1)
    same = [k for k in new_bits if old_bits.get(k) == new_bits[k]]
    print(f"bits at or below k_max rho = {THRESHOLD:g}: {len(same)} of {len(new_bits)} cases "
          f"identical (batch at 4 tolerances, columns at p = 2..6)")
    for k in new_bits:
        if old_bits.get(k) != new_bits[k]:
            print(f"  CHANGED: {k}")

    best: dict = {"old": {}, "new": {}}
    for _ in range(args.rounds):
        for side, build in (("old", args.old), ("new", None)):
            for k, (t, err) in child("time", build, args.repeat).items():
                prev = best[side].get(k)
                best[side][k] = [min(t, prev[0]) if prev else t, err]
    print(f"\nfar points (k_max rho > {THRESHOLD:g}, k R < 1e5), one thread, best CPU seconds:")
    print(f"{'point':34s} {'old s':>8s} {'new s':>8s} {'ratio':>6s} {'old error':>10s} {'new error':>10s}")
    total = {"old": 0.0, "new": 0.0}
    for k, (t_new, e_new) in best["new"].items():
        t_old, e_old = best["old"][k]
        total["old"] += t_old
        total["new"] += t_new
        print(f"{k:34s} {t_old:8.3f} {t_new:8.3f} {t_new / t_old:6.2f} {e_old:10.1e} {e_new:10.1e}")
    print(f"{'all far points':34s} {total['old']:8.3f} {total['new']:8.3f} "
          f"{total['new'] / total['old']:6.2f}")
    return 0 if len(same) == len(new_bits) else 1


if __name__ == "__main__":
    sys.exit(main())
