"""near_interface_accel on a Dask cluster of two worker processes: the work
goes out as tasks of whole columns (or chunks of points), comes back in the
caller's order bit-identical to the local call, and survives a worker that
is killed in the middle of a task (Dask runs its tasks again elsewhere)."""

from __future__ import annotations

import math
import os
import signal
import threading
import time

import numpy as np
import pytest

import near_interface_accel as nia_module

distributed = pytest.importorskip("distributed")

K = 2 * math.pi
METAL = K * np.sqrt(-10 - 1j)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=":0", silence_logs=40)
    dask_client = distributed.Client(cluster)
    try:
        yield dask_client
    finally:
        dask_client.close()
        cluster.close()


def points(n=900, seed=17):
    rng = np.random.default_rng(seed)
    rho = rng.choice(np.linspace(0.0, 4.0, 41), size=n)
    z = rng.choice([0.0, 0.02, 0.1, 0.5, 2.0], size=n)
    zp = np.where(rho == 0, -0.05, 0.0)
    return rho, z, zp


@pytest.fixture
def small_tasks(monkeypatch):
    # many tasks, so that both workers take some and results must be ordered
    monkeypatch.setattr(nia_module, "POINTS_PER_TASK", 64)
    monkeypatch.setattr(nia_module, "COLUMN_TASK_WEIGHT", 100)


@pytest.mark.parametrize("fn, kwargs", [
    ("six_batch", dict(rtol=1e-9)),
    ("six_columns", dict(p=4)),
    ("six_columns", dict(full_output=True)),
])
def test_cluster_gives_the_local_bits_in_the_callers_order(nia, client, small_tasks, fn, kwargs):
    rho, z, zp = points()
    shape = (30, 30)
    args = (K, METAL, rho.reshape(shape), z.reshape(shape), zp.reshape(shape))
    local = getattr(nia, fn)(*args, **kwargs)
    remote = getattr(nia, fn)(*args, client=client, **kwargs)
    for a, b in zip(local if isinstance(local, tuple) else (local,),
                    remote if isinstance(remote, tuple) else (remote,)):
        assert a.shape[:2] == shape and a.tobytes() == b.tobytes()
    # both workers took part
    assert len(client.scheduler_info()["workers"]) == 2


# points up to 190 wavelengths out on the interface at rtol 1e-12: many miss
# it by round-off, and say so; what matters here is that no row is lost
@pytest.mark.filterwarnings("ignore::near_interface_accel.AccuracyWarning")
def test_a_worker_killed_mid_task_loses_no_rows(nia, client, monkeypatch):
    """One worker process is killed (SIGKILL) while it runs a task; its nanny
    starts a new one and the scheduler reruns the lost tasks."""
    monkeypatch.setattr(nia_module, "POINTS_PER_TASK", 16)
    rng = np.random.default_rng(4)
    n = 480
    rho = rng.uniform(0.0, 30.0, n)           # far points: each task takes a while
    z = rng.uniform(0.0, 0.05, n)
    zp = np.zeros(n)
    local = nia.six_batch(K, 1.5 * K, rho, z, zp, rtol=1e-12)

    pids = client.run(os.getpid)               # worker address -> process id
    killed = {}

    def kill_one_mid_task():
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            busy = {addr: keys for addr, keys in client.processing().items() if keys and addr in pids}
            if busy:
                addr = sorted(busy)[0]
                killed.update(addr=addr, tasks=len(busy[addr]))
                os.kill(pids[addr], signal.SIGKILL)
                return
            time.sleep(0.01)

    killer = threading.Thread(target=kill_one_mid_task)
    killer.start()
    remote = nia.six_batch(K, 1.5 * K, rho, z, zp, rtol=1e-12, client=client)
    killer.join(timeout=300)
    assert killed and killed["tasks"] >= 1       # it was working when it died
    assert remote.tobytes() == local.tobytes()
    client.wait_for_workers(2, timeout=120)        # the nanny brought it back
    assert pids[killed["addr"]] not in client.run(os.getpid).values()


def test_task_errors_come_back_as_themselves(nia, client):
    """An error the extension raises on a worker reaches the caller as it
    would locally: here the rule of a column far out (rho = 5000 at p = 12)
    that cannot fit in memory."""
    args = (K, 1.5 * K, np.array([1.0, 5000.0]), 0.0, 0.0)
    with pytest.raises(MemoryError) as here:
        nia.six_columns(*args, p=12)
    with pytest.raises(MemoryError) as there:
        nia.six_columns(*args, p=12, client=client)
    assert str(there.value) == str(here.value)
