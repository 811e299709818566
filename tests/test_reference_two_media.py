"""Both paths against two-media values computed independently with mpmath
along a different contour (tests/reference/make_reference.py): lossless
denser and rarer lower media, a lossy dielectric, a metal-like medium with a
surface-plasmon pole just below the real axis, strong contrast; on the axis,
on the interface, tiny and large rho, large heights.

Errors are measured against the largest |I_n| of each case (components can
differ by many decades, and some vanish identically)."""

from __future__ import annotations

import json
import pathlib

import numpy as np
import pytest

DATA = json.loads((pathlib.Path(__file__).parent / "reference" / "two_media.json").read_text())
CASES = DATA["cases"]


def case_args(case):
    want = np.array([complex(*v) for v in case["values"]])
    return complex(*case["k_m"]), want, np.abs(want).max()


@pytest.mark.parametrize("rtol, bound", [(1e-8, 1e-9), (1e-10, 1e-11), (1e-12, 1e-12)])
@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_batch_against_reference(accel, rule8, case, rtol, bound):
    k_m, want, scale = case_args(case)
    gx, gw = rule8
    got = accel.near_interface_six_batch(case["k_p"], k_m, [case["rho"]], [case["z"]], [case["zp"]],
                                         rtol, 10.0, 50, 0.3, gx, gw)[0]
    assert np.max(np.abs(got - want)) <= bound * scale


# measured worst over the cases: p = 3: 1e-7 (the far flat case), p = 5: 2e-13
@pytest.mark.parametrize("p, bound", [(3, 1e-6), (5, 1e-12), (7, 1e-12)])
@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_columns_against_reference(accel, rule8, case, p, bound):
    k_m, want, scale = case_args(case)
    gx, gw = rule8
    got = accel.near_interface_six_columns(case["k_p"], k_m, [case["rho"]], [0, 1], [case["z"]],
                                           [case["zp"]], 10.0, p, 0.3, 1, gx, gw)[0]
    assert np.max(np.abs(got - want)) <= bound * scale


# Other controls: (Gauss order, lam_mult, detour, depth) with the measured worst
# error over all cases (batch at rtol 1e-10; columns at p = 7).  A small
# detour at large rho (bow height detour/rho = 0.005 at rho = 20) brings the
# head close to the branch point, which a fixed rule resolves only slowly.
CONTROLS = [
    # order, lam_mult, detour, depth, batch bound (measured), column bound (measured)
    (4, 5.0, 0.1, 30, 1e-10, 1e-8),     # 1.0e-12, 1.1e-9
    (4, 20.0, 1.0, 60, 1e-10, 1e-11),   # 1.9e-11, 1.7e-13
    (12, 5.0, 0.1, 30, 1e-11, 1e-12),   # 3.5e-13, 5.5e-14
    (12, 20.0, 1.0, 60, 1e-11, 1e-12),  # 2.5e-12, 1.7e-13
]


@pytest.mark.parametrize("order, lam_mult, detour, depth, batch_bound, column_bound", CONTROLS)
def test_other_controls_against_reference(accel, order, lam_mult, detour, depth, batch_bound,
                                          column_bound):
    gx, gw = np.polynomial.legendre.leggauss(order)
    for case in CASES:
        k_m, want, scale = case_args(case)
        point = ([case["rho"]], [case["z"]], [case["zp"]])
        batch = accel.near_interface_six_batch(case["k_p"], k_m, *point, 1e-10, lam_mult, depth,
                                               detour, gx, gw)[0]
        assert np.max(np.abs(batch - want)) <= batch_bound * scale, case["name"]
        column = accel.near_interface_six_columns(case["k_p"], k_m, [case["rho"]], [0, 1],
                                                  [case["z"]], [case["zp"]], lam_mult, 7, detour,
                                                  1, gx, gw)[0]
        assert np.max(np.abs(column - want)) <= column_bound * scale, case["name"]


def test_reference_data_is_trustworthy():
    # its own error estimate is far below the tolerances tested here
    assert max(c["rel_err_est"] for c in CASES) < 1e-18
    kinds = {c["name"].split("_")[0] for c in CASES}
    assert {"equal", "dense", "rare", "lossy", "metal", "strong4", "strong10"} <= kinds
