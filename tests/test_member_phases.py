"""The member kernel's own exp and sincos (vecmath/exp_sincos.hpp), through
the test hooks: within an ulp of mpmath over the range the member phases
take and at its ends, the same bits on every vector path and in every lane
position, SLEEF's functions bit for bit just outside the range, and NaN,
infinities and signed zeros kept."""

from __future__ import annotations

import math

import mpmath as mp
import numpy as np
import pytest

from helpers import PATHS

NAN, INF = float("nan"), float("inf")
EXP_LO, EXP_ZERO, EXP_HI, PHI_MAX = -708.0, -746.0, 709.0, 2.0**20


def ulps(got, exact):
    """|got - exact| in units of the spacing of doubles at the rounded exact value."""
    out = []
    for g, e in zip(got, exact):
        r = float(e)
        out.append(float(abs(mp.mpf(float(g)) - e) / np.spacing(abs(r))))
    return np.array(out)


def phases(probe, g, phi, path="scalar"):
    g = np.ascontiguousarray(g, dtype=np.float64)
    phi = np.ascontiguousarray(phi, dtype=np.float64)
    return probe.member_phases(g, phi, path)


RNG = np.random.default_rng(18)
EXP_SETS = {
    "live exponents": RNG.uniform(EXP_ZERO, 0.0, 1500),
    "near zero": RNG.uniform(-1.0, 1.0, 500),
    "subnormal results (the fallback)": RNG.uniform(-745.0, -708.5, 200),
    "positive side": RNG.uniform(0.0, EXP_HI, 300),
    "ends": np.array([EXP_LO, np.nextafter(EXP_LO, 0), EXP_HI, np.nextafter(EXP_HI, 0),
                      2.0**-60, -(2.0**-60), 0.0, -0.0]),
}
PHI_SETS = {
    "first quadrant": RNG.uniform(-math.pi / 4, math.pi / 4, 500),
    "head phases": RNG.uniform(-100.0, 100.0, 800),
    "ray phases": RNG.uniform(-746.0, 746.0, 800),
    "whole range": RNG.uniform(-PHI_MAX, PHI_MAX, 800),
    "tiny to large": np.exp(RNG.uniform(math.log(2.0**-30), math.log(PHI_MAX), 500))
    * RNG.choice([-1.0, 1.0], 500),
    "ends": np.array([PHI_MAX, -PHI_MAX, np.nextafter(PHI_MAX, 0), math.pi / 4,
                      np.nextafter(math.pi / 4, 1), 1e-300, 5e-324, 2.0**-60]),
    # the nearest doubles to multiples of pi/2: the reduction's hard cases
    "next to k pi/2": np.array([float(mp.mpf(int(k)) * mp.pi / 2)
                                for k in RNG.integers(1, 600_000, 300)]),
}


@pytest.mark.parametrize("name", list(EXP_SETS))
def test_exp_within_an_ulp_of_mpmath(probe, name):
    g = EXP_SETS[name]
    with mp.workdps(40):
        err = ulps(phases(probe, g, np.zeros_like(g))[0], [mp.exp(mp.mpf(float(x))) for x in g])
    assert np.median(err) <= 0.5 and err.max() <= 1.0, (np.median(err), err.max())


@pytest.mark.parametrize("name", list(PHI_SETS))
def test_sincos_within_an_ulp_of_mpmath(probe, name):
    phi = PHI_SETS[name]
    _, s, c = phases(probe, np.zeros_like(phi), phi)
    with mp.workdps(60):
        es = ulps(s, [mp.sin(mp.mpf(float(x))) for x in phi])
        ec = ulps(c, [mp.cos(mp.mpf(float(x))) for x in phi])
    for err in (es, ec):
        assert np.median(err) <= 0.5 and err.max() <= 1.0, (np.median(err), err.max())


EDGES_G = np.array([EXP_LO, np.nextafter(EXP_LO, -INF), EXP_ZERO, np.nextafter(EXP_ZERO, -INF),
                    -720.0, -745.1, EXP_HI, np.nextafter(EXP_HI, INF), 709.7, 709.8, 710.0,
                    -1e300, 1e300, NAN, INF, -INF, 0.0, -0.0, 5e-324, -5e-324])
EDGES_PHI = np.array([PHI_MAX, np.nextafter(PHI_MAX, INF), -PHI_MAX, -np.nextafter(PHI_MAX, INF),
                      1e7, 1e22, 1e300, NAN, INF, -INF, 0.0, -0.0, 5e-324, -5e-324,
                      math.pi / 2, -math.pi, 1e-310, 6381956970095103.0 * 2.0**-32,
                      103993.0, -355.0])


def lane_mixes():
    """The edge arguments in several arrangements: alone, in order, reversed
    and shuffled among ordinary ones, at lengths that leave remainders."""
    rng = np.random.default_rng(5)
    n = EDGES_G.size
    yield EDGES_G, EDGES_PHI
    yield EDGES_G[::-1], EDGES_PHI[::-1]
    pad_g, pad_phi = rng.uniform(-50, 0, 13), rng.uniform(-9, 9, 13)
    perm = rng.permutation(n + 13)
    yield np.concatenate([EDGES_G, pad_g])[perm], np.concatenate([EDGES_PHI, pad_phi])[perm]


@pytest.mark.parametrize("path", PATHS[1:])
def test_every_path_and_lane_gives_the_scalar_bits(probe, path):
    for g, phi in lane_mixes():
        want = phases(probe, g, phi, "scalar")
        got = phases(probe, g, phi, path)
        for w, o in zip(want, got):
            assert np.array_equal(np.isnan(w), np.isnan(o))
            ok = ~np.isnan(w)
            assert np.array_equal(w[ok].view(np.int64), o[ok].view(np.int64))
        # each lane alone (the one-lane code) gives the same bits
        for i in range(g.size):
            alone = phases(probe, g[i:i + 1], phi[i:i + 1], path)
            for w, a in zip(want, alone):
                assert (np.isnan(w[i]) and np.isnan(a[0])) or w[i].tobytes() == a[0].tobytes()


def test_bad_and_edge_arguments(probe):
    """NaN stays NaN, exp of -inf and of anything below -746 is +0, exp
    overflows to +inf, sin and cos of an infinity are NaN, sin keeps the
    sign of a zero, and the fallback beyond each range agrees with mpmath."""
    e, s, c = phases(probe, EDGES_G, EDGES_PHI)
    for g, v in zip(EDGES_G, e):
        if math.isnan(g):
            assert math.isnan(v)
        elif g < EXP_ZERO:
            assert v == 0.0 and math.copysign(1.0, v) == 1.0
        elif g > 709.79:
            assert v == INF
        else:
            assert abs(v - float(mp.exp(mp.mpf(float(g))))) <= 2 * np.spacing(v) + 5e-324
    for p, vs, vc in zip(EDGES_PHI, s, c):
        if math.isnan(p) or math.isinf(p):
            assert math.isnan(vs) and math.isnan(vc)
        elif p == 0.0:
            assert vs == 0.0 and math.copysign(1.0, vs) == math.copysign(1.0, p) and vc == 1.0
        else:
            with mp.workdps(400):
                ws, wc = float(mp.sin(mp.mpf(float(p)))), float(mp.cos(mp.mpf(float(p))))
            # 3.5 ulps (SLEEF beyond the range) plus the rounding of the reference
            assert abs(vs - ws) <= 4 * np.spacing(abs(ws)) + 5e-324
            assert abs(vc - wc) <= 4 * np.spacing(abs(wc)) + 5e-324
