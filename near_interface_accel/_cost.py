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

The engine is chosen from these one-thread costs whatever the thread count:
the rows of six_columns are the same bits for every n_threads, so no
decision that picks a row's engine may depend on it.  What the thread count
may change is how a column call is run (call_threads, which changes no bit):
a column call shares whole columns among its threads, and a column of more
than MEMBER_CHUNK members in chunks of them, so a call of fewer such units
than threads leaves threads idle, while spreading a lone column's rule over
them costs waits.  Measured side by side at two threads under a load of 19
on two cores, a lone column of 6 members (the demo's metal, rung (32, 2))
took 178 ms spread over two threads and 1.8 ms on one, which turned the
demo's metal case from 0.47 times six_batch's time at one thread to 0.88
at two; run on one thread, 0.58 at two.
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

# A call of fewer units than threads still spreads its columns' rules over
# every thread when its rungs are predicted to take this long (one thread's
# seconds): the build of a rule is shared in ranges of nodes through a few
# parallel regions, each of which waits until every thread has been
# scheduled.  Measured at two threads under a load of 19 on two cores, a
# lone column of 6 members took 178 ms spread, 1.8 ms on one thread; on an
# idle machine a region costs microseconds.  Beyond 0.1 s the halved build
# outweighs those waits (on an idle machine far sooner).
SPLIT_MIN_SECONDS = 0.1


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


def call_threads(members: FloatArray, seconds: float, threads: int) -> int:
    """Threads for one column call over columns of `members` whose rungs are
    predicted to take `seconds` in all (at one thread): its units (each
    column of up to MEMBER_CHUNK members is one, a larger one is shared in
    chunks of them) where they are fewer than `threads`, unless the call is
    long enough for its rules' builds to pay being shared."""
    units = int(np.ceil(members / MEMBER_CHUNK).sum())
    if units >= threads or seconds >= SPLIT_MIN_SECONDS:
        return threads
    return max(1, units)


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
