"""The spectral kernel, its branch of the vertical decay constants, the head
and tail wrappers and the Hankel-weighted ray integrand."""

from __future__ import annotations

import numpy as np
import pytest
from scipy import special

ALPHA, BETA = 0.7071067811865476, 0.7071067811865475
MEDIA = [(1.0, 1.5 + 0j), (1.0, 0.7 + 0j), (1.0, 1.5 - 0.05j), (2.0, np.sqrt(-2 - 0.2j) * 2.0)]


def gamma_ref(lam, k):
    """gamma = sqrt(lam^2 - k^2) continued from +sqrt on the real axis beyond
    k: for the principal-root product this is the root with the sign chosen
    so that gamma ~ lam for large |lam| in the right half plane."""
    g = np.sqrt(lam * lam - k * k + 0j)
    return np.where((g / lam).real >= 0, g, -g)


def factors_from_formula(k_p, k_m, z, zp, rho, lam):
    gp = gamma_ref(lam, k_p)
    gm = gamma_ref(lam, k_m)
    E = np.exp(zp * gm - z * gp)
    N = 2 * lam * E
    D = k_m**2 * gp + k_p**2 * gm
    F1 = N / D
    F2 = (gp - gm) * F1
    F = np.stack([N / (gp + gm), F1, F2, -gp * F2, -gp * gm * F1, gm * F2], axis=1)
    return F * special.jv(0, lam * rho)[:, None]


@pytest.mark.parametrize("k", [1.0, 1.5 - 0.05j, 2.0 + 0.3j])
def test_decay_constant_branch(probe, k):
    lam = np.array([0.0, 0.3, 0.99, 1.7, 3.0, 10.0, 2.0 + 0.5j, 2.0 - 0.5j, 0.5 + 1.0j])
    g = probe.decay_constant(lam.astype(complex), complex(k))
    np.testing.assert_allclose(g * g, lam * lam - complex(k) ** 2, rtol=1e-14, atol=1e-14)
    if k == 1.0:
        # real lam above k: positive; between 0 and k: +i sqrt(k^2 - lam^2); at 0: i k
        np.testing.assert_allclose(g[3:6], np.sqrt(lam[3:6].real ** 2 - 1), rtol=1e-15)
        assert np.all(g[3:6].imag == 0)
        np.testing.assert_allclose(g[:3], 1j * np.sqrt(1 - lam[:3].real ** 2), rtol=1e-15)
        assert abs(g[0] - 1j) <= 4e-16


def test_decay_constant_is_continuous_above_the_branch_point(probe):
    # a path passing over lambda = k from below k to above k
    t = np.linspace(0.0, 2.0, 2001)
    lam = t + 0.05j * np.sin(np.pi * t / 2.0)
    g = probe.decay_constant(lam, 1.0 + 0j)
    assert np.max(np.abs(np.diff(g))) < 0.05


@pytest.mark.parametrize("k_p, k_m", MEDIA)
def test_kernel_against_the_formula(probe, k_p, k_m):
    lam = np.array([0.2, 0.9 + 0.1j, 1.3, 2.5 + 0.2j, 4.0, 7.0 - 0.3j])
    z, zp, rho = 0.3, -0.2, 1.7
    got = probe.kernel(k_p, k_m, z, zp, rho, lam)
    want = factors_from_formula(k_p, k_m, z, zp, rho, lam)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("k_p, k_m", MEDIA)
def test_kernel_identities(probe, k_p, k_m):
    lam = np.array([0.1, 0.8 + 0.2j, 1.2 + 0.01j, 3.0, 6.0 + 1.0j])
    F = probe.kernel(k_p, k_m, 0.4, -0.1, 0.9, lam)
    gp = probe.decay_constant(lam, complex(k_p))
    gm = probe.decay_constant(lam, complex(k_m))
    for lhs, rhs in [
        (F[:, 2], (gp - gm) * F[:, 1]),
        (F[:, 3], -gp * F[:, 2]),
        (F[:, 4], -gp * gm * F[:, 1]),
        (F[:, 5], gm * F[:, 2]),
    ]:
        np.testing.assert_allclose(lhs, rhs, rtol=1e-14)


def test_kernel_special_values(probe):
    F0 = probe.kernel(1.0, 1.5 + 0j, 0.5, -0.5, 2.0, np.array([0j]))
    assert np.all(F0 == 0)
    # equal media: F2, F3, F5 vanish, F0 = lam E J0 / gamma, F1 = F0 / k^2
    lam = np.array([0.4, 2.0, 1.0 + 0.3j])
    F = probe.kernel(1.3, 1.3 + 0j, 0.2, -0.1, 0.8, lam)
    assert np.all(F[:, [2, 3, 5]] == 0)
    np.testing.assert_allclose(F[:, 1] * 1.3**2, F[:, 0], rtol=1e-15)
    # rho = 0: J0 = 1, the components are the bare spectral factors
    F = probe.kernel(1.0, 1.5 + 0j, 0.0, 0.0, 0.0, np.array([3.0 + 0j]))
    gp, gm = np.sqrt(8.0), np.sqrt(9.0 - 2.25)
    D = 2.25 * gp + gm
    np.testing.assert_allclose(F[0, :2], [6.0 / (gp + gm), 6.0 / D], rtol=1e-15)


def test_head_and_tail_wrappers(probe):
    k_p, k_m, z, zp, rho, L, delta = 1.0, 1.5 + 0j, 0.3, -0.2, 1.1, 1.65, 0.3
    t = np.array([0.0, L / 2, L, 0.7])
    G = probe.head_values(k_p, k_m, z, zp, rho, L, delta, t)
    assert np.all(G[0] == 0)
    kappa = np.pi / L * delta
    for i in (1, 3):
        lam = t[i] + 1j * delta * np.sin(np.pi * t[i] / L)
        F = probe.kernel(k_p, k_m, z, zp, rho, np.array([lam]))[0]
        np.testing.assert_allclose(G[i], F * (1 + 1j * kappa * np.cos(np.pi * t[i] / L)), rtol=1e-14)
    # at t = L the bow closes up to the rounding of sin(pi)
    F_L = probe.kernel(k_p, k_m, z, zp, rho, np.array([L + 0j]))[0]
    np.testing.assert_allclose(G[2], F_L * (1 - 1j * kappa), rtol=1e-12)
    # the tail is the kernel on the real axis, no Jacobian
    T = probe.tail_values(k_p, k_m, z, zp, rho, np.array([0.5, 2.0, 9.0]))
    np.testing.assert_array_equal(T, probe.kernel(k_p, k_m, z, zp, rho, np.array([0.5, 2.0, 9.0]) + 0j))


def test_hankel_weights_and_their_nan_rules(probe):
    x = np.array([2.0 + 0.5j, 7.0 - 3.0j, 40.0 + 1.0j, 0.3 + 0.0j])
    np.testing.assert_allclose(probe.hankel0(1, x), special.hankel1(0, x), rtol=1e-13)
    np.testing.assert_allclose(probe.hankel0(2, x), special.hankel2(0, x), rtol=1e-13)
    h1 = probe.hankel0(1, np.array([0j, complex(np.nan, 1.0), complex(1.0, np.nan)]))
    assert np.isnan(h1.real).all() and np.isnan(h1.imag).all()
    h2 = probe.hankel0(2, np.array([0j]))
    assert np.isnan(h2[0].real) and h2[0].imag == np.inf


@pytest.mark.parametrize("kind", [0, 1, 2, 7])
def test_ray_integrand(probe, kind):
    k_p, k_m, z, zp, rho = 1.0, 1.5 - 0.05j, 0.2, -0.1, 1.3
    origin = 6.0 + 0j
    direction = complex(ALPHA, BETA if kind != 2 else -BETA)
    t = np.array([0.0, 0.5, 3.0])
    got = probe.ray_values(k_p, k_m, z, zp, rho, origin, direction, kind, t)
    lam = origin + t * direction
    P = factors_from_formula(k_p, k_m, z, zp, 0.0, lam)  # bare factors (J0(0) = 1)
    if kind in (1, 2):
        H = (special.hankel1 if kind == 1 else special.hankel2)(0, lam * rho)
        W = direction * H / 2
    else:
        W = np.full(t.shape, direction)
    np.testing.assert_allclose(got, P * W[:, None], rtol=1e-12)
    # a NaN rho poisons every component
    bad = probe.ray_values(k_p, k_m, z, zp, np.nan, origin, direction, kind, t)
    assert np.isnan(bad).all() == (kind in (1, 2))
