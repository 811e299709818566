#!/usr/bin/env python3
"""References for points far from the source: the six integrals as branch-cut
integrals, in mpmath.

With J0 = (H0^(1) + H0^(2)) / 2, the H0^(1) half of int_0^oo P_n J0 dlam turns
up onto the positive imaginary axis and the H0^(2) half down onto the
negative one; P_n = lam g(lam) with gamma(i s, k) = gamma(-i s, k), so the two
imaginary-axis integrals cancel exactly (H0^(1)(i x) = -H0^(2)(-i x), both
-2i K0(x)/pi).  What the H0^(2) half leaves behind are the vertical branch
cuts of gamma_p and gamma_m hanging down from k_p and k_m (the principal
roots put them there) and the poles of 1/D in the fourth quadrant:

    I_n = -i/2 sum_k int_0^oo [F_n(k - i t + 0) - F_n(k - i t - 0)]
                              H0^(2)(rho (k - i t)) dt   (+ poles).

Along a cut H0^(2) falls like e^{-rho t}: for rho k >> 1 the integrals are
short and smooth: with t = u^2 / rho (which takes the square-root behaviour
at the branch point out), u in [0, 11], Gauss-Legendre of 48 points on each
of ten pieces, all six integrals at once.  No
pole is handled: these references are for media without one in the fourth
quadrant (dielectrics such as glass, and equal media), which `reference`
checks.  H0^(2) comes from Hankel's expansion summed to 1e-40 for |x| >= 1000
(checked against mpmath.hankel2 by `selfcheck`), from mpmath.hankel2 below.

The path is nothing like the package's contour (head, tail, rays at +-45
degrees from the cut), so the two share no approximation.  `selfcheck` also
compares equal media with the closed form e^{-ikR}/R.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import List, Sequence

import mpmath as mp
from mpmath.calculus.quadrature import GaussLegendre

DPS = 40
SIDE = mp.mpf("1e-32")          # the two sides of a cut, at +- SIDE k
U_BREAKS = (0, 0.4, 0.8, 1.2, 1.7, 2.3, 3, 4, 5.5, 7.5, 11)
ORDER = 48


def gamma(lam, k):
    return mp.sqrt(1j * (lam + k)) * mp.sqrt(-1j * (lam - k))


def factors(lam, k_p, k_m, z, zp):
    gp, gm = gamma(lam, k_p), gamma(lam, k_m)
    e = mp.exp(zp * gm - z * gp)
    n = 2 * lam * e
    d = k_m ** 2 * gp + k_p ** 2 * gm
    p1 = n / d
    p2 = (gp - gm) * p1
    return [n / (gp + gm), p1, p2, -gp * p2, -gp * gm * p1, gm * p2]


def hankel2(x):
    """H0^(2)(x): Hankel's expansion where |x| >= 1000, else mpmath's."""
    if abs(x) < 1000:
        return mp.hankel2(0, x)
    total, term, m = mp.mpc(1), mp.mpc(1), 0
    while True:
        m += 1
        term *= -((2 * m - 1) ** 2) / (m * 8 * x) * (-1j)
        total += term
        if abs(term) < mp.mpf(10) ** (-DPS):
            break
    return mp.sqrt(2 / (mp.pi * x)) * mp.exp(-1j * (x - mp.pi / 4)) * total


def _rule():
    """Gauss-Legendre nodes and weights of ORDER points on [-1, 1], in mpmath."""
    if not _RULE:
        # mpmath's own rule of 3 * 2^(5 - 1) = 48 points
        pairs = GaussLegendre(mp.mp).calc_nodes(5, mp.mp.prec)
        _RULE.extend([[x for x, _ in pairs], [w for _, w in pairs]])
    return _RULE


_RULE: list = []


def _has_pole(k_p, k_m):
    """Whether a zero of D = k_m^2 gamma_p + k_p^2 gamma_m lies in the fourth quadrant
    (the surface-plasmon pole of a metal-like k_m)."""
    r = k_m / k_p
    sp = k_p * r / mp.sqrt(1 + r * r)
    pole = mp.mpc(abs(mp.re(sp)), -abs(mp.im(sp)))
    d = k_m ** 2 * gamma(pole, k_p) + k_p ** 2 * gamma(pole, k_m)
    return abs(d) < mp.mpf("1e-20") * abs(k_m) ** 2 * abs(k_p)


def reference(k_p: float, k_m: complex, rho: float, z: float, zp: float) -> List[complex]:
    """The six integrals at (rho, z, zp), to about 1e-25 relative."""
    with mp.workdps(DPS):
        kp, km = mp.mpf(k_p), mp.mpc(k_m)
        rho_m, z_m, zp_m = mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
        if _has_pole(kp, km):
            raise ValueError("a pole in the fourth quadrant: not handled here")
        cuts = [kp] if km == kp else [kp, km]
        total = [mp.mpc(0)] * 6
        for k in cuts:
            side = SIDE * abs(k)

            for a, b in zip(U_BREAKS[:-1], U_BREAKS[1:]):
                for x, w in zip(*_rule()):
                    u = mp.mpf(a) + (mp.mpf(b) - a) * (x + 1) / 2
                    lam = k - 1j * u * u / rho_m
                    right = factors(lam + side, kp, km, z_m, zp_m)
                    left = factors(lam - side, kp, km, z_m, zp_m)
                    weight = -0.5j * hankel2(rho_m * lam) * 2 * u * w * (b - a) / 2 / rho_m
                    for j in range(6):
                        total[j] += (right[j] - left[j]) * weight
        return [complex(v) for v in total]


def equal_media(k: float, rho: float, z: float, zp: float) -> List[complex]:
    """Equal media in closed form: I_0 = G = e^{-ikR}/R, I_1 = G / k^2,
    I_4 = -G_hh / k^2 (h = z - zp), the others 0."""
    with mp.workdps(DPS):
        k_m, rho_m, h = mp.mpf(k), mp.mpf(rho), mp.mpf(z) - mp.mpf(zp)
        r = mp.sqrt(rho_m ** 2 + h ** 2)
        g = mp.exp(-1j * k_m * r) / r
        d1 = -(1j * k_m + 1 / r) * g
        d2 = ((1j * k_m + 1 / r) ** 2 + 1 / r ** 2) * g
        g_hh = d2 * h ** 2 / r ** 2 + d1 * (1 / r - h ** 2 / r ** 3)
        return [complex(g), complex(g / k_m ** 2), 0j, 0j, complex(-g_hh / k_m ** 2), 0j]


def row_error(values: Sequence[complex], exact: Sequence[complex]) -> float:
    """max_k |a_k - b_k| / max_k |b_k|, the package's row-relative error (NaN
    for a row that is not finite)."""
    if not all(mp.isfinite(a) for a in values):
        return float("nan")
    return max(abs(a - b) for a, b in zip(values, exact)) / max(abs(b) for b in exact)


def selfcheck() -> None:
    k = 2 * mp.pi
    with mp.workdps(DPS):
        for x in (mp.mpc(1500, -3), mp.mpc(2.5e4, -40)):
            h_exp = hankel2(x)
            h_lib = mp.hankel2(0, x)
            assert abs(h_exp - h_lib) < mp.mpf("1e-30") * abs(h_lib), (x, h_exp, h_lib)
    for rho, z, zp in ((30.0, 0.5, -0.5), (300.0, 0.0, 0.0), (1e4, 0.1, -0.1)):
        got = reference(float(k), float(k), rho, z, zp)
        exact = equal_media(float(k), rho, z, zp)
        err = row_error(got, exact)
        print(f"equal media rho={rho:g} z={z} zp={zp}: {err:.2e}")
        assert err < 1e-13


def main(argv: Sequence[str] = ()) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--selfcheck", action="store_true")
    parser.add_argument("--write", metavar="FILE", help="write the glass far points as JSON")
    args = parser.parse_args(argv)
    if args.selfcheck:
        selfcheck()
    if args.write:
        k_p = 2 * float(mp.pi)
        k_m = 1.5 * k_p
        cases = []
        for rho in (1e3, 1e4, 1e5, 1e6, 1e7, 1e8):
            for z, zp in ((0.1, -0.1), (0.0, 0.0)):
                six = reference(k_p, k_m, rho, z, zp)
                cases.append({"k_p": k_p, "k_m": [k_m, 0.0], "rho": rho, "z": z, "zp": zp,
                              "six": [[v.real, v.imag] for v in six]})
                print(rho, z, zp, six[0], file=sys.stderr)
        with open(args.write, "w") as f:
            json.dump({"generator": os.path.basename(__file__) + " --write",
                       "cases": cases}, f, indent=1)
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
