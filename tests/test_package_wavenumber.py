"""near_interface_accel.wavenumber: k = k_0 sqrt(eps_r - i sigma/(omega eps_0))
on the branch Re k >= 0, Im k <= 0 (time dependence e^{+i omega t}).  The
expected values were worked out by hand with mpmath at 30 digits from
eps_0 = 8.8541878188e-12 F/m and c = 299792458 m/s."""

from __future__ import annotations

import cmath
import math

import numpy as np
import pytest

K = 2 * math.pi


@pytest.mark.parametrize("args, want", [
    # gold at 633 nm, lengths in wavelengths
    (dict(eps_r=-11.7 - 1.26j, k_0=K), 1.15558157614847967457910665408 - 21.5228449501945666885232963391j),
    # lossy ground at 1 MHz: eps = 15 - 179.751035723415973i, lengths in metres (k_0 = 2 pi f / c)
    (dict(eps_r=15, frequency=1e6, sigma=0.01),
     0.207147439553323893264135642058 - 0.190581248236647111469923997721j),
    # the same ground, lengths in free-space wavelengths (300 m)
    (dict(eps_r=15.0, k_0=K, frequency=1e6, sigma=0.01),
     K * (9.88371932961079062735682392593 - 9.09328916215260233162412279573j)),
    # glass, and a lossless metal (eps < 0 with Im eps = +0.0 or -0.0: the decaying root)
    (dict(eps_r=2.25, k_0=K), 1.5 * K),
    (dict(eps_r=-4.0, k_0=1.0), -2j),
    (dict(eps_r=complex(-4.0, -0.0), k_0=1.0), -2j),
    # near the plasmon resonance, and free space at 1 GHz
    (dict(eps_r=-1.02 - 0.02j, k_0=1.0), cmath.sqrt(-1.02 - 0.02j)),
    (dict(eps_r=1, frequency=1e9), 2e9 * math.pi / 299792458.0),
])
def test_hand_values(nia, args, want):
    args = dict(args)
    k = nia.wavenumber(args.pop("eps_r"), **args)
    assert isinstance(k, complex)
    assert abs(k - want) <= 1e-14 * abs(want)
    assert k.real >= 0 and k.imag <= 0
    assert nia.lam_mult_bound(K, k) >= 1.1        # six_batch and six_columns take it as k_m


def test_branch_over_the_lower_half_plane(nia):
    """k^2 = k_0^2 eps and Re k >= 0 >= Im k wherever Im eps <= 0."""
    re, im = np.meshgrid(np.linspace(-30, 30, 41), -np.geomspace(1e-6, 50, 20))
    for eps in (re + 1j * im).ravel().tolist() + [0.0, 1.0, -1.0, -1e-300j]:
        k = nia.wavenumber(eps, k_0=3.0)
        assert k.real >= 0 and k.imag <= 0, eps
        assert abs(k * k - 9.0 * eps) <= 1e-14 * 9.0 * abs(eps), eps


def test_lossless_upper_medium_is_a_valid_k_p(nia):
    k_p = nia.wavenumber(1.0, k_0=K)
    assert k_p == complex(K, 0.0)
    k_m = nia.wavenumber(2.25, k_0=K)
    assert nia.six_batch(k_p, k_m, 1.0, 0.1, 0.0).tobytes() == nia.six_batch(K, 1.5 * K, 1.0, 0.1, 0.0).tobytes()


@pytest.mark.parametrize("args, error, message", [
    (dict(eps_r=-11.7 + 1.26j, k_0=K), ValueError,
     r"^eps_r = \(-11\.7\+1\.26j\) is out of range: eps_r must be finite with Im eps_r <= 0.*conjugate"),
    (dict(eps_r=complex(math.nan, 0), k_0=K), ValueError, r"^eps_r = \(nan\+0j\) is out of range"),
    (dict(eps_r=4.0, k_0=-1.0), ValueError, r"^k_0 = -1\.0 is out of range: k_0 .* > 0"),
    (dict(eps_r=4.0, k_0=math.inf), ValueError, r"^k_0 = inf is out of range"),
    (dict(eps_r=4.0, frequency=0.0), ValueError, r"^frequency = 0\.0 is out of range: frequency \(Hz\)"),
    (dict(eps_r=4.0, frequency=1e6, sigma=-0.01), ValueError, r"^sigma = -0\.01 is out of range"),
    (dict(eps_r=1e300, k_0=1e300), ValueError, r"^eps_r = 1e\+300 is out of range: k_0 sqrt\(eps\) overflows"),
    (dict(eps_r="4"), TypeError, r"^eps_r must be a number .*; got str '4'"),
    (dict(eps_r=True, k_0=1.0), TypeError, r"^eps_r must be a number"),
    (dict(eps_r=4.0, k_0="6.28"), TypeError, r"^k_0 must be a real number .*; got str"),
    (dict(eps_r=4.0, k_0=K + 0j), TypeError, r"^k_0 must be a real number .*; got complex"),
    (dict(eps_r=4.0, frequency="1e6"), TypeError, r"^frequency must be a real number"),
    (dict(eps_r=4.0, k_0=1.0, sigma="0.01"), TypeError, r"^sigma must be a real number"),
    (dict(eps_r=4.0), TypeError, r"^wavenumber\(\) needs k_0 \(the free-space wavenumber\) or frequency \(Hz\)$"),
    (dict(eps_r=4.0, k_0=1.0, sigma=0.01), TypeError, r"^sigma = 0\.01 needs frequency \(Hz\)"),
])
def test_refusals(nia, args, error, message):
    with pytest.raises(error, match=message):
        args = dict(args)
        nia.wavenumber(args.pop("eps_r"), **args)
