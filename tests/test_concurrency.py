"""Calls from many Python threads at once: each result is bit-identical to the
same call made alone, and the interpreter keeps running other Python code
while the module computes (the lock is released around the parallel work)."""

from __future__ import annotations

import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest


def make_jobs(accel, rule):
    gx, gw = rule
    rng = np.random.default_rng(11)
    jobs = []
    for i, k_m in enumerate([1.5 + 0j, 0.7 + 0j, 1.5 - 0.05j, np.sqrt(-2 - 0.2j), 4 - 0.1j, 1.0 + 0j]):
        n = 40 + 10 * i
        rho = rng.uniform(0, 6, n)
        z = rng.uniform(0, 1, n)
        zp = -rng.uniform(0, 1, n)
        rtol = (1e-6, 1e-9)[i % 2]
        jobs.append((accel.near_interface_six_batch, (1.0, k_m, rho, z, zp, rtol, 10.0, 40, 0.3, gx, gw)))
        offsets = np.concatenate([[0], np.sort(rng.choice(np.arange(1, n), 5, replace=False)), [n]])
        crho = rng.uniform(0, 6, offsets.size - 1)
        jobs.append((accel.near_interface_six_columns,
                     (1.0, k_m, crho, offsets, z, zp, 10.0, 2 + i % 3, 0.3, (0, 1, 2, 7)[i % 4], gx, gw)))
    return jobs


@pytest.mark.parametrize("workers", [2, 8])
def test_threads_get_the_serial_bits(accel, rule8, workers):
    jobs = make_jobs(accel, rule8)
    serial = [fn(*args) for fn, args in jobs]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for _ in range(2):
            futures = [pool.submit(fn, *args) for fn, args in jobs]
            for fut, want in zip(futures, serial):
                np.testing.assert_array_equal(fut.result(), want)


def test_interpreter_stays_responsive(accel, rule8):
    """A pure-Python counter thread keeps ticking while a long call runs.

    With an enormous switch interval the interpreter never takes the lock
    from a thread by force, so the counter can count during the call only if
    the call itself lets go of the lock: otherwise its count is exactly 0,
    however fast or slow the machine."""
    gx, gw = rule8
    n = 3000
    rng = np.random.default_rng(2)
    rho, z, zp = rng.uniform(0, 8, n), rng.uniform(0, 0.5, n), -rng.uniform(0, 0.5, n)
    stop, in_call, during = threading.Event(), [False], [0]

    def counter():
        while not stop.is_set():
            if in_call[0]:
                during[0] += 1
            time.sleep(1e-3)   # the one place it gives the lock away

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e6)
    t = threading.Thread(target=counter)
    t.start()
    try:
        time.sleep(0.01)
        in_call[0] = True
        accel.near_interface_six_batch(1.0, 1.5 + 0j, rho, z, zp, 1e-10, 10.0, 40, 0.3, gx, gw)
        in_call[0] = False
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old_interval)
    assert during[0] > 0
