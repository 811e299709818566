"""Ctrl-C: SIGINT to a process busy in a long six_batch or six_columns stops
it between two chunks with KeyboardInterrupt (no further chunk starts once
the interpreter has seen the signal), and inside a chunk wherever its long
point runs, at 1, 2 and 4 threads; the interpreter stays usable."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import child_env

CHILD = """
import signal, sys
import numpy as np
import _near_interface_accel_diag as diag
import _near_interface_accel_sse2 as accel
import near_interface_accel as nia

fn, progress = sys.argv[1], sys.argv[2] == "1"
count = [0]
seen = []


def counting(real):
    def counted(*args):
        count[0] += 1
        print("call", count[0], flush=True)
        return real(*args)
    return counted


def on_sigint(signum, frame):
    # runs where the interpreter notices the signal, as the default handler
    seen.append(count[0])
    signal.default_int_handler(signum, frame)


# six_columns hands lone points to the batch path: count the calls of both
for module, name in ((diag, "six_batch_diagnostics"), (accel, "near_interface_six_columns")):
    setattr(module, name, counting(getattr(module, name)))
signal.signal(signal.SIGINT, on_sigint)
n = 400 * 256
rho = np.linspace(0.0, 5.0, n)           # distinct: one column each on the column path
z = 0.1 + np.linspace(0.0, 1e-3, n)      # distinct too: no grid (tests/test_package_grid.py)
zp = np.zeros(n)
try:
    getattr(nia, fn)(2 * np.pi, 3 * np.pi, rho, z, zp, progress=progress)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", seen[0], count[0], flush=True)
small = [getattr(nia, fn)(2 * np.pi, 3 * np.pi, rho[:300], z[:300], zp[:300]) for _ in range(2)]
print("healthy", bool(np.isfinite(small[0]).all()), small[0].tobytes() == small[1].tobytes(), flush=True)
"""


@pytest.mark.parametrize("progress", [False, True], ids=["quiet", "progress"])
@pytest.mark.parametrize("fn", ["six_batch", "six_columns"])
def test_sigint_stops_between_chunks(accel, fn, progress):
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), fn, "1" if progress else "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **child_env(accel)})
    try:
        for line in proc.stdout:
            if line.strip() == "call 3":
                proc.send_signal(signal.SIGINT)
                break
        out, err = proc.communicate(timeout=600)
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-3000:]
    lines = out.split("\n")
    interrupted = [ln for ln in lines if ln.startswith("interrupted")]
    assert interrupted, out[-2000:]
    _, at_signal, total = interrupted[0].split()
    assert int(at_signal) >= 3 and int(total) == int(at_signal)   # no chunk started after it
    assert int(total) < 400
    assert "healthy True True" in lines


LONG = """
import signal, sys
import numpy as np
import _near_interface_accel_diag as diag
import _near_interface_accel_sse2 as accel
import near_interface_accel as nia

fn, threads = sys.argv[1], int(sys.argv[2])
count = [0]


def counting(real):
    def counted(*args):
        count[0] += 1
        print("call", count[0], flush=True)
        return real(*args)
    return counted


for module, name in ((diag, "six_batch_diagnostics"), (accel, "near_interface_six_columns")):
    setattr(module, name, counting(getattr(module, name)))
signal.signal(signal.SIGINT, signal.default_int_handler)
small = lambda: nia.six_batch(1.0, 1.5, np.array([0.5, 2.0]), 0.1, -0.1, n_threads=threads)
before = small()
# equal media on the interface: a point of about a second, then one 3e7
# wavelengths out that would bisect for hours, in one call of the extension
rho = np.array([3e3, 3e7])
kwargs = dict(rtol=1e-12, n_threads=threads)
if fn == "six_batch":
    kwargs.update(depth=24, order=8)
try:
    getattr(nia, fn)(1.0, 1.0, rho, 0.0, 0.0, **kwargs)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", count[0], flush=True)
print("same bits" if small().tobytes() == before.tobytes() else "new bits", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("fn", ["six_batch", "six_columns"])
def test_sigint_stops_a_long_point_on_any_thread(accel, fn, threads):
    """A long point stops the call wherever it runs: on the calling thread or
    on another while the calling thread, its own point done, waits."""
    proc = subprocess.Popen([sys.executable, "-c", LONG, fn, str(threads)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **child_env(accel)})
    try:
        for line in proc.stdout:
            if line.startswith("call") and line.split()[1] != "1":
                # the small call is call 1; this one runs the long point
                time.sleep(3.0)
                proc.send_signal(signal.SIGINT)
                break
        out, err = proc.communicate(timeout=600)   # a hang guard only
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-3000:]
    lines = out.split("\n")
    interrupted = [ln for ln in lines if ln.startswith("interrupted")]
    assert interrupted, out[-2000:]
    assert "same bits" in lines
