"""Ctrl-C during a long call: SIGINT sent to a child process in the middle of
a call that would run for many minutes raises KeyboardInterrupt, returns no
result, and leaves the module working (the next call gives the usual bits).
That holds inside a single long point too, on every thread, and while the
calling thread has run out of work and another thread holds the last long
point or column.
A call made from a thread other than the main one is not interrupted.

The calls are sized to take minutes on any machine, so the verdict does not
depend on the machine's speed; the time the interrupt took is only reported."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import child_env

# A child started from a shell job without job control inherits SIGINT as
# ignored, and Python then installs no handler of its own: the children set
# the default handler (KeyboardInterrupt) themselves.
CHILD = """
    import os, signal, sys, time
    import numpy as np
    import _near_interface_accel_sse2 as accel
    signal.signal(signal.SIGINT, signal.default_int_handler)

    gx, gw = np.polynomial.legendre.leggauss(8)

    def small():
        return accel.near_interface_six_columns(
            1.0, 1.5 - 0.01j, [0.5, 2.0], [0, 2, 3], [0.1, 0.3, 0.0], [-0.1, 0.0, -0.2],
            10.0, 3, 0.3, 0, gx, gw)

    before = small()
    rng = np.random.default_rng(1)
    kind = sys.argv[1]
    if kind == "batch":
        n = 400_000
        args = (1.0, 1.5 - 0.01j, rng.uniform(0, 20, n), rng.uniform(0, 1, n), -rng.uniform(0, 1, n),
                1e-12, 10.0, 50, 0.3, gx, gw)
        call = accel.near_interface_six_batch
    elif kind.startswith("last point"):
        # a point of about a second first, taken by the calling thread, then
        # one that would bisect for hours: another thread holds it while the
        # calling thread, done, waits for it
        args = (1.0, 1.0 + 0j, [3e3, 3e7], [0.0, 0.0], [0.0, 0.0], 1e-12, 10.0, 24, 0.3, gx, gw)
        if kind.endswith("diagnostics"):
            import _near_interface_accel_diag as diag
            call = diag.six_batch_diagnostics
        else:
            call = accel.near_interface_six_batch
    elif kind == "last column":
        # one column per thread, each a unit: the first ones cheap, the last
        # one with a rule of some 10^6 nodes and 8000 members (minutes)
        t = int(os.environ["OMP_NUM_THREADS"])
        m = 8000
        rho = np.array([0.5] * (t - 1) + [1000.0])
        offsets = np.arange(0, t * m + 1, m)
        args = (1.0, 1.5 - 0.01j, rho, offsets, rng.uniform(0, 1, t * m), np.zeros(t * m),
                10.0, 6, 0.3, 0, gx, gw)
        call = accel.near_interface_six_columns
    elif kind.startswith("far points"):
        # two points a million wavelengths out on the interface, one per
        # thread: each would bisect for hours inside a single point
        args = (1.0, 1.5 - 0.01j, [1e7, 2e7], [0.0, 0.0], [0.0, 0.0], 1e-12, 10.0, 40, 0.3, gx, gw)
        if kind.endswith("diagnostics"):
            import _near_interface_accel_diag as diag
            call = diag.six_batch_diagnostics
        else:
            call = accel.near_interface_six_batch
    else:
        n_col = 1 if kind == "one column" else 1000
        n = 400_000
        rho = rng.uniform(0.1, 20, n_col)
        offsets = np.linspace(0, n, n_col + 1).astype(np.int64)
        args = (1.0, 1.5 - 0.01j, rho, offsets, rng.uniform(0, 1, n), -rng.uniform(0, 1, n),
                10.0, 8, 0.3, 0, gx, gw)
        call = accel.near_interface_six_columns
    print("started", flush=True)
    try:
        call(*args)
        print("completed", flush=True)
    except KeyboardInterrupt:
        print("interrupted after %.2f s" % (time.monotonic() - float(sys.stdin.readline())),
              flush=True)
    after = small()
    print("same bits" if np.array_equal(before.view(np.uint64), after.view(np.uint64)) else "new bits")
"""


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["batch", "far points", "far points with diagnostics",
                                  "unit columns", "one column"])
def test_sigint_stops_a_long_call(accel, kind):
    env = dict(os.environ, **child_env(accel), OMP_NUM_THREADS="2")
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), kind],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "started"
        time.sleep(1.0)                      # well inside the call
        proc.send_signal(signal.SIGINT)
        proc.stdin.write(f"{time.monotonic()}\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=600)   # a hang guard only
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted after"), out
    assert lines[1] == "same bits"
    print(kind, lines[0])


@pytest.mark.slow
@pytest.mark.parametrize("threads", ["1", "2", "4"])
@pytest.mark.parametrize("kind", ["last point", "last point with diagnostics", "last column"])
def test_sigint_reaches_the_last_long_item(accel, kind, threads):
    """The calling thread keeps answering signals after its own items are
    done, and the thread holding the long one stops at its next node."""
    env = dict(os.environ, **child_env(accel), OMP_NUM_THREADS=threads)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), kind],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "started"
        time.sleep(3.0)                      # past the first item, well inside the call
        proc.send_signal(signal.SIGINT)
        proc.stdin.write(f"{time.monotonic()}\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=600)   # a hang guard only
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted after"), out
    assert lines[1] == "same bits"
    print(kind, threads, lines[0])


THREADED = """
    import os, signal, threading, time
    import numpy as np
    import _near_interface_accel_sse2 as accel
    signal.signal(signal.SIGINT, signal.default_int_handler)

    gx, gw = np.polynomial.legendre.leggauss(8)
    rng = np.random.default_rng(2)
    n = 4000
    args = (1.0, 1.5 - 0.01j, rng.uniform(0, 20, n), rng.uniform(0, 1, n), -rng.uniform(0, 1, n),
            1e-10, 10.0, 50, 0.3, gx, gw)
    got = {}
    worker = threading.Thread(target=lambda: got.setdefault("rows", accel.near_interface_six_batch(*args)))
    worker.start()
    time.sleep(0.3)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        while worker.is_alive():
            time.sleep(0.01)
        print("no interrupt seen")
    except KeyboardInterrupt:
        print("main thread interrupted")
    worker.join()
    want = accel.near_interface_six_batch(*args)
    print("complete" if np.array_equal(got["rows"].view(np.uint64), want.view(np.uint64)) else "wrong")
"""


def test_calls_from_other_threads_complete(accel):
    env = dict(os.environ, **child_env(accel), OMP_NUM_THREADS="2")
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(THREADED)], capture_output=True,
                         text=True, env=env, timeout=600)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split()[-1] == "complete"
    assert "main thread interrupted" in res.stdout
