"""The member kernel's own exponential and phasor (vecmath/exp_sincos.hpp),
2^g and sin, cos of pi y / 2 (exponents in octaves, phases in quarter
turns), through the test hooks: within an ulp of mpmath over the range the
member phases take and at its ends, the same bits on every vector path and
in every lane position, the evaluation at fmod(y, 4) bit for bit beyond
|y| = 2^50, and NaN, infinities and signed zeros kept."""

from __future__ import annotations

import math

import mpmath as mp
import numpy as np
import pytest

from helpers import PATHS

NAN, INF = float("nan"), float("inf")
DEAD, Y_MAX = -1075.0, 2.0**50


def ulps(got, exact):
    """|got - exact| in units of the spacing of doubles at the rounded exact
    value (an exact zero wants an exact zero)."""
    out = []
    for g, e in zip(got, exact):
        if e == 0:
            out.append(0.0 if g == 0.0 else INF)
        else:
            out.append(float(abs(mp.mpf(float(g)) - e) / np.spacing(abs(float(e)))))
    return np.array(out)


def phases(probe, g, y, path="scalar"):
    g = np.ascontiguousarray(g, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    return probe.member_phases(g, y, path)


def exact_sincos(y):
    """sin and cos of pi y / 2 for a double y, from y mod 4 (exact), so that
    huge y need no huge working precision; whole quarter turns give exact
    zeros."""
    with mp.workdps(60):
        r = mp.mpf(math.fmod(float(y), 4.0)) / 2
        return mp.sinpi(r), mp.cospi(r)


RNG = np.random.default_rng(18)
EXP_SETS = {
    "live exponents": RNG.uniform(DEAD, 0.0, 1500),
    "near zero": RNG.uniform(-1.0, 1.0, 500),
    "subnormal results": RNG.uniform(-1074.0, -1022.5, 300),
    "positive side": RNG.uniform(0.0, 1023.9, 300),
    "ends": np.array([-1022.0, np.nextafter(-1022.0, 0), -1074.0, 1023.0, 1023.99,
                      np.nextafter(1024.0, 0), 0.5, -0.5, np.nextafter(0.5, 0),
                      2.0**-60, -(2.0**-60), 0.0, -0.0]),
}
Y_SETS = {
    "first quadrant": RNG.uniform(-0.5, 0.5, 500),
    "head phases": RNG.uniform(-64.0, 64.0, 800),
    "ray phases": RNG.uniform(-475.0, 475.0, 800),
    "far heights": RNG.uniform(-(2.0**20), 2.0**20, 800),
    "whole range": RNG.uniform(-Y_MAX, Y_MAX, 300),
    "tiny to large": np.exp(RNG.uniform(math.log(2.0**-30), math.log(Y_MAX), 500))
    * RNG.choice([-1.0, 1.0], 500),
    "ends": np.array([Y_MAX, -Y_MAX, np.nextafter(Y_MAX, 0), 0.5, np.nextafter(0.5, 1),
                      -0.5, 1.5, 1e-300, 5e-324, 2.0**-60]),
    # the doubles next to whole quarter turns: sin or cos is tiny there and
    # must keep its relative accuracy
    "next to whole quarter turns": np.array([
        np.nextafter(float(k), float(k) + d)
        for k, d in zip(RNG.integers(1, 2**40, 300), RNG.choice([-1.0, 1.0], 300))]),
}


@pytest.mark.parametrize("name", list(EXP_SETS))
def test_exp2_within_an_ulp_of_mpmath(probe, name):
    g = EXP_SETS[name]
    with mp.workdps(40):
        err = ulps(phases(probe, g, np.zeros_like(g))[0], [mp.mpf(2) ** mp.mpf(float(x)) for x in g])
    assert np.median(err) <= 0.5 and err.max() <= 1.0, (np.median(err), err.max())


@pytest.mark.parametrize("name", list(Y_SETS))
def test_sincos_within_an_ulp_of_mpmath(probe, name):
    y = Y_SETS[name]
    _, s, c = phases(probe, np.zeros_like(y), y)
    exact = [exact_sincos(v) for v in y]
    with mp.workdps(60):
        es = ulps(s, [e[0] for e in exact])
        ec = ulps(c, [e[1] for e in exact])
    for err in (es, ec):
        assert np.median(err) <= 0.5 and err.max() <= 1.0, (np.median(err), err.max())


def test_sincos_quarter_turns_are_exact(probe):
    """Whole and half quarter turns: sin and cos of multiples of pi/2 are
    0 and +-1 exactly, and the eighth turns +-0.5 give sqrt(1/2) to an ulp."""
    k = np.arange(-8, 9, dtype=np.float64)
    _, s, c = phases(probe, np.zeros_like(k), k)
    quarter = np.array([[0.0, 1.0], [1.0, 0.0], [0.0, -1.0], [-1.0, 0.0]])[k.astype(int) % 4]
    assert np.array_equal(np.abs(s), np.abs(quarter[:, 0]))
    assert np.array_equal(s, quarter[:, 0]) and np.array_equal(c, quarter[:, 1])
    _, s, c = phases(probe, np.zeros(2), np.array([0.5, -0.5]))
    assert np.all(np.abs(np.abs(np.concatenate([s, c])) - math.sqrt(0.5)) <= 2.0**-53)


EDGES_G = np.array([DEAD, np.nextafter(DEAD, -INF), -1100.0, -1101.0, -1e300, -1022.0,
                    -1074.5, 1023.0, np.nextafter(1024.0, 0), 1024.0, 1100.0, 1e300, NAN, INF,
                    -INF, 0.0, -0.0, 5e-324, -5e-324, 0.5])
EDGES_Y = np.array([Y_MAX, np.nextafter(Y_MAX, INF), -Y_MAX, -np.nextafter(Y_MAX, INF),
                    2.0**51 + 2, 1e22, 1e300, NAN, INF, -INF, 0.0, -0.0, 5e-324, -5e-324,
                    1.0, -2.0, 1e-310, 2.0**52 + 3, 103993.0, -355.5])


def lane_mixes():
    """The edge arguments in several arrangements: alone, in order, reversed
    and shuffled among ordinary ones, at lengths that leave remainders."""
    rng = np.random.default_rng(5)
    n = EDGES_G.size
    yield EDGES_G, EDGES_Y
    yield EDGES_G[::-1], EDGES_Y[::-1]
    pad_g, pad_y = rng.uniform(-70, 0, 13), rng.uniform(-6, 6, 13)
    perm = rng.permutation(n + 13)
    yield np.concatenate([EDGES_G, pad_g])[perm], np.concatenate([EDGES_Y, pad_y])[perm]


@pytest.mark.parametrize("path", PATHS[1:])
def test_every_path_and_lane_gives_the_scalar_bits(probe, path):
    for g, y in lane_mixes():
        want = phases(probe, g, y, "scalar")
        got = phases(probe, g, y, path)
        for w, o in zip(want, got):
            assert np.array_equal(np.isnan(w), np.isnan(o))
            ok = ~np.isnan(w)
            assert np.array_equal(w[ok].view(np.int64), o[ok].view(np.int64))
        # each lane alone (the one-lane code) gives the same bits
        for i in range(g.size):
            alone = phases(probe, g[i:i + 1], y[i:i + 1], path)
            for w, a in zip(want, alone):
                assert (np.isnan(w[i]) and np.isnan(a[0])) or w[i].tobytes() == a[0].tobytes()


def test_beyond_the_range_the_phase_is_taken_at_fmod(probe):
    """|y| > 2^50: the values at fmod(y, 4) (the same fraction and quarter),
    bit for bit, and exact against mpmath."""
    y = np.concatenate([EDGES_Y[np.isfinite(EDGES_Y) & (np.abs(EDGES_Y) > Y_MAX)],
                        RNG.uniform(-1.0, 1.0, 50) * 2.0**60, [-(2.0**51) - 1.5, 2.0**51 + 0.5]])
    assert (np.abs(y) > Y_MAX).all()
    _, s, c = phases(probe, np.zeros_like(y), y)
    _, s4, c4 = phases(probe, np.zeros_like(y), np.fmod(y, 4.0))
    assert s.tobytes() == s4.tobytes() and c.tobytes() == c4.tobytes()
    exact = [exact_sincos(v) for v in y]
    assert ulps(s, [e[0] for e in exact]).max() <= 1.0
    assert ulps(c, [e[1] for e in exact]).max() <= 1.0


def test_bad_and_edge_arguments(probe):
    """NaN stays NaN, 2^g of -inf and of anything below -1075 is +0 (at
    -1075 itself the tie rounds to 0), 2^g overflows to +inf from 1024 on,
    sin and cos of an infinity are NaN, sin keeps the sign of a zero and cos
    of a zero is 1."""
    e, s, c = phases(probe, EDGES_G, EDGES_Y)
    for g, v in zip(EDGES_G, e):
        if math.isnan(g):
            assert math.isnan(v)
        elif g <= DEAD:
            assert v == 0.0 and math.copysign(1.0, v) == 1.0
        elif g >= 1024.0:
            assert v == INF
        else:
            with mp.workdps(40):
                want = mp.mpf(2) ** mp.mpf(float(g))
            assert abs(mp.mpf(float(v)) - want) <= np.spacing(float(want))
    for y, vs, vc in zip(EDGES_Y, s, c):
        if math.isnan(y) or math.isinf(y):
            assert math.isnan(vs) and math.isnan(vc)
        elif y == 0.0:
            assert vs == 0.0 and math.copysign(1.0, vs) == math.copysign(1.0, y) and vc == 1.0
        else:
            ws, wc = exact_sincos(y)
            assert ulps([vs], [ws])[0] <= 1.0 and ulps([vc], [wc])[0] <= 1.0


def test_low_parts_of_the_phase(probe, paths):
    """With low parts y_lo (what the member sums carry: the rounding of the
    scaled decay constants), sin and cos of pi (y + y_lo) / 2: the low part
    joins the reduced fraction by one more rounding (half an ulp of the
    fraction at most), so within 1.25 ulps of mpmath; the same bits on every
    path; and y alone beyond 2^50."""
    rng = np.random.default_rng(7)
    y = np.concatenate([rng.uniform(-475.0, 475.0, 300),
                        [np.nextafter(float(k), k + 1.0) for k in rng.integers(1, 2**30, 50)]])
    y_lo = y * rng.uniform(-(2.0**-53), 2.0**-53, y.size)
    g = np.zeros_like(y)
    _, s, c = probe.member_phases(g, y, "scalar", y_lo)
    with mp.workdps(60):
        r = [(mp.mpf(math.fmod(float(a), 4.0)) + mp.mpf(float(b))) / 2 for a, b in zip(y, y_lo)]
        es = ulps(s, [mp.sinpi(v) for v in r])
        ec = ulps(c, [mp.cospi(v) for v in r])
    assert es.max() <= 1.25 and ec.max() <= 1.25, (es.max(), ec.max())
    assert np.median(es) <= 0.5 and np.median(ec) <= 0.5
    for path in paths[1:]:
        got = probe.member_phases(g, y, path, y_lo)
        assert got[1].tobytes() == s.tobytes() and got[2].tobytes() == c.tobytes(), path
    far = np.array([2.0**51 + 2, -(2.0**52) - 4])
    assert probe.member_phases(np.zeros(2), far, "scalar", far * 1e-17)[1].tobytes() == \
        probe.member_phases(np.zeros(2), far, "scalar")[1].tobytes()
