"""near_interface_six_columns on inputs that cannot define a rule or cannot
hold one: they must neither loop nor exhaust memory.  Every call runs in a
fresh interpreter with a timeout (and, where memory is at stake, an address
space limit), so a regression hangs or kills only the child.  The timeout
only guards against hangs; how much work a call does is read from the size
check and the breakpoint walk (test hooks), never timed."""

from __future__ import annotations

import json
import os
import sys
import textwrap

import numpy as np
import pytest

from helpers import HANG_GUARD, child_env, run_python

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="uses resource limits and /proc")

GiB = 2**30

# Three columns: on the axis (two members), rho = 1 (one member on the
# interface), rho = 3 (two members).
BASE = dict(k_p=1.0, k_m=1.5 - 0.05j, rho=[0.0, 1.0, 3.0], offsets=[0, 2, 3, 5],
            z=[0.5, 0.3, 0.0, 0.1, 0.0], zp=[-0.1, 0.0, 0.0, -0.2, 0.0],
            lam_mult=10.0, p=2, detour=0.3, n_threads=0)


SANITIZED = os.environ.get("NEAR_INTERFACE_SANITIZED") == "1"
BUILD_FAILED = "not enough memory to build a column rule; try a smaller p or Gauss rule"

# Under AddressSanitizer the shadow memory alone needs terabytes of address
# space, so the children run without an address-space limit there.
PRELUDE = """
import json, os, resource, sys
import numpy as np
def limit_address_space(nbytes):
    if os.environ.get("NEAR_INTERFACE_SANITIZED") != "1":
        resource.setrlimit(resource.RLIMIT_AS, (nbytes, nbytes))
def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
"""


def run_child(accel, body, **env):
    code = PRELUDE + f"import {accel.__name__} as accel\n" + textwrap.dedent(body)
    res = run_python(code, env=child_env(accel, **env), timeout=HANG_GUARD)
    assert res.returncode == 0, f"child died ({res.returncode}): {res.stderr[-2000:]}"
    return json.loads(res.stdout.strip().splitlines()[-1])


def evaluate(accel, over, *, limit=None):
    """One call in a child: its outcome, which rows are entirely NaN, and the
    rows themselves."""
    kw = dict(BASE, **over)
    kw["k_m"] = [complex(kw["k_m"]).real, complex(kw["k_m"]).imag]
    body = f"""
        {"limit_address_space(%d)" % limit if limit else ""}
        gx, gw = np.polynomial.legendre.leggauss(8)
        kw = json.loads({json.dumps(kw)!r})
        kw["k_m"] = complex(*kw["k_m"])
        for name in ("rho", "z", "zp"):
            kw[name] = np.array(kw[name], dtype=float)
        kw["offsets"] = np.array(kw["offsets"], dtype=np.int64)
        try:
            out = accel.near_interface_six_columns(gx=gx, gw=gw, **kw)
        except Exception as exc:
            # the process must still be able to work
            again = accel.near_interface_six_columns(
                1.0, 1.5 + 0j, np.array([1.0]), np.array([0, 1]), np.array([0.2]),
                np.array([-0.1]), 10.0, 2, 0.3, 0, gx, gw)
            print(json.dumps(dict(error=type(exc).__name__, message=str(exc),
                                  usable=bool(np.isfinite(again).all()))))
        else:
            print(json.dumps(dict(error=None,
                                  nan_rows=np.isnan(out.real).all(axis=1).tolist(),
                                  nan_imag=np.isnan(out.imag).all(axis=1).tolist(),
                                  rows=[[[v.real, v.imag] for v in r] for r in out.tolist()])))
    """
    return run_child(accel, body)


def rows(result):
    return np.array([[complex(a, b) for a, b in r] for r in result["rows"]])


NAN, INF = float("nan"), float("inf")

UNDEFINED_EVERYWHERE = [
    # k_max or lam_c not finite, or lam_c = k_max * lam_mult <= 0: no rule can
    # be laid down for any column
    ("NaN k_p", dict(k_p=NAN)),
    ("infinite k_p", dict(k_p=INF)),
    ("infinite k_m", dict(k_m=complex(INF, 0.0))),
    ("imaginary infinite k_m", dict(k_m=complex(0.0, -INF))),
    ("NaN k_m", dict(k_m=complex(NAN, 0.0))),
    ("k_m with a NaN imaginary part", dict(k_m=complex(1.5, NAN))),
    ("NaN lam_mult", dict(lam_mult=NAN)),
    ("-infinite lam_mult", dict(lam_mult=-INF)),
    ("zero lam_mult", dict(lam_mult=0.0)),
    ("negative lam_mult", dict(lam_mult=-1.0)),
    ("zero wavenumbers", dict(k_p=0.0, k_m=0j)),
    ("negative k_p, zero k_m", dict(k_p=-1.0, k_m=0j)),
    ("as above at p = 20", dict(k_p=-1.0, k_m=0j, p=20)),
]


def column_inputs(over):
    """The rule inputs of each non-empty column of the call: rho, k_p, k_m,
    h_min (its smallest z - zp), lam_mult, p, detour."""
    kw = dict(BASE, **over)
    for c, rho in enumerate(kw["rho"]):
        first, end = kw["offsets"][c], kw["offsets"][c + 1]
        if end > first:
            h_min = min(z - zp for z, zp in zip(kw["z"][first:end], kw["zp"][first:end]))
            yield (rho, kw["k_p"], complex(kw["k_m"]), h_min, kw["lam_mult"], kw["p"],
                   kw["detour"])


def rule_sizes(probe, over, max_nodes=2**62):
    """What the size check says of each column: the entry sizes every column
    this way before it builds anything."""
    gx, gw = np.polynomial.legendre.leggauss(8)
    return [probe.column_rule_size(*col, gx, gw, max_nodes) for col in column_inputs(over)]


@pytest.mark.parametrize("over", [c[1] for c in UNDEFINED_EVERYWHERE],
                         ids=[c[0] for c in UNDEFINED_EVERYWHERE])
def test_undefined_rule_gives_nan_rows_without_work(accel, probe, over):
    """NaN rows, and no rule walked or built: the size check finds every
    column undefined from its plan alone."""
    result = evaluate(accel, over, limit=4 * GiB)
    assert result["error"] is None, result
    assert all(result["nan_rows"]) and all(result["nan_imag"])
    assert rule_sizes(probe, over) == [("undefined", 0)] * 3


def test_infinite_lam_mult_is_usable_where_the_dead_range_cuts_it(accel):
    """With h_min > 0 an infinite lam_mult is shortened to the dead range,
    the same plan as any lam_mult beyond it; with h_min = 0 (the last two
    columns each have a member on the interface) the cut stays infinite: NaN
    rows there."""
    result = evaluate(accel, dict(lam_mult=INF), limit=4 * GiB)
    assert result["error"] is None, result
    assert result["nan_rows"] == [False, False, True, True, True]
    lifted = dict(z=[0.5, 0.3, 0.1, 0.1, 0.05], zp=[-0.1, 0.0, -0.1, -0.2, 0.0])
    finite = evaluate(accel, dict(lam_mult=1e6, **lifted))
    inf_again = evaluate(accel, dict(lam_mult=INF, **lifted))
    assert np.array_equal(rows(inf_again).view(np.uint64), rows(finite).view(np.uint64))


@pytest.mark.parametrize("bad_rho", [INF, NAN])
def test_unusable_distance_spoils_only_its_column(accel, bad_rho):
    """rho = inf leaves no period to refine to; NaN rho poisons every Bessel
    factor.  Either way only that column's rows are NaN; the others are
    exactly what they are without it."""
    result = evaluate(accel, dict(rho=[0.0, bad_rho, 3.0]), limit=4 * GiB)
    assert result["error"] is None, result
    assert result["nan_rows"] == [False, False, True, False, False]
    assert result["nan_imag"][2]
    intact = evaluate(accel, dict(rho=[0.0, 3.0], offsets=[0, 2, 4], z=[0.5, 0.3, 0.1, 0.0],
                                  zp=[-0.1, 0.0, -0.2, 0.0]))
    got, ref = rows(result), rows(intact)
    assert np.array_equal(got[[0, 1, 3, 4]].view(np.uint64), ref.view(np.uint64))


TOO_LARGE = [
    # a rule that is well defined but cannot be held in memory
    ("p = 20, 8-point rule", dict(p=20)),
    ("p = 20 on the axis", dict(p=20, rho=[0.0], offsets=[0, 2], z=[0.5, 0.3], zp=[-0.1, 0.0])),
    ("rho = 1e12", dict(rho=[0.0, 1e12, 3.0])),
    ("rho = 1e300", dict(rho=[0.0, 1.0, 1e300])),
    ("lam_mult = 1e300", dict(lam_mult=1e300)),
    ("k_p = 1e300", dict(k_p=1e300)),
]


@pytest.mark.parametrize("over", [c[1] for c in TOO_LARGE], ids=[c[0] for c in TOO_LARGE])
@pytest.mark.parametrize("limit", [4 * GiB, 16 * GiB])
def test_rule_too_large_for_memory_is_refused_before_building(accel, over, limit):
    """Refused by the size check (its message), not by an allocation that
    failed part way through building."""
    result = evaluate(accel, over, limit=limit)
    assert result["error"] == "MemoryError", result
    assert result["message"].startswith("column rule too large: column "), result
    assert result["usable"]


@pytest.mark.parametrize("over", [c[1] for c in TOO_LARGE], ids=[c[0] for c in TOO_LARGE])
def test_size_check_of_a_hopeless_column_stops_at_its_limit(probe, over):
    """Sizing costs at most the limit it is given, in breakpoints walked,
    however many the rule would need (about 2.5e12 tail intervals at
    rho = 1e12), or none when the walk cannot advance."""
    assert "too_large" in [size[0] for size in rule_sizes(probe, over, max_nodes=10**6)]
    for rho, k_p, k_m, h_min, lam_mult, p, detour in column_inputs(over):
        plan = probe.plan_values(k_p, k_m, h_min, rho, lam_mult, detour)
        tail = np.array([plan["L"], plan["lam_c"]])
        status, walked = probe.sub_seed_walk(tail, rho, 1000)
        assert walked <= 1000 and (status == "too_long") == (walked == 1000), (status, walked)
        if rho == 1e12:
            assert status == "too_long"


@pytest.mark.skipif(SANITIZED, reason="needs an address-space limit, which AddressSanitizer cannot run under")
@pytest.mark.parametrize("layout", ["unit columns on the workers", "split column on the caller"])
def test_allocation_failure_while_building_is_a_memory_error(accel, layout):
    """Within a 3 GiB address space, a column at rho = 200 with p = 10 and an
    8-point rule (about 4.1 million nodes, some 680 MiB of tables) is within
    what the process may hold, and is built fine.  With all but 300 MiB of the
    address space taken by an array, building it fails for real; this must
    come back as MemoryError once the parallel work is over, leave nothing
    behind (smaller columns still fit afterwards), and the same call must
    succeed again, with the same bits, once the memory is released.

    "unit columns": two one-member columns with two threads are whole units,
    built on the threads of the parallel region.  "split column": the big
    column has three members, more than ceil(4 / 2), so its rule is built by
    the calling thread before its members are shared."""
    sizes = [1, 1] if layout.startswith("unit") else [1, 3]
    body = f"""
        limit = 3 * {GiB}
        limit_address_space(limit)
        gx, gw = np.polynomial.legendre.leggauss(8)
        sizes = {sizes!r}
        def call(rho, sizes, p):
            n = sum(sizes)
            offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
            return accel.near_interface_six_columns(
                1.0, 1.5 + 0j, np.array(rho, float), offsets, np.linspace(0.1, 0.3, n),
                np.full(n, -0.1), 10.0, p, 0.3, 2, gx, gw)
        call([1.0, 2.0], [1, 1], 2)                     # start the thread team
        fits = call([1.0, 200.0], sizes, 10)            # fits while memory is free
        fill = np.empty((limit - address_space() - 300 * 2**20) // 8)
        failures = []
        for _ in range(3):
            try:
                call([1.0, 200.0], sizes, 10)
            except MemoryError as exc:
                failures.append(str(exc))
            else:
                failures.append(None)
        smaller = call([1.0, 10.0], sizes, 10)          # ~120 MiB: fits unless something leaked
        del fill
        again = call([1.0, 200.0], sizes, 10)
        print(json.dumps(dict(
            failures=failures, smaller_ok=bool(np.isfinite(smaller).all()),
            fits_ok=bool(np.isfinite(fits).all()),
            same=bool(np.array_equal(again.view(np.uint64), fits.view(np.uint64))))))
    """
    result = run_child(accel, body, OMP_NUM_THREADS=2)
    assert result["fits_ok"]
    # the building failed, not the size check before it
    assert result["failures"] == [BUILD_FAILED] * 3, result["failures"]
    assert result["smaller_ok"]
    assert result["same"]


@pytest.mark.parametrize(
    "over, message",
    [
        (dict(p=20, z=[0.5, 0.3, 0.0, -0.1, 0.0]), "need z >= 0 >= zp"),
        (dict(rho=[0.0, 1e12, -3.0]), "need R > 0"),
    ],
)
def test_input_errors_come_before_the_memory_check(accel, over, message):
    """Every member is validated before any column's size is looked at: a
    rule too large for memory in an early column does not hide an invalid
    member in a later one."""
    result = evaluate(accel, over, limit=4 * GiB)
    assert (result["error"], result.get("message")) == ("ValueError", message)
