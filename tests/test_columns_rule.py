"""The fixed-rule pieces of the column path, through the test hooks:
breakpoint refinement and composite Gauss rules, the column's contour rule
(head, tail, rays), the per-node spectral factors and the blocked member sum.

The references here are written from the mathematics in plain Python (float
arithmetic in the same order where bits are compared) and SciPy's Bessel and
Hankel functions (AMOS) for the Bessel factors in the weights."""

from __future__ import annotations

import math
from fractions import Fraction

import mpmath as mp
import numpy as np
import pytest
from scipy import integrate, special


ALPHA = 0.7071067811865476   # cos(pi/4) as a double
BETA = 0.7071067811865475    # sin(pi/4) as a double (one ulp below)
PI = 3.141592653589793
NAN = float("nan")
INF = float("inf")

ONE_POINT = (np.array([0.0]), np.array([2.0]))
TRAPEZOID = (np.array([-1.0, 1.0]), np.array([1.0, 1.0]))   # panel ends are nodes


def gauss(m):
    gx, gw = np.polynomial.legendre.leggauss(m)
    return np.ascontiguousarray(gx), np.ascontiguousarray(gw)


# ---------------------------------------------------------------- references

def ref_max(a, b):
    return a if a > b else b


def ref_min(a, b):
    return a if a < b else b


def ref_plan(k_p, k_m, h_min, rho, lam_mult, detour):
    """Head end L, cut lam_c, bow delta and ray decay length s of a column:
    the real axis is followed to 1.1 max|k| (head) and lam_mult max|k| (tail),
    both shortened to where exp(-lam h_min) has fallen to e^-60."""
    k_max = ref_max(abs(k_m), k_p)
    L, lam_c = 1.1 * k_max, k_max * lam_mult
    if h_min > 0:
        dead = 60 / h_min
        if lam_c > dead:
            L = ref_max(ref_min(dead, L), 2.2 * k_p)
            lam_c = ref_max(dead, 1.5 * L)
    delta = ref_max(1e-6 * L, ref_min(detour / ref_max(1e-12, rho), 0.35 * L))
    s = 1.4142135623730951 / (h_min + rho)
    return L, lam_c, delta, s


def ref_sub_seed(seeds, rho):
    """Refine seeds so that no step exceeds one period 2 pi / rho of J0(lam rho)
    nor (away from 0) the distance already covered from 0."""
    a = 6.283185307179586 / rho if rho > 0 else INF
    out = [float(seeds[0])]
    for b in seeds[1:]:
        b = float(b)
        while True:
            x = out[-1]
            step = a if a < b - x else b - x
            if x > 0 and x < step:
                step = x
            x = x + step
            if x >= b:
                out.append(b)
                break
            out.append(x)
    return out


def ref_fixed_gauss(breaks, p, gx, gw):
    """Composite rule: every interval cut into 2**p equal panels, the
    reference rule mapped affinely onto each panel."""
    nodes, weights = [], []
    if len(breaks) < 2:
        return nodes, weights
    panels = 2**p
    for a, b in zip(breaks[:-1], breaks[1:]):
        step = (b - a) / panels
        for h in range(1, panels + 1):
            lo = (h - 1) * step + a
            hi = b if h == panels else h * step + a
            mid, half = (lo + hi) * 0.5, (hi - lo) * 0.5
            for x, w in zip(gx, gw):
                nodes.append(float(x) * half + mid)
                weights.append(float(w) * half)
    return nodes, weights


def ref_head_seeds(L, k_p, k_m):
    seeds = [0.0, L] + [(k * L) / 7 for k in range(1, 7)]
    seeds[3] = (L + L) / 7
    for x, on in ((k_p, k_p > 0), (abs(k_m.real), abs(k_m.real) > 0)):
        if on:
            seeds += [c for c in (x, 0.85 * x, 1.15 * x, 0.6 * x, 1.4 * x) if 0 < c < L]
    out = []
    for v in sorted(seeds):
        if not out or v != out[-1]:
            out.append(v)
    return out


def ref_column_rule(rho, k_p, k_m, h_min, lam_mult, p, detour, gx, gw):
    """Nodes and weights of the column contour: a head bowed above the real
    axis by delta sin(pi t / L) carrying J0 and the contour derivative, the
    real tail carrying J0, then the +-45 degree rays carrying H0(1)/2 and
    H0(2)/2 (one ray with weight 1 on the axis).  Returns the piece ends too."""
    L, lam_c, delta, s = ref_plan(k_p, k_m, h_min, rho, lam_mult, detour)
    nodes, weights, ends = [], [], {}
    t, w = ref_fixed_gauss(ref_sub_seed(ref_head_seeds(L, k_p, k_m), rho), p, gx, gw)
    kappa = (PI / L) * delta
    for ti, wi in zip(t, w):
        theta = (PI * ti) / L
        bow = delta * math.sin(theta)
        nodes.append(complex(ti, bow))
        weights.append(special.jv(0, complex(ti * rho, bow * rho))
                       * complex(wi, (kappa * math.cos(theta)) * wi))
    ends["head"] = len(nodes)
    t, w = ref_fixed_gauss(ref_sub_seed([L, lam_c], rho), p, gx, gw)
    for ti, wi in zip(t, w):
        nodes.append(complex(ti, 0.0))
        weights.append(special.j0(ti * rho) * wi)
    ends["tail"] = len(nodes)
    ladder, q, x = [0.0], ref_min(lam_c, 0.25 * s), 0.0
    while 60 * s > x:
        x += q
        ladder.append(x)
        q += q
    t, w = ref_fixed_gauss(ladder, p, gx, gw)
    if rho == 0:
        for ti, wi in zip(t, w):
            nodes.append(complex(ti * ALPHA + lam_c, ti * BETA))
            weights.append(complex(wi * ALPHA, wi * BETA))
    else:
        for kind, sign in ((special.hankel1, BETA), (special.hankel2, -BETA)):
            for ti, wi in zip(t, w):
                lam = complex(ti * ALPHA + lam_c, sign * ti)
                nodes.append(lam)
                weights.append(complex((wi * ALPHA) * 0.5, (wi * sign) * 0.5)
                               * kind(0, complex(lam.real * rho, lam.imag * rho)))
    ends["rays"] = len(nodes)
    return np.array(nodes), np.array(weights), ends, (L, lam_c, delta, s, len(ladder) - 1)


def ref_gamma(lam, k):
    """Vertical decay constant, the product of two principal roots:
    gamma^2 = lam^2 - k^2, Re gamma >= 0 on the real axis above k."""
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def exact_fma(a, b, c):
    """a b + c rounded once (a Fraction converts to the nearest double); with
    an infinite or NaN operand, IEEE's a b + c, which is what fma gives."""
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    try:
        return float(exact)
    except OverflowError:
        return math.copysign(INF, exact)


LOG2E = float.fromhex("0x1.71547652b82fep+0")        # 1/ln 2 in two parts
LOG2E_LO = float.fromhex("0x1.777d0ffda0d24p-56")
TWO_OVER_PI = float.fromhex("0x1.45f306dc9c883p-1")  # 2/pi in two parts
TWO_OVER_PI_LO = float.fromhex("-0x1.6b01ec5417056p-55")


def ref_member(probe, gp, gm, coef, z, zp):
    """The member sum in its documented order: the decay constants scaled
    to octaves (Re gamma log2 e) and quarter turns (Im gamma 2/pi), each the
    two-part constant's product rounded once, the phases' low parts (what
    that rounding lost, times the heights) joining the reduced fraction;
    blocks of 64 nodes, a block
    skipped when its largest exponent is below -1075; per component
    eight lanes l = i mod 8, each node added by four fused multiply-adds,
    folded as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)) into the
    running total after every eight blocks and at the end.  The phasors
    2^g (cos(pi y/2), sin(pi y/2)) are the kernel's own
    (tests/test_member_phases.py holds them against mpmath)."""
    n = len(gp)

    def scaled(v, hi, lo):
        return exact_fma(v, hi, v * lo)

    def scaled_lo(v, hi, lo):
        # what the rounding of scaled() lost: v (hi + lo) - scaled
        return exact_fma(v, lo, exact_fma(v, hi, -scaled(v, hi, lo)))

    tot_r, tot_i = [0.0] * 6, [0.0] * 6
    lr = [[0.0] * 8 for _ in range(6)]
    li = [[0.0] * 8 for _ in range(6)]
    starts = list(range(0, n, 64))
    for b, start in enumerate(starts):
        block = list(range(start, min(start + 64, n)))
        g = {i: scaled(gm[i].real, LOG2E, LOG2E_LO) * zp
             - scaled(gp[i].real, LOG2E, LOG2E_LO) * z for i in block}
        g_max = -INF
        for i in block:
            if g[i] > g_max:
                g_max = g[i]
        if g_max >= -1075.0:
            y = [scaled(gm[i].imag, TWO_OVER_PI, TWO_OVER_PI_LO) * zp
                 - scaled(gp[i].imag, TWO_OVER_PI, TWO_OVER_PI_LO) * z for i in block]
            y_lo = [exact_fma(-scaled_lo(gp[i].imag, TWO_OVER_PI, TWO_OVER_PI_LO), z,
                              scaled_lo(gm[i].imag, TWO_OVER_PI, TWO_OVER_PI_LO) * zp)
                    for i in block]
            mag, sn, cs = probe.member_phases(np.array([g[i] for i in block]), np.array(y),
                                              "scalar", np.array(y_lo))
            e = {i: (cs[j] * mag[j], mag[j] * sn[j]) for j, i in enumerate(block)}
            for k in range(6):
                for i in block:
                    c_r, c_i = coef[k, i].real, coef[k, i].imag
                    e_r, e_i = e[i]
                    lr[k][i % 8] = exact_fma(-c_i, e_i, exact_fma(e_r, c_r, lr[k][i % 8]))
                    li[k][i % 8] = exact_fma(e_i, c_r, exact_fma(c_i, e_r, li[k][i % 8]))
        if (b + 1) % 8 == 0 or b == len(starts) - 1:
            for k in range(6):
                a, c = lr[k], li[k]
                tot_r[k] = (((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]))
                            + tot_r[k])
                tot_i[k] = (((c[0] + c[1]) + (c[2] + c[3])) + ((c[4] + c[5]) + (c[6] + c[7]))
                            + tot_i[k])
            lr = [[0.0] * 8 for _ in range(6)]
            li = [[0.0] * 8 for _ in range(6)]
    return np.array([complex(a, b) for a, b in zip(tot_r, tot_i)])


def bits_equal(a, b):
    a, b = np.asarray(a, np.complex128), np.asarray(b, np.complex128)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# ------------------------------------------------------------------ sub_seed

@pytest.mark.parametrize(
    "seeds, rho, expected",
    [
        ([1.0, 10.0], 0.0, [1.0, 2.0, 4.0, 8.0, 10.0]),   # doubling, no period limit
        ([0.0, 10.0], 0.0, [0.0, 10.0]),                  # from 0: one plain step
        ([0.5, 3.0], PI, [0.5, 1.0, 2.0, 3.0]),           # doubling capped by 2 pi / rho = 2
        ([4.0], 2.0, [4.0]),                              # a single seed
        ([0.0, 7.0], 2 * PI, [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]),  # period steps from 0
        ([3.0, 1.0], 0.0, [3.0, 1.0]),                    # no sorting: one step back
        ([1.0, 10.0], NAN, [1.0, 2.0, 4.0, 8.0, 10.0]),   # NaN rho: no period limit
    ],
)
def test_sub_seed_examples(probe, seeds, rho, expected):
    out = probe.sub_seed(np.array(seeds), rho)
    np.testing.assert_array_equal(out, expected, strict=True)


@pytest.mark.parametrize("rho", [0.0, 0.37, PI, 11.0, 250.0])
def test_sub_seed_matches_the_refinement_rule_bit_for_bit(probe, rho):
    rng = np.random.default_rng(int(rho * 100))
    for _ in range(20):
        seeds = np.concatenate([[rng.choice([0.0, rng.uniform(0, 1)])],
                                np.sort(rng.uniform(0, 40, rng.integers(0, 6)))])
        out = probe.sub_seed(seeds, rho)
        assert out.tolist() == ref_sub_seed(seeds.tolist(), rho)
        # seeds are kept, steps never exceed the period nor the distance from 0
        assert set(seeds.tolist()) <= set(out.tolist())
        steps = np.diff(out)
        if rho > 0:   # up to the rounding of the differences themselves
            assert (steps <= 2 * PI / rho + 4 * np.spacing(out[1:])).all()
        covered = out[:-1] > 0   # x' <= 2x, so x' - x is exact (Sterbenz)
        assert (steps[covered] <= out[:-1][covered]).all()


# --------------------------------------------------------------- fixed_gauss

@pytest.mark.parametrize(
    "breaks, p, expected_nodes, expected_weights",
    [
        ([0.0, 2.0], 1, [0.5, 1.5], [1.0, 1.0]),
        ([2.0, 0.0], 0, [1.0], [-2.0]),          # backwards interval: negative weight
        ([1.0], 3, [], []),                      # fewer than two breaks: empty rule
        ([], 3, [], []),
    ],
)
def test_fixed_gauss_examples(probe, breaks, p, expected_nodes, expected_weights):
    nodes, weights = probe.fixed_gauss(np.array(breaks, dtype=float), p, *ONE_POINT)
    np.testing.assert_array_equal(nodes, np.array(expected_nodes), strict=True)
    np.testing.assert_array_equal(weights, np.array(expected_weights), strict=True)


@pytest.mark.parametrize("p, m", [(0, 1), (0, 5), (2, 3), (4, 8), (7, 2)])
def test_fixed_gauss_matches_the_panel_rule_bit_for_bit(probe, p, m):
    rng = np.random.default_rng(10 * p + m)
    gx, gw = gauss(m)
    breaks = np.concatenate([[0.0], np.sort(rng.uniform(0.01, 3.5, 5)), [3.5, 3.0]])  # last one backwards
    nodes, weights = probe.fixed_gauss(breaks, p, gx, gw)
    ref_nodes, ref_weights = ref_fixed_gauss(breaks.tolist(), p, gx, gw)
    assert len(nodes) == (len(breaks) - 1) * 2**p * m
    assert nodes.tolist() == ref_nodes and weights.tolist() == ref_weights
    # it integrates a polynomial of degree 2m - 1 exactly over [0, 3] overall
    poly = np.polynomial.Polynomial(rng.standard_normal(2 * m))
    exact = poly.integ()(3.0) - poly.integ()(0.0)
    assert np.sum(weights * poly(nodes)) == pytest.approx(exact, rel=1e-12, abs=1e-12)


# --------------------------------------------------------------- column_rule

def test_worked_example_with_dead_range_shortening(probe):
    """k_p = 1, k_m = 1.5, h_min = 1, rho = 2, lam_mult = 100: the cut 150 is
    beyond the dead range 60/h_min, so L = 2.2 and lam_c = 60; 17 head
    intervals, 19 tail intervals (2.2, 4.4, then steps of pi), two rays of 8
    ladder intervals: 52 one-point nodes."""
    nodes, weights = probe.column_rule(2.0, 1.0, 1.5 + 0j, 1.0, 100.0, 0, 0.3, *ONE_POINT)
    assert len(nodes) == len(weights) == 17 + 19 + 2 * 8
    plan = probe.plan_values(1.0, 1.5 + 0j, 1.0, 2.0, 100.0, 0.3)
    assert (plan["L"], plan["lam_c"], plan["delta"]) == (2.2, 60.0, 0.15)
    assert len(probe.head_breakpoints(2.2, 1.0, 1.5 + 0j)) == 18
    assert probe.column_rule_size(2.0, 1.0, 1.5 + 0j, 1.0, 100.0, 0, 0.3, *ONE_POINT, 10**6) == ("ok", 52)


@pytest.mark.parametrize("p", [0, 1, 3])
@pytest.mark.parametrize("m", [1, 2, 3])
def test_worked_example_without_shortening(probe, p, m):
    """k_p = 1, k_m = 1, h_min = 0, rho = 1, lam_mult = 10: 10 head intervals,
    tail 1.1, 2.2, 4.4, 8.8, 10 (4 intervals), two rays of 8: 30 * 2^p * m."""
    nodes, weights = probe.column_rule(1.0, 1.0, 1.0 + 0j, 0.0, 10.0, p, 0.1, *gauss(m))
    assert len(nodes) == len(weights) == 30 * 2**p * m
    tail = nodes[10 * 2**p * m:14 * 2**p * m]
    assert (tail.imag == 0).all() and tail.real.min() > 1.1 and tail.real.max() < 10.0


COLUMNS = [
    # rho, k_p, k_m, h_min, lam_mult, p, detour
    (2.0, 1.0, 1.5 + 0j, 1.0, 100.0, 0, 0.3),          # shortened by the dead range
    (1.0, 1.0, 1.0 + 0j, 0.0, 10.0, 1, 0.1),           # equal media on the interface
    (0.0, 1.0, 1.5 - 0.05j, 0.3, 10.0, 2, 0.3),        # on the axis: one ray
    (3.7, 2.0, 2 * np.sqrt(-2 - 0.2j), 0.05, 10.0, 1, 0.3),  # metal-like lower medium
    (0.5, 1.0, 1.5 + 0j, 0.0, 0.8, 1, 0.0),            # cut below L, no detour
    (20.0, 1.0, 1.5 + 0j, 0.0, 10.0, 0, 0.3),          # many periods along the tail
    (1e-3, 0.5, 3.0 + 1.0j, 2.0, 10.0, 0, 0.3),        # tiny rho: bow capped at 0.35 L
]


@pytest.mark.parametrize("column", COLUMNS)
@pytest.mark.parametrize("m", [1, 3, 8])
def test_rule_matches_an_independent_construction(probe, column, m):
    """Nodes from the contour geometry (real parts and tail/ray nodes are
    exact arithmetic, the head bow uses the libm sine), weights against
    SciPy's J0 and Hankel functions."""
    gx, gw = gauss(m)
    nodes, weights = probe.column_rule(*column, gx, gw)
    ref_nodes, ref_weights, ends, _ = ref_column_rule(*column, gx, gw)
    assert len(nodes) == len(ref_nodes)
    np.testing.assert_array_equal(nodes.real, ref_nodes.real, strict=True)
    head = slice(0, ends["head"])
    np.testing.assert_allclose(nodes.imag[head], ref_nodes.imag[head], rtol=4e-16, atol=0)
    np.testing.assert_array_equal(nodes.imag[ends["head"]:], ref_nodes.imag[ends["head"]:])
    scale = np.abs(ref_weights).max()
    assert np.all(np.abs(weights - ref_weights) <= 1e-13 * np.abs(ref_weights) + 2e-14 * scale)


@pytest.mark.parametrize("column", COLUMNS)
def test_pieces_join_without_gaps(probe, column):
    """With a rule whose nodes include the panel ends, the head's last node is
    L (the bow vanishes there), the tail runs from L to lam_c, and every ray
    starts at lam_c on the real axis."""
    rho, k_p, k_m, h_min, lam_mult, p, detour = column
    nodes, _ = probe.column_rule(*column, *TRAPEZOID)
    _, _, ends, (L, lam_c, delta, _, j) = ref_column_rule(*column, *TRAPEZOID)
    plan = probe.plan_values(k_p, k_m, h_min, rho, lam_mult, detour)
    assert (plan["L"], plan["lam_c"]) == (L, lam_c)
    head, tail, rays = nodes[:ends["head"]], nodes[ends["head"]:ends["tail"]], nodes[ends["tail"]:]
    ulps = 4 * 2.0**-52
    assert head[0] == 0
    assert head[-1].real == pytest.approx(L, rel=ulps, abs=0)
    assert abs(head[-1].imag) <= 1e-15 * delta and abs(head.imag).max() <= delta
    assert tail[0] == pytest.approx(L, rel=ulps, abs=0) and tail[-1] == pytest.approx(lam_c, rel=ulps, abs=0)
    assert (tail.imag == 0).all()
    n_rays = 1 if rho == 0 else 2
    per_ray = len(rays) // n_rays
    assert per_ray == j * 2**p * 2
    for r in range(n_rays):
        ray = rays[r * per_ray:(r + 1) * per_ray]
        assert ray[0] == lam_c
        assert np.sign(ray[1:].imag).tolist() == [1.0 if r == 0 else -1.0] * (per_ray - 1)


@pytest.mark.parametrize("column", COLUMNS)
@pytest.mark.parametrize("m", [1, 3])
def test_size_check_counts_exactly_the_nodes_built(probe, column, m):
    """The memory check before any column is built must count the rule it
    guards: N nodes fit a budget of N and not one of N - 1."""
    rule = gauss(m)
    n = len(probe.column_rule(*column, *rule)[0])
    assert probe.column_rule_size(*column, *rule, 10**7) == ("ok", n)
    assert probe.column_rule_size(*column, *rule, n) == ("ok", n)
    assert probe.column_rule_size(*column, *rule, n - 1)[0] == "too_large"


@pytest.mark.parametrize(
    "column",
    [
        (INF, 1.0, 1.5 + 0j, 0.1, 10.0, 2, 0.3),     # no period to refine to
        (1.0, NAN, 1.5 + 0j, 0.1, 10.0, 2, 0.3),     # NaN k_max
        (1.0, 1.0, complex(INF, 0), 0.1, 10.0, 2, 0.3),
        (1.0, 1.0, 1.5 + 0j, 0.0, INF, 2, 0.3),      # infinite cut
        (1.0, 1.0, 1.5 + 0j, 0.1, NAN, 2, 0.3),
        (1.0, 0.0, 0j, 0.1, 10.0, 2, 0.3),           # cut at 0
        (1.0, 1.0, 1.5 + 0j, 0.1, -2.0, 2, 0.3),     # cut below 0
    ],
)
def test_size_check_recognises_rules_that_cannot_be_laid_down(probe, column):
    assert probe.column_rule_size(*column, *gauss(2), 10**7)[0] == "undefined"


def test_schwarz_reflection_of_the_hankel_routine_is_exact(probe):
    """One Hankel call serves both rays: H0^(2)(conj x) = conj(H0^(1)(x)),
    bit for bit through the dependency's routine, for x in the open first
    quadrant with H0^(1)(x) finite and non-zero in both parts -- over ray-like
    arguments from 1e-300 to 1e6 and beyond, where the routine underflows."""
    rng = np.random.default_rng(17)
    n = 100_000
    t = np.exp(rng.uniform(np.log(1e-8), np.log(1e6), n))
    lam_c = np.exp(rng.uniform(np.log(1e-6), np.log(1e4), n))
    rho = np.exp(rng.uniform(np.log(1e-300), np.log(1e4), n))
    x = (t * ALPHA + lam_c) * rho + 1j * ((t * BETA) * rho)
    h1, h2 = probe.hankel0(1, x), probe.hankel0(2, np.conj(x))
    used = np.isfinite(h1) & (h1.real != 0) & (h1.imag != 0)
    assert used.mean() > 0.95
    assert bits_equal(np.conj(h1[used]), h2[used])
    # the NaN rules of the two kinds differ at 0, which the reflection must not cover
    assert np.isnan(probe.hankel0(1, np.zeros(1, complex))).all()
    assert np.isinf(probe.hankel0(2, np.zeros(1, complex)).imag).all()


@pytest.mark.parametrize("rho", [0.3, 2.0, 40.0])
def test_downward_ray_mirrors_the_upward_one(probe, rho):
    """The downward ray's nodes and weights are the exact conjugates of the
    upward ray's wherever the Hankel value is finite and non-zero."""
    gx, gw = gauss(4)
    nodes, weights = probe.column_rule(rho, 1.0, 1.5 - 0.01j, 0.2, 10.0, 2, 0.3, gx, gw)
    _, _, ends, _ = ref_column_rule(rho, 1.0, 1.5 - 0.01j, 0.2, 10.0, 2, 0.3, gx, gw)
    half = (ends["tail"] + ends["rays"]) // 2
    up, down = slice(ends["tail"], half), slice(half, None)
    assert bits_equal(nodes[down], np.conj(nodes[up]))
    live = np.isfinite(weights[up]) & (weights[up].real != 0) & (weights[up].imag != 0)
    assert live.any()
    assert bits_equal(weights[down][live], np.conj(weights[up][live]))


def test_axis_column_has_one_ray_with_plain_weights(probe):
    gx, gw = gauss(3)
    args = (0.0, 1.0, 1.5 - 0.05j, 0.4, 10.0, 2, 0.3)
    nodes, weights = probe.column_rule(*args, gx, gw)
    _, _, ends, (L, lam_c, delta, s, j) = ref_column_rule(*args, gx, gw)
    assert delta == 0.35 * L                     # detour / 1e-12 is capped
    rays, w_rays = nodes[ends["tail"]:], weights[ends["tail"]:]
    assert len(rays) == j * 4 * 3                # a single ray
    t, w = ref_fixed_gauss(
        [0.0] + list(np.cumsum([min(lam_c, 0.25 * s) * 2**i for i in range(j)])), 2, gx, gw)
    np.testing.assert_array_equal(w_rays.real, np.array(w) * ALPHA, strict=True)
    np.testing.assert_array_equal(w_rays.imag, np.array(w) * BETA, strict=True)
    # and -0.0 is the axis too
    again = probe.column_rule(-0.0, *args[1:], gx, gw)
    assert bits_equal(again[0], nodes) and bits_equal(again[1], weights)


def test_cut_below_the_head_end_runs_the_tail_backwards(probe):
    """lam_mult < 1.1 without shortening: the tail goes from L down to lam_c
    and integrates with negative weights (J0 stays positive there)."""
    args = (0.5, 1.0, 1.5 + 0j, 0.0, 0.8, 2, 0.3)
    nodes, weights = probe.column_rule(*args, *gauss(4))
    _, _, ends, (L, lam_c, *_) = ref_column_rule(*args, *gauss(4))
    assert lam_c < L
    tail_w = weights[ends["head"]:ends["tail"]]
    assert (tail_w.real < 0).all() and (tail_w.imag == 0).all()
    # the tail rule integrates J0(0.5 t) from L back down to lam_c
    backwards = -integrate.quad(lambda t: special.j0(0.5 * t), lam_c, L, epsabs=1e-15, epsrel=1e-13)[0]
    assert np.sum(tail_w.real) == pytest.approx(backwards, rel=1e-12)


def test_zero_detour_keeps_a_tiny_bow(probe):
    nodes, _ = probe.column_rule(1.0, 1.0, 1.5 + 0j, 0.5, 10.0, 1, 0.0, *gauss(4))
    L = probe.plan_values(1.0, 1.5 + 0j, 0.5, 1.0, 10.0, 0.0)["L"]
    head = nodes[nodes.real < L]
    bow = head.imag[head.real > 0]
    assert (bow > 0).all() and bow.max() <= 1e-6 * L


# ------------------------------------------------------------ column_factors

FACTOR_MEDIA = [1.5 + 0j, 1.5 - 0.05j, np.sqrt(-2 - 0.2j + 0j), 0.3 - 2.0j]


def exact_factors(nodes, weights, k_p, k_m, z, zp):
    """At 40 digits from the double nodes and weights: the decay constants
    (products of principal roots), w P_k(lam) exp(gamma_m zp - gamma_p z)
    with the numerator 2 lam, and the conditioning of D = k_m^2 gp +
    k_p^2 gm, (|k_m^2 gp| + |k_p^2 gm|)/|D|, which bounds how well any
    double evaluation can hold the components divided by D."""
    out = np.zeros((6, len(nodes)), complex)
    gam = np.zeros((2, len(nodes)), complex)
    cond = np.zeros(len(nodes))
    with mp.workdps(40):
        kp, km = mp.mpc(k_p), mp.mpc(complex(k_m))
        for i, (lam, w) in enumerate(zip(nodes, weights)):
            lam = mp.mpc(complex(lam))
            gp = mp.sqrt(1j * (lam + kp)) * mp.sqrt(-1j * (lam - kp))
            gm = mp.sqrt(1j * (lam + km)) * mp.sqrt(-1j * (lam - km))
            Nv = 2 * lam * mp.exp(gm * zp - gp * z)
            D = km**2 * gp + kp**2 * gm
            P1 = Nv / D
            P2 = (gp - gm) * P1
            P = [Nv / (gp + gm), P1, P2, -gp * P2, -gp * gm * P1, gm * P2]
            out[:, i] = [complex(mp.mpc(complex(w)) * p) for p in P]
            gam[:, i] = [complex(gp), complex(gm)]
            cond[i] = float((abs(km**2 * gp) + abs(kp**2 * gm)) / abs(D))
    return gam, out, cond


@pytest.mark.parametrize("k_m", FACTOR_MEDIA)
def test_factors_times_height_factor_equal_weighted_kernel(probe, k_m):
    """C_k exp(gamma_m zp - gamma_p z) = w F_k(lam) / J0(lam rho), node by
    node on a real column contour, against the kernel at 40 digits: to 8
    ulps times the conditioning of the value (that of D for the components
    divided by it, plus |gamma_m zp| + |gamma_p z|, which the exponential
    of the rounded decay constants carries), the reflected components C2,
    C3, C5 included, which keep their relative accuracy where gp and gm are
    close; and the batch path's kernel (rho = 0, so its Bessel factor is
    exactly 1) agrees to the same bound, taken on the size of the parts of
    its difference gp - gm."""
    k_p, z, zp = 1.0, 0.15, -0.1
    nodes, weights = probe.column_rule(1.3, k_p, k_m, z - zp, 10.0, 1, 0.3, *gauss(3))
    gp, gm, coef = probe.column_factors(k_p, k_m, nodes, weights)
    lhs = coef * np.exp(gm * zp - gp * z)
    (ep, em), want, cond = exact_factors(nodes, weights, k_p, k_m, z, zp)
    growth = np.abs(em * zp) + np.abs(ep * z)
    tol = 8 * 2.0**-52 * (np.vstack([np.ones_like(cond)] + [np.maximum(1.0, cond)] * 5) + growth)
    assert (np.abs(lhs - want) <= tol * np.abs(want)).all()
    rhs = weights * probe.kernel(k_p, k_m, z, zp, 0.0, nodes).T
    parts = np.abs(want[1]) * (np.abs(ep) + np.abs(em))   # C1 (gp - gm) before cancelling
    size = np.abs(want).copy()
    size[2], size[3], size[5] = parts, parts * np.abs(ep), parts * np.abs(em)
    assert (np.abs(rhs - want) <= tol * size).all()


@pytest.mark.parametrize("k_m", FACTOR_MEDIA)
def test_decay_constants_on_the_proper_branch(probe, k_m):
    k_p = 1.0
    nodes, weights = probe.column_rule(0.7, k_p, k_m, 0.2, 10.0, 1, 0.3, *gauss(2))
    gp, gm, _ = probe.column_factors(k_p, k_m, nodes, weights)
    (want_p, want_m), _, _ = exact_factors(nodes, weights, k_p, k_m, 0.0, 0.0)
    np.testing.assert_allclose(gp, want_p, rtol=4e-16, atol=0)
    np.testing.assert_allclose(gm, want_m, rtol=4e-16, atol=0)
    np.testing.assert_allclose(gp, ref_gamma(nodes, k_p), rtol=8e-16, atol=0)
    np.testing.assert_allclose(gp**2, nodes**2 - k_p**2, rtol=1e-13, atol=1e-13)
    # along the whole contour the fields decay away from the interface
    assert (gp.real >= 0).all() and (gm.real >= 0).all()


def test_decay_constants_on_the_real_axis(probe):
    lam = np.array([0.0, 0.3, 0.99, 1.01, 2.0, 50.0]) + 0j
    gp, _, _ = probe.column_factors(1.0, 2.0 + 0j, lam, np.ones(6, complex))
    below, above = lam.real < 1, lam.real > 1
    np.testing.assert_allclose(gp[below], 1j * np.sqrt(1 - lam.real[below] ** 2), rtol=1e-15, atol=0)
    assert (gp[below].real == 0).all()
    np.testing.assert_allclose(gp[above], np.sqrt(lam.real[above] ** 2 - 1), rtol=1e-15, atol=0)
    assert (gp[above].imag == 0).all()


def test_equal_media_factors(probe):
    """k_m = k_p: gamma_m = gamma_p, so the reflected parts C2, C3, C5 vanish
    exactly, C0 = w lam / gamma and C1 = w lam / (k^2 gamma)."""
    k = 1.7
    nodes, weights = probe.column_rule(0.9, k, k + 0j, 0.1, 10.0, 1, 0.3, *gauss(3))
    gp, gm, coef = probe.column_factors(k, k + 0j, nodes, weights)
    assert bits_equal(gp, gm)
    assert (coef[[2, 3, 5]] == 0).all()
    np.testing.assert_allclose(coef[0], weights * nodes / gp, rtol=4 * 2.0**-52, atol=0)
    np.testing.assert_allclose(coef[1], weights * nodes / (k * k * gp), rtol=8 * 2.0**-52, atol=0)
    np.testing.assert_allclose(coef[4], -weights * nodes * gp / (k * k), rtol=8 * 2.0**-52, atol=0)


def test_no_nodes_no_factors(probe):
    gp, gm, coef = probe.column_factors(1.0, 1.5 + 0j, np.zeros(0, complex), np.zeros(0, complex))
    assert gp.shape == gm.shape == (0,) and coef.shape == (6, 0)
    assert bits_equal(probe.column_member(gp, gm, coef, 0.5, -0.5), np.zeros(6))


# ------------------------------------------------------------- column_member

def random_tables(n, seed):
    rng = np.random.default_rng(seed)
    gp = rng.uniform(0.05, 3.0, n) + 1j * rng.uniform(-8, 8, n)
    gm = rng.uniform(0.05, 3.0, n) + 1j * rng.uniform(-8, 8, n)
    coef = (rng.standard_normal((6, n)) * np.exp(rng.uniform(-15, 15, (6, n)))
            + 1j * rng.standard_normal((6, n)))
    return gp, gm, coef


@pytest.mark.parametrize("n", [0, 1, 2, 3, 5, 63, 64, 65, 66, 67, 127, 130, 257, 512, 513, 1030])
@pytest.mark.parametrize("z, zp", [(0.3, -0.2), (0.0, 0.0), (1.7, 0.0), (0.0, -2.5)])
def test_member_sum_order_is_bit_exact(probe, n, z, zp):
    gp, gm, coef = random_tables(n, seed=n)
    out = probe.column_member(gp, gm, coef, z, zp)
    assert bits_equal(out, ref_member(probe, gp, gm, coef, z, zp))
    if n >= 5:
        # the tables are order-sensitive: a plain running sum gives other bits
        naive = np.array([sum(c * e for c, e in zip(coef[k], np.exp(gm * zp - gp * z)))
                          for k in range(6)])
        assert not bits_equal(out, naive)
        np.testing.assert_allclose(out, (coef * np.exp(gm * zp - gp * z)).sum(axis=1),
                                   rtol=1e-12, atol=1e-12 * np.abs(coef).max())


@pytest.mark.parametrize("poison", [NAN, INF, -INF])
def test_dead_blocks_evaluate_nothing(probe, poison):
    """All Re gamma_p >= 1 at z = 1e6: every exponent is below -1075 octaves,
    every block is skipped before any exponential, so even NaN or infinite
    coefficients (which would give NaN against exp(...) = 0) leave exact
    zeros."""
    gp, gm, coef = random_tables(130, seed=7)
    gp = 1.0 + np.abs(gp.real) + 1j * gp.imag
    coef[:, ::3] = poison
    out = probe.column_member(gp, gm, coef, 1e6, 0.0)
    assert bits_equal(out, np.zeros(6))


def test_dead_block_threshold_is_strict(probe):
    """The skip test is g_max < -1075 (in octaves; here Re gamma_p = 1, whose
    scaled value is log2 e rounded, and g = -z log2 e): at
    exactly -1075 the block is evaluated (2^g rounds to 0 and 0 * NaN = NaN),
    just below it is skipped."""
    gp, gm = np.array([1.0 + 0j]), np.array([0.0 + 0j])
    coef = np.full((6, 1), complex(NAN, NAN))
    z = 1075.0 / LOG2E                           # the height whose exponent is -1075
    while z * LOG2E < 1075.0:
        z = np.nextafter(z, INF)
    while z * LOG2E > 1075.0:
        z = np.nextafter(z, 0.0)
    assert z * LOG2E == 1075.0
    assert np.isnan(probe.column_member(gp, gm, coef, z, 0.0)).all()
    assert bits_equal(probe.column_member(gp, gm, coef, np.nextafter(z, INF), 0.0), np.zeros(6))


def test_a_live_node_keeps_its_whole_block(probe):
    """Skipping is per block of 64: a dead node inside a live block still
    multiplies its coefficient by exp(...) = 0, so a NaN there shows."""
    gp, gm, coef = random_tables(130, seed=3)
    gp = 2000.0 + 1j * gp.imag                    # everything dead at z = 1 ...
    gp[70] = 0.5 + 0j                             # ... except node 70 (block 1)
    coef[:, 64] = NAN                             # a dead node in the live block
    coef[:, 0] = NAN                              # a node in a dead block
    coef[:, 128] = INF                            # a node in the dead last block
    out = probe.column_member(gp, gm, coef, 1.0, 0.0)
    assert bits_equal(out, ref_member(probe, gp, gm, coef, 1.0, 0.0))
    assert np.isnan(out).all()
    coef[:, 64] = 1.0
    out = probe.column_member(gp, gm, coef, 1.0, 0.0)
    assert bits_equal(out, ref_member(probe, gp, gm, coef, 1.0, 0.0))
    np.testing.assert_allclose(out, coef[:, 70] * np.exp(-0.5) * np.exp(-1j * gp[70].imag), rtol=1e-15)


def test_nan_exponents_count_as_dead(probe):
    gp, gm, coef = random_tables(70, seed=11)
    gm[:] = complex(NAN, 0.0)                      # g = NaN * zp - ... is NaN everywhere
    assert bits_equal(probe.column_member(gp, gm, coef, 0.5, -0.5), np.zeros(6))


@pytest.mark.parametrize("z, zp", [(0.0, 0.0), (3.0, -2.0), (1e300, -1e300), (0.0, -0.0)])
def test_single_unit_node_gives_exactly_one(probe, z, zp):
    one = np.ones((6, 1), complex)
    out = probe.column_member(np.zeros(1, complex), np.zeros(1, complex), one, z, zp)
    assert bits_equal(out, np.full(6, 1.0 + 0j))
