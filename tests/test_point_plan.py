"""Plan values of a point's contour (head end, cut, bow height, decay length)
and its head breakpoints, on worked examples."""

from __future__ import annotations

import numpy as np
import pytest


def test_shortened_plan_with_all_eighteen_breakpoints(probe):
    # h = 1: exp(-lam h) is dead (e^-60) at 60, below lam_mult * k_max = 150
    p = probe.plan_values(1.0, 1.5 + 0j, 1.0, 2.0, 100.0, 0.3)
    assert (p["k_max"], p["L"], p["lam_c"]) == (1.5, 2.2, 60.0)
    assert p["delta"] == 0.15 and p["s"] == np.sqrt(2) / 3
    L = p["L"]
    bp = probe.head_breakpoints(L, 1.0, 1.5 + 0j)
    want = sorted([0.0, L, L / 7, (L + L) / 7, 3 * L / 7, 4 * L / 7, 5 * L / 7, 6 * L / 7,
                   1.0, 0.85, 1.15, 0.6, 1.4, 1.5, 0.85 * 1.5, 1.15 * 1.5, 0.6 * 1.5, 1.4 * 1.5])
    assert bp == want and len(bp) == 18


def test_unshortened_plan_merges_repeated_breakpoints(probe):
    p = probe.plan_values(1.0, 1.0 + 0j, 0.0, 1.0, 10.0, 0.1)
    assert (p["L"], p["lam_c"], p["delta"]) == (1.1, 10.0, 0.1) and p["s"] == np.sqrt(2)
    L = p["L"]
    bp = probe.head_breakpoints(L, 1.0, 1.0 + 0j)
    assert bp == sorted([0.0, L / 7, (L + L) / 7, 3 * L / 7, 0.6, 4 * L / 7, 5 * L / 7, 0.85,
                         6 * L / 7, 1.0, L])


@pytest.mark.parametrize(
    "detour, rho, delta_of_L",
    [
        (0.3, 0.0, 0.35),        # rho = 0: detour / 1e-12, capped at 0.35 L
        (0.0, 1.0, 1e-6),        # no detour: the tiny floor 1e-6 L
        (-5.0, 1.0, 1e-6),
        (1e-3, 1.0, None),       # detour / rho
        (0.3, np.nan, 0.35),     # NaN rho: min() falls through to 0.35 L
    ],
)
def test_bow_height(probe, detour, rho, delta_of_L):
    p = probe.plan_values(1.0, 1.5 + 0j, 0.5, rho, 10.0, detour)
    want = detour / rho if delta_of_L is None else delta_of_L * p["L"]
    assert p["delta"] == pytest.approx(want, rel=1e-15)


def test_breakpoints_only_from_positive_wavenumbers_below_L(probe):
    L = 1.1
    assert probe.head_breakpoints(L, -1.0, 2j) == sorted([0.0, L] + [k * L / 7 for k in range(1, 7)])
    # k_p dominant: 1.15 k_p and 1.4 k_p are not below L = 1.1 k_p
    bp = probe.head_breakpoints(L, 1.0, 0.0 + 0j)
    assert 1.0 in bp and 0.85 in bp and 0.6 in bp and 1.15 not in bp


def test_short_cut_runs_the_tail_backwards(probe, rule8, accel):
    """lam_mult below 1.1: the cut lies below the head end and the tail
    integral runs from L back down to it; the total does not change."""
    gx, gw = rule8
    args = (np.array([1.5]), np.array([0.4]), np.array([-0.2]))
    normal = accel.near_interface_six_batch(1.0, 1.5 + 0j, *args, 1e-11, 10.0, 40, 0.3, gx, gw)
    short = accel.near_interface_six_batch(1.0, 1.5 + 0j, *args, 1e-11, 1.08, 40, 0.3, gx, gw)
    np.testing.assert_allclose(short, normal, rtol=1e-8)
