"""The polynomial of the member kernel's 2^f (vecmath/exp_sincos.hpp):
Q(f) ~ (2^f - 1)/f on [-1/2, 1/2], the interpolant at the degree + 1
Chebyshev points in 60-digit arithmetic, its monomial coefficients rounded to
doubles, so that 2^f = 1 + f Q(f) with one fused step at the end.  Prints the
coefficients as C++ hexadecimal literals, highest first (the Horner order of
exp_sincos.hpp), and the error of the evaluated 2^f against mpmath on a
seeded sample, in ulps.

    python tools/make_phase_polys.py [--degree 10] [--sample 20000]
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--degree", type=int, default=10)
    parser.add_argument("--sample", type=int, default=20000)
    args = parser.parse_args()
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
