"""Hostile inputs, one call per fresh interpreter with a time limit and a
4 GiB address-space limit: NaN and infinities in every scalar and array,
zero and negative controls, enormous values, degenerate Gauss rules, wrong
dimensions, dtypes and strides.  Each call must end in its documented
outcome -- an exact error, NaN rows, or a result -- with the process alive.

Work the caller asks for is the exception: the bisection budget `depth`
bounds a point's work at 2^(depth + 1) rule applications per segment, and an
integrand that cannot be resolved (enormous wavenumbers, rho or tail length,
a rule with nodes outside [-1, 1], or a tolerance that can never be met)
uses all of it.  Those calls must keep computing without crashing, and the
same inputs with a small budget must finish.  How much work a point does is
counted (rule applications of its head and tail, through the test hooks),
never timed.  (The column path's own undefined and oversized rules are
covered in test_columns_hostile.py.)"""

from __future__ import annotations

import numpy as np
import pytest

from helpers import (COLUMNS_1D, DIMS, DIST, HEIGHT, MONOTONE, RAYS, RULE, SANITIZED, SPAN,
                     run_call, watch_call)

BATCH = ("fn='near_interface_six_batch', k_p=1.0, k_m=1.5-0.05j, rho=np.array([0.0, 1.0, 3.0]),"
         " z=np.array([0.5, 0.0, 0.2]), zp=np.array([-0.1, 0.0, -0.3]), rtol=1e-8, lam_mult=10.0,"
         " depth=30, detour=0.3, gx=gx, gw=gw")
COLUMNS = ("fn='near_interface_six_columns', k_p=1.0, k_m=1.5-0.05j, rho=np.array([0.0, 1.0, 3.0]),"
           " offsets=np.array([0, 2, 3, 5]), z=np.array([0.5, 0.3, 0.0, 0.1, 0.0]),"
           " zp=np.array([-0.1, 0.0, 0.0, -0.2, 0.0]), lam_mult=10.0, p=2, detour=0.3, n_threads=0,"
           " gx=gx, gw=gw")

ALL3, NONE3 = [True] * 3, [False] * 3
NONE5 = [False] * 5



def nan_rows(rows):
    return ("nan_rows", rows)


def error(kind, message=None):
    return ("error", kind, message)


FINITE = ("finite",)
COMPLETES = ("completes",)        # any documented outcome, quickly
KEEPS_WORKING = ("keeps working",)  # asked-for work: still running, not crashed

BATCH_CASES = [
    # wavenumbers
    ("k_p NaN", "k_p=nan", nan_rows(ALL3)),
    ("k_p +inf", "k_p=inf", nan_rows(ALL3)),
    ("k_p -inf", "k_p=-inf", nan_rows(ALL3)),
    ("k_p zero", "k_p=0.0", FINITE),
    ("k_p negative", "k_p=-1.0", FINITE),
    ("k_m NaN", "k_m=complex(nan, 0.0)", nan_rows(ALL3)),
    ("k_m NaN imaginary part", "k_m=complex(1.5, nan)", nan_rows(ALL3)),
    ("k_m +inf", "k_m=complex(inf, 0.0)", nan_rows(ALL3)),
    ("k_m -i inf", "k_m=complex(0.0, -inf)", nan_rows(ALL3)),
    ("k_m zero", "k_m=0j", FINITE),
    ("k_p enormous", "k_p=1e300", KEEPS_WORKING),
    ("k_p enormous, small budget", "k_p=1e300, depth=6", COMPLETES),
    ("k_m enormous", "k_m=1e300+0j", KEEPS_WORKING),
    ("k_m enormous, small budget", "k_m=1e300+0j, depth=6", COMPLETES),
    # tolerance: NaN or <= 0 can never be met
    ("rtol NaN, small budget", "rtol=nan, depth=3", error("RuntimeError", RAYS)),
    ("rtol -inf, small budget", "rtol=-inf, depth=3", error("RuntimeError", RAYS)),
    ("rtol zero, small budget", "rtol=0.0, depth=3", error("RuntimeError", RAYS)),
    ("rtol +inf", "rtol=inf", FINITE),
    ("rtol NaN", "rtol=nan", KEEPS_WORKING),
    ("rtol negative, huge depth", "rtol=-1.0, depth=2**31 - 1", KEEPS_WORKING),
    # cut: rays from lambda_c <= 0 meet the Hankel singularity at the origin
    ("lam_mult NaN", "lam_mult=nan", nan_rows(ALL3)),
    ("lam_mult +inf", "lam_mult=inf", nan_rows([False, True, False])),  # only h = 0 keeps it infinite
    ("lam_mult -inf", "lam_mult=-inf", nan_rows(ALL3)),
    ("lam_mult zero", "lam_mult=0.0", nan_rows([False, True, True])),
    ("lam_mult negative", "lam_mult=-5.0", nan_rows([False, True, True])),
    ("lam_mult enormous", "lam_mult=1e300", KEEPS_WORKING),  # an h = 0 tail of length 1e300
    ("lam_mult enormous, small budget", "lam_mult=1e300, depth=6", COMPLETES),
    # detour and depth are clamped by the plan and the bisection
    ("detour NaN", "detour=nan", FINITE),
    ("detour +inf", "detour=inf", FINITE),
    ("detour -inf", "detour=-inf", FINITE),
    ("detour zero", "detour=0.0", FINITE),
    ("detour negative", "detour=-1.0", FINITE),
    ("detour enormous", "detour=1e300", FINITE),
    ("depth zero", "depth=0", FINITE),
    ("depth negative", "depth=-5", FINITE),
    ("depth most negative", "depth=-2**31", FINITE),
    ("depth huge", "depth=2**31 - 1", FINITE),
    # point arrays
    ("rho NaN", "rho=np.array([nan, 1.0, 3.0])", nan_rows([True, False, False])),
    ("rho +inf", "rho=np.array([inf, 1.0, 3.0])", nan_rows([True, False, False])),
    ("rho -inf", "rho=np.array([-inf, 1.0, 3.0])", error("ValueError", DIST)),
    ("rho enormous", "rho=np.array([1e300, 1.0, 3.0])", KEEPS_WORKING),
    ("rho enormous, small budget", "rho=np.array([1e300, 1.0, 3.0]), depth=6", COMPLETES),
    # far out (k_max rho > 100) the phases lambda rho are double-double; their
    # splits overflow from rho near 1e299 on, which must cost no digit or NaN
    ("rho far out", "rho=np.array([2e4, 1.0, 5e3]), z=np.array([0.0, 0.0, 0.2])", FINITE),
    ("rho NaN beside far points", "rho=np.array([nan, 2e4, 5e3]), z=np.array([0.5, 0.0, 0.2])",
     nan_rows([True, False, False])),
    ("rho +inf beside far points", "rho=np.array([inf, 2e4, 5e3]), z=np.array([0.5, 0.0, 0.2])",
     nan_rows([True, False, False])),
    ("rho where the phase splits overflow, small budget", "rho=np.array([1e299, 2e299, 3.0]), depth=6",
     COMPLETES),
    ("z +inf", "z=np.array([inf, 0.0, 0.2])", FINITE),
    ("z enormous", "z=np.array([1e300, 0.0, 0.2])", FINITE),
    ("z NaN", "z=np.array([0.5, 0.0, nan])", error("ValueError", HEIGHT)),
    ("z -inf", "z=np.array([-inf, 0.0, 0.2])", error("ValueError", HEIGHT)),
    ("zp -inf", "zp=np.array([-inf, 0.0, -0.3])", FINITE),
    ("zp enormous", "zp=np.array([-1e300, 0.0, -0.3])", FINITE),
    ("zp NaN", "zp=np.array([nan, 0.0, -0.3])", error("ValueError", HEIGHT)),
    ("zp +inf", "zp=np.array([-0.1, 0.0, inf])", error("ValueError", HEIGHT)),
    # Gauss rules
    ("nodes NaN", "gx=np.full(8, nan)", nan_rows(ALL3)),
    ("weights inf", "gw=np.full(8, inf)", nan_rows(ALL3)),
    ("rule all zero", "gx=np.zeros(8), gw=np.zeros(8)", FINITE),
    ("one midpoint node", "gx=np.array([0.0]), gw=np.array([2.0])", FINITE),
    ("node outside [-1, 1]", "gx=np.array([5.0]), gw=np.array([2.0])", KEEPS_WORKING),
    ("node outside [-1, 1], small budget", "gx=np.array([5.0]), gw=np.array([2.0]), depth=6", COMPLETES),
    ("empty rule", "gx=np.array([]), gw=np.array([])", error("ValueError", RULE)),
    ("rule lengths differ", "gw=gw[:7]", error("ValueError", RULE)),
    ("rule 2-D", "gx=gx[None, :], gw=gw[None, :]", error("ValueError", RULE)),
    ("rule scalar", "gx=0.0, gw=2.0", error("ValueError", RULE)),
    # dimensions, dtypes, strides
    ("rho 2-D", "rho=np.ones((3, 1))", error("ValueError", DIMS.format(2))),
    ("rho scalar", "rho=1.0", error("ValueError", DIMS.format(0))),
    ("z 3-D", "z=np.ones((3, 1, 1))", error("ValueError", DIMS.format(3))),
    ("rho Fortran 2-D", "rho=np.asfortranarray(np.ones((3, 2)))", error("ValueError", DIMS.format(2))),
    ("rho strings", "rho=np.array(['a', 'b', 'c'])", error("TypeError")),
    ("rho None inside", "rho=np.array([None, 1.0, 3.0], dtype=object)", nan_rows([True, False, False])),
    ("rho complex", "rho=np.array([0.0, 1.0, 3.0]) + 1j", FINITE),   # imaginary part dropped
    ("rho bool", "rho=np.array([False, True, True])", FINITE),
    ("rho int8", "rho=np.array([0, 1, 3], dtype=np.int8)", FINITE),
    ("z float16", "z=np.array([0.5, 0.0, 0.2], dtype=np.float16)", FINITE),
    ("rho reversed view", "rho=np.array([3.0, 1.0, 0.0])[::-1]", FINITE),
    ("rho every other", "rho=np.array([0.0, 9.0, 1.0, 9.0, 3.0, 9.0])[::2]", FINITE),
    ("rho broadcast", "rho=np.broadcast_to(np.array([2.0]), (3,))", FINITE),
    ("z read-only", "z=np.lib.stride_tricks.as_strided(np.array([0.5, 0.0, 0.2]), writeable=False)", FINITE),
    ("big-endian", "rho=np.array([0.0, 1.0, 3.0], dtype='>f8')", FINITE),
]

COLUMN_CASES = [
    ("members z +inf", "z=np.array([inf, 0.3, 0.0, 0.1, 0.0])", FINITE),
    ("members z enormous", "z=np.array([1e300, 0.3, 0.0, 0.1, 0.0])", FINITE),
    ("members zp -inf", "zp=np.array([-inf, 0.0, 0.0, -0.2, 0.0])", FINITE),
    ("members z NaN", "z=np.array([0.5, 0.3, 0.0, nan, 0.0])", error("ValueError", HEIGHT)),
    ("rho -inf", "rho=np.array([0.0, -inf, 3.0])", error("ValueError", DIST)),
    ("rho tiny", "rho=np.array([0.0, 1.0, 1e-300])", nan_rows([False, False, False, True, True])),
    # far columns: double-double phases in the head, tail and ray weights
    ("rho far out", "rho=np.array([0.0, 1.0, 300.0])", FINITE),
    ("rho NaN beside a far column", "rho=np.array([nan, 1.0, 300.0])",
     nan_rows([True, True, False, False, False])),
    ("rho +inf beside a far column", "rho=np.array([inf, 1.0, 300.0])", COMPLETES),
    ("offsets NaN", "offsets=np.array([0.0, 2.0, nan, 5.0])", error("ValueError", MONOTONE)),
    ("offsets fractional", "offsets=np.array([0.0, 2.0, 3.0, 5.9])", FINITE),
    ("offsets enormous", "offsets=np.array([0, 2, 2**62, 5])", error("ValueError", MONOTONE)),
    ("offsets past int64", "offsets=np.array([0.0, 2.0, 3.0, 1e30])", error("ValueError", SPAN)),
    ("offsets negative", "offsets=np.array([0, -2, 3, 5])", error("ValueError", MONOTONE)),
    ("offsets 2-D", "offsets=np.array([[0, 2, 3, 5]])", error("ValueError", COLUMNS_1D)),
    ("offsets digit strings", "offsets=np.array(['0', '2', '3', '5'])", FINITE),
    ("offsets letters", "offsets=np.array(['a', 'b', 'c', 'd'])", error("TypeError")),
    ("rho scalar", "rho=1.0", error("ValueError", COLUMNS_1D)),
    ("nodes NaN", "gx=np.full(8, nan)", nan_rows([True] * 5)),
    ("node +inf", "gx=np.array([0.0, inf]), gw=np.array([1.0, 1.0])", nan_rows([True] * 5)),
    ("weights inf", "gw=np.full(8, inf)", ("not finite",)),
    ("weights zero", "gw=np.zeros(8)", FINITE),
    ("node outside [-1, 1]", "gx=np.array([5.0]), gw=np.array([2.0])", FINITE),
    ("huge rule", "gx=np.zeros(10**6), gw=np.zeros(10**6)", error("MemoryError")),
    ("rule 2-D", "gx=gx[None, :], gw=gw[None, :]", error("ValueError", RULE)),
    ("n_threads most negative", "n_threads=-2**31", FINITE),
    ("n_threads largest", "n_threads=2**31 - 1", FINITE),
    ("n_threads too big for int", "n_threads=2**31", error("TypeError")),
    ("p float", "p=2.0", error("TypeError")),
    ("rho broadcast", "rho=np.broadcast_to(np.array([2.0]), (3,))", FINITE),
    ("z float16", "z=np.array([0.5, 0.3, 0.0, 0.1, 0.0], dtype=np.float16)", FINITE),
]

HUGE_N = [
    ("batch", BATCH, "rho=np.ones(10**8), z=np.zeros(10**8), zp=np.zeros(10**8)"),
    ("columns", COLUMNS, "rho=np.array([1.0]), offsets=np.array([0, 10**8]), z=np.full(10**8, 0.1),"
                         " zp=np.zeros(10**8)"),
]


def check(report, expected, n_rows):
    kind = expected[0]
    if kind == "completes":
        assert report["error"] in (None, "RuntimeError"), report
        return
    if kind == "error":
        assert report["error"] == expected[1], report
        if expected[2] is not None:
            assert report["message"] == expected[2], report
        return
    assert report["error"] is None, report
    assert report["shape"] == [n_rows, 6] and report["dtype"] == "complex128"
    if kind == "nan_rows":
        assert report["nan_rows"] == expected[1], report
        assert all(f != n for f, n in zip(report["finite_rows"], expected[1])), report
    elif kind == "finite":
        assert all(report["finite_rows"]), report
    elif kind == "not finite":
        assert not any(report["finite_rows"]), report


def run_case(base, kwargs, expected, n_rows):
    if expected == KEEPS_WORKING:
        # Watched for a few seconds of its (enormous, see the work tests
        # below) computation: a crash would end it early.  Should it ever
        # finish, it must have finished in a documented way.
        report = watch_call(base, kwargs, window=4.0)
        if report is not None:
            check(report, COMPLETES, n_rows)
        return
    check(run_call(base, kwargs), expected, n_rows)


@pytest.mark.parametrize("kwargs, expected", [c[1:] for c in BATCH_CASES], ids=[c[0] for c in BATCH_CASES])
def test_batch_hostile_call(kwargs, expected):
    run_case(BATCH, kwargs, expected, 3)


@pytest.mark.parametrize("kwargs, expected", [c[1:] for c in COLUMN_CASES], ids=[c[0] for c in COLUMN_CASES])
def test_columns_hostile_call(kwargs, expected):
    run_case(COLUMNS, kwargs, expected, 5)


@pytest.mark.skipif(SANITIZED, reason="needs an address-space limit, which AddressSanitizer cannot run under")
@pytest.mark.parametrize("base, kwargs", [c[1:] for c in HUGE_N], ids=[c[0] for c in HUGE_N])
def test_result_too_large_for_memory(base, kwargs):
    report = run_call(base, kwargs)
    assert report["error"] == "MemoryError", report


def point_calls(kwargs, **extra):
    """The batch call of BATCH with `kwargs` (and then `extra`) applied, one
    tuple of arguments of the point hooks per point."""
    gx, gw = np.polynomial.legendre.leggauss(8)
    scope = dict(np=np, nan=np.nan, inf=np.inf, gx=gx, gw=gw)
    kw = eval("dict(" + BATCH + ")", scope)
    kw.update(eval("dict(" + kwargs + ")", scope))
    kw.update(extra)
    return [(kw["k_p"], complex(kw["k_m"]), float(rho), float(z), float(zp), kw["rtol"],
             kw["lam_mult"], kw["depth"], kw["detour"], np.asarray(kw["gx"], float),
             np.asarray(kw["gw"], float))
            for rho, z, zp in zip(kw["rho"], kw["z"], kw["zp"])]


def full_budget(depth):
    # the whole bisection tree: one rule over the segment, then two halves
    # on each of depth + 1 levels
    return 2 ** (depth + 2) - 1


@pytest.mark.parametrize("kwargs", [c[1] for c in BATCH_CASES if c[2] == KEEPS_WORKING],
                         ids=[c[0] for c in BATCH_CASES if c[2] == KEEPS_WORKING])
def test_unresolvable_points_spend_their_whole_budget(probe, kwargs):
    """Why the calls above keep working: some head segment or tail of a point
    spends every rule application the budget allows, at any budget -- so at
    the depth of the call (30, or the clamp of 128) the work is 2^32 rule
    applications or more."""
    for depth in (3, 6):
        worst = max(max(probe.point_work(*args)) for args in point_calls(kwargs, depth=depth))
        assert worst == full_budget(depth)


@pytest.mark.parametrize("kwargs", [c[1] for c in BATCH_CASES if c[2] == COMPLETES],
                         ids=[c[0] for c in BATCH_CASES if c[2] == COMPLETES])
def test_small_budget_bounds_the_work(probe, kwargs):
    """The same inputs with a small budget: no head segment or tail does more
    rule applications than the budget allows, which is why they finish."""
    for args in point_calls(kwargs):
        assert max(probe.point_work(*args)) <= full_budget(args[7])
