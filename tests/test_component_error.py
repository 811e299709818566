"""Each component's own error estimate (``component_error`` on the
full_output tuples): callers who unpack the tuples as before see no change,
and the estimates hold against truth no code here produced (the closed form
of equal media) and against a much tighter evaluation of two media, where a
small component's error relative to itself is far above its row's."""

from __future__ import annotations

import pickle
import warnings

import numpy as np
import pytest

K = 2 * np.pi
GROUND_K0 = 2 * np.pi * 1e6 / 299792458.0


def run(nia, which, *args, **kw):
    fn = nia.six_batch if which == "batch" else nia.six_columns
    return fn(*args, full_output=True, **kw)


@pytest.mark.parametrize("which, length", [("batch", 2), ("columns", 4)])
def test_tuples_unpack_as_before_and_carry_component_error(nia, which, length):
    rho = np.array([[0.5], [1.0], [2.0]])
    z = np.array([0.1, 0.3])
    out = run(nia, which, K, 1.5 * K - 0.1j, rho, z, -0.05)
    assert isinstance(out, tuple) and len(out) == length
    values, error = out[0], out[1]
    assert values.shape == (3, 2, 6) and error.shape == (3, 2)
    assert out.component_error.shape == (3, 2, 6)
    assert out.component_error.dtype == np.float64
    # The row's estimate is relative to its largest component; each
    # component's own, times its size, cannot be far below the row's
    # absolute estimate in the largest component.
    largest = np.abs(values).argmax(axis=-1)
    own = np.take_along_axis(out.component_error, largest[..., None], axis=-1)[..., 0]
    assert np.all(own <= 2 * error + 1e-15)
    again = pickle.loads(pickle.dumps(out))
    assert type(again) is type(out)
    np.testing.assert_array_equal(again.component_error, out.component_error)
    for a, b in zip(again, out):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("which", ["batch", "columns"])
def test_component_error_bounds_the_closed_form(nia, which):
    # Equal media: I_0 = exp(-ikR)/R; I_2, I_3 and I_5 carry gamma_p - gamma_m = 0.
    rho = np.array([0.5, 3.0, 3.0, 1.0, 20.0])
    z = np.array([0.2, 2000.0, 0.1, 0.1, 0.0])
    out = run(nia, which, K, K, rho, z, 0.0, rtol=1e-6)
    values = out[0]
    R = np.hypot(rho, z)
    exact = np.exp(-1j * K * R) / R
    true = np.abs(values[:, 0] - exact) / np.abs(exact)
    own = out.component_error[:, 0]
    assert np.all((true <= own) | (true < 1e-13)), (true, own)
    for n in (2, 3, 5):
        assert np.all(values[:, n] == 0)
        np.testing.assert_array_equal(out.component_error[:, n], 0.0)


@pytest.mark.parametrize("which", ["batch", "columns"])
def test_a_small_component_sees_its_own_error(nia, which):
    # Buried ground in metres at 1 MHz, far out on the interface: I_0 is a
    # few millionths of the row, so its own error is far above the row's.
    ground = nia.wavenumber(15, frequency=1e6, sigma=0.01)
    rho = np.array([5e3, 2e4])
    out = run(nia, which, GROUND_K0, ground, rho, 0.0, -1.0, rtol=1e-6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nia.AccuracyWarning)   # the reference, near its floor
        tight = nia.six_batch(GROUND_K0, ground, rho, 0.0, -1.0, rtol=1e-12)
    values = out[0]
    share = np.abs(values[:, 0]) / np.abs(values).max(axis=1)
    assert np.all(share < 1e-3)
    true = np.abs(values - tight) / np.abs(tight)
    ok = (true <= out.component_error) | (true < 1e-11)
    assert ok.all(), (true, out.component_error)
    assert np.all(out.component_error[:, 0] > out[1])


def test_integer_p_estimates_nothing(nia):
    out = nia.six_columns(K, 1.5 * K, [1.0, 2.0], 0.1, 0.0, p=3, full_output=True)
    assert np.isnan(out.component_error).all()
    assert out.component_error.shape == (2, 6)
