"""The package counts a column's rule from the plan, without building it,
to price the engines (near_interface_accel._rule_size): against the
extension's own count (the probe's column_rule_size, with the column's
dead-range floor) over media, distances, heights and cuts."""

from __future__ import annotations

import math

import numpy as np
import pytest

K = 2 * math.pi
MEDIA = {"glass": 1.5 * K + 0j, "si": (3.9 - 0.02j) * K, "gold": K * np.sqrt(-11.7 - 1.26j),
         "ground": K * np.sqrt(15 - 179.75j), "rarer": 0.7 * K + 0j, "lossy metal": K * (1 - 2j)}
COLUMNS = [  # rho, members (z, zp)
    (0.0, [(0.3, -0.2)]),
    (1e-3, [(0.0, -0.05)]),
    (0.5, [(0.0, 0.0), (1.0, -0.5)]),
    (3.0, [(2000.0, 0.0)]),
    (3.0, [(0.1, 0.0), (2.0, -0.5)]),
    (20.0, [(0.0, -5.0)]),          # deep source: the dead-range floor
    (20.0, [(1.0, 0.0), (0.0, -3.0)]),
    (200.0, [(0.0, 0.0)]),
    (200.0, [(0.3, -20.0)]),
]


@pytest.mark.parametrize("lam_mult", [1.25, 10.0, 100.0])
@pytest.mark.parametrize("medium", MEDIA, ids=list(MEDIA))
def test_interval_count_is_the_extensions(nia, probe, medium, lam_mult):
    from near_interface_accel import _rule_size

    k_m = MEDIA[medium]
    gx, gw = np.array([0.0]), np.array([2.0])             # one node per interval: nodes = intervals
    for rho, members in COLUMNS:
        z, zp = (np.array(v, dtype=float) for v in zip(*members))
        floor = probe.column_dead_floor(rho, K, k_m, lam_mult, 0.3, z, zp)
        status, want = probe.column_rule_size(rho, K, k_m, float((z - zp).min()), lam_mult, 0, 0.3,
                                              gx, gw, 10**9, floor)
        head_tail, rays = _rule_size.column_intervals(K, k_m, np.array([rho]),
                                                      np.array([0, z.size]), z, zp, lam_mult)
        got = float(head_tail[0] + rays[0])
        assert status == "ok"
        # equal steps summed one by one may land a step either side of each
        # seed; the count only prices the engines
        assert abs(got - want) <= max(1.0, 1e-2 * want), (rho, members, got, want)


def test_a_rule_that_cannot_be_laid_counts_as_infinite(nia):
    from near_interface_accel import _rule_size

    head_tail, rays = _rule_size.column_intervals(K, 1.5 * K, np.array([np.nan, np.inf, 1.0]),
                                                  np.array([0, 1, 2, 3]), np.full(3, 0.1),
                                                  np.zeros(3), 10.0)
    assert np.isinf(head_tail[:2]).all() and np.isfinite(head_tail[2]) and np.isfinite(rays[2])
