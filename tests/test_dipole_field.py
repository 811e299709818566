"""dipole_field: the transmitted dyadic of a point dipole below the
interface, against truths no code here produced -- the free-space dyadic in
closed form (mpmath for the phase), mpmath quadrature along another contour,
the stationary-phase far field with Fresnel's transmission coefficients --
and against the six integrals it must agree with, its symmetries, its
determinism and its refusals."""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import mpmath as mp
import numpy as np
import pytest

from helpers import child_env, run_python

import _near_interface_accel_fields as fields_module

TWO_PI = 2 * np.pi
REFERENCE = pathlib.Path(__file__).parent / "reference" / "dipole_fields.json"


def free_dyadic(k, x, y, z, zp=0.0):
    """(k^2 I + grad grad) e^{-ikR}/R at offset (x, y, z - zp), in mpmath at
    40 digits (the phase k R of a point 1e4 wavelengths away needs more than
    a double, and so does z - zp)."""
    with mp.workdps(40):
        X = [mp.mpf(float(x)), mp.mpf(float(y)), mp.mpf(float(z)) - mp.mpf(float(zp))]
        kk = mp.mpf(float(k))
        R = mp.sqrt(sum(v * v for v in X))
        g = mp.exp(-1j * kk * R) / R
        a = kk * kk - 1j * kk / R - 1 / R**2
        b = -kk * kk + 3j * kk / R + 3 / R**2
        return np.array([[complex(g * (a * (i == j) + b * X[i] * X[j] / R**2))
                          for j in range(3)] for i in range(3)])


def rel(G, want):
    """Largest entry error over the largest entry, per point."""
    G, want = np.asarray(G), np.asarray(want)
    return (np.abs(G - want).reshape(-1, 9).max(axis=1)
            / np.abs(want).reshape(-1, 9).max(axis=1))


def points_on_sphere(R, thetas, phi, frac):
    """Observer above, dipole below, offset R at polar angle theta (from the
    vertical) and azimuth phi; frac of the vertical offset below the
    interface."""
    th = np.radians(np.asarray(thetas, dtype=float))
    dz = R * np.cos(th)
    return (R * np.sin(th) * np.cos(phi), R * np.sin(th) * np.sin(phi), (1 - frac) * dz,
            -frac * dz)


# --- equal media: the free-space dyadic ------------------------------------

THETAS = [0.0, 20.0, 45.0, 70.0, 85.0]
EQUAL_FAST = [0.01, 0.1, 1.0, 10.0, 100.0]


def _equal_media_case(nia, wavelengths, rtol):
    k = TWO_PI
    x, y, z, zp = points_on_sphere(wavelengths, THETAS, np.radians(37.0), 0.3)
    G, est = nia.dipole_field(k, k, x, y, z, zp, rtol=rtol, full_output=True)
    want = np.array([free_dyadic(k, *p) for p in zip(x, y, z, zp)])
    return rel(G, want), est


# What the rounding leaves: each node's height factor exp(zp gm - z gp) in
# doubles is off by some 1e-16 of its exponent, k (z - zp) radians (3e-17
# k (z - zp) in the integral, 2e-14 at 100 wavelengths straight above), up
# to k (z - zp) = 1000, beyond which the exponent is carried in
# double-double; the nodes' phases lam rho and the distance rho = hypot(x, y)
# are carried so far out, where in doubles they left 2e-12 ... 9e-12 at 1e4
# wavelengths.
EQUAL_TOL = 1e-13


@pytest.mark.parametrize("wavelengths", EQUAL_FAST)
def test_equal_media_is_the_free_space_dyadic(nia, wavelengths):
    err, _ = _equal_media_case(nia, wavelengths, 1e-10)
    assert err.max() < EQUAL_TOL, err


@pytest.mark.parametrize("wavelengths", [1e3, 1e4])
def test_equal_media_is_the_free_space_dyadic_far_away(nia, wavelengths):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nia.AccuracyWarning)   # estimates near the floor
        err, est = _equal_media_case(nia, wavelengths, 1e-8)
    assert err.max() < EQUAL_TOL, err
    assert (est >= err).all(), (est, err)


@pytest.mark.parametrize("wavelengths", [1e-280, 3e-3, 1.0, 7e3, 1e4, 3e150, 1e300])
def test_the_distance_from_the_offsets_is_carried_in_double_double(wavelengths):
    """rho + rho_lo, rho = hypot(x, y) (within an ulp), is sqrt(x^2 + y^2)
    to 1e-31 rho (mpmath at 60 digits) at every azimuth, on every scale
    whose low parts are normal doubles (squares that would overflow or
    underflow included); 0 where rho is 0 or not finite."""
    from near_interface_accel import _dipole

    rng = np.random.default_rng(41)
    phi = rng.uniform(0, 2 * np.pi, 200)
    x, y = wavelengths * np.cos(phi), wavelengths * rng.uniform(0, 1) * np.sin(phi)
    rho = np.hypot(x, y)
    lo = _dipole._hypot_low(x, y, rho)
    with mp.workdps(60):
        exact = [mp.sqrt(mp.mpf(float(a)) ** 2 + mp.mpf(float(b)) ** 2) for a, b in zip(x, y)]
        err = [abs(mp.mpf(float(r)) + mp.mpf(float(l)) - e) / e for r, l, e in zip(rho, lo, exact)]
    assert max(err) < 1e-31, max(err)
    assert np.count_nonzero(lo) > 150 and (np.abs(lo) <= np.spacing(rho)).all()
    odd = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 3.0, 5e-324])
    got = _dipole._hypot_low(odd, odd[::-1], np.hypot(odd, odd[::-1]))
    assert np.array_equal(got, np.zeros(odd.size))


@pytest.mark.parametrize("kR", [1e3, 1e4])
def test_far_out_on_the_interface_the_phase_is_carried_in_double_double(nia, kR):
    """Observer on the interface, dipole just below it, k R up to 1e4: the
    nodes' phases lam rho in double(-double) as the six integrals take them
    beyond k_max rho = 100.  In plain doubles each node's phase is off by up
    to half an ulp at random, an error growing like 4e-16 (k rho)^2 (the six
    integrals on glass: 8.4e-8 at k R = 1e4); here it stays at round-off."""
    k = TWO_PI
    rho = kR / k
    x, y = rho * np.array([1.0, 0.6]), rho * np.array([0.0, 0.8])
    G, est = nia.dipole_field(k, k, x, y, 0.0, -0.01, rtol=1e-10, full_output=True)
    want = np.array([free_dyadic(k, a, b, 0.01) for a, b in zip(x, y)])
    err = rel(G, want)
    assert err.max() < 1e-16 * kR, err
    assert (est >= err).all(), (est, err)


def test_n_threads_reaches_the_field_engine_and_changes_no_bit(nia, monkeypatch):
    from near_interface_accel import _dipole

    seen = []
    real = _dipole._fields.dipole_batch

    def record(*args, **kwargs):
        seen.append(args[-1])
        return real(*args, **kwargs)

    monkeypatch.setattr(_dipole._fields, "dipole_batch", record)
    x = np.linspace(0.0, 3.0, 7)
    runs = {}
    for n_threads in (1, 2, 0):
        seen.clear()
        runs[n_threads] = nia.dipole_field(TWO_PI, 3 * np.pi - 0.1j, x, 0.4, 0.1, -0.2,
                                           n_threads=n_threads).tobytes()
        assert seen and set(seen) == {n_threads}
    assert runs[1] == runs[2] == runs[0]
    with pytest.raises(ValueError, match="^n_threads = -1 is out of range"):
        nia.dipole_field(TWO_PI, TWO_PI, 0.5, 0.0, 0.1, -0.1, n_threads=-1)


def test_the_cut_is_automatic_unless_given(nia):
    from near_interface_accel import _checks

    k_m = 1.5 * TWO_PI
    auto = _checks.auto_lam_mult(TWO_PI, k_m)
    x = np.array([0.3, 2.0])
    default = nia.dipole_field(TWO_PI, k_m, x, 0.0, 0.1, -0.1)
    assert default.tobytes() == nia.dipole_field(TWO_PI, k_m, x, 0.0, 0.1, -0.1,
                                                 lam_mult=auto).tobytes()
    ten = nia.dipole_field(TWO_PI, k_m, x, 0.0, 0.1, -0.1, lam_mult=10.0)
    assert default.tobytes() != ten.tobytes()
    assert rel(default, ten).max() < 1e-7


def test_equal_media_on_the_axis_and_along_the_interface(nia):
    k = 2.0
    # rho = 0 (one ray, J1(x)/x -> 1/2), and observer and dipole on the
    # interface a little apart (z = zp = 0)
    x = np.array([0.0, 0.0, 0.7, 0.0])
    y = np.array([0.0, 0.0, 0.0, -1.3])
    z = np.array([0.4, 0.0, 0.0, 0.0])
    zp = np.array([-0.2, -0.5, 0.0, 0.0])
    G = nia.dipole_field(k, k, x, y, z, zp, rtol=1e-10)
    want = np.array([free_dyadic(k, *p) for p in zip(x, y, z, zp)])
    assert rel(G, want).max() < 1e-11


# --- two media: the six integrals, and mpmath along another contour ---------

MEDIA = {
    "glass": 1.5 * TWO_PI,
    "gold": complex(mp.sqrt(mp.mpc(-11.7, -1.26))) * TWO_PI,
    "lossy": (1.5 - 0.05j) * TWO_PI,
}


@pytest.mark.parametrize("medium", sorted(MEDIA))
def test_trace_and_zz_follow_from_the_six_integrals(nia, medium):
    """G_rr + G_phph = k_m^2 (I_0 + I_4) and G_zz = k_m^2 (k_p^2 I_1 - I_3 - I_4):
    the J1 weights cancel from the trace, so the six integrals' own engine
    checks the field kernel's J0 parts and the whole Cartesian assembly."""
    k_m = MEDIA[medium]
    x = np.array([0.3, 2.0, 0.0, 5.0, -0.7])
    y = np.array([0.4, -1.0, 0.0, 0.0, 0.2])
    z = np.array([0.2, 0.05, 0.3, 1.0, 0.0])
    zp = np.array([-0.1, -0.02, -0.2, -0.5, -0.03])
    G = nia.dipole_field(TWO_PI, k_m, x, y, z, zp, rtol=1e-12)
    six = nia.six_batch(TWO_PI, k_m, np.hypot(x, y), z, zp, rtol=1e-12)
    k2 = k_m * k_m
    scale = np.abs(G).reshape(-1, 9).max(axis=1)
    trace = G[:, 0, 0] + G[:, 1, 1]
    assert (np.abs(trace - k2 * (six[:, 0] + six[:, 4])) / scale).max() < 1e-12
    zz = k2 * (TWO_PI**2 * six[:, 1] - six[:, 3] - six[:, 4])
    assert (np.abs(G[:, 2, 2] - zz) / scale).max() < 1e-12


def test_zx_minus_xz_is_the_horizontal_derivative_of_i2(nia):
    """G_zx - G_xz = k_m^2 d_x I_2 (I_2 = -(d_z + d_zp) I_1, the TM potential's
    derivatives): G_xz = k_m^2 d_x d_z I_1 carries gamma_p where G_zx =
    -k_m^2 d_x d_zp I_1 carries gamma_m.  d_rho I_2 by a fourth-order
    central difference of six_batch."""
    k_m = 1.5 * TWO_PI - 0.2j
    rho, z, zp, phi = 0.8, 0.15, -0.1, 0.6
    h = 1e-3
    r = rho + h * np.array([-2.0, -1.0, 1.0, 2.0])
    I2 = nia.six_batch(TWO_PI, k_m, r, z, zp, rtol=1e-13)[:, 2]
    d_rho = (I2[0] - 8 * I2[1] + 8 * I2[2] - I2[3]) / (12 * h)
    G = nia.dipole_field(TWO_PI, k_m, rho * np.cos(phi), rho * np.sin(phi), z, zp, rtol=1e-12)
    got = G[2, 0] - G[0, 2]
    want = k_m * k_m * np.cos(phi) * d_rho
    assert abs(got - want) < 1e-7 * np.abs(G).max()
    assert abs(got) > 1e-2 * np.abs(G).max()          # a real difference, not round-off


def _reference_cases():
    if not REFERENCE.exists():
        return []
    return json.loads(REFERENCE.read_text())["cases"]


@pytest.mark.parametrize("case", _reference_cases(), ids=lambda c: c["name"])
def test_against_mpmath_along_another_contour(nia, case):
    k_p, k_m = case["k_p"], complex(*case["k_m"])
    rho, z, zp = case["rho"], case["z"], case["zp"]
    want = np.array([complex(*v) for v in case["values"]])
    # at azimuth 0 the Cartesian entries are the cylindrical ones
    G = nia.dipole_field(k_p, k_m, rho, 0.0, z, zp, rtol=1e-12) / (k_m * k_m)
    got = np.array([G[0, 0], G[1, 1], G[0, 2], G[2, 0], G[2, 2]])
    err = np.abs(got - want).max() / np.abs(want).max()
    assert case["rel_err_est"] < 1e-13
    assert err < 1e-11, (case["name"], err)


def test_reference_covers_every_medium():
    media = {c["medium"] for c in _reference_cases()}
    assert media == {"glass", "silicon", "gold", "ground"}


# --- far field: stationary phase with Fresnel transmission ------------------

def _gamma(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def far_field(k_p, k_m, theta, phi, r, zp):
    """G ~ i k_p cos(theta) F e^{-i k_p r}/r, the stationary point of the
    plane-wave spectrum at kappa = k_p sin(theta) (cos phi, sin phi), with
    F = e^{gamma_m zp} (k_m^2/gamma_m) [t_s s s + t_p p_p p_m],
    t_s = 2 gamma_m/(gamma_m + gamma_p), t_p = 2 k_m k_p gamma_m / D,
    p = (k_z kappa-hat - lam z-hat)/k, k_z = -i gamma."""
    lam = k_p * np.sin(theta)
    gp = 1j * k_p * np.cos(theta)
    gm = _gamma(lam + 0j, k_m)
    kh = np.array([np.cos(phi), np.sin(phi), 0.0])
    s = np.array([-np.sin(phi), np.cos(phi), 0.0])
    ez = np.array([0.0, 0.0, 1.0])
    ts = 2 * gm / (gm + gp)
    tp = 2 * k_m * k_p * gm / (k_m * k_m * gp + k_p * k_p * gm)
    pp = (-1j * gp * kh - lam * ez) / k_p
    pm = (-1j * gm * kh - lam * ez) / k_m
    F = np.exp(gm * zp) * (k_m * k_m / gm) * (ts * np.outer(s, s) + tp * np.outer(pp, pm))
    return 1j * k_p * np.cos(theta) * F * np.exp(-1j * k_p * r) / r


@pytest.mark.parametrize("medium", ["glass", "gold"])
def test_far_field_is_the_stationary_phase_formula(nia, medium):
    """At k_p r = 1e4, polar angles 0 to 89 degrees: within the formula's own
    error, which is about 1/(k_p r cos theta) relative to the largest entry
    (the stationary point nears the branch point k_p at grazing angles); and
    doubling r halves the difference, so it is the asymptotic's error."""
    k_p, k_m, zp, phi = TWO_PI, MEDIA[medium], -0.1, 0.3
    thetas = np.array([0.0, 10, 30, 45, 60, 75, 85, 89])
    errs = []
    for kr in (1e4, 2e4):
        r = kr / k_p
        th = np.radians(thetas)
        G = nia.dipole_field(k_p, k_m, r * np.sin(th) * np.cos(phi), r * np.sin(th) * np.sin(phi),
                             r * np.cos(th), zp)
        want = np.array([far_field(k_p, k_m, t, phi, r, zp) for t in th])
        errs.append(rel(G, want))
    bound = 4.0 / (1e4 * np.cos(np.radians(thetas)))
    assert (errs[0] < bound).all(), errs[0] / bound
    ratio = errs[0] / errs[1]
    assert ((ratio > 1.6) & (ratio < 2.5)).all(), ratio


# --- symmetries ------------------------------------------------------------

def test_rotating_the_offset_rotates_the_tensor(nia):
    k_m = (1.5 - 0.05j) * TWO_PI
    x0, y0, z, zp = 0.9, 0.35, 0.1, -0.15
    G0 = nia.dipole_field(TWO_PI, k_m, x0, y0, z, zp, rtol=1e-12)
    for a in (0.3, 1.2, np.pi / 2, 2.5, -2.0):
        c, s = np.cos(a), np.sin(a)
        Q = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
        G = nia.dipole_field(TWO_PI, k_m, c * x0 - s * y0, s * x0 + c * y0, z, zp, rtol=1e-12)
        assert np.abs(G - Q @ G0 @ Q.T).max() < 1e-13 * np.abs(G0).max()


def test_dipole_along_x_gives_no_e_y_on_the_x_axis(nia):
    x = np.array([-3.0, -0.5, 0.2, 1.0, 4.0])
    G = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, x, 0.0, 0.2, -0.1)
    assert (G[:, 1, 0] == 0).all() and (G[:, 0, 1] == 0).all()
    assert (G[:, 1, 2] == 0).all() and (G[:, 2, 1] == 0).all()
    assert (np.abs(G[:, 0, 0]) > 0).all()


def test_broadcasting_and_shapes(nia):
    from near_interface_accel import _checks

    x = np.linspace(-1, 1, 4)[:, None, None]
    y = np.array([0.0, 0.5])[None, :, None]
    z = np.array([0.1, 0.3, 0.6])
    # on the batch path (an explicit cut) each point is computed on its own:
    # the point alone has the bits of its place in the broadcast
    cut = _checks.auto_lam_mult(TWO_PI, 1.5 * TWO_PI)
    G = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, x, y, z, -0.05, lam_mult=cut)
    assert G.shape == (4, 2, 3, 3, 3) and G.dtype == np.complex128
    one = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, x[2, 0, 0], y[0, 1, 0], z[1], -0.05)
    assert one.shape == (3, 3)
    assert np.array_equal(one, G[2, 1, 1])
    # by default the points that share a rho go to the column path, to rtol
    Gd, est = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, x, y, z, -0.05, full_output=True)
    assert Gd.shape == G.shape and est.shape == G.shape[:-2]
    assert rel(Gd, G).max() < 1e-8
    empty = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, np.zeros((0, 2)), 0.0, 0.1, -0.1)
    assert empty.shape == (0, 2, 3, 3)


def test_full_output_estimates_bound_the_error(nia):
    """Glass at rtol 1e-6, 1e-9: the estimate relative to the point's largest
    entry is at least the error against a run at rtol 1e-13, wherever the
    error is above round-off."""
    k_m = 1.5 * TWO_PI
    x, y, z, zp = (np.array([0.3, 1.5, 4.0, 0.0]), np.array([0.2, 0.0, -1.0, 0.0]),
                   np.array([0.1, 0.02, 0.5, 0.3]), np.array([-0.2, -0.01, -0.1, -0.05]))
    best = nia.dipole_field(TWO_PI, k_m, x, y, z, zp, rtol=1e-12)
    for rtol in (1e-6, 1e-9):
        G, est = nia.dipole_field(TWO_PI, k_m, x, y, z, zp, rtol=rtol, full_output=True)
        err = rel(G, best)
        assert est.shape == (4,) and (est >= 0).all()
        assert (est >= err - 1e-12).all(), (est, err)
        assert (est < 10 * rtol).all()


# --- determinism -----------------------------------------------------------

DETERMINISM = """
import numpy as np, near_interface_accel as nia
x = np.linspace(0.0, 3.0, 13); y = 0.4
G, e = nia.dipole_field(2 * np.pi, 3 * np.pi - 0.1j, x, y, 0.1, -0.2, full_output=True)
print(G.tobytes().hex()[:4000] + G.tobytes().hex()[-4000:], e.tobytes().hex())
"""


def test_bits_do_not_depend_on_threads_or_vector_path(nia):
    runs = []
    for env in ({"OMP_NUM_THREADS": "1"}, {"OMP_NUM_THREADS": "2"},
                {"NEAR_INTERFACE_SIMD": "scalar"}, {"NEAR_INTERFACE_SIMD": "sse2"},
                {"NEAR_INTERFACE_SIMD": "avx"}, {}):
        res = run_python(DETERMINISM, env=child_env(fields_module, **env), timeout=600)
        assert res.returncode == 0, res.stderr[-2000:]
        runs.append(res.stdout)
    assert all(r == runs[0] for r in runs)


# --- bad input -------------------------------------------------------------

def test_the_dipole_at_the_observer_gives_a_nan_tensor_and_a_warning(nia):
    with pytest.warns(nia.SourcePointWarning, match=r"1 of 3 points .* index \(1,\)"):
        G, e = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, [0.5, 0.0, 0.0], 0.0, [0.0, 0.0, 0.1],
                                0.0, full_output=True)
    assert np.isnan(G[1]).all() and np.isnan(e[1])
    assert np.isfinite(G[[0, 2]]).all()      # the rest is computed
    with warnings.catch_warnings():
        warnings.simplefilter("error", nia.SourcePointWarning)
        with pytest.raises(nia.SourcePointWarning):
            nia.dipole_field(TWO_PI, TWO_PI, 0.0, 0.0, 0.0, 0.0)


def test_nan_infinite_and_huge_positions(nia):
    x = np.array([np.nan, np.inf, -np.inf, 0.3, 1e300, 1e7])
    y = np.array([0.0, 0.0, 0.0, np.nan, 0.0, 0.0])
    with pytest.warns(nia.AccuracyWarning, match="2 of 6 points lie beyond k R"):
        G, e = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, x, y, 0.1, -0.1, full_output=True)
    assert np.isnan(G).all() and np.isnan(e).all()
    with pytest.warns(nia.AccuracyWarning, match="beyond k R"):
        G = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, 0.5, 0.0, np.array([0.1, np.inf, 1e300]), -0.1)
    assert np.isfinite(G[0]).all() and np.isnan(G[1:]).all()


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(z=-0.1), ValueError, r"^z = -0.1 is out of range: z \(observation height\)"),
    (dict(z=[0.1, np.nan]), ValueError, r"^z\[1\] = nan is out of range"),
    (dict(zp=0.2), ValueError, r"^zp = 0.2 is out of range: zp \(source height\)"),
    (dict(x="1.0"), TypeError, r"^x must hold real numbers"),
    (dict(y=[1j]), TypeError, r"^y must hold real numbers"),
    (dict(x=np.zeros(3), y=np.zeros(2)), ValueError, r"^x, y, z and zp do not broadcast"),
    (dict(x=[[1.0], [1.0, 2.0]]), ValueError, r"^x cannot be made into an array"),
    (dict(rtol="1e-8"), TypeError, r"^rtol must be a real number"),
    (dict(k_m="glass"), TypeError, r"^k_m"),
    (dict(k_p=-1.0), ValueError, r"^k_p = -1.0 is out of range"),
    (dict(full_output=1), TypeError, r"^full_output must be True or False"),
    (dict(depth=30), ValueError, r"^depth = 30 is out of range"),
])
def test_refusals_name_the_argument(nia, kwargs, error, match):
    args = dict(k_p=TWO_PI, k_m=1.5 * TWO_PI, x=0.5, y=0.0, z=0.1, zp=-0.1)
    args.update(kwargs)
    with pytest.raises(error, match=match):
        nia.dipole_field(**args)


def test_the_engine_refuses_what_the_batch_entry_refuses(rule8):
    gx, gw = rule8
    one = np.array([0.5])
    with pytest.raises(ValueError, match="need z >= 0 >= zp"):
        fields_module.dipole_batch(1.0, 1.5, one, -one, -one, 1e-8, 10.0, 20, 0.3, gx, gw)
    with pytest.raises(ValueError, match="need R > 0"):
        fields_module.dipole_batch(1.0, 1.5, 0 * one, 0 * one, 0 * one, 1e-8, 10.0, 20, 0.3,
                                   gx, gw)
    with pytest.raises(ValueError, match="same length"):
        fields_module.dipole_batch(1.0, 1.5, one, np.zeros(2), -one, 1e-8, 10.0, 20, 0.3, gx, gw)


def test_stub_of_the_field_module_matches_it():
    import ast

    here = pathlib.Path(fields_module.__file__).parent
    root = pathlib.Path(__file__).resolve().parents[1]
    beside = here / "_near_interface_accel_fields.pyi"
    package = here / "_near_interface_accel_fields-stubs" / "__init__.pyi"
    assert beside.read_bytes() == package.read_bytes() == \
        (root / "module" / "_near_interface_accel_fields.pyi").read_bytes()
    tree = ast.parse(beside.read_text())
    functions = {n.name: [a.arg for a in n.args.args] for n in tree.body
                 if isinstance(n, ast.FunctionDef)}
    assert {n for n in dir(fields_module) if not n.startswith("_")} == set(functions)
    first = fields_module.dipole_batch.__doc__.splitlines()[0]
    shown = [part.split(":")[0].strip()
             for part in first[len("dipole_batch("):].split(") ->")[0].split(", ") if ":" in part]
    assert functions["dipole_batch"] == shown


INTERRUPTED = """
    import signal, sys, time
    import numpy as np
    import _near_interface_accel_fields as fields
    signal.signal(signal.SIGINT, signal.default_int_handler)
    gx, gw = np.polynomial.legendre.leggauss(8)
    args = (1.0, 1.5 - 0.01j, [0.5], [0.1], [-0.1], 1e-10, 10.0, 20, 0.3, gx, gw)
    before = fields.dipole_batch(*args)[0]
    print("started", flush=True)
    try:
        # two points a million wavelengths out on the interface, one per
        # thread: each would bisect for hours inside a single point
        fields.dipole_batch(1.0, 1.5 - 0.01j, [1e7, 2e7], [0.0, 0.0], [0.0, 0.0], 1e-12, 10.0,
                            24, 0.3, gx, gw)
        print("completed", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    after = fields.dipole_batch(*args)[0]
    print("same bits" if np.array_equal(before.view(np.uint64), after.view(np.uint64)) else "new")
"""


def test_sigint_stops_the_field_engine_inside_a_point():
    env = dict(os.environ, **child_env(fields_module), OMP_NUM_THREADS="2")
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(INTERRUPTED)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "started"
        time.sleep(1.0)                          # well inside the call
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=600)   # a hang guard only
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.splitlines() == ["interrupted", "same bits"], out
