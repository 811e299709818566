"""Laying the grid engine's rules in compiled code: the panels of a
real-axis rule and of a Hankel ray must be those the interpreter's own
arithmetic lays (the package's Python form, which serves where the grid
module is not built), bit for bit, on every medium and on hostile ones,
and a whole map's rules with them."""

from __future__ import annotations

import cmath
import math
import struct

import numpy as np
import pytest

from helpers import same_bits
from near_interface_accel import _grid as G

K = 2 * math.pi
GLASS = 1.5 * K + 0j
SILICON = (3.9 - 0.02j) * K
GOLD = K * complex(np.sqrt(-11.7 - 1.26j + 0j))
LOSSLESS_METAL = K * complex(np.sqrt(-4 + 0j))


def bits(x):
    """A panel list as exact bits: floats by their IEEE pattern (NaN as one)."""
    if x is None:
        return None
    if isinstance(x, float):
        return "nan" if math.isnan(x) else struct.pack("<d", x)
    if isinstance(x, (list, tuple)):
        return type(x).__name__, [bits(v) for v in x]
    return x


def hostile(base, **changes):
    """A medium with some of its singularities replaced (NaN, infinite,
    or so close to a branch point that the substituted panel shrinks to
    nothing and its square roots overflow)."""
    med = G.Media.of(K, base)
    return G.Media(med.k_p, med.k_m, changes.get("singular", med.singular),
                   changes.get("ghosts", med.ghosts), changes.get("poles", med.poles),
                   changes.get("on_axis", med.on_axis), med.reach,
                   rounded_jacobian=changes.get("rounded", False))


MEDIA = {
    "glass": G.Media.of(K, GLASS),
    "silicon": G.Media.of(K, SILICON),
    "gold": G.Media.of(K, GOLD),
    "lossless metal": G.Media.of(K, LOSSLESS_METAL),
    "glass, rounded jacobian": hostile(GLASS, rounded=True),
    # the substituted panel shrinks to nothing, and (s - k_p) / h overflows
    # for the far singularity
    "ghost beside k_p": hostile(GLASS, ghosts=(complex(K * (1 + 1e-15), 1e-300),),
                                singular=G.Media.of(K, GLASS).singular + (1e295 + 1e294j,)),
    "ghost on k_p": hostile(GLASS, ghosts=(complex(K, 0.0), complex(-K, -0.0))),
    "NaN singularity": hostile(GOLD, singular=G.Media.of(K, GOLD).singular + (complex(math.nan, 1),)),
    "infinite pole": hostile(GOLD, poles=(complex(math.inf, -1.0), complex(-5.0, math.inf))),
    "infinite ghost": hostile(GLASS, ghosts=(complex(math.inf, 0.0), complex(math.nan, math.inf))),
}

# (z_max, |zp|_max, rho_max, end, scale, start)
LAYOUTS = {
    "map": (2.0, 0.5, 5.0, 60.0, 1.0, 0.0),
    "check": (2.0, 0.1, 20.0, 80.0, 0.5, 0.0),
    "on the interface": (1.0, 0.0, 4.0, 1.25 * 12.0, 1.0, 0.0),
    "tail beyond the singularities": (0.5, 0.02, 3.0, 300.0, 0.5, 40.0),
    "rho 0": (2.0, 2.0, 0.0, 30.0, 1.0, 0.0),
    "from the branch point": (2.0, 0.5, 5.0, 12.0, 1.0, K),
    "NaN height": (math.nan, 0.5, 5.0, 60.0, 1.0, 0.0),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("medium", list(MEDIA))
def test_axis_panels_are_the_interpreters(monkeypatch, medium, layout):
    # a NaN singularity leaves no panel clear: both lay the shortest panels
    # out to the budget, here held small
    monkeypatch.setattr(G, "MAX_NODES", 2000 * G.ORDER)
    med = MEDIA[medium]
    z_max, zp_max, rho_max, end, scale, start = LAYOUTS[layout]
    hts = G.Heights(z_max, zp_max, 0.1, 2.5)
    compiled = G.axis_panels(med, hts, rho_max, end, scale, G.ORDER, start)
    python = G._axis_panels_python(med, hts, rho_max, end, scale, G.ORDER, start)
    assert bits(compiled) == bits(python)
    if python is None:
        return
    # and their nodes, whole and halved (substituted panels over half of u)
    gx, gw = G._tasks.gauss(G.ORDER)
    for panels in (python, G.halved(python)):
        runs = G._panel_nodes(panels, gx, gw)
        lam, w = G._panel_nodes_compiled(panels, gx, gw)
        assert lam.size == sum(r[0].size for r in runs) == G._panel_count(panels) * G.ORDER
        if runs:
            assert same_bits(lam, np.concatenate([r[0] for r in runs]))
            assert same_bits(w, np.concatenate([r[1] for r in runs]))


def test_axis_panels_beyond_the_budget_are_none_in_both(monkeypatch):
    med, hts = MEDIA["gold"], G.Heights(1.0, 0.02, 0.02, 1.0)
    monkeypatch.setattr(G, "MAX_NODES", 40 * G.ORDER)
    assert G.axis_panels(med, hts, 20.0, 400.0, 1.0, G.ORDER) is None
    assert G._axis_panels_python(med, hts, 20.0, 400.0, 1.0, G.ORDER) is None
    # just within it, the same panels
    monkeypatch.setattr(G, "MAX_NODES", 10_000 * G.ORDER)
    assert bits(G.axis_panels(med, hts, 20.0, 400.0, 1.0, G.ORDER)) == \
        bits(G._axis_panels_python(med, hts, 20.0, 400.0, 1.0, G.ORDER))


RAYS = {   # medium, rho_lo, rho_hi, gap_min, gap_max, up, efolds, scale, budget
    "glass band up": ("glass", 1.0, 2.0, 0.0, 2.0, True, G.DECAY_EFOLDS, 1.0, 12500),
    "glass check down": ("glass", 1.0, 2.0, 0.0, 2.0, False, G.DECAY_EFOLDS_CHECK, 0.5, 12500),
    "gold near rho 0": ("gold", 0.05, 0.1, 0.02, 1.0, True, G.DECAY_EFOLDS, 1.0, 12500),
    "gold down": ("gold", 10.0, 20.0, 0.02, 1.0, False, G.DECAY_EFOLDS, 1.0, 12500),
    "hostile poles": ("infinite pole", 0.5, 1.0, 0.0, 1.0, False, G.DECAY_EFOLDS, 1.0, 12500),
    "NaN singularity": ("NaN singularity", 0.5, 1.0, 0.0, 1.0, True, G.DECAY_EFOLDS, 1.0, 500),
    "beyond the budget": ("gold", 1e-3, 20.0, 0.0, 1.0, True, G.DECAY_EFOLDS, 1.0, 5),
    # every row as slow as a subnormal rho on the interface: no finite panel
    "subnormal rho": ("glass", 1e-310, 1.5e-310, 0.0, 0.0, True, G.DECAY_EFOLDS, 1.0, 12500),
}


@pytest.mark.parametrize("case", list(RAYS))
def test_ray_panels_are_the_interpreters(case):
    medium, lo, hi, gap_min, gap_max, up, efolds, scale, budget = RAYS[case]
    med = MEDIA[medium]
    origin = G.CUT_MARGIN * med.reach
    direction = complex(np.exp((1j if up else -1j) * np.pi / 4))
    slow, fast = lo + gap_min, hi + gap_max
    end = math.sqrt(2) * (efolds + 2 * math.log(max(2.0, efolds / slow))) / slow
    sings = list(med.singular) + [0j]
    args = (origin, direction, slow, fast, end, efolds, scale, sings, med.poles, budget)
    compiled = G._ray_panels_compiled(*args, G._laying_constants())
    python = G._ray_steps_python(*args)
    gx, gw = G._tasks.gauss(G.ORDER)
    nodes = G._ray_rule_compiled(*args, G._laying_constants(), gx, gw)
    if python is None:
        assert compiled is None and nodes is None
        return
    assert len(python[0]) > 1
    for c, p in zip(compiled, python):
        assert c.dtype == np.float64 and np.array_equal(c.view(np.uint64), p.view(np.uint64))
    # and the ray's nodes and weights, as NumPy forms them from the panels
    for c, p in zip(nodes, G._ray_nodes_of(origin, direction, *python, gx, gw)):
        assert c.size == python[0].size * G.ORDER and same_bits(c, p)


MAPS = {   # k_m, zp, rho_max, z_max
    "glass, zp = -0.5": (GLASS, [-0.5], 5.0, 2.0),
    "glass, on the interface": (GLASS, [0.0], 5.0, 2.0),
    "silicon, two sources": (SILICON, [-2.0, -0.5], 10.0, 2.0),
    "gold": (GOLD, [-0.02], 20.0, 1.0),
}


@pytest.mark.parametrize("name", list(MAPS))
def test_a_maps_rules_do_not_depend_on_where_they_are_laid(monkeypatch, name):
    k_m, zp, rho_max, z_max = MAPS[name]
    rho, z, zp = np.linspace(0, rho_max, 48), np.linspace(0, z_max, 40), np.array(zp)

    def rules():
        G._truncations_of.cache_clear()
        plan = G.lay_bands(K, k_m, rho, z, zp)
        return plan, [(b.rows, b.rule.lam, b.rule.w, b.rule.kind, b.check.lam, b.check.w,
                       b.depth) for b in plan.bands]

    compiled_plan, compiled = rules()
    monkeypatch.setattr(G, "_axis_panels_compiled", None)
    monkeypatch.setattr(G, "_ray_panels_compiled", None)
    monkeypatch.setattr(G, "_panel_nodes_compiled", None)
    monkeypatch.setattr(G, "_ray_rule_compiled", None)
    python_plan, python = rules()
    assert compiled_plan.cost == python_plan.cost
    assert np.array_equal(compiled_plan.leftover, python_plan.leftover)
    assert len(compiled) == len(python) and compiled
    for c, p in zip(compiled, python):
        for x, y in zip(c, p):
            assert (x is None and y is None) or (x.dtype == y.dtype and x.shape == y.shape and
                                                 x.tobytes() == y.tobytes())


@pytest.mark.parametrize("order, constants, message", [
    (0, None, "order must be positive"),
    (16, "infinite end", "start and end must be finite"),
    (16, (1.0, 2.0), "constants must hold 7 numbers"),
    (16, (1.0,) * 6 + (-1,), "max_nodes must not be negative"),
])
def test_bad_laying_arguments_are_refused(order, constants, message):
    med = MEDIA["glass"]
    end = math.inf if constants == "infinite end" else 60.0
    if isinstance(constants, str):
        constants = None
    with pytest.raises(ValueError, match=message):
        G._axis_panels_compiled(med.k_p, med.k_m, med.singular, med.ghosts, med.poles,
                                med.on_axis, med.reach, 1.0, 0.5, 5.0, end, 1.0, order, 0.0,
                                False, constants or G._laying_constants())


@pytest.mark.parametrize("panels, gx, message", [
    ([("gauss", [0.0, 1.0])], np.zeros(0), "gx and gw must be 1-D of one positive length"),
    ([["gauss", [0.0, 1.0]]], None, "each panel must be a tuple"),
    ([("sqrt", 1.0, 0.5, 1)], None, "a panel must be"),
    ([("trapezoid", [0.0, 1.0])], None, "a panel must be"),
    ([("gauss", 5.0)], None, "a panel must be"),
    ([("sqrt", "x", 0.5, 1, 0.0, 1.0, False)], None, "a panel must be"),
])
def test_bad_panels_are_refused(panels, gx, message):
    gauss_x, gauss_w = G._tasks.gauss(G.ORDER)
    gx = gauss_x if gx is None else gx
    with pytest.raises(ValueError, match=message):
        G._panel_nodes_compiled(panels, gx, gauss_w if gx.size else gx)


def test_the_laying_arithmetic_is_the_interpreters():
    """Product, Smith's quotient, principal square root and modulus against
    the interpreter's own, on every scale (subnormal to near overflow),
    signed zeros, infinities and NaNs."""
    rng = np.random.default_rng(7)
    special = [0.0, -0.0, 1.0, -1.0, 1e-310, -1e-310, 1e300, -1e300, math.inf, -math.inf,
               math.nan, 0.5, 2.0 ** -1030]
    specials = [complex(x, y) for x in special for y in special]
    scaled = (rng.standard_normal(4000) * 10.0 ** rng.integers(-320, 300, 4000)) + \
        1j * (rng.standard_normal(4000) * 10.0 ** rng.integers(-320, 300, 4000))
    plain = rng.standard_normal(4000) + 1j * rng.standard_normal(4000)
    a = np.concatenate([np.repeat(specials, len(specials)), scaled, plain,
                        rng.uniform(-1, 1, 2000) + 0j])
    b = np.concatenate([np.tile(specials, len(specials)), scaled[::-1], plain[::-1],
                        1j * rng.uniform(-1, 1, 2000)])
    prod, quot, root, modulus = G._compiled_grid.grid_laying_arithmetic(a, b)
    want_p, want_q, want_r, want_m = [], [], [], []
    for x, y in zip(a.tolist(), b.tolist()):
        want_p.append(x * y)
        want_q.append(x / y if y != 0 else complex(math.nan, math.nan))
        want_r.append(cmath.sqrt(x))
        try:
            want_m.append(abs(x))
        except OverflowError:       # the interpreter refuses what overflows; inf here
            want_m.append(math.inf)
    for got, want in ((prod, want_p), (quot, want_q), (root, want_r)):
        assert same_bits(got, np.array(want, dtype=np.complex128))
    assert same_bits(modulus, np.array(want_m))


def test_a_kept_medium_is_the_one_asked_for():
    """Media are kept between calls: the same medium again is the one kept,
    but k_m with the other sign of a zero part is a medium of its own (a
    branch cut tells -0.0 from 0.0), and its singularities are those of a
    medium laid afresh."""
    k = 2 * math.pi                     # a lossless metal, k_m = -2i k_p
    plus, minus = G.Media.of(k, complex(0.0, -2.0 * k)), G.Media.of(k, complex(-0.0, -2.0 * k))
    assert G.Media.of(k, complex(0.0, -2.0 * k)) is plus
    assert minus is not plus
    assert math.copysign(1.0, minus.k_m.real) == -1.0 and math.copysign(1.0, plus.k_m.real) == 1.0
    fresh = G._media_of.__wrapped__(k, complex(-0.0, -2.0 * k), G.spectral_factors, False,
                                    (1.0, -1.0, -1.0))
    assert fresh == minus and fresh.poles == minus.poles
