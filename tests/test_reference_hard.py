"""Every hard case (tests/reference/hard_regimes.json, made by
make_reference.py --hard) through the four ways in, against references
computed without this code: mpmath along its own contour, checked against a
real-axis quadrature and quoted independent values, and the equal-media
closed form at large k R.

Targets: the raw entries (batch at rtol 1e-10, depth 50; columns at p = 6)
within 1e-12 of the reference, or, far out on the interface, within the
floor the rounding of the nodes' values sets (2e-15 k_max rho: the phases
lambda rho are double-double there; see tools/accuracy_report.py), and the
raw batch at rtol 1e-12 likewise on the large-k R cases up to k R = 1e4 and
within 1e-11 of the equal-media closed form at k R = 1e5; the package
functions at rtol 1e-10 within rtol,
or saying they are not (an AccuracyWarning), and in either case with their
own estimate at least the true error.  An estimate is the difference of two
rules or of two evaluations, which cannot see round-off, so an error below
1e-12 (the raw target) passes whatever the estimate.

The ways each case takes come from tools/accuracy_report.py (which writes the
same table into docs/accuracy.md): large k R skips the column ways where the
rule, refined to the Bessel period 2 pi / rho up to the cut, would exceed
2e7 nodes."""

from __future__ import annotations

import importlib.util
import json
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
_SPEC = importlib.util.spec_from_file_location("accuracy_report",
                                               ROOT / "tools" / "accuracy_report.py")
report = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(report)

DATA = json.loads(report.HARD_DATA.read_text())
CASES = DATA["cases"]
REGIMES = {"deep source", "noble metal", "plasmon resonance", "lossy ground", "large kR"}


def _slow(case, way):
    # seconds to a minute per call: long column rules (the automatic p climbs
    # to 7 .. 10 on them) and the batch from k R = 1e5
    if way in ("columns", "six_columns"):
        return report.column_nodes(case, report.HARD_P) > 5e5
    return report.k_r(case) >= 1e5


TABLE = [pytest.param(c, w, id=f"{c['name']}-{w}",
                      marks=[pytest.mark.slow] if _slow(c, w) else [])
         for c in CASES for w in report.hard_ways(c)]


@pytest.mark.parametrize("case, way", TABLE)
def test_hard_case(case, way):
    r = report.run_way(case, way)
    assert r["outcome"] == "ok", r["outcome"]
    assert not report.way_missed(case, way, r), \
        f"error {r['error']:.2e}, estimate {r['estimate']}, warned {r['warned']}"


FAR = [pytest.param(c, id=c["name"]) for c in CASES
       if c["regime"] == "large kR" and report.k_r(c) <= 1.01e4]


@pytest.mark.parametrize("case", FAR)
def test_far_cases_through_the_raw_batch_at_rtol_1e12(case):
    """Far out the pieces meet rtol 1e-12 (with the phases rounded to doubles
    they could not, and the bisection ran away: glass at k R = 1.5e3 had not
    finished after 2 minutes); the rows are within the round-off floor."""
    gx, gw = np.polynomial.legendre.leggauss(report.ORDER)
    got = report.accel.near_interface_six_batch(
        case["k_p"], complex(*case["k_m"]), [case["rho"]], [case["z"]], [case["zp"]], 1e-12,
        report.LAM_MULT, report.DEPTH, report.DETOUR, gx, gw)[0]
    err = report.case_error(got, report.reference(case))
    assert err <= report.raw_target(case, "batch"), err


@pytest.mark.slow
@pytest.mark.parametrize("rtol", [1e-10, 1e-12])
def test_equal_media_closed_form_at_kR_1e5(rtol):
    """On the interface at k R = 1e5 (a tail of 1.6e5 periods of J0 that does
    not decay): within 1e-11 of e^{-ikR}/R and its companions (measured
    8.2e-13 at rtol 1e-10; before the phases were double-double the call
    did not finish in 15 minutes)."""
    case = next(c for c in CASES if c["name"] == "equal_kR1e5_flat")
    gx, gw = np.polynomial.legendre.leggauss(report.ORDER)
    got = report.accel.near_interface_six_batch(
        case["k_p"], complex(*case["k_m"]), [case["rho"]], [case["z"]], [case["zp"]], rtol,
        report.LAM_MULT, report.DEPTH, report.DETOUR, gx, gw)[0]
    assert report.case_error(got, report.reference(case)) <= 1e-11


LADDER_TABLE = [p for p in TABLE if p.values[1] == "six_columns"]


@pytest.mark.parametrize("case, way", LADDER_TABLE)
def test_hard_case_on_the_ladder(ladder_only, case, way):
    """The same contract where the cost model would hand a lone point to the
    batch path: the ladder itself, kept on, meets rtol or warns, with an
    honest estimate."""
    r = report.run_way(case, way)
    assert r["outcome"] == "ok", r["outcome"]
    assert not report.way_missed(case, way, r), \
        f"error {r['error']:.2e}, estimate {r['estimate']}, warned {r['warned']}"


def test_hard_reference_is_trustworthy():
    assert {c["regime"] for c in CASES} == REGIMES
    for c in CASES:
        # its own error estimate, far below every target above
        assert c["rel_err_est"] < 1e-18, c["name"]
        if "quoted" in c:
            # agrees with the independent value to the digits it was given with
            assert c["quoted"]["rel_dev"] < 10.0 ** (1 - c["quoted"]["digits"]), c["name"]
        if "real_axis" in c:
            assert c["real_axis"]["rel_dev"] < 1e-15, c["name"]
        if "contour_check" in c:
            assert max(c["contour_check"]["rel_dev_A"], c["contour_check"]["rel_dev_B"]) < 1e-18
    large = [report.k_r(c) for c in CASES if c["regime"] == "large kR"]
    assert min(large) <= 1.5e3 and max(large) >= 1e6
