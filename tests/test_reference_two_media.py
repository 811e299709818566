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


def test_reference_data_is_trustworthy():
    # its own error estimate is far below the tolerances tested here
    assert max(c["rel_err_est"] for c in CASES) < 1e-18
    kinds = {c["name"].split("_")[0] for c in CASES}
    assert {"equal", "dense", "rare", "lossy", "metal", "strong4", "strong10"} <= kinds
