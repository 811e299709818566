"""near_interface_six_batch against closed forms, and the independence of
every row from threads and from the other points of the call."""

from __future__ import annotations


import numpy as np
import pytest

from helpers import run_python

# (k, rho, z, zp): on the axis, on the interface, tiny and large rho, large height
GEOMETRIES = [
    (1.0, 0.0, 0.5, -0.5),
    (1.0, 0.0, 1e-3, 0.0),
    (1.0, 1.0, 0.0, 0.0),
    (1.0, 0.3, 0.2, -0.1),
    (1.0, 1e-3, 0.01, 0.0),
    (1.0, 5.0, 0.1, 0.0),
    (1.0, 20.0, 0.0, 0.0),
    (1.0, 2.0, 3.0, -2.0),
    (2 * np.pi, 0.7, 0.05, -0.02),
    (2 * np.pi, 3.0, 0.0, -0.3),
]


def sommerfeld(k, rho, h):
    """e^{-ikR}/R and its second derivative in the height h."""
    R = np.hypot(rho, h)
    e = np.exp(-1j * k * R)
    f = e / R
    f1 = -e * (1j * k / R + 1 / R**2)
    f2 = e * (-k * k / R + 2j * k / R**2 + 2 / R**3)
    d2 = f2 * (h / R) ** 2 + f1 * rho**2 / R**3
    return f, d2


def batch(accel, rule, k_p, k_m, rho, z, zp, rtol=1e-10, lam_mult=10.0, depth=50, detour=0.3):
    gx, gw = rule
    return accel.near_interface_six_batch(k_p, k_m, np.atleast_1d(rho).astype(float),
                                          np.atleast_1d(z).astype(float),
                                          np.atleast_1d(zp).astype(float), rtol, lam_mult,
                                          depth, detour, gx, gw)


@pytest.mark.parametrize("k, rho, z, zp", GEOMETRIES)
def test_equal_media_are_the_sommerfeld_identity(accel, rule8, k, rho, z, zp):
    """For equal media gamma_p = gamma_m = gamma:
    I0 = int lam/gamma e^{-gamma h} J0 = e^{-ikR}/R,  I1 = I0 / k^2,
    I4 = -int lam gamma e^{-gamma h} J0 / k^2 = -(d^2/dh^2 e^{-ikR}/R) / k^2,
    and I2 = I3 = I5 = 0 exactly."""
    row = batch(accel, rule8, k, complex(k), rho, z, zp)[0]
    f, d2 = sommerfeld(k, rho, z - zp)
    assert abs(row[0] - f) <= 1e-9 * abs(f)
    assert abs(row[1] - f / k**2) <= 1e-9 * abs(f / k**2)
    assert abs(row[4] + d2 / k**2) <= 1e-8 * abs(d2 / k**2)
    assert np.all(row[[2, 3, 5]] == 0)


@pytest.mark.parametrize("rtol, bound", [(1e-4, 1e-3), (1e-6, 1e-5), (1e-8, 1e-7), (1e-12, 1e-11)])
def test_accuracy_follows_the_tolerance(accel, rule8, rtol, bound):
    rho = np.array([0.0, 0.4, 1.5, 4.0, 9.0])
    z = np.array([0.3, 0.0, 0.2, 0.05, 0.5])
    zp = np.array([-0.2, 0.0, 0.0, -0.05, -0.1])
    rows = batch(accel, rule8, 1.0, 1.0 + 0j, rho, z, zp, rtol=rtol)
    f, _ = sommerfeld(1.0, rho, z - zp)
    assert np.max(np.abs(rows[:, 0] - f) / np.abs(f)) <= bound


def test_rows_depend_only_on_their_own_point(accel, rule8):
    rng = np.random.default_rng(7)
    n = 40
    rho = rng.uniform(0, 6, n)
    rho[::9] = 0.0
    z = rng.uniform(0, 1, n)
    zp = -rng.uniform(0, 1, n)
    k_m = 1.5 - 0.05j
    full = batch(accel, rule8, 1.0, k_m, rho, z, zp)
    perm = rng.permutation(n)
    np.testing.assert_array_equal(batch(accel, rule8, 1.0, k_m, rho[perm], z[perm], zp[perm]), full[perm])
    for i in (0, 13, n - 1):
        np.testing.assert_array_equal(batch(accel, rule8, 1.0, k_m, rho[i], z[i], zp[i])[0], full[i])
    halves = [batch(accel, rule8, 1.0, k_m, rho[s], z[s], zp[s]) for s in (slice(0, 17), slice(17, n))]
    np.testing.assert_array_equal(np.concatenate(halves), full)


THREAD_SCRIPT = """
    import hashlib, numpy as np
    import _near_interface_accel_sse2 as accel
    rng = np.random.default_rng(3)
    n = 300
    rho = rng.uniform(0, 8, n); rho[1::17] = 0.0
    z = rng.uniform(0, 1.5, n); z[::23] = 0.0
    zp = -rng.uniform(0, 1, n); zp[::23] = 0.0
    rho[(rho == 0) & (z == 0)] = 0.5
    gx, gw = np.polynomial.legendre.leggauss(6)
    h = hashlib.sha256()
    for k_m in (1.5 + 0j, 0.7 + 0j, 1.5 - 0.05j, np.sqrt(-2 - 0.2j)):
        h.update(accel.near_interface_six_batch(1.0, k_m, rho, z, zp, 1e-9, 10.0, 40, 0.3, gx, gw).tobytes())
    print(h.hexdigest())
"""


def test_bits_do_not_depend_on_the_thread_count():
    digests = set()
    for threads in (1, 2, 5):
        res = run_python(THREAD_SCRIPT, env={"OMP_NUM_THREADS": threads})
        assert res.returncode == 0, res.stderr[-2000:]
        digests.add(res.stdout.strip())
    assert len(digests) == 1


def test_nan_rho_gives_nan_rows_without_failing(accel, rule8):
    rows = batch(accel, rule8, 1.0, 1.5 + 0j, [np.nan, 1.0], [0.5, 0.5], [0.0, 0.0])
    assert np.isnan(rows[0]).all() and np.isfinite(rows[1]).all()
