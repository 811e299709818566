"""Shared fixtures: the module under test, its test hooks, Gauss rules and a
runner for code that must execute in a fresh interpreter (thread counts are
fixed when the OpenMP runtime starts, and some inputs must be allowed to
crash or hang without taking the test session with them)."""

from __future__ import annotations

import os
import threading
import time

import numpy as np
import pytest

from helpers import PATHS

import _near_interface_accel_diag as diag_module
import _near_interface_accel_sse2 as accel_module

# Work too small to share runs on the calling thread alone; the tests' inputs
# are small, and they are meant to reach the shared paths (units, split
# columns, several threads at once), so here all work is shared, in this
# process and in the children it starts (tests/test_small_calls.py checks
# the default).
os.environ.setdefault("NEAR_INTERFACE_SHARE_BELOW", "0")


# Long tests talk: while one test runs, a line every HEARTBEAT_SECONDS names
# it and how long it has run, so that a slow test (a wheel built and
# installed, hostile inputs in child processes) is never a long silence.  It
# writes to a copy of the terminal's descriptor taken at the session's start,
# before any test's output is captured.
HEARTBEAT_SECONDS = 8.0
_terminal = {"fd": -1}


def pytest_sessionstart(session):
    try:
        _terminal["fd"] = os.dup(1)
    except OSError:
        _terminal["fd"] = -1


def pytest_sessionfinish(session):
    if _terminal["fd"] >= 0:
        os.close(_terminal["fd"])
        _terminal["fd"] = -1


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    done = threading.Event()
    start = time.monotonic()

    def beat():
        while not done.wait(HEARTBEAT_SECONDS):
            if _terminal["fd"] >= 0:
                line = f"\n    ... {item.nodeid}: still running ({time.monotonic() - start:.0f} s)\n"
                try:
                    os.write(_terminal["fd"], line.encode())
                except OSError:
                    return

    watcher = threading.Thread(target=beat, name="test-heartbeat", daemon=True)
    watcher.start()
    try:
        yield
    finally:
        done.set()
        watcher.join()


@pytest.fixture(scope="session")
def accel():
    return accel_module


@pytest.fixture(scope="session")
def probe():
    return pytest.importorskip("_near_interface_probe")


@pytest.fixture(scope="session")
def rule8():
    gx, gw = np.polynomial.legendre.leggauss(8)
    return np.ascontiguousarray(gx), np.ascontiguousarray(gw)


@pytest.fixture(scope="session")
def nia():
    import near_interface_accel

    return near_interface_accel


@pytest.fixture
def calls(monkeypatch):
    """Records the extension calls the Python layer makes (it calls by
    position; the batch path through the diagnostics module): per call a
    dict with the function, the row count, the rho array and, on the column
    path, p, the Gauss order and n_threads, on the batch path, rtol."""
    made = []

    def recorder(real):
        def batch(*args):
            made.append(dict(fn="batch", rows=len(args[2]), rho=np.array(args[2]), rtol=args[5]))
            return real(*args)
        return batch

    def columns(*args, _real=accel_module.near_interface_six_columns):
        made.append(dict(fn="columns", rows=len(args[4]), rho=np.array(args[2]), p=args[7],
                         order=len(args[10]), n_threads=args[9]))
        return _real(*args)

    monkeypatch.setattr(diag_module, "six_batch_diagnostics",
                        recorder(diag_module.six_batch_diagnostics))
    monkeypatch.setattr(accel_module, "near_interface_six_batch",
                        recorder(accel_module.near_interface_six_batch))
    monkeypatch.setattr(accel_module, "near_interface_six_columns", columns)
    return made


@pytest.fixture
def ladder_only(monkeypatch):
    """six_columns(p="auto") kept on its ladder: the batch path priced out
    (rows still go there at the ladder's end or when a rule does not fit),
    and maps not handed to the grid engine."""
    import near_interface_accel._cost as cost
    import near_interface_accel._grid as grid

    monkeypatch.setattr(grid, "serve", lambda *args: None)

    monkeypatch.setattr(cost, "batch_seconds",
                        lambda k_p, k_m, rho, *rest: np.full(np.shape(rho), np.inf))


@pytest.fixture
def batch_only(monkeypatch):
    """six_columns(p="auto") with every column priced onto the batch path
    (maps not handed to the grid engine)."""
    import near_interface_accel._cost as cost
    import near_interface_accel._grid as grid

    monkeypatch.setattr(grid, "serve", lambda *args: None)

    monkeypatch.setattr(cost, "rung_seconds",
                        lambda head_tail, rays, per_interval, members: np.full(np.shape(head_tail),
                                                                               np.inf))


@pytest.fixture(scope="session")
def paths(probe):
    """The vector paths this CPU runs, narrowest first."""
    have = [p for p in PATHS if probe.simd_available(p)]
    assert have[:2] == ["scalar", "sse2"]  # the x86-64 baseline always has both
    return have


@pytest.fixture
def field_engines(monkeypatch):
    """Counts the points dipole_field hands to the batch engine, the grid
    cells to the grid engine and the members to the column entry (over all
    rungs), and keeps which of the points computed the grid served
    ("served", in the order of the points kept)."""
    import dataclasses

    from near_interface_accel import _dipole, _field_grid

    seen = {"batch": 0, "grid": 0, "columns": 0, "served": None}
    batch, grid = _dipole._fields.dipole_batch, _field_grid._fields.dipole_grid
    columns, serve = _dipole.FAMILY.columns, _field_grid.serve

    def count_batch(*args, **kwargs):
        seen["batch"] += len(args[2])
        return batch(*args, **kwargs)

    def count_grid(*args):
        out = grid(*args)
        seen["grid"] += out.size // 5
        return out

    def count_columns(*args):
        seen["columns"] += len(args[4])
        return columns(*args)

    def keep_served(*args):
        out = serve(*args)
        seen["served"] = None if out is None else out.done
        return out

    monkeypatch.setattr(_dipole._fields, "dipole_batch", count_batch)
    monkeypatch.setattr(_field_grid._fields, "dipole_grid", count_grid)
    monkeypatch.setattr(_field_grid, "serve", keep_served)
    monkeypatch.setattr(_dipole, "FAMILY", dataclasses.replace(_dipole.FAMILY,
                                                               columns=count_columns))
    return seen
