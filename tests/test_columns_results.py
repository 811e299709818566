"""near_interface_six_columns: what comes back.

Truth that no code here produced: the Sommerfeld identity and its height
derivatives for equal media, and a real-axis quadrature in SciPy for unequal
media.  Then agreement with the adaptive batch routine as a function of the
column resolution p, bit-identity whatever the thread count or the way a
column's members are shared among threads, and rows in member order."""

from __future__ import annotations

import functools
import json
import os
import warnings

import numpy as np
import pytest
from scipy import integrate, special

from helpers import child_env, run_python

LOSSLESS = 1.5 + 0j
LOSSY = 1.5 - 0.05j
METAL = complex(np.sqrt(-2 - 0.2j))           # eps = -2 - 0.2i, a lossy plasmonic medium
MEDIA = {"lossless": LOSSLESS, "lossy": LOSSY, "metal": METAL}


def columns(accel, rule, k_p, k_m, rho, sizes, z, zp, *, p, lam_mult=10.0, detour=0.3,
            n_threads=0):
    gx, gw = rule
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    return accel.near_interface_six_columns(k_p, k_m, np.asarray(rho, float), offsets,
                                            np.asarray(z, float), np.asarray(zp, float),
                                            lam_mult, p, detour, n_threads, gx, gw)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


# --------------------------------------------------------- equal media: closed forms

def sommerfeld(k, rho, z, zp):
    """Equal media: I0 = int lam J0(lam rho) e^{-gamma h}/gamma = e^{-ikR}/R,
    I1 = I0 / k^2 and I4 = -(1/k^2) d^2/dh^2 (e^{-ikR}/R), h = z - zp."""
    rho, h = np.asarray(rho, float), np.asarray(z, float) - np.asarray(zp, float)
    R = np.hypot(rho, h)
    g = np.exp(-1j * k * R) / R
    dg = np.exp(-1j * k * R) * (-1j * k / R - 1 / R**2)                       # dg/dR
    d2g = np.exp(-1j * k * R) * (-k**2 / R + 2j * k / R**2 + 2 / R**3)         # d2g/dR2
    d2g_dh2 = d2g * h**2 / R**2 + dg * (1 / R - h**2 / R**3)
    return g, g / k**2, -d2g_dh2 / k**2


# name: (rho of the column, member heights z, member source heights zp)
EQUAL_MEDIA_COLUMNS = {
    "on the axis, h > 0": (0.0, [0.5, 1.0, 2.0, 0.05], [-0.1, 0.0, -1.0, 0.0]),
    "on the interface, rho = 1": (1.0, [0.0], [0.0]),
    "close, h = 0 and h > 0": (0.05, [0.0, 0.01, 0.2], [0.0, -0.02, 0.0]),
    "a stack of heights": (2.0, [0.0, 0.1, 0.3, 1.0, 3.0, 0.0], [0.0, -0.1, -0.2, 0.0, -1.0, -4.0]),
    "far above the interface": (0.5, [50.0, 200.0, 1000.0], [0.0, -1.0, 0.0]),
    "far along the interface": (20.0, [0.0, 1.0, 0.0], [0.0, -2.0, -5.0]),
    "next to the source": (1e-6, [0.0, 1e-6, 0.0, 3e-6], [0.0, 0.0, -1e-300, -1e-6]),
    "on the axis next to the source": (0.0, [1e-100, 1e-9], [0.0, -1e-9]),
}
# Worst relative errors measured (k = 1, lam_mult = 10, 8-point Gauss rule):
#
#   column                          p = 3: I0, I1   I4        p = 5: I0, I1   I4
#   on the axis, h > 0                2.6e-12     2.2e-14       5.1e-16     3.9e-16
#   on the interface, rho = 1         6.9e-13     1.2e-13       5.0e-15     1.9e-13
#   close, h = 0 and h > 0            1.9e-13     8.7e-16       5.7e-16     7.0e-16
#   a stack of heights                8.5e-13     6.4e-14       5.1e-15     1.3e-13
#   far above the interface           2.7e-13     2.6e-13       3.7e-14     3.7e-14
#   far along the interface           1.0e-07     9.3e-10       1.4e-14     7.5e-14
#   next to the source                3.9e-16     5.7e-16       5.0e-16     6.5e-16
#   on the axis next to the source    2.4e-16     4.4e-16       1.4e-16     1.6e-16
#
# At p = 3 the far-along column (rho = 20, 20 Bessel periods per unit of
# lam) is still resolving the oscillation; by p = 5 everything sits at
# rounding level.  I4 on the interface (h = 0) is the hardest at p = 5: it is
# a second derivative whose spectral integrand grows like lam^2.  Next to the
# source (R down to 1e-100) the 1/R singularity is carried by the far rays
# (the ladder reaches 60 decay lengths 60 sqrt(2) / (h_min + rho)).
EQUAL_MEDIA_TOL = {
    # p: (tolerance for I0 and I1, tolerance for I4), "far along" separately
    3: {"near": (2e-11, 2e-12), "far along the interface": (5e-7, 5e-9)},
    5: {"near": (1e-13, 1e-12), "far along the interface": (1e-13, 1e-12)},
}


@pytest.mark.parametrize("p", sorted(EQUAL_MEDIA_TOL))
@pytest.mark.parametrize("name", list(EQUAL_MEDIA_COLUMNS))
def test_equal_media_reproduce_the_sommerfeld_identity(accel, rule8, name, p):
    k = 1.0
    rho, z, zp = EQUAL_MEDIA_COLUMNS[name]
    out = columns(accel, rule8, k, k + 0j, [rho], [len(z)], z, zp, p=p)
    i0, i1, i4 = sommerfeld(k, rho, z, zp)
    err = [np.max(np.abs(out[:, c] - ref) / np.abs(ref)) for c, ref in ((0, i0), (1, i1), (4, i4))]
    print(f"equal media, {name}, p = {p}: I0 {err[0]:.1e}  I1 {err[1]:.1e}  I4 {err[2]:.1e}")
    tol01, tol4 = EQUAL_MEDIA_TOL[p].get(name, EQUAL_MEDIA_TOL[p]["near"])
    assert max(err[0], err[1]) <= tol01
    assert err[2] <= tol4
    # no reflection between identical media: the difference terms are exactly 0
    assert (out[:, [2, 3, 5]] == 0).all()


def test_equal_media_converge_with_p(accel, rule8):
    """Each step of p halves every panel: the far column's error must fall by
    orders of magnitude per step until it reaches rounding."""
    rho, z, zp = EQUAL_MEDIA_COLUMNS["far along the interface"]
    i0 = sommerfeld(1.0, rho, z, zp)[0]
    errs = []
    for p in range(1, 6):
        out = columns(accel, rule8, 1.0, 1.0 + 0j, [rho], [len(z)], z, zp, p=p)
        errs.append(np.max(np.abs(out[:, 0] - i0) / np.abs(i0)))
    print("far column, I0 error for p = 1..5:", " ".join(f"{e:.1e}" for e in errs))
    assert all(b < a / 20 for a, b in zip(errs[:3], errs[1:4]))
    assert errs[-1] < 1e-13


# ------------------------------------------- unequal media: real-axis quadrature

def spectral_factors(lam, k_p, k_m, rho, z, zp):
    """The six integrands on the real axis, gamma = sqrt(i(lam+k)) sqrt(-i(lam-k))."""
    gp = np.sqrt(1j * (lam + k_p)) * np.sqrt(-1j * (lam - k_p))
    gm = np.sqrt(1j * (lam + k_m)) * np.sqrt(-1j * (lam - k_m))
    n = 2 * lam * np.exp(zp * gm - z * gp) * special.j0(lam * rho)
    d = k_m**2 * gp + k_p**2 * gm
    c1 = n / d
    q = (gp - gm) * c1
    return np.array([n / (gp + gm), c1, q, -gp * q, -gp * gm * c1, gm * q])


@functools.lru_cache(maxsize=None)
def real_axis_truth(k_p, k_m, rho, z, zp):
    """For h = z - zp > 0 the integrands decay like e^{-lam h}: integrate along
    the real axis up to e^{-75}, piece by piece between the branch points and
    the zeros-spacing of J0, with SciPy's adaptive quadrature."""
    top = 75.0 / (z - zp)
    cuts = {0.0, top, k_p, abs(k_m.real)}
    if rho > 0:
        cuts |= set(np.arange(1, int(top * rho / np.pi) + 1) * np.pi / rho)
    cuts = sorted(c for c in cuts if 0 <= c <= top)
    total = np.zeros(6, complex)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for a, b in zip(cuts[:-1], cuts[1:]):
            for part, unit in ((np.real, 1), (np.imag, 1j)):
                total += unit * integrate.quad_vec(
                    lambda lam: part(spectral_factors(lam, k_p, k_m, rho, z, zp)), a, b,
                    epsabs=1e-300, epsrel=1e-13, limit=2000)[0]
    return total


REAL_AXIS_POINTS = [(0.0, 0.5, -0.5), (1.5, 0.7, -0.3), (4.0, 0.5, 0.0), (0.3, 0.2, -0.3)]
# Worst relative error (of the row's largest value), measured:
#   p = 3: lossless 2.7e-14, lossy 1.8e-14, metal 4.3e-13
#   p = 5: lossless 4.0e-15, lossy 5.7e-15, metal 6.1e-15
REAL_AXIS_TOL = {3: 3e-12, 5: 5e-14}


@pytest.mark.parametrize("p", sorted(REAL_AXIS_TOL))
@pytest.mark.parametrize("medium", list(MEDIA))
def test_unequal_media_against_real_axis_quadrature(accel, rule8, medium, p):
    k_m = MEDIA[medium]
    worst = 0.0
    for rho, z, zp in REAL_AXIS_POINTS:
        out = columns(accel, rule8, 1.0, k_m, [rho], [1], [z], [zp], p=p)[0]
        ref = real_axis_truth(1.0, k_m, rho, z, zp)
        worst = max(worst, np.max(np.abs(out - ref)) / np.max(np.abs(ref)))
    print(f"real-axis truth, {medium}, p = {p}: {worst:.1e}")
    assert worst <= REAL_AXIS_TOL[p]


# --------------------------------------------------- agreement with the batch path

# One member per column, so each column's rule uses the member's own height:
# the two routines integrate the same functions along contours with the same
# plan (head, tail, rays), one with a fixed rule, one adaptively.
BATCH_RHO = [0.0, 0.0, 1.0, 0.1, 0.7, 0.7, 5.0, 5.0, 20.0, 20.0, 20.0]
BATCH_Z = [0.5, 0.05, 0.0, 0.0, 0.2, 0.0, 0.0, 0.5, 0.0, 1.0, 0.1]
BATCH_ZP = [-0.1, -0.3, 0.0, 0.0, -0.1, -0.3, 0.0, -0.5, 0.0, -2.0, 0.0]
BATCH_RTOL = 1e-12
# Worst relative difference per row (to the row's largest |value|), measured
# against the batch at rtol 1e-12 (8-point rule, lam_mult 10, depth 40):
#
#   p     lossless   lossy      metal      worst point
#   2     3.4e-07    2.2e-09    1.6e-09    rho = 20, h = 3 (lossless, lossy); rho = 0.7 (metal)
#   3     5.7e-09    1.4e-12    1.1e-12
#   4     1.9e-11    5.4e-13    2.8e-13
#   5     5.8e-12    1.2e-12    3.0e-13    rho = 20, h = 0: the batch's own rtol
#   6     5.7e-12    1.2e-12    3.3e-13
#
# From p = 5 on the difference no longer falls: it is the adaptive routine's
# error at rtol 1e-12 (the column rule reproduces the equal-media closed form
# to 1e-14 at the same rho = 20, h = 0).
BATCH_BOUND = {2: 2e-6, 3: 3e-8, 4: 1e-10, 5: 3e-11, 6: 3e-11}


@functools.lru_cache(maxsize=None)
def batch_reference(accel, k_m):
    gx, gw = np.polynomial.legendre.leggauss(8)
    return accel.near_interface_six_batch(1.0, k_m, np.array(BATCH_RHO), np.array(BATCH_Z),
                                          np.array(BATCH_ZP), BATCH_RTOL, 10.0, 40, 0.3, gx, gw)


@pytest.mark.parametrize("p", sorted(BATCH_BOUND))
@pytest.mark.parametrize("medium", list(MEDIA))
def test_agreement_with_the_adaptive_batch(accel, rule8, medium, p):
    k_m = MEDIA[medium]
    ref = batch_reference(accel, k_m)
    out = columns(accel, rule8, 1.0, k_m, BATCH_RHO, [1] * len(BATCH_RHO), BATCH_Z, BATCH_ZP, p=p)
    rel = np.max(np.abs(out - ref), axis=1) / np.max(np.abs(ref), axis=1)
    print(f"columns vs batch, {medium}, p = {p}: worst {rel.max():.1e} at point {rel.argmax()}")
    assert rel.max() <= BATCH_BOUND[p]


def test_a_members_value_does_not_depend_on_its_company(accel, rule8):
    """A member's integrals are the same whichever column-mates set the rule
    (h_min changes the contour's extent, not the integral)."""
    k_m, rho = LOSSY, 1.3
    z, zp = np.array([0.4, 0.0, 2.0]), np.array([-0.4, 0.0, -1.0])
    together = columns(accel, rule8, 1.0, k_m, [rho], [3], z, zp, p=5)
    alone = columns(accel, rule8, 1.0, k_m, [rho] * 3, [1, 1, 1], z, zp, p=5)
    np.testing.assert_allclose(together, alone, rtol=0, atol=1e-13 * np.abs(alone).max())


def test_rows_are_the_column_rule_summed_at_the_columns_smallest_separation(accel, probe, rule8):
    """Each row is the member sum over its column's rule, built once with the
    smallest z - zp of the column, bit for bit."""
    k_p, k_m, rho, p = 1.0, METAL, 0.8, 3
    z, zp = np.array([0.9, 0.35, 2.0, 0.5]), np.array([-0.1, -0.05, -1.0, -0.2])
    out = columns(accel, rule8, k_p, k_m, [rho], [4], z, zp, p=p)
    h_min = float(np.min(z - zp))
    nodes, weights = probe.column_rule(rho, k_p, k_m, h_min, 10.0, p, 0.3, *rule8)
    gp, gm, coef = probe.column_factors(k_p, k_m, nodes, weights)
    for j in range(4):
        assert np.array_equal(bits(out[j]), bits(probe.column_member(gp, gm, coef, z[j], zp[j])))
    # the first member's own separation would have given another rule
    nodes, weights = probe.column_rule(rho, k_p, k_m, 1.0, 10.0, p, 0.3, *rule8)
    own = probe.column_member(*probe.column_factors(k_p, k_m, nodes, weights), z[0], zp[0])
    assert not np.array_equal(bits(out[0]), bits(own))


# ------------------------------------------------------------ threads and order

def mixed_columns():
    """Columns of very different sizes (and an empty one), so that for T > 1
    some are whole units and some are shared member by member."""
    rng = np.random.default_rng(2024)
    rho = np.array([0.0, 0.5, 2.0, 7.0, 1.0, 3.3, 0.05])
    sizes = [3, 40, 1, 0, 7, 120, 2]
    n = sum(sizes)
    z = rng.uniform(0.0, 1.5, n)
    zp = -rng.uniform(0.0, 1.5, n)
    z[::5] = 0.0
    zp[::7] = 0.0
    z[0] = 0.2                              # keep the axis column off R = 0
    return rho, sizes, z, zp


@pytest.fixture(scope="module")
def single_thread_reference(accel):
    rho, sizes, z, zp = mixed_columns()
    rule = np.polynomial.legendre.leggauss(8)
    return columns(accel, rule, 1.0, LOSSY, rho, sizes, z, zp, p=3, n_threads=1)


@pytest.mark.parametrize("n_threads", [2, 5, 0, -3, 2**31 - 1, -(2**31)])
def test_bit_identical_for_every_thread_request(accel, rule8, single_thread_reference, n_threads):
    rho, sizes, z, zp = mixed_columns()
    out = columns(accel, rule8, 1.0, LOSSY, rho, sizes, z, zp, p=3, n_threads=n_threads)
    assert np.array_equal(bits(out), bits(single_thread_reference))


@pytest.mark.parametrize("omp_threads", [1, 2, 5])
def test_bit_identical_for_every_runtime_thread_count(accel, single_thread_reference, tmp_path,
                                                      omp_threads):
    """The default count comes from the OpenMP runtime (OMP_NUM_THREADS): with
    5 threads the two biggest columns are split, with 2 the biggest, with 1
    none; a fresh interpreter per setting."""
    target = tmp_path / "rows.npy"
    code = f"""
        import numpy as np
        import {accel.__name__} as accel
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_columns_results import columns, mixed_columns, LOSSY
        rho, sizes, z, zp = mixed_columns()
        rule = np.polynomial.legendre.leggauss(8)
        np.save({str(target)!r}, columns(accel, rule, 1.0, LOSSY, rho, sizes, z, zp, p=3, n_threads=0))
    """
    res = run_python(code, env=child_env(accel, OMP_NUM_THREADS=omp_threads))
    assert res.returncode == 0, res.stderr
    assert np.array_equal(bits(np.load(target)), bits(single_thread_reference))


def test_split_column_equals_the_same_column_as_a_unit(accel, tmp_path):
    """One column of 100 members next to ten one-member columns, with two
    threads: 100 > ceil(110 / 2), so its rule is built once and its members
    are shared by both threads.  Alone with n_threads = 1 it is a unit.  The
    rows must agree bit for bit."""
    target = tmp_path / "rows.npz"
    code = f"""
        import numpy as np
        import {accel.__name__} as accel
        rng = np.random.default_rng(99)
        gx, gw = np.polynomial.legendre.leggauss(8)
        zb, zpb = rng.uniform(0, 1, 100), -rng.uniform(0, 1, 100)
        zs, zps = rng.uniform(0, 1, 10), -rng.uniform(0, 1, 10)
        big_first = accel.near_interface_six_columns(
            1.0, {METAL!r}, np.concatenate([[1.7], np.linspace(0.1, 9, 10)]),
            np.concatenate([[0], 100 + np.arange(11)]).astype(np.int64),
            np.concatenate([zb, zs]), np.concatenate([zpb, zps]), 10.0, 3, 0.3, 2, gx, gw)
        big_last = accel.near_interface_six_columns(
            1.0, {METAL!r}, np.concatenate([np.linspace(0.1, 9, 10), [1.7]]),
            np.concatenate([np.arange(11), [110]]).astype(np.int64),
            np.concatenate([zs, zb]), np.concatenate([zps, zpb]), 10.0, 3, 0.3, 2, gx, gw)
        unit = accel.near_interface_six_columns(
            1.0, {METAL!r}, np.array([1.7]), np.array([0, 100]), zb, zpb, 10.0, 3, 0.3, 1, gx, gw)
        smalls = accel.near_interface_six_columns(
            1.0, {METAL!r}, np.linspace(0.1, 9, 10), np.arange(11), zs, zps, 10.0, 3, 0.3, 1, gx, gw)
        np.savez({str(target)!r}, big_first=big_first, big_last=big_last, unit=unit, smalls=smalls)
    """
    res = run_python(code, env=child_env(accel, OMP_NUM_THREADS=2))
    assert res.returncode == 0, res.stderr
    got = np.load(target)
    assert np.array_equal(bits(got["big_first"][:100]), bits(got["unit"]))
    assert np.array_equal(bits(got["big_last"][10:]), bits(got["unit"]))
    assert np.array_equal(bits(got["big_first"][100:]), bits(got["smalls"]))
    assert np.array_equal(bits(got["big_last"][:10]), bits(got["smalls"]))


def test_rows_follow_the_members_when_columns_are_permuted(accel, rule8):
    rho, sizes, z, zp = mixed_columns()
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    ref = columns(accel, rule8, 1.0, LOSSY, rho, sizes, z, zp, p=3)
    order = [5, 3, 0, 6, 2, 4, 1]
    members = np.concatenate([np.arange(offsets[c], offsets[c + 1]) for c in order])
    out = columns(accel, rule8, 1.0, LOSSY, rho[order], [sizes[c] for c in order],
                  z[members], zp[members], p=3)
    assert np.array_equal(bits(out), bits(ref[members]))


def test_rows_follow_the_members_within_a_column(accel, rule8):
    """Reordering a column's members leaves its rule (built from the smallest
    separation) unchanged, so the rows are permuted exactly."""
    rng = np.random.default_rng(5)
    z, zp = rng.uniform(0, 1, 9), -rng.uniform(0, 1, 9)
    ref = columns(accel, rule8, 1.0, LOSSLESS, [0.9], [9], z, zp, p=3)
    perm = rng.permutation(9)
    out = columns(accel, rule8, 1.0, LOSSLESS, [0.9], [9], z[perm], zp[perm], p=3)
    assert np.array_equal(bits(out), bits(ref[perm]))
    # and each row is the member's own: distinct heights give distinct rows
    assert len({tuple(r) for r in ref.round(12).tolist()}) == 9


def test_negative_zero_rho_is_the_axis(accel, rule8):
    z, zp = [0.3, 1.0], [-0.2, 0.0]
    plus = columns(accel, rule8, 1.0, LOSSY, [0.0], [2], z, zp, p=3)
    minus = columns(accel, rule8, 1.0, LOSSY, [-0.0], [2], z, zp, p=3)
    assert np.array_equal(bits(plus), bits(minus))


def test_lock_is_released_and_python_threads_may_call_at_once(accel, tmp_path):
    """While a column call integrates, another Python thread keeps running
    (the interpreter lock is released around the work, including the serial
    rule building of a split column), and several Python threads calling at
    once get exactly the rows they get one after the other.

    With an enormous switch interval the interpreter never takes the lock
    from a thread by force, so a spinner thread can run during the call only
    if the call itself lets go of the lock: its ticks while the call is in
    progress are exactly 0 otherwise, however fast or slow the machine."""
    code = f"""
        import json, sys, threading, time
        import numpy as np
        import {accel.__name__} as accel
        gx, gw = np.polynomial.legendre.leggauss(8)

        def call(sizes, n_threads, p=9, k_m=1.5 + 0j):
            n = sum(sizes)
            offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
            rho = np.array([200.0] + [1.0] * (len(sizes) - 1))
            return accel.near_interface_six_columns(
                1.0, k_m, rho, offsets, np.linspace(0.1, 0.3, n), np.full(n, -0.1),
                10.0, p, 0.3, n_threads, gx, gw)

        sys.setswitchinterval(1e6)
        progress = {{}}
        for name, sizes, n_threads in (("unit", [1], 1), ("split", [3, 1], 2)):
            stop, in_call, during = [False], [False], [0]
            def spin():
                while not stop[0]:
                    if in_call[0]:
                        during[0] += 1
                    time.sleep(1e-3)   # the one place it gives the lock away
            spinner = threading.Thread(target=spin)
            spinner.start()
            time.sleep(0.01)
            in_call[0] = True
            call(sizes, n_threads)
            in_call[0] = False
            progress[name] = during[0]
            stop[0] = True
            spinner.join()
        sys.setswitchinterval(0.005)

        media = [1.5 + 0j, 1.5 - 0.05j, 0.3 - 1.4j, 2.0 + 0j]
        serial = [call([2, 3, 1], 2, p=6, k_m=k) for k in media]
        results = [None] * len(media)
        def work(i):
            results[i] = call([2, 3, 1], 2, p=6, k_m=media[i])
        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(media))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        same = all(np.array_equal(a.view(np.uint64), b.view(np.uint64)) for a, b in zip(results, serial))
        print(json.dumps(dict(progress=progress, same=same)))
    """
    res = run_python(code, env=child_env(accel, OMP_NUM_THREADS=2))
    assert res.returncode == 0, res.stderr
    report = json.loads(res.stdout.strip().splitlines()[-1])
    # holding the lock for the whole call allows no tick at all
    assert report["progress"]["unit"] > 0 and report["progress"]["split"] > 0, report["progress"]
    assert report["same"]
