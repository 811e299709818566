"""The height factor's exponent in double-double against a build without it,
side by side: the bits of every committed reference case, the errors of
far points against the closed form before and after, and their time.

    python benchmarks/bench_height_dd.py --old DIR [--repeat 3] [--rounds 2]

DIR holds the other build's extension modules (_near_interface_accel_sse2*.so
and _near_interface_accel_fields*.so, for example a copy of site-packages
from a checkout without the change).  Each side runs in child interpreters
(one thread), the sides taking turns, so both see the same machine state.

Bits: every case of tests/reference/*.json through the raw batch entry
(rtol 1e-6, 1e-8, 1e-10, 1e-12), the raw columns (p = 2 .. 6; a rule beyond
the memory budget counts as a zero row) and the field module's batch (the
same tolerances), SHA-256 of the rows per case, except the cases beyond
k_max R = 1e5 (minutes per call; all of them lie within k_max (z - zp) = 2
of the interface).  Cases at
or below the threshold k_max (z - zp) = 1000 must keep their bits; for the
cases above it the largest change of a row relative to its largest
component is printed.

Far points: equal media (k = 2 pi, the dipole 30 % of the vertical offset
below the interface, azimuth 0) at polar angles 0, 20, 45, 70 and 85
degrees, through the six integrals' raw batch at k R = 1e4 and 6e4 and the
field module at 1e3 and 1e4 wavelengths (rtol 1e-8, the package's rule of
16 points and automatic cut), errors against the closed forms in mpmath
(the row's largest component, as everywhere) and the best of --repeat CPU
times per point; and near points (k R = 10, at 0, 45 and 85 degrees),
whose work is unchanged.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
THRESHOLD = 1000.0  # kv680::KV_HEIGHT_DD_FROM

CHILD = r"""
import hashlib, json, math, sys, time
import mpmath as mp
import numpy as np
import _near_interface_accel_sse2 as accel
import _near_interface_accel_fields as fields

mode, root, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
gx, gw = np.polynomial.legendre.leggauss(8)

def cases(name):
    return json.load(open(f"{root}/tests/reference/{name}.json"))["cases"]

def batch(c, rtol):
    return accel.near_interface_six_batch(c["k_p"], complex(*c["k_m"]), [c["rho"]], [c["z"]],
                                          [c["zp"]], rtol, 10.0, 50, 0.3, gx, gw)[0]

def columns(c, p):
    try:
        return accel.near_interface_six_columns(c["k_p"], complex(*c["k_m"]), [c["rho"]],
                                                [0, 1], [c["z"]], [c["zp"]], 10.0, p, 0.3, 1,
                                                gx, gw)[0]
    except MemoryError:  # a far column's rule beyond the memory budget
        return np.zeros(6, complex)

def field(c, rtol):
    return fields.dipole_batch(c["k_p"], complex(*c["k_m"]), [c["rho"]], [c["z"]], [c["zp"]],
                               rtol, 10.0, 50, 0.3, gx, gw, 1)[0][0]

out = {}
if mode == "bits":
    for name in ("two_media", "far_members", "hard_regimes", "far_points", "dipole_fields"):
        for i, c in enumerate(cases(name)):
            k_max = max(c["k_p"], abs(complex(*c["k_m"])))
            if k_max * math.hypot(c["rho"], c["z"] - c["zp"]) > 1e5:
                continue  # minutes per call, and k_max (z - zp) <= 2 on all of them
            rows = [batch(c, rtol) for rtol in (1e-6, 1e-8, 1e-10, 1e-12)]
            rows += [columns(c, p) for p in range(2, 7)]
            rows += [field(c, rtol) for rtol in (1e-6, 1e-8, 1e-10, 1e-12)]
            h = hashlib.sha256()
            for r in rows:
                h.update(np.ascontiguousarray(r).tobytes())
            out[f"{name}/{c.get('name', i)}"] = [k_max * (c["z"] - c["zp"]), h.hexdigest(),
                                                 [[[v.real, v.imag] for v in r] for r in rows],
                                                 c.get("values")]
else:
    K = 2 * math.pi
    rule = [np.array(v) for v in json.loads(sys.argv[4])]

    def exact(rho, z, zp):
        with mp.workdps(40):
            X = [mp.mpf(rho), mp.mpf(0), mp.mpf(z) - mp.mpf(zp)]
            k = mp.mpf(K)
            R = mp.sqrt(sum(v * v for v in X))
            g = mp.exp(-1j * k * R) / R
            d1 = -(1j * k + 1 / R) * g
            d2 = ((1j * k + 1 / R) ** 2 + 1 / R ** 2) * g
            h = X[2]
            g_hh = d2 * h ** 2 / R ** 2 + d1 * (1 / R - h ** 2 / R ** 3)
            six = [g, g / k ** 2, 0, 0, -g_hh / k ** 2, 0]
            a = k * k - 1j * k / R - 1 / R ** 2
            b = -k * k + 3j * k / R + 3 / R ** 2
            G = lambda i, j: g * (a * (i == j) + b * X[i] * X[j] / R ** 2) / k ** 2
            dyad = [G(0, 0), G(1, 1), G(0, 2), G(2, 0), G(2, 2)]
            return (np.array([complex(v) for v in six]), np.array([complex(v) for v in dyad]))

    for way, reach in (("six", (10.0, 1e4, 6e4)), ("field", (10.0, 1e3 * K, 1e4 * K))):
        for kR in reach:
            for deg in ((0, 20, 45, 70, 85) if kR > 100 else (0, 45, 85)):
                th = math.radians(deg)
                R = kR / K
                rho, z, zp = R * math.sin(th), 0.7 * R * math.cos(th), -0.3 * R * math.cos(th)
                if way == "six":
                    run = lambda: accel.near_interface_six_batch(
                        K, K + 0j, [rho], [z], [zp], 1e-8, 1.25, 20, 0.3, *rule)[0]
                    want = exact(rho, z, zp)[0]
                else:
                    run = lambda: fields.dipole_batch(K, K + 0j, [rho], [z], [zp], 1e-8, 1.25,
                                                      20, 0.3, *rule, 1)[0][0]
                    want = exact(rho, z, zp)[1]
                best = math.inf
                for _ in range(repeat):
                    t0 = time.process_time()
                    got = run()
                    best = min(best, time.process_time() - t0)
                err = float(np.abs(got - want).max() / np.abs(want).max())
                out[f"{way} kR {kR:7.0f} {deg:2d} deg"] = [best, err]
print(json.dumps(out))
"""


def package_rule() -> str:
    """The package's batch rule of 16 points, as JSON."""
    sys.path.insert(0, str(ROOT))
    from near_interface_accel import _tasks

    return json.dumps([v.tolist() for v in _tasks.gauss(16)])


def child(mode: str, build: str | None, repeat: int, rule: str = "") -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if build is not None:
        env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    res = subprocess.run([sys.executable, "-c", CHILD, mode, str(ROOT), str(repeat), rule],
                         env=env, capture_output=True, text=True)
    if res.returncode != 0:
        raise SystemExit(f"the {mode} child failed:\n{res.stderr}")
    return json.loads(res.stdout)


def batch_errors(rows: list, case_values: list) -> str:
    """The raw batch rows' errors (the first four rows: rtol 1e-6 .. 1e-12)
    against the committed reference values."""
    want = [complex(*v) for v in case_values]
    top = max(abs(v) for v in want)
    return " ".join(f"{max(abs(complex(*u) - v) for u, v in zip(r, want)) / top:.1e}"
                    for r in rows[:4])


def moved(old_rows: list, new_rows: list) -> float:
    """Largest change of a row relative to its largest component."""
    worst = 0.0
    for a, b in zip(old_rows, new_rows):
        top = max(abs(complex(*v)) for v in a)
        worst = max(worst, max(abs(complex(*u) - complex(*v)) for u, v in zip(a, b)) / top)
    return worst


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--old", required=True, help="directory of the other build's modules")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2, help="alternating child runs per side")
    args = parser.parse_args()

    old_bits, new_bits = child("bits", args.old, 1), child("bits", None, 1)
    below = [k for k in new_bits if new_bits[k][0] <= THRESHOLD]
    same = [k for k in below if old_bits[k][1] == new_bits[k][1]]
    print(f"bits at or below k_max (z - zp) = {THRESHOLD:g}: {len(same)} of {len(below)} cases "
          f"identical (batch at 4 tolerances, columns at p = 2..6, fields at 4 tolerances)")
    for k in below:
        if k not in same:
            print(f"  CHANGED: {k}")
    for k in new_bits:
        if k not in below:
            print(f"  above: {k} (k_max (z - zp) = {new_bits[k][0]:.3g}): rows moved by at most "
                  f"{moved(old_bits[k][2], new_bits[k][2]):.1e} of their largest component")
            if new_bits[k][3] is not None:
                print(f"    batch errors at rtol 1e-6 .. 1e-12: old "
                      f"{batch_errors(old_bits[k][2], old_bits[k][3])}, new "
                      f"{batch_errors(new_bits[k][2], new_bits[k][3])}")

    rule = package_rule()
    best: dict = {"old": {}, "new": {}}
    for _ in range(args.rounds):
        for side, build in (("old", args.old), ("new", None)):
            for k, (t, err) in child("time", build, args.repeat, rule).items():
                prev = best[side].get(k)
                best[side][k] = [min(t, prev[0]) if prev else t, err]
    print("\nequal media, one thread, best CPU seconds:")
    print(f"{'point':24s} {'old s':>8s} {'new s':>8s} {'ratio':>6s} {'old error':>10s} "
          f"{'new error':>10s}")
    total = {"near": [0.0, 0.0], "far": [0.0, 0.0]}
    for k, (t_new, e_new) in best["new"].items():
        t_old, e_old = best["old"][k]
        group = total["near" if " kR      10 " in k else "far"]
        group[0] += t_old
        group[1] += t_new
        print(f"{k:24s} {t_old:8.4f} {t_new:8.4f} {t_new / t_old:6.2f} {e_old:10.1e} {e_new:10.1e}")
    for name, (t_old, t_new) in total.items():
        print(f"{'all ' + name + ' points':24s} {t_old:8.4f} {t_new:8.4f} {t_new / t_old:6.2f}")
    return 0 if len(same) == len(below) else 1


if __name__ == "__main__":
    sys.exit(main())
