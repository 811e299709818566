"""Far points at default controls: every row within rtol, or warned with an
estimate at least its true error (inf, "no digits", where nothing is left);
no NaN row without a warning.

Truth: equal media in closed form (e^{-ikR}/R and its companions), glass
(k_m = 1.5 k_p) from tests/reference/far_points.json, branch-cut integrals
in mpmath (tests/reference/far_reference.py), a path that shares nothing with
the package's contour; `test_branch_cut_reference_is_the_closed_form`
checks that path against the closed form."""

from __future__ import annotations

import json
import math
import pathlib
import sys
import warnings

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "reference"))

import far_reference  # noqa: E402

K = 2 * math.pi
GLASS = 1.5 * K
CASES = json.loads((HERE / "reference" / "far_points.json").read_text())["cases"]


def glass(rho, z, zp):
    for c in CASES:
        if (c["rho"], c["z"], c["zp"]) == (rho, z, zp):
            return np.array([complex(a, b) for a, b in c["six"]])
    raise KeyError((rho, z, zp))


def row_error(values, exact):
    return float(np.abs(values - exact).max() / np.abs(exact).max())


def run(fn, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = fn(*args, full_output=True, **kwargs)
    return out, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


def honest(values, estimate, messages, exact, rtol=1e-8):
    """Within rtol, or warned with an estimate at least the true error."""
    err = row_error(values, exact) if np.isfinite(values).all() else math.inf
    if err <= rtol:
        return True
    return bool(messages) and estimate >= err


def test_branch_cut_reference_is_the_closed_form():
    """The branch-cut path against e^{-ikR}/R, I_1 = G/k^2 and I_4 = -G_hh/k^2
    for equal media, on and off the interface."""
    for rho, z, zp in ((50.0, 0.5, -0.5), (2e3, 0.0, 0.0)):
        got = far_reference.reference(K, K, rho, z, zp)
        assert far_reference.row_error(got, far_reference.equal_media(K, rho, z, zp)) < 1e-14


@pytest.mark.parametrize("rho, z, zp", [(1e3, 0.1, -0.1), (1e3, 0.0, 0.0)])
def test_glass_reference_agrees_with_the_package_where_it_is_easy(nia, rho, z, zp):
    """Two paths that share nothing agree, to the package's own estimate."""
    (values, error), messages = run(nia.six_batch, K, GLASS, rho, z, zp, rtol=1e-9)
    assert row_error(values, glass(rho, z, zp)) <= max(float(error), 1e-9) < 1e-8


@pytest.mark.parametrize("rho, z, zp", [(1e4, 0.1, -0.1), (1e4, 0.0, 0.0), (1e5, 0.0, 0.0)])
def test_glass_far_points_are_honest(nia, rho, z, zp):
    (values, error), messages = run(nia.six_batch, K, GLASS, rho, z, zp)
    exact = glass(rho, z, zp)
    assert honest(values, float(error), messages, exact), (row_error(values, exact), error)
    if row_error(values, exact) <= 1e-8:
        # within rtol the estimate is no more than 1000 times the true error
        assert float(error) <= 1000 * max(row_error(values, exact), 1e-13)


@pytest.mark.parametrize("call", ["six_batch", "six_columns"])
@pytest.mark.parametrize("full", [False, True])
def test_points_beyond_reach_are_nan_rows_warned_at_once(nia, calls, call, full):
    """Glass at rho = 1e7, 1e8 and 1e12 (the head's bow grows J0 by e^104
    and more): NaN rows with an infinite estimate and a warning that names
    no remedy, before any work (no call reaches the extension)."""
    rho = np.array([1e7, 1e8, 1e12])
    with pytest.warns(nia.AccuracyWarning, match="3 of 3 points lie beyond reach") as caught:
        out = getattr(nia, call)(K, GLASS, rho, 0.1, -0.1, full_output=full)
    values = out[0] if full else out
    assert np.isnan(values).all()
    if full:
        assert np.isinf(out[1]).all()
    assert "no control here lowers that" in str(caught[0].message)
    assert calls == []


def test_explicit_cut_keeps_its_bits(nia, accel):
    (values, _), _ = run(nia.six_batch, K, K, np.array([1e3]), 0.5, -0.5, lam_mult=10.0)
    gx, gw = nia.gauss_rule(nia.BATCH_ORDER)
    raw = accel.near_interface_six_batch(K, K + 0j, np.array([1e3]), np.array([0.5]),
                                         np.array([-0.5]), 1e-8, 10.0, 20, 0.3, gx, gw)
    assert values.tobytes() == raw.tobytes()


@pytest.mark.slow
def test_equal_media_a_million_wavelengths_out_at_the_automatic_cut(nia):
    """rho = 1e6, z = 0.5, zp = -0.5: off by 5e-4 with the cut at 10 k_max
    whatever the depth, within 1e-8 at the automatic cut (and honest)."""
    (values, error), messages = run(nia.six_batch, K, K, np.array([1e6]), 0.5, -0.5)
    exact = np.array(far_reference.equal_media(K, 1e6, 0.5, -0.5))
    assert row_error(values[0], exact) <= 1e-8
    assert float(error[0]) >= row_error(values[0], exact)
