"""Complex J0(z) and J1(z)/z against SciPy, across the four methods (tiny
argument, power series |z| < 8, backward recurrence 8 <= |z| < 25,
asymptotic expansion |z| >= 25) and their borders."""

from __future__ import annotations

import numpy as np
import pytest
from scipy import special

RADII = [1e-7, 1e-3, 0.5, 3.0, 7.99, np.nextafter(8.0, 0.0), 8.0, 8.01, 15.0, 24.99,
         np.nextafter(25.0, 0.0), 25.0, 25.01, 40.0, 100.0, 1e3, 1e5]


def expected(z):
    with np.errstate(all="ignore"):
        return special.jv(0, z), np.where(z == 0, 0.5, special.jv(1, z) / np.where(z == 0, 1, z))


@pytest.mark.parametrize("r", RADII)
def test_complex_arguments_against_scipy(probe, r):
    """Full circles of each radius.  The recurrence is normalised by the
    Neumann sum J0 + 2(J2 + J4 + ...) = 1, whose terms grow like e^|Im z| and
    cancel, so away from the real axis the relative error grows like
    1e-15 e^|Im z|; within |Im z| <= 8 (the head's detour keeps Im(lam rho)
    far smaller) everything agrees to 1e-13."""
    z = r * np.exp(1j * np.linspace(-np.pi, np.pi, 181))
    j0, j1x = probe.bessel(z)
    e0, e1 = expected(z)
    ok = np.isfinite(e0) & np.isfinite(e1) & (np.abs(e0) < 1e300) & (np.abs(z.imag) < 700)
    tol = np.where(np.abs(z.imag) <= 8, 1e-13, 1e-15 * np.exp(np.minimum(np.abs(z.imag), 700)))
    for got, want in ((j0, e0), (j1x, e1)):
        rel = np.abs(got[ok] - want[ok]) / np.abs(want[ok])
        assert np.all(rel <= tol[ok]), (r, rel.max())


def test_real_arguments_against_scipy(probe):
    x = np.concatenate([np.linspace(-80, 80, 40001), [8.0, -8.0, 25.0, -25.0, 1e-7, 1e4]])
    j0, j1x = probe.bessel(x.astype(complex))
    np.testing.assert_allclose(j0.real, special.j0(x), rtol=0, atol=3e-14)
    np.testing.assert_allclose(j1x.real, expected(x)[1], rtol=0, atol=3e-15)
    # the real path (|x| >= 1e-6; below, the tiny-argument formulas serve
    # real and complex alike): imaginary parts exactly +0.0
    real_path = np.abs(x) >= 1e-6
    for part in (j0.imag[real_path], j1x.imag[real_path]):
        assert np.all(part == 0) and not np.signbit(part).any()


@pytest.mark.parametrize("border", [8.0, 25.0])
def test_methods_agree_across_each_border(probe, border):
    below = np.nextafter(border, 0.0)
    for scale in (1.0, -1.0):
        j0, j1x = probe.bessel(np.array([scale * below, scale * border], dtype=complex))
        assert abs(j0[0] - j0[1]) <= 1e-13 * abs(j0[1]) + 1e-16
        assert abs(j1x[0] - j1x[1]) <= 1e-13 * abs(j1x[1]) + 1e-16
    # the same along a complex direction
    d = np.exp(0.3j)
    j0, j1x = probe.bessel(np.array([below * d, border * d]))
    assert abs(j0[0] - j0[1]) <= 1e-12 * abs(j0[1])


def test_tiny_and_zero_arguments(probe):
    j0, j1x = probe.bessel(np.array([0j, 1e-7 + 2e-7j]))
    assert j0[0] == 1 and j1x[0] == 0.5
    z = 1e-7 + 2e-7j
    assert j0[1] == 1 - z * z / 4 and j1x[1] == 0.5 - z * z / 16


def test_even_symmetry(probe):
    rng = np.random.default_rng(1)
    z = rng.uniform(-40, 40, 500) + 1j * rng.uniform(-6, 6, 500)
    z = z[z.real != 0]
    a0, a1 = probe.bessel(z)
    b0, b1 = probe.bessel(-z)
    np.testing.assert_array_equal(a0, b0)
    np.testing.assert_array_equal(a1, b1)
    # purely imaginary arguments are not negated: iy and -iy are computed
    # separately and agree to rounding
    y = np.array([0.5j, 5j, 12j, 30j])
    c0, c1 = probe.bessel(y)
    d0, d1 = probe.bessel(-y)
    np.testing.assert_allclose(c0, d0, rtol=1e-14)
    np.testing.assert_allclose(c1, d1, rtol=1e-14)


@pytest.mark.parametrize("x", [0.3, 5.0, 7.9, 8.0, 12.0, 24.9, 25.0, 60.0])
def test_near_real_complex_matches_real_path(probe, x):
    """The head map's end point carries an imaginary part of order 1e-16 and
    so takes the complex path; it must agree with the real path."""
    j0r, j1r = probe.bessel(np.array([x + 0j]))
    j0c, j1c = probe.bessel(np.array([complex(x, 1e-16 * x)]))
    assert abs(j0c[0] - j0r[0]) <= 1e-14 * max(1.0, abs(j0r[0]))
    assert abs(j1c[0] - j1r[0]) <= 1e-14 * max(1.0, abs(j1r[0]))


def test_non_finite_arguments_propagate(probe):
    j0, j1x = probe.bessel(np.array([complex(np.nan, 0), complex(np.inf, 0), complex(1, np.nan)]))
    assert np.isnan(j0).all() and np.isnan(j1x).all()


def test_j0_alone_has_the_same_bits(probe):
    """The kernels call the J0-only entry; it must agree bit for bit with the
    J0 of the two-output routine on every method and path."""
    rng = np.random.default_rng(5)
    r = np.concatenate([[0.0, 1e-7, 7.999, 8.0, 24.999, 25.0], rng.uniform(0, 60, 400)])
    z = np.concatenate([r.astype(complex), r * np.exp(1j * rng.uniform(-np.pi, np.pi, r.size))])
    np.testing.assert_array_equal(probe.bessel_j0(z), probe.bessel(z)[0])
