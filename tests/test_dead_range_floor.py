"""The dead-range shortening of the contour never passes a singularity where
the integrand still matters.

Below Re k_m the lower medium's factor exp(zp gamma_m) does not decay, so a
source deep in a much denser medium keeps the integrand alive out to Re k_m
whatever z - zp is.  Both paths must answer such points correctly (checked
against SciPy's real-axis quadrature, which shares no code with the
extension), and every plan whose shortening was already sound must keep its
bits."""

from __future__ import annotations

import json
import pathlib

import numpy as np
import pytest
from scipy import integrate, special

REFERENCE = pathlib.Path(__file__).parent / "reference" / "two_media.json"
LAM_MULT, DETOUR = 10.0, 0.3


def real_axis_six(k_p, k_m, rho, z, zp, upto, rtol=1e-10):
    """The six integrals along the real axis, 0 .. upto, with SciPy's quad
    (points at the branch points), for a lossy k_m whose branch point lies
    below the axis and a height factor that has died by `upto`."""

    def gamma(lam, k):
        return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))

    def six(lam):
        gp, gm = gamma(lam, k_p), gamma(lam, k_m)
        n = 2 * lam * np.exp(zp * gm - z * gp) * special.j0(lam * rho)
        p1 = n / (k_m**2 * gp + k_p**2 * gm)
        p2 = (gp - gm) * p1
        return np.array([n / (gp + gm), p1, p2, -gp * p2, -gp * gm * p1, gm * p2])

    points = [k_p, k_m.real]
    out = np.empty(6, complex)
    for j in range(6):
        re = integrate.quad(lambda t: six(t)[j].real, 0.0, upto, points=points, limit=2000,
                            epsabs=0.0, epsrel=rtol)[0]
        im = integrate.quad(lambda t: six(t)[j].imag, 0.0, upto, points=points, limit=2000,
                            epsabs=0.0, epsrel=rtol)[0]
        out[j] = complex(re, im)
    return out


def row_error(got, want):
    return float(np.abs(got - want).max() / np.abs(want).max())


# (k_p, k_m, rho, z, zp): deep sources under a medium 4 to 10 times denser,
# observer on the interface and just above it; with z = 0 nothing decays
# until lambda passes Re k_m (the shortened cut fell at 9 and 16.6 where
# Re k_m is 10 and 24.5, and the answers were off by up to 1e85).
DEEP = [
    (1.0, 10.0 - 0.1j, 1.0, 0.0, -10.0),
    (1.0, 10.0 - 0.1j, 1.0, 0.05, -30.0),
    (1.0, 10.0 - 0.1j, 2.5, 0.0, -6.0),
    (1.0, 3.9 - 0.02j, 3.0, 0.0, -8.0),
    (1.0, 3.9 - 0.02j, 0.5, 0.3, -12.0),
    # a lossless branch point between the shortened head end and cut: on the
    # real-axis tail, where the fixed rule was off by 2 % at p = 6
    (1.0, 2.5 + 0j, 3.0, 0.0, -40.0),
]


@pytest.mark.parametrize("k_p, k_m, rho, z, zp", DEEP)
def test_deep_source_under_dense_medium_on_both_paths(accel, rule8, k_p, k_m, rho, z, zp):
    gx, gw = rule8
    want = real_axis_six(k_p, k_m, rho, z, zp, upto=1.5 * k_m.real + 40.0 / abs(zp))
    batch = accel.near_interface_six_batch(k_p, k_m, [rho], [z], [zp], 1e-11, LAM_MULT, 50,
                                           DETOUR, gx, gw)[0]
    cols = accel.near_interface_six_columns(k_p, k_m, [rho], [0, 1], [z], [zp], LAM_MULT, 6,
                                            DETOUR, 0, gx, gw)[0]
    assert row_error(batch, want) < 1e-10
    assert row_error(cols, want) < 1e-10


def test_quoted_silicon_points(accel, rule8):
    """Two points just outside the region the package used to refuse, where
    the extension returned 6.5e10 and 0.26 - 0.19i without a warning."""
    gx, gw = rule8
    k_p = 2 * np.pi
    k_m = (3.9 - 0.02j) * k_p
    rho, z, zp = np.array([3.0, 1.0]), np.array([2.1, 2.03]), np.array([-10.0, -6.0])
    want = [0.020548 - 0.002636j, -0.04676 + 0.02238j]
    batch = accel.near_interface_six_batch(k_p, k_m, rho, z, zp, 1e-10, LAM_MULT, 50, DETOUR,
                                           gx, gw)
    cols = accel.near_interface_six_columns(k_p, k_m, rho, [0, 1, 2], z, zp, LAM_MULT, 6,
                                            DETOUR, 0, gx, gw)
    for rows in (batch, cols):
        np.testing.assert_allclose(rows[:, 0], want, rtol=2e-4)
    assert np.abs(batch - cols).max() < 1e-12 * np.abs(batch).max()


def _reference_points():
    for case in json.loads(REFERENCE.read_text())["cases"]:
        yield case["k_p"], complex(*case["k_m"]), case["rho"], case["z"], case["zp"]


def _sound_grid():
    """Media whose singularities all lie under the shortest shortened head
    (2.2 k_p, less the 10 % margin of the head end), at every height: the
    floor never applies; and sources on the interface far below an observer high above a
    dense medium, where the upper medium's factor alone kills the integrand
    at Re k_m."""
    for k_m in (1.5 + 0j, 1.5 - 0.05j, 0.7 + 0j, 2.0 - 0.1j, complex(np.sqrt(-2 - 0.2j))):
        for z in (0.0, 0.3, 2.0, 40.0):
            for zp in (0.0, -0.5, -3.0, -40.0):
                for rho in (0.5, 3.0):
                    if z - zp > 0:
                        yield 1.0, k_m, rho, z, zp
    for k_m in (10.0 - 0.1j, 3.9 - 0.02j):
        for z in (30.0, 100.0):
            yield 1.0, k_m, 1.0, z, 0.0


@pytest.mark.parametrize("case", [*_reference_points(), *_sound_grid()])
def test_sound_shortening_keeps_its_plan(probe, case):
    """The plan -- and with it every bit of the row -- is that of the plain
    e^-60 dead range wherever the shortening was already sound."""
    k_p, k_m, rho, z, zp = case
    got = probe.point_plan(k_p, k_m, rho, z, zp, LAM_MULT, DETOUR)
    plain = probe.plan_values(k_p, k_m, z - zp, rho, LAM_MULT, DETOUR)
    assert {k: got[k] for k in plain} == plain


@pytest.mark.parametrize("k_m", [10.0 - 0.1j, 3.9 - 0.02j, complex(np.sqrt(-1.2 - 0.01j))])
def test_floored_plan_keeps_head_end_and_cut_beyond_the_singularities(probe, k_m):
    """Where it applies, the head end lies beyond Re k_m and the cut 25 %
    beyond Re k_m and the surface-wave pole: no ray sweeps a singularity.
    (The metal near its plasmon resonance has the pole far out at 2.45 k_p.)"""
    pole = k_m / np.sqrt(1 + k_m**2)
    for zp in (-5.0, -12.0, -40.0):
        plan = probe.point_plan(1.0, k_m, 1.0, 0.0, zp, LAM_MULT, DETOUR)
        if not plan["shortened"]:
            continue
        assert plan["L"] >= min(1.1 * abs(k_m), 1.1 * k_m.real)
        assert plan["lam_c"] >= 1.25 * max(k_m.real, abs(pole.real)) * (1 - 1e-15)


def test_a_column_takes_the_floor_when_any_member_needs_it(accel, probe, rule8):
    """One rule serves the whole column, so a deep member floors it for all;
    the rows still agree with the batch path, member by member."""
    gx, gw = rule8
    k_m = 10.0 - 0.1j
    high, deep = (30.0, 0.0), (0.0, -10.0)
    assert probe.column_dead_floor(1.0, 1.0, k_m, LAM_MULT, DETOUR, [high[0]], [high[1]]) == 0.0
    both = probe.column_dead_floor(1.0, 1.0, k_m, LAM_MULT, DETOUR, [high[0], deep[0]],
                                   [high[1], deep[1]])
    assert both == 1.25 * k_m.real
    z, zp = np.array([high[0], deep[0]]), np.array([high[1], deep[1]])
    cols = accel.near_interface_six_columns(1.0, k_m, [1.0], [0, 2], z, zp, LAM_MULT, 6, DETOUR,
                                            0, gx, gw)
    batch = accel.near_interface_six_batch(1.0, k_m, [1.0, 1.0], z, zp, 1e-12, LAM_MULT, 50,
                                           DETOUR, gx, gw)
    for j in range(2):
        assert row_error(cols[j], batch[j]) < 1e-11
