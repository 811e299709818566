"""The phase lambda rho of far nodes in double-double (k_max rho above 100):
the nodes' low parts are exactly what the doubles lost of the panels'
affine maps; J0 and H0^(1) of a double-double argument agree with mpmath at
the exact sum, where the double alone is off by up to its half ulp times
the derivative; every vector path gives the scalar bits lane by lane,
hostile low parts and arguments included; a zero low part changes nothing;
and the column rule far out is the same on every path."""

from __future__ import annotations

import json
from fractions import Fraction

import numpy as np
import pytest

from helpers import child_env, run_python, same_bits

NAN, INF = float("nan"), float("inf")
EPS = np.finfo(float).eps


def low_parts(rng, x):
    """Random low parts within half an ulp of each real part."""
    return np.spacing(np.abs(x.real)) * rng.uniform(-0.5, 0.5, x.size)


def far_arguments(rng, n, imag):
    """Phases of far nodes: |Re x| from 1e3 to 1e6, Im x in [0, imag]."""
    return 10 ** rng.uniform(3, 6, n) + 1j * rng.uniform(0, imag, n)


HOSTILE_X = [complex(NAN, 0.0), complex(INF, 0.0), complex(-INF, 0.3), complex(1e300, 0.0),
             complex(1e300, 0.2), complex(-1e300, 0.0), complex(5e299, 1.0), complex(2e154, 0.0),
             complex(30.0, NAN), complex(1e5, INF), complex(-1e5, 0.3), complex(0.0, 0.0),
             complex(24.9, 0.0), complex(25.0, 0.0), complex(20.0, 0.0), complex(1e5, -0.0)]
HOSTILE_LO = [NAN, INF, -INF, 1e300, -1e-300, 5e-324, 0.0, -0.0, 1e-11]


def hostile_pairs(rng):
    x = np.array([a for a in HOSTILE_X for _ in HOSTILE_LO] + list(far_arguments(rng, 40, 0.4)))
    lo = np.array(HOSTILE_LO * len(HOSTILE_X) + list(low_parts(rng, far_arguments(rng, 40, 0.0))))
    return x, lo


@pytest.mark.parametrize("p", [0, 3, 6])
def test_node_low_parts_are_exact(probe, p):
    """t + t_lo is exactly (lo + hi)/2 + fl(x half) for every node of the
    column's composite rule, by rational arithmetic; the doubles t are the
    plain rule's."""
    gx, gw = np.polynomial.legendre.leggauss(8)
    breaks = np.array([1.65, 1.6501, 3.0, 7.77, 14.999999999, 15.0, 1e4 + 1 / 3])
    t, w, lo = probe.fixed_gauss_lo(breaks, p, gx, gw)
    t0, w0 = probe.fixed_gauss(breaks, p, gx, gw)
    assert same_bits(t, t0) and same_bits(w, w0)
    P, i = 2**p, 0
    for a, b in zip(breaks[:-1], breaks[1:]):
        step = (b - a) / P
        for h in range(1, P + 1):
            left = (h - 1) * step + a
            right = b if h == P else h * step + a
            half = (right - left) * 0.5
            for x in gx:
                exact = (Fraction(left) + Fraction(right)) / 2 + Fraction(float(x * half))
                assert Fraction(float(t[i])) + Fraction(float(lo[i])) == exact, i
                i += 1
    assert i == t.size and np.count_nonzero(lo) > t.size // 4


def j0_truth(mpmath, x, lo):
    return np.array([complex(mpmath.besselj(0, mpmath.mpc(mpmath.mpf(float(a.real)) + mpmath.mpf(float(b)),
                                                          float(a.imag))))
                     for a, b in zip(x, lo)])


@pytest.mark.parametrize("imag", [0.0, 0.4])
def test_j0_of_a_double_double_phase_against_mpmath(probe, paths, imag):
    """Real arguments (the tail) and complex ones near the axis (the head):
    with the low part J0 is within 3 eps of |J0|'s envelope
    sqrt(2/(pi |x|)) e^|Im x| at the exact sum; the double alone is off by
    up to 1e5 eps there."""
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 30
    rng = np.random.default_rng(31)
    x = far_arguments(rng, 300, imag)
    lo = low_parts(rng, x)
    truth = j0_truth(mpmath, x, lo)
    envelope = np.sqrt(2 / (np.pi * np.abs(x))) * np.exp(np.abs(x.imag))
    with_lo = probe.j0_path(x, paths[-1], lo)[0]
    plain = probe.j0_path(x, paths[-1])[0]
    err = np.abs(with_lo - truth) / envelope / EPS
    err_plain = np.abs(plain - truth) / envelope / EPS
    assert err.max() <= 3.0, err.max()
    assert np.median(err_plain) > 1000.0 and err_plain.max() > 1e4


def test_hankel_of_a_double_double_phase_against_mpmath(probe, paths):
    """Along the rays (Im x >= 0): H0^(1) within 4 eps of |H0^(1)| at the
    exact sum, on the vector kernel and on the batch's one-node form."""
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 30
    rng = np.random.default_rng(32)
    x = far_arguments(rng, 300, 60.0)
    lo = low_parts(rng, x)
    truth = np.array([complex(mpmath.hankel1(0, mpmath.mpc(mpmath.mpf(float(a.real)) + mpmath.mpf(float(b)),
                                                         float(a.imag))))
                      for a, b in zip(x, lo)])
    h, served = probe.hankel1_path(x, paths[-1], lo)
    assert served.all()
    err = np.abs(h - truth) / np.abs(truth) / EPS
    assert err.max() <= 4.0, err.max()
    assert same_bits(probe.hankel0_lo(1, x, lo), h)
    plain = probe.hankel1_path(x, paths[-1])[0]
    assert np.median(np.abs(plain - truth) / np.abs(truth) / EPS) > 1000.0


def test_j0_and_hankel_lanes_are_the_batch_function(probe, paths):
    """Hostile arguments and low parts (NaN, infinities, huge and subnormal
    low parts, phases near the top of the range) among far ones: every path
    gives the one-lane bits; a NaN argument stays NaN, and a low part within
    an ulp keeps the outcome's class (the engines only ever pass those: see
    test_batch_kernel_with_low_parts_on_every_path)."""
    rng = np.random.default_rng(33)
    x, lo = hostile_pairs(rng)
    one = probe.bessel_j0_lo(x, lo)
    for path in paths:
        a0, _, b0 = probe.j0_path(x, path, lo)
        assert same_bits(a0, one) and same_bits(b0, one), path
    assert np.isnan(one[np.isnan(x)]).all()
    small = np.abs(lo) <= np.spacing(np.abs(x.real))
    plain = probe.bessel_j0(x)
    assert np.array_equal(np.isfinite(one[small]), np.isfinite(plain[small]))
    hx = np.where(x.imag < 0, np.conj(x), x)
    for path in paths:
        h, served = probe.hankel1_path(hx, path, lo)
        assert same_bits(h[served], probe.hankel0_lo(1, hx[served], lo[served])), path
        plain_h = probe.hankel1_path(hx, path)[0]
        keep = served & small
        assert np.array_equal(np.isfinite(h[keep]), np.isfinite(plain_h[keep]))


def test_a_zero_low_part_changes_nothing(probe, paths):
    rng = np.random.default_rng(34)
    x = np.concatenate([far_arguments(rng, 67, 0.0), far_arguments(rng, 67, 0.4),
                        rng.uniform(0, 30, 20) + 0j])
    zero = np.zeros(x.size)
    for path in paths:
        assert same_bits(probe.j0_path(x, path, zero)[0], probe.j0_path(x, path)[0]), path
        assert same_bits(probe.hankel1_path(x, path, zero)[0], probe.hankel1_path(x, path)[0]), path


@pytest.mark.parametrize("k_m", [1.5 + 0j, np.sqrt(-11.7 - 1.26j + 0j), complex(NAN, 0.0)])
def test_batch_kernel_with_low_parts_on_every_path(probe, paths, k_m):
    """The batch kernel at n far nodes with low parts: J0Core node by node
    on every path, hostile nodes and low parts included.  A NaN or infinite
    low part of a finite node counts as zero: the row is the plain one."""
    rng = np.random.default_rng(35)
    lam = np.concatenate([rng.uniform(0, 15, 40) + 1j * rng.uniform(0, 3e-5, 40),
                          [complex(NAN, 0.0), complex(INF, 0.0), complex(1e300, 0.0), 1.5 + 0j,
                           7.3 + 0j, 7.3 + 1e-5j]])
    lo = np.concatenate([low_parts(rng, lam[:40]), [1e-17, NAN, INF, 0.0, NAN, INF]])
    for z, zp, rho in [(0.0, 0.0, 1e4), (0.3, -0.2, 2e3), (0.0, 0.0, 1e300), (0.0, 0.0, NAN)]:
        want = probe.kernel_lo(1.0, k_m, z, zp, rho, lam, lo)
        for path in paths:
            got = probe.point_nodes_path(1.0, k_m, z, zp, rho, True, lam, path, lo)
            assert same_bits(got, want), (path, rho)
        plain = probe.kernel(1.0, k_m, z, zp, rho, lam)
        assert same_bits(want[-2:], plain[-2:]) or np.isnan(rho) and np.isnan(want[-2:]).all()
        assert np.array_equal(np.isnan(want), np.isnan(plain))


@pytest.mark.parametrize("rho", [150.0, 1e4, 1e300, INF, NAN])
def test_head_and_tail_with_low_parts_on_every_path(probe, paths, rho):
    rng = np.random.default_rng(36)
    t = np.sort(rng.uniform(0, 16.5, 203))
    t[:3] = [0.0, 16.5, 1e-320]
    lo = low_parts(rng, t.astype(complex))
    lo[3:6] = [NAN, INF, 1e300]
    w = rng.uniform(0, 0.1, t.size)
    for delta in (3e-5, None):
        want = probe.rule_piece_path(t, w, 16.5, delta, rho, "scalar", lo)
        for path in paths[1:]:
            got = probe.rule_piece_path(t, w, 16.5, delta, rho, path, lo)
            assert same_bits(got[0], want[0]) and same_bits(got[1], want[1]), (path, delta)


@pytest.mark.parametrize("rho, k_m", [(150.0, 1.5 - 0.01j), (200.0, np.sqrt(-11.7 - 1.26j + 0j)),
                                      (66.0, 1.5 + 0j), (67.0, 1.5 + 0j)])
def test_far_column_rule_on_every_path(probe, paths, rho, k_m):
    """A far column's nodes and weights (double-double phases in the head,
    tail and ray weights) are the same on every path; at and just above the
    threshold k_max rho = 100 alike."""
    gx, gw = np.polynomial.legendre.leggauss(8)
    want = probe.column_rule(rho, 1.0, k_m, 0.0, 10.0, 1, 0.3, gx, gw, path="scalar")
    for path in paths[1:]:
        got = probe.column_rule(rho, 1.0, k_m, 0.0, 10.0, 1, 0.3, gx, gw, path=path)
        assert same_bits(got[0], want[0]) and same_bits(got[1], want[1]), path


FAR_ENTRIES = """
    import json
    import numpy as np
    import _near_interface_accel_sse2 as accel
    gx, gw = np.polynomial.legendre.leggauss(5)
    # far columns (k_max rho from 66.7 to 600: both sides of the threshold),
    # one of them split among the threads, with members on the interface
    sizes = [3, 1, 70, 2]
    rho = np.array([66.0, 67.0, 150.0, 400.0])
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    n = sum(sizes)
    z = np.linspace(0.0, 0.3, n); zp = -np.linspace(0.0, 0.1, n)
    out = []
    for threads in (1, 2, 3):
        r = accel.near_interface_six_columns(1.0, 1.5 + 0j, rho, offsets, z, zp, 10.0, 1, 0.3,
                                             threads, gx, gw)
        out.append(r.view(np.float64).tolist())
    r = accel.near_interface_six_batch(1.0, 1.5 - 0.01j, np.array([66.0, 67.0, 3e3]),
                                       np.array([0.0, 0.1, 0.0]), np.array([0.0, -0.1, 0.0]),
                                       1e-9, 10.0, 30, 0.3, gx, gw)
    out.append(r.view(np.float64).tolist())
    print(json.dumps(out))
"""


def test_far_entries_give_the_same_rows_on_every_path_and_thread_count(accel, paths):
    """Both raw entries far out: one set of rows whatever the vector path
    and the thread count (columns built and summed by 1, 2 or 3 threads)."""
    results = {}
    for path in paths:
        got = run_python(FAR_ENTRIES, env=child_env(accel, NEAR_INTERFACE_SIMD=path,
                                                    OMP_NUM_THREADS=3), timeout=600)
        assert got.returncode == 0, got.stderr
        results[path] = [np.array(r).view(np.complex128) for r in json.loads(got.stdout)]
    base = results["scalar"]
    assert same_bits(base[0], base[1]) and same_bits(base[0], base[2])
    assert np.isfinite(base[0]).all() and np.isfinite(base[3]).all()
    for path in paths[1:]:
        for a, b in zip(results[path], base):
            assert same_bits(a, b), path
