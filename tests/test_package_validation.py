"""near_interface_accel refuses what the extension would quietly get wrong:
each refusal is a ValueError naming the argument, its value and the valid
range, raised before the extension is called at all.  Inputs the layer lets
through reach the extension's own documented outcomes (exact errors, NaN rows),
and empty inputs give empty results of the right shape."""

from __future__ import annotations

import math
import re

import numpy as np
import pytest

from helpers import HEIGHT

K = 2 * math.pi
GEOMETRY = dict(rho=np.array([0.0, 1.0, 3.0]), z=np.array([0.5, 0.0, 0.2]),
                zp=np.array([-0.1, 0.0, -0.3]))

# (name, function, overrides, (argument shown, value shown, range fragment)).
# The first group are inputs with which the raw extension returns wrong
# numbers or does not return (measured against the reference cases: README,
# "The raw extension").
REFUSED = [
    ("depth 0 (error up to 100)", "batch", dict(depth=0), ("depth", "0", "[8, 24]")),
    ("lam_mult 0.5 (cut inside the branch points)", "both", dict(lam_mult=0.5),
     ("lam_mult", "0.5", "[1.25, 1000]")),
    ("rtol and lam_mult swapped", "batch", dict(rtol=10.0, lam_mult=1e-8), ("rtol", "10.0", "[1e-14, 1)")),
    ("negative k_p", "both", dict(k_p=-K), ("k_p", repr(-K), "> 0")),
    ("k_p zero", "both", dict(k_p=0.0), ("k_p", "0.0", "> 0")),
    ("k_p infinite", "both", dict(k_p=math.inf), ("k_p", "inf", "finite")),
    ("k_p NaN", "both", dict(k_p=math.nan), ("k_p", "nan", "finite")),
    ("k_m with gain (Im > 0)", "both", dict(k_m=1.5 * K + 0.1j), ("k_m", "(9.42477796076938+0.1j)", "Im k_m <= 0")),
    ("k_m negated", "both", dict(k_m=-1.5 * K + 0.1j), ("k_m", "(-9.42477796076938+0.1j)", "Re k_m >= 0")),
    ("k_m negative real part", "both", dict(k_m=-1.5 * K - 0.1j), ("k_m", "(-9.42477796076938-0.1j)", "Re k_m >= 0")),
    ("k_m infinite", "both", dict(k_m=complex(math.inf, 0.0)), ("k_m", "(inf+0j)", "finite")),
    ("k_m NaN", "both", dict(k_m=complex(1.0, math.nan)), ("k_m", "(1+nanj)", "finite")),
    ("rtol zero (never met)", "both", dict(rtol=0.0), ("rtol", "0.0", "[1e-14, 1)")),
    ("rtol negative", "both", dict(rtol=-1e-8), ("rtol", "-1e-08", "[1e-14, 1)")),
    ("rtol 1e-16 (never met)", "both", dict(rtol=1e-16, depth=40), ("rtol", "1e-16", "[1e-14, 1)")),
    ("rtol NaN", "both", dict(rtol=math.nan), ("rtol", "nan", "[1e-14, 1)")),
    ("depth 40 (hours per point at an unmet rtol)", "batch", dict(depth=40), ("depth", "40", "[8, 24]")),
    ("depth a float", "batch", dict(depth=20.0), ("depth", "20.0", "integer")),
    ("lam_mult NaN", "both", dict(lam_mult=math.nan), ("lam_mult", "nan", "[1.25, 1000]")),
    ("lam_mult huge", "both", dict(lam_mult=1e300), ("lam_mult", "1e+300", "[1.25, 1000]")),
    ("detour zero", "both", dict(detour=0.0), ("detour", "0.0", "[0.01, 5]")),
    ("detour huge (J0 grows like e^detour)", "both", dict(detour=50.0), ("detour", "50.0", "[0.01, 5]")),
    ("order 1", "both", dict(order=1), ("order", "1", "[4, 32]")),
    ("order 100", "both", dict(order=100), ("order", "100", "[4, 32]")),
    ("order a float", "both", dict(order=8.0), ("order", "8.0", "integer")),
    ("p 13", "columns", dict(p=13), ("p", "13", "[0, 12]")),
    ("p negative", "columns", dict(p=-1), ("p", "-1", "[0, 12]")),
    ("p unknown word", "columns", dict(p="fast"), ("p", "'fast'", '"auto"')),
    ("p a float", "columns", dict(p=5.0), ("p", "5.0", "integer")),
    ("n_threads negative", "columns", dict(n_threads=-1), ("n_threads", "-1", "[0, 2147483647]")),
    ("full_output not a flag", "columns", dict(full_output="yes"), ("full_output", "'yes'", "True or False")),
    ("progress not a flag", "both", dict(progress=1), ("progress", "1", "True or False")),
    ("client not a Client", "both", dict(client="tcp://127.0.0.1:8786"),
     ("client", "'tcp://127.0.0.1:8786'", "dask.distributed.Client")),
    # geometry
    ("z below the interface", "both", dict(z=np.array([0.5, -0.25, 0.2])), ("z[1]", "-0.25", ">= 0")),
    ("zp above the interface", "both", dict(zp=np.array([[-0.1, 0.0, 0.5]])), ("zp[0, 2]", "0.5", "<= 0")),
    ("scalar zp above", "both", dict(zp=0.5), ("zp", "0.5", "<= 0")),
    ("negative rho", "both", dict(rho=np.array([0.0, -1.0, 3.0])), ("rho[1]", "-1.0", ">= 0")),
    ("observer on the source", "both", dict(rho=np.array([1.0, 0.0, 3.0]), z=np.array([0.5, 0.0, 0.2])),
     ("R", "0", "rho > 0 or z > zp")),
]


def call(nia, which, **over):
    kw = dict(k_p=K, k_m=1.5 * K + 0j, **GEOMETRY)
    kw.update(over)
    if which == "columns":
        return nia.six_columns(**kw)
    return nia.six_batch(**kw)


def functions(which):
    return ["batch", "columns"] if which == "both" else [which]


@pytest.mark.parametrize("name, which, over, shown", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals_name_argument_value_and_range(nia, calls, name, which, over, shown):
    arg, value, valid = shown
    for fn in functions(which):
        if fn == "columns":
            over = {k: v for k, v in over.items() if k != "depth"}
        with pytest.raises(ValueError) as err:
            call(nia, fn, **over)
        msg = str(err.value)
        assert arg in msg and value in msg and valid in msg, msg
    assert calls == []          # nothing reached the extension


def test_lam_mult_bound_follows_a_plasmon_pole(nia):
    # Dielectrics: 1.25 (the branch points are at most k_max); a metal whose
    # |k_m| is far beyond its singularities: the head end 1.1.
    assert nia.lam_mult_bound(K, 1.5 * K) == pytest.approx(1.25)
    assert nia.lam_mult_bound(K, 10 * K) == pytest.approx(1.25)
    assert nia.lam_mult_bound(K, K * np.sqrt(-10 - 1j)) == pytest.approx(1.1)
    # Near the plasmon resonance eps = -1 the pole lam_sp = k_p sqrt(eps/(1 + eps))
    # moves out beyond k_max, and the cut must follow it.
    eps = -1.02 - 0.02j
    k_m = K * np.sqrt(eps)
    lam_sp = K * np.sqrt(eps / (1 + eps))
    assert nia.lam_mult_bound(K, k_m) == pytest.approx(1.25 * lam_sp.real / abs(k_m))
    assert nia.lam_mult_bound(K, k_m) > 5
    with pytest.raises(ValueError, match=rf"lam_mult = 5\.0 is out of range.*Re lam_sp = {lam_sp.real:.6g}"):
        nia.six_batch(K, k_m, 1.0, 0.1, 0.0, lam_mult=5.0)
    # at eps = -1 exactly D = k_p^2 (gamma_m - gamma_p) never vanishes: no pole
    assert nia.lam_mult_bound(K, -1j * K) == 1.25


@pytest.mark.parametrize("bound_media", [(K, 1.5 * K + 0j), (K, K * np.sqrt(-2 - 0.2j)), (1.0, 10 - 0.1j)])
def test_the_smallest_accepted_cut_is_accurate(nia, rule8, accel, bound_media):
    """At the bound itself both paths agree with a cut ten times further out."""
    k_p, k_m = bound_media
    low = nia.lam_mult_bound(k_p, k_m)
    rho, z, zp = np.array([0.0, 1.0, 3.0]), np.array([0.3, 0.0, 0.2]), np.array([-0.2, 0.0, 0.0])
    far = nia.six_batch(k_p, k_m, rho, z, zp, rtol=1e-12, lam_mult=10.0)
    scale = np.abs(far).max(axis=1)
    for got in (nia.six_batch(k_p, k_m, rho, z, zp, rtol=1e-10, lam_mult=low),
                nia.six_columns(k_p, k_m, rho, z, zp, p=7, lam_mult=low)):
        assert np.all(np.abs(got - far).max(axis=1) <= 1e-10 * scale)


def test_shapes_that_do_not_broadcast(nia, calls):
    for fn in ("batch", "columns"):
        with pytest.raises(ValueError, match=re.escape("rho, z and zp do not broadcast together: "
                                                       "shapes (3,), (2,) and (3,)")):
            call(nia, fn, z=np.array([0.1, 0.2]))
    with pytest.raises(ValueError, match="rho must hold real numbers"):
        nia.six_columns(K, K, np.array([1 + 1j]), 0.1, 0.0)
    assert calls == []


@pytest.mark.parametrize("shape_in, shape_out", [
    (dict(rho=np.zeros(0)), (0,)),
    (dict(rho=np.zeros((3, 0)), z=0.1, zp=0.0), (3, 0)),
    (dict(rho=np.zeros(0), z=np.zeros((2, 1)), zp=0.0), (2, 0)),
])
def test_empty_inputs_give_empty_results(nia, calls, shape_in, shape_out):
    kw = dict(z=np.zeros(0), zp=np.zeros(0), **shape_in) if "z" not in shape_in else shape_in
    batch = nia.six_batch(K, 1.5 * K, **kw)
    values, error, p_used = nia.six_columns(K, 1.5 * K, **kw, full_output=True)
    assert batch.shape == values.shape == shape_out + (6,)
    assert batch.dtype == values.dtype == np.complex128
    assert error.shape == p_used.shape == shape_out
    assert error.dtype == np.float64 and p_used.dtype.kind == "i"
    assert calls == []


def test_nan_height_gets_the_extension_error_before_any_work(nia, calls):
    z = np.full(2000, 0.5)
    z[1500] = np.nan
    for fn in ("batch", "columns"):
        calls.clear()
        with pytest.raises(ValueError) as err:
            call(nia, fn, rho=1.0, z=z, zp=0.0)
        assert str(err.value) == HEIGHT
        # the extension said so itself, on that one point
        assert [c["rows"] for c in calls] == [1]


def test_nan_and_infinite_geometry_reach_the_extension(nia, accel, rule8):
    """A NaN rho gives a NaN row on both paths (the extension's outcome), an
    infinite height or rho whatever the extension gives for that point."""
    gx, gw = rule8
    rho = np.array([1.0, np.nan, np.inf, 2.0, 1.0])
    z = np.array([0.2, 0.2, 0.2, np.inf, 0.0])
    zp = np.array([0.0, 0.0, 0.0, 0.0, -np.inf])
    k_m = 1.5 * K + 0j
    want_b = accel.near_interface_six_batch(K, k_m, rho, z, zp, 1e-8, 10.0, 20, 0.3, gx, gw)
    got_b = nia.six_batch(K, k_m, rho, z, zp)
    # the same bits, NaN payloads aside
    assert np.array_equal(got_b, want_b, equal_nan=True)
    finite = np.isfinite(want_b)
    assert np.array_equal(got_b[finite].view(np.uint64), want_b[finite].view(np.uint64))
    assert np.isnan(got_b[1]).all()
    for i in range(5):
        alone = accel.near_interface_six_columns(K, k_m, rho[i:i + 1], [0, 1], z[i:i + 1], zp[i:i + 1],
                                                 10.0, 4, 0.3, 0, gx, gw)
        got = nia.six_columns(K, k_m, rho[i:i + 1], z[i:i + 1], zp[i:i + 1], p=4)
        assert np.array_equal(np.isnan(got), np.isnan(alone)), i
    values, error, p_used = nia.six_columns(K, k_m, rho, z, zp, full_output=True)
    assert np.isnan(values[1]).all() and np.isnan(error[1]) and p_used[1] == 3


def test_deep_source_under_dense_medium_is_refused_where_the_extension_fails(nia, accel, rule8, calls):
    """k_p = 1, k_m = 10 - 0.1i: for a source 9.5 below an observer on the
    interface the extension's dead-range shortening (60/h) puts the cut at
    9.47, before Re k_m = 10, where exp(zp gamma_m) does not decay.  A
    shallow member in the same column keeps the full contour (the column's
    rule follows its smallest h), which serves as the check."""
    gx, gw = rule8
    k_m = 10 - 0.1j

    def raw(z, zp, lifted):
        zs, zps = ([z, 0.01], [zp, 0.0]) if lifted else ([z], [zp])
        out = accel.near_interface_six_columns(1.0, k_m, [1.0], [0, len(zs)], zs, zps, 10.0, 8, 0.3, 0,
                                               gx, gw)
        return out[0]

    for z, zp, refused in [(0.0, -9.5, True), (0.5, -9.5, True), (0.0, -8.18, False), (6.0, -4.0, False)]:
        full, alone = raw(z, zp, True), raw(z, zp, False)
        wrong = np.abs(alone - full).max() / np.abs(full).max()
        calls.clear()
        if refused:
            assert wrong > 1e3                   # the extension alone is useless here
            for fn in (nia.six_batch, nia.six_columns):
                with pytest.raises(ValueError, match=r"out of range: with h = .* inside the lower "
                                                     r"medium's singularity at 10 .* Valid: h < 9"):
                    fn(1.0, k_m, 1.0, z, zp)
            assert calls == []
        else:
            assert wrong < 1e-10
            got = nia.six_columns(1.0, k_m, 1.0, z, zp, p=8)
            assert got.tobytes() == alone.tobytes()
    # in a column with a shallow member the deep one is fine, and accepted
    lifted = nia.six_columns(1.0, k_m, 1.0, np.array([0.0, 0.01]), np.array([-9.5, 0.0]), p=8)
    assert lifted[0].tobytes() == raw(0.0, -9.5, True).tobytes()
