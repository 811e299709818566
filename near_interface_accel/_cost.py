"""The cost model that picks the engine of a column: its fixed-rule ladder,
or the adaptive batch path point by point.

Measured at one thread (benchmarks/bench_engines.py fits it and writes the
constants to _cost_constants.py; run it again after the kernels change):

- one rung of a column's rule, with n = order * 2^p nodes per interval,
  I_ht intervals on head and tail (a J0 per node), I_ray on the rays (a
  Hankel function per node) and M members,

      t = COLUMN_CALL + n (COLUMN_HT I_ht + COLUMN_RAY I_ray)
            + COLUMN_MEMBER n (I_ht + I_ray) M + COLUMN_LARGE max(N - COLUMN_LARGE_NODES, 0),

  N = n (I_ht + I_ray) the rule's nodes: beyond some 10^5 nodes the tables
  (208 bytes a node) outgrow the caches and the scratch kept between
  columns, and every node costs more;

- one point of the batch path, adaptive to rtol, with T periods of J0 out to
  its own cut and P periods of the height factor's phase below the branch
  points (_rule_size.point_periods),

      t = (BATCH_POINT + BATCH_PERIOD T + BATCH_PHASE P) (rtol / 1e-8)^-BATCH_RTOL_POWER.

Only ratios matter (which engine is cheaper), so the machine's speed cancels.

Both are priced in thread-seconds.  The batch path shares its points one at
a time among the threads, and the points a chunk moves there go in one call,
so its threads stay busy.  A column call shares whole columns, and a column
of more than MEMBER_CHUNK members in chunks of them: a rung whose open
columns offer fewer such units than there are threads runs on as many
threads as it has units (call_threads) and leaves the others idle, so each
of its columns is priced at threads / units times its own cost
(idle_factor).  Measured side by side at two threads on a machine under
load, a lone column of 6 members (the demo's metal, rung (32, 2)) took
1.8 ms on one thread and 178 ms spread over two (its rule built across the
threads in several short parallel regions, each waiting for the other
thread to be scheduled; its members in one chunk on one thread).
"""

from __future__ import annotations

import os

import numpy as np
import numpy.typing as npt

from . import _cost_constants as fit
from ._rule_size import point_periods

FloatArray = npt.NDArray[np.float64]


# Where the tables of a rule outgrow the caches (see the module).
COLUMN_LARGE_NODES = 65536.0

# Members of a column that the column entry hands to one thread at a time
# when it shares a column among its threads (its KV_MEMBER_CHUNK).
MEMBER_CHUNK = 32


def runtime_threads(n_threads: int) -> int:
    """The threads a call with `n_threads` (0: the OpenMP runtime's own
    count) runs on: OMP_NUM_THREADS's first entry where set, else the CPUs
    this process may run on."""
    if n_threads > 0:
        return n_threads
    first = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if first.isdigit() and int(first) > 0:
        return int(first)
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):       # no affinity on this platform
        return max(1, os.cpu_count() or 1)


def parallel_units(members: FloatArray) -> int:
    """Units a column call can share among threads: each column of up to
    MEMBER_CHUNK members is one, a larger one is split in chunks of them."""
    return int(np.ceil(members / MEMBER_CHUNK).sum())


def call_threads(members: FloatArray, threads: int) -> int:
    """Threads for one column call over columns of `members`: no more than
    its units (a lone small column gains nothing from a second thread but
    the waits of its rule's parallel build)."""
    return max(1, min(threads, parallel_units(members)))


def idle_factor(members: FloatArray, threads: int) -> float:
    """Thread-seconds of a column call over its columns' own costs: threads
    left idle by a call of fewer units than threads are charged to it."""
    units = parallel_units(members)
    return float(threads) / units if 0 < units < threads else 1.0


def rung_seconds(head_tail: FloatArray, rays: FloatArray, per_interval: int,
                 members: FloatArray) -> FloatArray:
    """Predicted time of one rung of each column."""
    nodes = per_interval * (head_tail + rays)
    out: FloatArray = (fit.COLUMN_CALL + per_interval * (fit.COLUMN_HT * head_tail
                                                         + fit.COLUMN_RAY * rays)
                       + fit.COLUMN_MEMBER * nodes * members
                       + fit.COLUMN_LARGE * np.maximum(nodes - COLUMN_LARGE_NODES, 0.0))
    return out


def batch_seconds(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
                  rtol: float, lam_mult: float) -> FloatArray:
    """Predicted time of each point on the batch path (NaN rho: one point's
    minimum)."""
    periods, phase = point_periods(k_p, k_m, rho, z, zp, lam_mult)
    periods = np.where(np.isfinite(periods), periods, 0.0)
    scale = (rtol / 1e-8) ** -fit.BATCH_RTOL_POWER
    out: FloatArray = (fit.BATCH_POINT + fit.BATCH_PERIOD * periods
                       + fit.BATCH_PHASE * phase) * scale
    return out
