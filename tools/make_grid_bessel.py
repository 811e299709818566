#!/usr/bin/env python3
"""Writes vecmath/grid_bessel_tables.hpp: the polynomials of the grid
engines' J0 and J1(x)/x of real arguments (vecmath/grid_bessel.hpp), fitted
in mpmath.

    python tools/make_grid_bessel.py [--check]

Three pieces, each a polynomial interpolating at Chebyshev points (mpmath's
chebyfit, 40 digits), its coefficients rounded to doubles:

    0 <= x < 4    J0(x) = A(s),        s = x^2 / 8 - 1
    4 <= x < 8    J0(x) = B(s),        s = (x - 6) / 2
    8 <= x        J0(x) = sqrt(v / (8 pi)) (cos x (P + v Q) + sin x (P - v Q)),
                  v = 8 / x,  P = P(v^2),  Q = Q(v^2)

where P(x) and x Q(x) / 8 are Hankel's functions of the asymptotic form
J0 = sqrt(2 / (pi x)) (P cos(x - pi/4) - Q sin(x - pi/4)), computed from
J0 and Y0 (they are smooth in u = (8/x)^2 on [0, 1], so a polynomial of
degree 13 holds them to 1e-17 although their series in 1/x diverges).
J1(x)/x (the field grid's second weight) has the same three pieces, sharing
the far piece's sine and cosine:

    0 <= x < 4    J1(x)/x = A1(s),     s = x^2 / 8 - 1
    4 <= x < 8    J1(x)/x = B1(s),     s = (x - 6) / 2
    8 <= x        J1(x)/x = sqrt(v / (8 pi)) (sin x (P1 + v Q1) - cos x (P1 - v Q1)) v / 8

with Hankel's P1 and Q1 x / 8 of J1 = sqrt(2 / (pi x)) (P1 cos(x - 3 pi/4)
- Q1 sin(x - 3 pi/4)).
The degrees are the lowest that put the fit's own error below 1e-17 of
J0's largest value on the piece.  --check evaluates the rounded
polynomials in double precision as the kernel does and prints the worst
absolute error against mpmath on each piece.
"""

from __future__ import annotations

import argparse
import pathlib

import mpmath as mp

OUT = pathlib.Path(__file__).resolve().parents[1] / "vecmath" / "grid_bessel_tables.hpp"
DEGREE_A, DEGREE_B, DEGREE_PQ = 13, 19, 13
DEGREE_SC = 6
DEGREE_A1, DEGREE_B1, DEGREE_PQ1 = 13, 19, 13


def hankel_pq(x: mp.mpf, order: int = 0) -> tuple:
    chi = x - (2 * order + 1) * mp.pi / 4
    j, y = mp.besselj(order, x), mp.bessely(order, x)
    s = mp.sqrt(mp.pi * x / 2)
    return s * (j * mp.cos(chi) + y * mp.sin(chi)), s * (-j * mp.sin(chi) + y * mp.cos(chi))


def fits():
    mp.mp.dps = 40
    one = mp.mpf(1)
    a = mp.chebyfit(lambda s: mp.besselj(0, mp.sqrt(8 * (s + 1))), [-one, one], DEGREE_A + 1)
    b = mp.chebyfit(lambda s: mp.besselj(0, 6 + 2 * s), [-one, one], DEGREE_B + 1)

    def p_of(u):
        return hankel_pq(8 / mp.sqrt(u))[0] if u > 0 else one

    def q_of(u):
        if u == 0:
            return -one / 64
        x = 8 / mp.sqrt(u)
        return hankel_pq(x)[1] * x / 8

    p = mp.chebyfit(p_of, [mp.mpf(0), one], DEGREE_PQ + 1)
    q = mp.chebyfit(q_of, [mp.mpf(0), one], DEGREE_PQ + 1)

    def j1x(x):
        return mp.besselj(1, x) / x if x != 0 else one / 2

    a1 = mp.chebyfit(lambda s: j1x(mp.sqrt(8 * (s + 1))), [-one, one], DEGREE_A1 + 1)
    b1 = mp.chebyfit(lambda s: j1x(6 + 2 * s), [-one, one], DEGREE_B1 + 1)

    def p1_of(u):
        return hankel_pq(8 / mp.sqrt(u), 1)[0] if u > 0 else one

    def q1_of(u):
        if u == 0:
            return 3 * one / 64
        x = 8 / mp.sqrt(u)
        return hankel_pq(x, 1)[1] * x / 8

    p1 = mp.chebyfit(p1_of, [mp.mpf(0), one], DEGREE_PQ1 + 1)
    q1 = mp.chebyfit(q1_of, [mp.mpf(0), one], DEGREE_PQ1 + 1)
    # sin r = r + r^3 S(r^2), cos r = 1 - r^2 / 2 + r^4 C(r^2) on |r| <= pi/4
    top = (mp.pi / 4) ** 2

    def s_of(t):
        if t == 0:
            return -one / 6
        r = mp.sqrt(t)
        return (mp.sin(r) - r) / (r * t)

    def c_of(t):
        if t == 0:
            return one / 24
        return (mp.cos(mp.sqrt(t)) - 1 + t / 2) / (t * t)

    sn = mp.chebyfit(s_of, [mp.mpf(0), top], DEGREE_SC + 1)
    cs = mp.chebyfit(c_of, [mp.mpf(0), top], DEGREE_SC + 1)
    return {name: [float(c) for c in coefs] for name, coefs in
            (("A", a), ("B", b), ("P", p), ("Q", q), ("S", sn), ("C", cs),
             ("A1", a1), ("B1", b1), ("P1", p1), ("Q1", q1))}


def horner(coefs, s):
    acc = coefs[0]
    for c in coefs[1:]:
        acc = acc * s + c
    return acc


def sincos_double(t, x: float) -> tuple:
    """The kernel's sin x and cos x for 8 <= x < SINCOS_LIMIT, one lane, in
    Python floats (IEEE doubles): x - n pi/2 in three parts (Cody and
    Waite; n PIO2_1 and n PIO2_2 exact), then the polynomials."""
    n = (x * TWO_OVER_PI + ROUND) - ROUND
    r = ((x - n * PIO2[0]) - n * PIO2[1]) - n * PIO2[2]
    r2 = r * r
    s = r + r * r2 * horner(t["S"], r2)
    c = (1.0 - 0.5 * r2) + r2 * r2 * horner(t["C"], r2)
    q = n - 4.0 * float(int(n * 0.25))
    if q in (1.0, 3.0):
        s, c = c, s
    if q >= 2.0:
        s = -s
    if q in (1.0, 2.0):
        c = -c
    return s, c


def bessel_double(t, x: float, order: int) -> float:
    """J0(x) (order 0) or J1(x)/x (order 1) by the kernel's arithmetic, one
    lane, in Python floats (IEEE doubles)."""
    import math
    a, b, pn, qn = ("A", "B", "P", "Q") if order == 0 else ("A1", "B1", "P1", "Q1")
    if order == 1 and x == 0.0:
        return 0.5
    if x < 4.0:
        return horner(t[a], x * x * 0.125 - 1.0)
    if x < 8.0:
        return horner(t[b], (x - 6.0) * 0.5)
    v = 8.0 / x
    u = v * v
    p, q = horner(t[pn], u), v * horner(t[qn], u)
    r = math.sqrt(v) * INV_SQRT_8PI
    sn, cs = sincos_double(t, x) if x < SINCOS_LIMIT else (math.sin(x), math.cos(x))
    if order == 0:
        return r * (cs * (p + q) + sn * (p - q))
    return (r * (sn * (p + q) - cs * (p - q))) * (v * 0.125)


INV_SQRT_8PI = float(1 / mp.sqrt(8 * mp.pi))
TWO_OVER_PI = float(2 / mp.pi)
ROUND = float.fromhex("0x1.8p52")   # adding and subtracting it rounds to an integer


def _pio2_parts():
    """pi/2 as three doubles: the first two of 30 significant bits (so that
    n times them is exact for n < 2^23), the third the rest, rounded."""
    mp.mp.dps = 60
    rest = mp.pi / 2
    parts = []
    for _ in range(2):
        e = mp.floor(mp.log(rest, 2))
        unit = mp.mpf(2) ** (e - 29)
        head = mp.floor(rest / unit) * unit
        parts.append(float(head))
        rest -= head
    parts.append(float(rest))
    mp.mp.dps = 40
    return tuple(parts)


PIO2 = _pio2_parts()
# n below 2^23: x below it times pi/2, less a margin
SINCOS_LIMIT = float(2 ** 22)


def write(t) -> None:
    lines = [
        "// Polynomials of the grid engines' J0 and J1(x)/x of real arguments",
        "// (grid_bessel.hpp),",
        "// highest degree first.  Generated by tools/make_grid_bessel.py from",
        "// mpmath; do not edit by hand.",
        "#pragma once",
        "",
        "namespace kv899 {",
        "",
    ]
    for name, what in (("A", "J0(x), 0 <= x < 4, in s = x^2 / 8 - 1"),
                       ("B", "J0(x), 4 <= x < 8, in s = (x - 6) / 2"),
                       ("P", "Hankel's P(x), x >= 8, in u = (8 / x)^2"),
                       ("Q", "Hankel's Q(x) x / 8, x >= 8, in u = (8 / x)^2"),
                       ("S", "(sin r - r) / r^3, |r| <= pi/4, in r^2"),
                       ("C", "(cos r - 1 + r^2 / 2) / r^4, |r| <= pi/4, in r^2"),
                       ("A1", "J1(x) / x, 0 <= x < 4, in s = x^2 / 8 - 1"),
                       ("B1", "J1(x) / x, 4 <= x < 8, in s = (x - 6) / 2"),
                       ("P1", "Hankel's P1(x) of J1, x >= 8, in u = (8 / x)^2"),
                       ("Q1", "Hankel's Q1(x) x / 8 of J1, x >= 8, in u = (8 / x)^2")):
        coefs = t[name]
        lines.append(f"// {what}")
        lines.append(f"inline constexpr double KV_GRID_J0_{name}[{len(coefs)}] = {{")
        for c in coefs:
            lines.append(f"    {c.hex()},")
        lines.append("};")
        lines.append("")
    lines.append("// 1 / sqrt(8 pi)")
    lines.append(f"inline constexpr double KV_GRID_J0_R = {INV_SQRT_8PI.hex()};")
    lines.append("// 2 / pi, and pi / 2 in three parts: the first two of 30 significant bits")
    lines.append(f"inline constexpr double KV_GRID_2_PI = {TWO_OVER_PI.hex()};")
    for i, v in enumerate(PIO2):
        lines.append(f"inline constexpr double KV_GRID_PIO2_{i + 1} = {v.hex()};")
    lines.append("// sin and cos from the three parts below this argument (n < 2^23)")
    lines.append(f"inline constexpr double KV_GRID_SINCOS_LIMIT = {SINCOS_LIMIT.hex()};")
    lines.append("")
    lines.append("}  // namespace kv899")
    OUT.write_text("\n".join(lines) + "\n")


def check(t) -> None:
    import random
    rng = random.Random(5)
    worst = 0.0
    for _ in range(20000):
        x = 8.0 * 10 ** rng.uniform(0.0, math.log10(SINCOS_LIMIT / 8.0))
        s, c = sincos_double(t, x)
        worst = max(worst, abs(s - float(mp.sin(x))), abs(c - float(mp.cos(x))))
    print(f"sin and cos on [8, {SINCOS_LIMIT:g}): worst |error| {worst:.2e}")
    pieces = {"A": (0.0, 4.0), "B": (4.0, 8.0), "C": (8.0, 64.0), "far": (64.0, 1e4),
              "very far": (1e4, 1e7)}
    for name, (lo, hi) in pieces.items():
        worst = 0.0
        for _ in range(2000):
            x = rng.uniform(lo, hi)
            err = abs(bessel_double(t, x, 0) - float(mp.besselj(0, x)))
            worst = max(worst, err * (1.0 if x < 8 else math.sqrt(x / 8)))
        print(f"J0 {name:4s} [{lo:g}, {hi:g}): worst |error| {worst:.2e}"
              + ("" if lo < 8 else " (times sqrt(x / 8), the envelope's inverse)"))
    for name, (lo, hi) in pieces.items():
        worst = 0.0
        for _ in range(2000):
            x = rng.uniform(lo, hi)
            err = abs(bessel_double(t, x, 1) - float(mp.besselj(1, x) / x))
            worst = max(worst, err * (1.0 if x < 8 else x * math.sqrt(x / 8)))
        print(f"J1(x)/x {name:4s} [{lo:g}, {hi:g}): worst |error| {worst:.2e}"
              + ("" if lo < 8 else " (times x sqrt(x / 8), the envelope's inverse)"))


if __name__ == "__main__":
    import math
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    table = fits()
    write(table)
    print(f"wrote {OUT}")
    if args.check:
        check(table)
