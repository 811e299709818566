"""near_interface_six_batch: validation order, exact messages, the
whole-batch ray failure, and rays that settle however small their values."""

from __future__ import annotations

import numpy as np
import pytest

from helpers import DIMS, DIST, HEIGHT, RULE, SAME

NAN = float("nan")
TWO_PI = 2 * np.pi


def call(accel, rule, rho, z, zp, **over):
    gx, gw = rule
    kw = dict(k_p=1.0, k_m=1.5 + 0j, rho=rho, z=z, zp=zp, rtol=1e-8, lam_mult=10.0, depth=30,
              detour=0.3, gx=gx, gw=gw)
    kw.update(over)
    return accel.near_interface_six_batch(**kw)


A2 = np.ones((2, 1))

CASES = [
    # (rho, z, zp, overrides, message)
    (A2, [1.0, 1.0], [0.0, 0.0], {}, DIMS.format(2)),
    (2.0, [1.0], [0.0], {}, DIMS.format(0)),
    ([1.0], A2, [0.0], {}, DIMS.format(2)),              # before the length check
    ([1.0], [1.0], np.ones((1, 1, 1)), {}, DIMS.format(3)),
    ([1.0, 1.0, 1.0], [1.0, 1.0], [0.0, 0.0], {}, SAME),
    ([1.0], [1.0], [0.0], {"gx": np.ones((2, 1))}, RULE),  # wrong dims give the rule message
    ([1.0], [1.0], [0.0], {"gw": 1.0}, RULE),
    ([1.0], [1.0], [0.0], {"gx": np.zeros(5), "gw": np.zeros(4)}, RULE),
    ([], [], [], {"gx": [], "gw": []}, RULE),             # checked even with no points
    ([1.0, 1.0, 1.0], [1.0, 1.0], [0.0, 0.0], {"gx": []}, SAME),  # lengths before the rule
    ([1.0, 1.0], [1.0, -1e-300], [0.0, 0.0], {}, HEIGHT),
    ([1.0], [1.0], [1e-300], {}, HEIGHT),
    ([1.0], [NAN], [0.0], {}, HEIGHT),
    ([1.0], [1.0], [NAN], {}, HEIGHT),
    ([-1.0], [-1.0], [0.0], {}, HEIGHT),                 # height test first at one point
    ([0.0], [0.0], [0.0], {}, DIST),
    ([-1.0], [5.0], [-5.0], {}, DIST),                   # although (z - zp) + rho > 0
    ([0.0], [-0.0], [0.0], {}, DIST),                    # signed zeros pass the height test
    ([1.0] * 4 + [0.0], [1.0] * 4 + [0.0], [0.0] * 5, {}, DIST),  # last point bad
]


@pytest.mark.parametrize("rho, z, zp, over, message", CASES)
def test_first_violation_in_fixed_order(accel, rule8, rho, z, zp, over, message):
    args = [np.asarray(a, dtype=float) if isinstance(a, list) else a for a in (rho, z, zp)]
    snapshot = [np.array(a, copy=True) for a in args]
    with pytest.raises(ValueError) as info:
        call(accel, rule8, *args, **over)
    assert str(info.value) == message
    for a, s in zip(args, snapshot):
        np.testing.assert_array_equal(a, s)


@pytest.mark.parametrize(
    "rho, z, zp",
    [
        ([0.0], [1.0], [0.0]),          # on the axis above the source
        ([NAN], [1.0], [0.0]),          # NaN rho passes the ordered comparisons
        ([1.0], [-0.0], [0.0]),
        ([], [], []),
    ],
)
def test_accepted_edge_points(accel, rule8, rho, z, zp):
    out = call(accel, rule8, np.array(rho), np.array(z), np.array(zp))
    assert out.shape == (len(rho), 6) and out.dtype == np.complex128
    if rho and np.isnan(rho[0]):
        assert np.isnan(out).all()


def test_validation_precedes_all_work(accel, rule8):
    """An invalid last point must win over a point whose ray march would fail:
    nothing is integrated before everything is checked."""
    rho = np.array([1e-300, 1.0])
    with pytest.raises(ValueError, match=HEIGHT):
        call(accel, rule8, rho, np.array([0.0, -1.0]), np.zeros(2))


def test_unsettled_ray_fails_the_whole_batch(accel, rule8):
    """rho = 1e-300 with z = zp = 0 has a decay length far beyond 90 doubling
    panels: its ray march cannot settle, and the call reports it once, after
    the other points, without returning a partial result."""
    good_rho = np.linspace(0.5, 3.0, 9)
    rho = np.concatenate([good_rho[:4], [1e-300], good_rho[4:]])
    z = np.concatenate([np.full(4, 0.1), [0.0], np.full(5, 0.1)])
    zp = np.zeros_like(z)
    with pytest.raises(RuntimeError) as info:
        call(accel, rule8, rho, z, zp)
    assert str(info.value) == "rotated tail did not go quiet inside the panel budget"
    # the good points alone are fine
    assert np.isfinite(call(accel, rule8, good_rho, np.full(9, 0.1), np.zeros(9))).all()


@pytest.mark.parametrize("k_m", [TWO_PI, TWO_PI * (1 - 1e-3j)])
def test_rays_whose_values_are_subnormal_settle(accel, rule8, k_m):
    """Some 37 wavelengths between source and observer the rays start at
    e^(-lam_c (z - zp)) ~ 1e-318: their totals are subnormal, rtol times them
    rounds to 0, and the march must still see the panels that add exactly
    nothing as quiet (this window of heights failed the whole batch).  In
    equal media I_0 is e^(-ikR)/R."""
    h = np.linspace(34.0, 40.0, 25)
    rho = np.repeat([0.0, 0.3, 16.45867970710549], h.size)
    z, zp = np.tile(0.4 * h, 3), np.tile(-0.6 * h, 3)
    got = call(accel, rule8, rho, z, zp, k_p=TWO_PI, k_m=k_m)
    assert np.isfinite(got).all()
    if k_m == TWO_PI:
        R = np.hypot(rho, z - zp)
        err = np.abs(got[:, 0] - np.exp(-1j * TWO_PI * R) / R) / np.abs(got).max(axis=1)
        assert err.max() < 1e-10


def test_package_and_field_settle_where_the_rays_are_subnormal(nia):
    """The package's engines and the dipole's field at such a point (each
    used to raise the ray failure for the whole call)."""
    rho, z, zp = 16.45867970710549, 20.50182654066205, -16.42936539441748
    R = np.hypot(rho, z - zp)
    exact = np.exp(-1j * TWO_PI * R) / R
    for f in (nia.six_batch, nia.six_columns):
        v, err = f(TWO_PI, TWO_PI, [rho], [z], [zp], full_output=True)[:2]
        true = abs(v[0, 0] - exact) / np.abs(v[0]).max()
        assert true < 1e-10 and true <= err[0]
    G = nia.dipole_field(TWO_PI, TWO_PI, rho, 0.0, z, zp)
    assert np.isfinite(G).all()


@pytest.mark.parametrize("rtol", [0.0, -1.0])
def test_rtol_that_can_never_be_met_fails_the_rays(accel, rule8, rtol):
    with pytest.raises(RuntimeError, match="rotated tail did not go quiet"):
        # rho = 0: a plain ray whose totals stay finite and non-zero
        call(accel, rule8, np.array([0.0]), np.array([0.5]), np.array([-0.5]), rtol=rtol, depth=0)
