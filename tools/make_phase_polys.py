"""The polynomial of the member kernel's 2^f (vecmath/exp_sincos.hpp):
Q(f) ~ (2^f - 1)/f on [-1/2, 1/2], the interpolant at the degree + 1
Chebyshev points in 60-digit arithmetic, its monomial coefficients rounded to
doubles, so that 2^f = 1 + f Q(f) with one fused step at the end.  Prints the
coefficients as C++ hexadecimal literals, highest first (the Horner order of
exp_sincos.hpp), and the error of the evaluated 2^f against mpmath on a
seeded sample, in ulps.

With --table, instead: the built kernel's 2^g and sin, cos of pi y / 2
(through the test hooks, _near_interface_probe) against mpmath over the
ranges the member phases take, the README's table (median, 99th percentile
and worst, in ulps of the correctly rounded value).

    python tools/make_phase_polys.py [--degree 10] [--sample 20000]
    python tools/make_phase_polys.py --table [--sample 10000]
"""

from __future__ import annotations

import argparse
from fractions import Fraction

import mpmath as mp
import numpy as np


def coefficients(degree: int) -> list[float]:
    with mp.workdps(60):
        n = degree + 1
        nodes = [mp.cos(mp.pi * (k + mp.mpf(1) / 2) / n) / 2 for k in range(n)]
        # expm1 keeps the quotient accurate at the node next to 0
        values = [mp.expm1(x * mp.log(2)) / x for x in nodes]
        matrix = mp.matrix([[x**j for j in range(n)] for x in nodes])
        c = mp.lu_solve(matrix, mp.matrix(values))
        return [float(c[j]) for j in range(n)]


def fma(a: float, b: float, c: float) -> float:
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def evaluate(coef: list[float], f: float) -> float:
    q = coef[-1]
    for c in reversed(coef[:-1]):
        q = fma(q, f, c)
    return fma(q, f, 1.0)


def ulps(got, exact) -> np.ndarray:
    out = []
    for g, e in zip(got, exact):
        if e == 0:
            out.append(0.0 if g == 0.0 else np.inf)
        else:
            out.append(float(abs(mp.mpf(float(g)) - e) / np.spacing(abs(float(e)))))
    return np.array(out)


def table(sample: int) -> None:
    import _near_interface_probe as probe

    rng = np.random.default_rng(18)
    small = max(sample // 4, 1)
    exp_sets = [
        ("2^g, g in [-1075, 0]", rng.uniform(-1075.0, 0.0, sample)),
        ("2^g, g in [-1, 1]", rng.uniform(-1.0, 1.0, sample)),
        ("2^g, g in [0, 1023.9]", rng.uniform(0.0, 1023.9, small)),
        ("2^g, g in [-1074, -1022.5] (subnormal results)", rng.uniform(-1074.0, -1022.5, small)),
    ]
    y_sets = [
        ("|y| <= 1/2", rng.uniform(-0.5, 0.5, sample)),
        ("|y| <= 64 (the head)", rng.uniform(-64.0, 64.0, sample)),
        ("|y| <= 475 (the rays)", rng.uniform(-475.0, 475.0, sample)),
        ("|y| <= 2^20", rng.uniform(-(2.0**20), 2.0**20, sample)),
        ("|y| log-uniform in 2^-30 .. 2^50",
         np.exp(rng.uniform(np.log(2.0**-30), np.log(2.0**50), small)) * rng.choice([-1, 1], small)),
        ("next to whole quarter turns, k < 2^40",
         np.array([np.nextafter(float(k), float(k) + d) for k, d in
                   zip(rng.integers(1, 2**40, small), rng.choice([-1.0, 1.0], small))])),
    ]
    print("| function, arguments | median | 99 % | worst |\n|---|---|---|---|")
    for name, g in exp_sets:
        e, _, _ = probe.member_phases(g, np.zeros_like(g), "scalar")
        with mp.workdps(40):
            err = ulps(e, [mp.mpf(2) ** mp.mpf(float(x)) for x in g])
        print(f"| {name} | {np.median(err):.2f} | {np.percentile(err, 99):.2f} | {err.max():.2f} |")
    for name, y in y_sets:
        _, s, c = probe.member_phases(np.zeros_like(y), y, "scalar")
        with mp.workdps(60):
            r = [mp.mpf(float(np.fmod(v, 4.0))) / 2 for v in y]
            es = ulps(s, [mp.sinpi(v) for v in r])
            ec = ulps(c, [mp.cospi(v) for v in r])
        print(f"| sin / cos, {name} | {np.median(es):.2f} / {np.median(ec):.2f} |"
              f" {np.percentile(es, 99):.2f} / {np.percentile(ec, 99):.2f} |"
              f" {es.max():.2f} / {ec.max():.2f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--degree", type=int, default=10)
    parser.add_argument("--sample", type=int, default=20000)
    parser.add_argument("--table", action="store_true")
    args = parser.parse_args()
    if args.table:
        table(args.sample)
        return
    coef = coefficients(args.degree)
    for c in reversed(coef):
        print(f"    {c.hex()},")
    rng = np.random.default_rng(2)
    fs = np.concatenate([rng.uniform(-0.5, 0.5, args.sample), [-0.5, 0.5, 2.0**-40, -(2.0**-40)]])
    with mp.workdps(40):
        err = np.array([float(abs(mp.mpf(evaluate(coef, float(f))) - mp.mpf(2) ** mp.mpf(float(f)))
                              / np.spacing(float(mp.mpf(2) ** mp.mpf(float(f))))) for f in fs])
    print(f"2^f on [-1/2, 1/2]: median {np.median(err):.3f} ulp, worst {err.max():.3f} ulp"
          f" over {fs.size} points")


if __name__ == "__main__":
    main()
