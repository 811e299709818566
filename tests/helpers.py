"""Helpers shared by the test modules."""

from __future__ import annotations

# The system's error messages, exactly as callers see them.
DIMS = "array has incorrect number of dimensions: {}; expected 1"
SAME = "rho, z and zp must have the same length"
RULE = "bad Gauss rule"
HEIGHT = "need z >= 0 >= zp"
DIST = "need R > 0"
RAYS = "rotated tail did not go quiet inside the panel budget"
COLUMNS_1D = "rho, offsets, z and zp must be 1-D"
OFFSETS_LEN = "offsets must have len(rho) + 1 entries"
Z_ZP_SAME = "z and zp must have the same length"
SPAN = "offsets must span 0 .. len(z)"
MONOTONE = "offsets must be non-decreasing"
P_RANGE = "column p out of range"

import os
import select
import subprocess
import sys
import textwrap

import numpy as np


def child_env(accel, **extra):
    """Environment for a child that must import the same build as this
    session (its directory first on PYTHONPATH) plus `extra`."""
    here = os.path.dirname(accel.__file__)
    path = os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH", "")) if p)
    return {"PYTHONPATH": path, **extra}


# Timeout of a child interpreter: a guard against hangs only, so generous
# enough for the slowest build (the sanitizers) on a machine crowded to one
# busy core.  No verdict depends on how long anything takes.
HANG_GUARD = 900.0


def run_python(code: str, *, env: dict | None = None, timeout: float = HANG_GUARD,
               preexec_fn=None) -> subprocess.CompletedProcess:
    """Run `code` in a fresh interpreter and return the finished process."""
    full_env = dict(os.environ)
    if env:
        full_env.update({k: str(v) for k, v in env.items()})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
        preexec_fn=preexec_fn,
        check=False,
    )


SANITIZED = os.environ.get("NEAR_INTERFACE_SANITIZED") == "1"

GiB = 2**30

# A call in a fresh interpreter: `kwargs` is Python source for the keyword
# arguments (NumPy as np, nan and inf in scope), evaluated in the child over
# the defaults `base`.  The child limits its address space (not under
# AddressSanitizer, whose shadow memory needs terabytes of it) and prints one
# JSON line: the exception, or which rows are NaN and which are finite.
CALL_CHILD = """
import json, os, resource, sys
import numpy as np
import _near_interface_accel_sse2 as accel
nan, inf = np.nan, np.inf
limit = int(sys.argv[3])
if limit and os.environ.get("NEAR_INTERFACE_SANITIZED") != "1":
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
gx, gw = np.polynomial.legendre.leggauss(8)
kw = eval("dict(" + sys.argv[1] + ")")
kw.update(eval("dict(" + sys.argv[2] + ")"))
fn = getattr(accel, kw.pop("fn"))
print("calling", flush=True)
try:
    out = fn(**kw)
except BaseException as exc:
    report = dict(error=type(exc).__name__, message=str(exc))
else:
    report = dict(error=None, shape=list(out.shape), dtype=str(out.dtype),
                  nan_rows=np.isnan(out).any(axis=1).tolist(),
                  finite_rows=np.isfinite(out).all(axis=1).tolist())
print(json.dumps(report))
"""


def _report(stdout: str) -> dict:
    import json

    return json.loads(stdout.strip().splitlines()[-1])


def run_call(base: str, kwargs: str, *, memory_limit: int = 4 * GiB) -> dict:
    """The child's report.  A child that dies by itself fails the test; one
    still running after HANG_GUARD seconds is killed and fails it too."""
    res = subprocess.run([sys.executable, "-c", CALL_CHILD, base, kwargs, str(memory_limit)],
                         capture_output=True, text=True, timeout=HANG_GUARD, check=False)
    assert res.returncode == 0, f"child died with {res.returncode}: {res.stderr[-3000:]}"
    return _report(res.stdout)


def watch_call(base: str, kwargs: str, *, window: float, memory_limit: int = 4 * GiB):
    """Start the call in a child and watch it for `window` seconds from the
    moment it is made (not from the start of the interpreter, which may be
    slow under the sanitizers).  None when it was still running at the end
    of the window (it is killed then); otherwise its report.  A child that
    dies by itself fails the test, however soon."""
    proc = subprocess.Popen([sys.executable, "-c", CALL_CHILD, base, kwargs, str(memory_limit)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Wait until the call is about to be made (or the child has ended),
        # reading the pipe byte by byte so that nothing after the marker is
        # held in a Python buffer that communicate() would not see.
        fd, line = proc.stdout.fileno(), b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], HANG_GUARD)
            byte = os.read(fd, 1) if ready else b""
            if not byte:
                break
            line += byte
        started = line == b"calling\n"
        try:
            out, err = proc.communicate(timeout=window if started else HANG_GUARD)
        except subprocess.TimeoutExpired:
            return None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert started and proc.returncode == 0, \
        f"child died with {proc.returncode}: {err.decode(errors='replace')[-3000:]}"
    return _report(out.decode())


def sleef_scalar():
    """SLEEF's deterministic scalar exp (1 ulp) and sincos (3.5 ulp), the
    functions the column member sums use and whose bits every vector width
    reproduces, loaded straight from the shared library: (exp, sincos) with
    sincos(x) -> (sin, cos)."""
    import ctypes
    import ctypes.util

    lib = ctypes.CDLL(ctypes.util.find_library("sleef") or "libsleef.so.3")

    class Pair(ctypes.Structure):
        _fields_ = [("x", ctypes.c_double), ("y", ctypes.c_double)]

    exp = lib.Sleef_cinz_expd1_u10purec
    exp.restype, exp.argtypes = ctypes.c_double, [ctypes.c_double]
    sc = lib.Sleef_cinz_sincosd1_u35purec
    sc.restype, sc.argtypes = Pair, [ctypes.c_double]

    def sincos(x):
        r = sc(x)
        return r.x, r.y

    return exp, sincos


# The vector paths of the numerical kernels, narrowest first.
PATHS = ["scalar", "sse2", "avx", "avx512"]


def same_bits(a, b):
    """Equal bit for bit, except that any NaN matches any NaN (vector and
    scalar code may leave different NaN payloads)."""
    a = np.asarray(a, np.complex128).view(np.float64)
    b = np.asarray(b, np.complex128).view(np.float64)
    if a.shape != b.shape:
        return False
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    return bool((nan_a == nan_b).all() and np.array_equal(a[~nan_a].view(np.uint64),
                                                          b[~nan_b].view(np.uint64)))


def interrupt_child(setup: str, small: str, long_call: str) -> str:
    """A child script for `interrupted`: after `setup` (which imports what the
    calls need), it evaluates `small` (an expression), prints "started", runs
    `long_call` (a statement of minutes), prints "interrupted" when SIGINT
    stops it (or "completed"), then evaluates `small` again and prints "same
    bits" if nothing left behind changed it."""
    body = textwrap.indent(textwrap.dedent(setup).strip(), "    ")
    call = textwrap.indent(textwrap.dedent(long_call).strip(), "        ")
    return f"""
    import signal
    import numpy as np
    signal.signal(signal.SIGINT, signal.default_int_handler)
{body}
    small = lambda: {small.strip()}
    before = small()
    print("started", flush=True)
    try:
{call}
        print("completed", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    after = small()
    print("same bits" if np.array_equal(before.view(np.uint64), after.view(np.uint64)) else "new")
"""


def interrupted(code: str, env: dict) -> tuple:
    """Run `code` in a fresh interpreter that prints "started" before its long
    call, send it SIGINT a second later (well inside that call: its work is
    minutes long, so no verdict depends on the machine's speed), and return
    (returncode, stdout lines, stderr); a generous timeout guards against a
    hang only."""
    import signal
    import time

    full_env = dict(os.environ, **{k: str(v) for k, v in env.items()})
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=full_env)
    try:
        started = proc.stdout.readline().strip()
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HANG_GUARD)
    finally:
        proc.kill()
    return proc.returncode, [started] + out.splitlines(), err


def map_scratch_child(module: str, function: str, point_bytes: int) -> str:
    """A child script for the scratch bound of a 1000 x 1000 map: it starts
    the threads on a small map of `module.function` (arguments k_p, k_m, lam,
    w, kind, rho, z, zp, n_threads), then caps its address space at the
    result (`point_bytes` a point), as much again of scratch and 64 MiB for
    everything else, computes the map and prints "done" and its shape."""
    return f"""
    import resource
    import numpy as np
    from {module} import {function} as grid_map
    m = 700
    lam = np.linspace(0.01, 60.0, m).astype(complex)
    w = np.full(m, 0.08 + 0j)
    kind = np.zeros(m, np.int64)
    rho, z, zp = np.linspace(0, 5, 1000), np.linspace(0, 2, 1000), np.array([-0.5])
    grid_map(6.28, 9.42, lam, w, kind, rho[:10], z[:10], zp, 0)   # threads started
    with open("/proc/self/status") as f:
        vm = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize")][0]
    result = 1000 * 1000 * {point_bytes}
    limit = vm + 2 * result + (64 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    out = grid_map(6.28, 9.42, lam, w, kind, rho, z, zp, 0)
    print("done", out.shape)
"""
