"""Gauss segment rule and adaptive bisection, on a test integrand whose
component j is (1 - i/2) t^(j + q) exp(alpha t)."""

from __future__ import annotations

import numpy as np
import pytest

from helpers import run_python


def seg(probe, rule, a, b, *, alpha=0.0, q=0.0, nan_last=False, rtol=1e-10, depth=30,
        adaptive=True, n=None):
    gx, gw = rule
    out, evals = probe.polyexp_segment(alpha, q, nan_last, a, b, rtol, depth, gx, gw,
                                       len(gx) if n is None else n, adaptive)
    return out, evals


def exact_poly(a, b, q=0.0):
    j = np.arange(6) + q
    return (1 - 0.5j) * (b ** (j + 1) - a ** (j + 1)) / (j + 1)


@pytest.mark.parametrize("m", [3, 4, 8])
def test_gauss_rule_is_exact_to_degree_2m_minus_1(probe, m):
    rule = np.polynomial.legendre.leggauss(m)
    out, evals = seg(probe, rule, -0.7, 2.3, adaptive=False)
    deg_ok = np.arange(6) <= 2 * m - 1
    np.testing.assert_allclose(out[deg_ok], exact_poly(-0.7, 2.3)[deg_ok], rtol=1e-14)
    assert evals == m


def test_empty_rule_and_empty_interval_give_zeros(probe, rule8):
    for kwargs in ({"n": 0}, {"n": -3}):
        out, evals = seg(probe, rule8, 0.0, 1.0, **kwargs)
        assert np.all(out == 0) and evals == 0
    out, _ = seg(probe, rule8, 1.5, 1.5, alpha=1.0)
    assert np.all(out == 0)


def test_depth_zero_returns_the_two_half_sum_untested(probe):
    rule = np.polynomial.legendre.leggauss(2)   # far from exact on exp(3t)
    a, b = 0.0, 2.0
    out, evals = seg(probe, rule, a, b, alpha=3.0, depth=0)
    left, _ = seg(probe, rule, a, 1.0, alpha=3.0, adaptive=False)
    right, _ = seg(probe, rule, 1.0, b, alpha=3.0, adaptive=False)
    np.testing.assert_array_equal(out, left + right)
    assert evals == 3 * 2


@pytest.mark.parametrize("depth", [0, 1, 3, 6])
@pytest.mark.parametrize("rtol", [-1.0, 0.0])
def test_unattainable_tolerance_bisects_to_the_budget(probe, rule8, depth, rtol):
    # 1 + 2 (2^(d+1) - 1) rule applications: the whole tree down to the budget
    _, evals = seg(probe, rule8, 0.0, 1.0, alpha=5.0, rtol=rtol, depth=depth)
    assert evals == 8 * (1 + 2 * (2 ** (depth + 1) - 1))


def test_converged_segment_is_accepted_at_once(probe, rule8):
    out, evals = seg(probe, rule8, 0.0, 1.0)   # polynomials of degree <= 5: exact
    assert evals == 3 * 8
    np.testing.assert_allclose(out, exact_poly(0.0, 1.0), rtol=1e-14)


def test_adaptive_result_meets_the_tolerance(probe, rule8):
    rule4 = np.polynomial.legendre.leggauss(4)
    out, _ = seg(probe, rule4, 0.0, 3.0, alpha=-2.0, rtol=1e-12)
    # closed form of int t^j exp(-2t) over [0, 3] via the incomplete gamma
    from scipy.special import gamma, gammainc
    j = np.arange(6)
    want = (1 - 0.5j) * gamma(j + 1) * gammainc(j + 1, 6.0) / 2.0 ** (j + 1)
    assert np.max(np.abs(out - want)) <= 1e-11 * np.max(np.abs(want))


def test_nan_component_is_ignored_by_the_test_but_reaches_the_sum(probe, rule8):
    clean, evals_clean = seg(probe, rule8, 0.0, 2.0, alpha=2.0, rtol=1e-9)
    dirty, evals_dirty = seg(probe, rule8, 0.0, 2.0, alpha=2.0, rtol=1e-9, nan_last=True)
    assert evals_dirty == evals_clean
    np.testing.assert_array_equal(dirty[:5], clean[:5])
    assert np.isnan(dirty[5])


def test_singular_end_point_bisects_a_chain_not_a_tree(probe, rule8):
    """t^-1/2 at 0 has the same relative quadrature error on every [0, 2^-k]:
    bisection descends one chain.  The depth is clamped, so a huge budget
    costs a bounded chain, and gives the same bits as the clamp itself."""
    cap = probe.MAX_DEPTH
    huge, evals = seg(probe, rule8, 0.0, 1.0, q=-0.5, rtol=1e-13, depth=2**31 - 1)
    at_cap, evals_cap = seg(probe, rule8, 0.0, 1.0, q=-0.5, rtol=1e-13, depth=cap)
    _, evals_below = seg(probe, rule8, 0.0, 1.0, q=-0.5, rtol=1e-13, depth=cap - 1)
    np.testing.assert_array_equal(huge, at_cap)
    assert evals == evals_cap > evals_below   # the chain reaches the clamp
    assert evals < 8 * 3 * 40 * cap           # linear in the depth, not exponential
    np.testing.assert_allclose(huge[0], (1 - 0.5j) * 2.0, rtol=1e-6)


def test_huge_depth_cannot_exhaust_a_small_thread_stack(probe):
    """The deepest bisection chain, run on a thread with a 256 KiB stack and on
    the OpenMP workers of a batch, must finish: a crash would kill the child."""
    code = f"""
        import threading, numpy as np
        import {probe.__name__} as probe
        import _near_interface_accel_sse2 as accel
        gx, gw = np.polynomial.legendre.leggauss(8)
        result = {{}}
        def work():
            out, evals = probe.polyexp_segment(0.0, -0.5, False, 0.0, 1.0, 1e-13, 2**31 - 1,
                                               gx, gw, 8, True)
            b = accel.near_interface_six_batch(1.0, 1.5 + 0j, np.array([0.5, 2.0]),
                                               np.array([0.1, 0.0]), np.array([-0.1, 0.0]),
                                               1e-12, 10.0, 2**31 - 1, 0.3, gx, gw)
            result["ok"] = bool(np.isfinite(out[0])) and bool(np.isfinite(b).all())
        threading.stack_size(256 * 1024)
        t = threading.Thread(target=work)
        t.start(); t.join()
        print("OK" if result.get("ok") else "FAILED")
    """
    res = run_python(code, env={"OMP_STACKSIZE": "256K", "OMP_NUM_THREADS": "2"})
    assert res.returncode == 0 and res.stdout.strip() == "OK", res.stderr[-2000:]
