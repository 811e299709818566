"""Small calls stay on the calling thread: work too small to share opens no
parallel region, so no OpenMP thread is ever started for it, through every
entry; large work, or work that turns out larger than estimated, is shared;
and the rows are the same bits either way.

Counted, not timed: OpenMP starts its worker threads at the first parallel
region of more than one thread, so the process's thread count
(/proc/self/task) tells whether a region was opened."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from helpers import HANG_GUARD, child_env

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")

CHILD = r"""
import json, os, sys
import numpy as np
import _near_interface_accel_sse2 as accel
import near_interface_accel as nia

def threads():
    return len(os.listdir("/proc/self/task"))

k_p = 2 * np.pi
k_m = 1.5 * k_p
gx, gw = nia.gauss_rule(8)

def points(n):
    # no map: every point at its own rho and height (a map goes to the grid engine)
    return np.linspace(0.5, 3.0, n), np.linspace(0.1, 0.3, n), np.full(n, -0.1)

def raw_batch(n):
    return accel.near_interface_six_batch(k_p, k_m + 0j, *points(n), 1e-8, 10.0, 20, 0.3, gx, gw)

def raw_columns(n):
    rho, z, zp = points(n)
    return accel.near_interface_six_columns(k_p, k_m + 0j, rho, np.arange(n + 1), z, zp, 10.0, 3,
                                            0.3, 0, gx, gw)

calls = {
    "raw batch": raw_batch,
    "raw columns": raw_columns,
    "six_batch": lambda n: nia.six_batch(k_p, k_m, *points(n)),
    "six_columns": lambda n: nia.six_columns(k_p, k_m, *points(n)),
}
kind = sys.argv[1]
out = {"start": threads()}
if kind == "small":
    small = {}
    for name, fn in calls.items():
        for n in (1, 10):
            small[f"{name} {n}"] = fn(n)
    out["after small"] = threads()
    # the same rows from calls large enough to be shared
    large = {name: fn(400) for name, fn in calls.items()}
    out["after large"] = threads()
    out["same bits"] = all(
        small[f"{name} 1"].tobytes() == large[name][:1].tobytes() for name in calls)
elif kind == "underestimated":
    # equal media on the interface at rtol 1e-12: the first point bisects
    # far deeper than its oscillations suggest (estimated 4 ms, it costs
    # a hundred times that), two cheap ones follow
    args = (1.0, 1.0 + 0j, [2e3, 0.5, 0.7], [0.0] * 3, [0.0] * 3, 1e-12, 10.0, 24, 0.3, gx, gw)
    shared = accel.near_interface_six_batch(*args)
    out["after"] = threads()
    alone = [accel.near_interface_six_batch(*(args[:2] + ([r], [0.0], [0.0]) + args[5:]))
             for r in args[2]]
    out["same bits"] = np.concatenate(alone).tobytes() == shared.tobytes()
print(json.dumps(out))
"""


def run(accel, kind, threads, **extra):
    env = dict(os.environ, **child_env(accel), OMP_NUM_THREADS=str(threads))
    for name in ("OMP_WAIT_POLICY", "NEAR_INTERFACE_SHARE_BELOW"):   # the defaults
        env.pop(name, None)
    env.update(extra)
    res = subprocess.run([sys.executable, "-c", CHILD, kind], capture_output=True, text=True,
                         env=env, timeout=HANG_GUARD)
    assert res.returncode == 0, res.stderr[-3000:]
    return json.loads(res.stdout)


def test_small_calls_start_no_thread(accel):
    """Below the threshold the calling thread works alone: 1 and 10 points
    through every entry open no region.  The threshold is raised to 1 s of
    work here, so that a slow build (the sanitizers') cannot push a small
    call past it; with the default, 400 points are shared."""
    got = run(accel, "small", 2, NEAR_INTERFACE_SHARE_BELOW="1")
    assert got["after small"] == got["start"]     # 1 and 10 points, every entry
    assert got["same bits"]
    got = run(accel, "small", 2)
    assert got["after large"] == got["start"] + 1   # 400 points: shared with one more thread
    assert got["same bits"]


def test_all_work_shared_on_request(accel):
    """NEAR_INTERFACE_SHARE_BELOW=0, which the other tests use: ten points
    open a region (a call of one item never does: there is nothing to share)."""
    got = run(accel, "small", 2, NEAR_INTERFACE_SHARE_BELOW="0")
    assert got["after small"] == got["start"] + 1
    assert got["same bits"]


def test_work_beyond_its_estimate_is_shared(accel):
    got = run(accel, "underestimated", 2)
    assert got["after"] == got["start"] + 1
    assert got["same bits"]
