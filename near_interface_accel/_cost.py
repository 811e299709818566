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
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from . import _cost_constants as fit
from ._rule_size import point_periods

FloatArray = npt.NDArray[np.float64]


# Where the tables of a rule outgrow the caches (see the module).
COLUMN_LARGE_NODES = 65536.0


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
