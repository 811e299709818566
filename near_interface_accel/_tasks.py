"""Units of work: the extension applied to a chunk of points or to a chunk of
whole columns, and the automatic choice of `p` over a chunk of columns.

These run locally or on Dask workers, so they are plain module-level
functions of picklable arguments.  A chunk never changes a bit of any row:
batch points are independent, and a column's rule depends only on its own
rho and members, so a chunk that holds whole columns sees the same rule."""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _near_interface_accel_diag as _diag
import _near_interface_accel_sse2 as _accel

from ._checks import P_AUTO_FIRST, P_AUTO_LAST

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]
IntArray = npt.NDArray[np.int64]


@dataclass(frozen=True)
class BatchControls:
    k_p: float
    k_m: complex
    rtol: float
    lam_mult: float
    depth: int
    detour: float
    gx: FloatArray
    gw: FloatArray


@dataclass(frozen=True)
class ColumnControls:
    k_p: float
    k_m: complex
    lam_mult: float
    detour: float
    n_threads: int
    gx: FloatArray
    gw: FloatArray


@dataclass(frozen=True)
class BatchResult:
    values: ComplexArray
    error: FloatArray      # relative error estimate per point (NaN: row not finite)
    met: npt.NDArray[np.bool_]  # every bisection leaf met its tolerance


# A point whose summed estimate exceeds rtol is integrated a second time,
# with a Gauss rule of SECOND_ORDER_STEP more points (other nodes, so that
# the two evaluations share no rounding) and a tolerance this much tighter,
# but not below SECOND_RTOL_MIN: tighter than that the pieces of a point
# near the interface, whose integrand barely decays along the real axis, meet
# round-off before their tolerance and spend their whole bisection budget.
SECOND_ORDER_STEP = 4
SECOND_RTOL_FACTOR = 0.1
SECOND_RTOL_MIN = 1e-12


def relative_error(values: ComplexArray, error: FloatArray) -> FloatArray:
    """An absolute estimate per row over the row's largest component: NaN for
    rows that are not finite, 0 for an exact zero row."""
    with np.errstate(all="ignore"):
        scale = np.abs(values).max(axis=1)
        rel = np.where(error == 0.0, 0.0, error / scale)
    rel[~np.isfinite(values).all(axis=1)] = np.nan
    return rel


def _batch_call(c: BatchControls, rtol: float, rule: Tuple[FloatArray, FloatArray],
                rho: FloatArray, z: FloatArray,
                zp: FloatArray) -> Tuple[ComplexArray, FloatArray, npt.NDArray[np.bool_]]:
    # Arrays unpickled on a Dask worker may sit at odd addresses; the
    # extension makes aligned copies of such arrays itself.
    values, error, met = _diag.six_batch_diagnostics(c.k_p, c.k_m, rho, z, zp, rtol, c.lam_mult,
                                                     c.depth, c.detour, *rule)
    return values, relative_error(values, error), met


def _second_rule(gx: FloatArray) -> Tuple[FloatArray, FloatArray]:
    x, w = np.polynomial.legendre.leggauss(gx.size + SECOND_ORDER_STEP)
    return np.ascontiguousarray(x, dtype=np.float64), np.ascontiguousarray(w, dtype=np.float64)


def batch_task(c: BatchControls, rho: FloatArray, z: FloatArray, zp: FloatArray) -> BatchResult:
    """The points at c.rtol with their error estimates.

    The first estimate is what the adaptive pieces know: the sum over all
    leaves of |S - whole|, a bound on the coarser rules' error.  Every piece
    meets rtol against its own size, so where the pieces are large and
    cancel (a point near the interface, whose integrand barely decays along
    the real axis) the sum can exceed rtol of the row by far -- it also
    gathers every leaf's rounding -- while the row is accurate.  Such a point
    is integrated a second time, with another Gauss rule and a tighter
    tolerance; the difference of the two evaluations bounds the error of the
    first, and so, pessimistically, of the second, which is kept with the
    smaller of its two estimates.  A point whose bisection ran out of budget
    is not retried (a second try cannot help it).  Each point's rows depend
    only on the point, so chunks and Dask do not change a bit."""
    values, error, met = _batch_call(c, c.rtol, (c.gx, c.gw), rho, z, zp)
    redo = np.flatnonzero(met & (error > c.rtol))
    if redo.size:
        tighter = max(c.rtol * SECOND_RTOL_FACTOR, min(c.rtol, SECOND_RTOL_MIN))
        v, e, m = _batch_call(c, tighter, _second_rule(c.gx), rho[redo], z[redo], zp[redo])
        with np.errstate(all="ignore"):
            apart = np.abs(v - values[redo]).max(axis=1) / np.abs(v).max(axis=1)
        e = np.fmin(e, apart)
        keep = m & np.isfinite(e)
        at = redo[keep]
        values[at], error[at] = v[keep], e[keep]
    return BatchResult(values, error, met)


def columns_task(c: ColumnControls, rho: FloatArray, offsets: IntArray, z: FloatArray,
                 zp: FloatArray, p: int) -> ComplexArray:
    return _accel.near_interface_six_columns(c.k_p, c.k_m, rho, offsets, z, zp, c.lam_mult, p,
                                             c.detour, c.n_threads, c.gx, c.gw)


def row_error(coarse: ComplexArray, fine: ComplexArray) -> FloatArray:
    """max_k |fine_k - coarse_k| / max_k |fine_k| per row: NaN where the finer
    row is not finite (such a row stops the refinement), +inf where it is
    finite but cannot be compared with the coarser one (keep refining)."""
    with np.errstate(all="ignore"):
        diff = np.abs(fine - coarse).max(axis=1)
        scale = np.abs(fine).max(axis=1)
        est = np.where(diff == 0.0, 0.0, diff / scale)
    est = np.where(np.isfinite(est), est, np.inf)
    est[~np.isfinite(fine).all(axis=1)] = np.nan
    return est


@dataclass(frozen=True)
class AutoResult:
    values: ComplexArray
    error: FloatArray
    p_used: IntArray
    # columns that stopped short because the next rule would not fit in memory
    memory_stopped: int


def _select(offsets: IntArray, cols: IntArray) -> Tuple[IntArray, IntArray]:
    """Sub-offsets of columns `cols` and the member indices they cover."""
    sizes = offsets[cols + 1] - offsets[cols]
    sub = np.zeros(cols.size + 1, dtype=np.int64)
    np.cumsum(sizes, out=sub[1:])
    rows = np.arange(sub[-1], dtype=np.int64) + np.repeat(offsets[cols] - sub[:-1], sizes)
    return sub, rows


def _evaluate(c: ColumnControls, rho: FloatArray, offsets: IntArray, z: FloatArray,
              zp: FloatArray, cols: IntArray, p: int) -> Tuple[IntArray, Optional[ComplexArray]]:
    """The columns `cols` at resolution p, in one call.  When their rules do
    not fit in memory together, each is tried alone; those that still do not
    fit are dropped.  Returns the columns evaluated and their rows."""
    sub, rows = _select(offsets, cols)
    try:
        return cols, columns_task(c, rho[cols], sub, z[rows], zp[rows], p)
    except MemoryError:
        if cols.size == 1:
            return cols[:0], None
    kept: List[int] = []
    parts: List[ComplexArray] = []
    for col in cols:
        one = np.array([col], dtype=np.int64)
        done, part = _evaluate(c, rho, offsets, z, zp, one, p)
        if part is not None and done.size:
            kept.append(int(col))
            parts.append(part)
    if not kept:
        return cols[:0], None
    return np.array(kept, dtype=np.int64), np.concatenate(parts)


def columns_auto_task(c: ColumnControls, rho: FloatArray, offsets: IntArray, z: FloatArray,
                      zp: FloatArray, rtol: float) -> AutoResult:
    """Raise p column by column from P_AUTO_FIRST until two successive rules
    agree to `rtol` on every finite row of the column; keep the finer one.

    A column is evaluated whole at every step (its rule is shared by all its
    members), so every row of a column carries the column's final p.  Rows
    that are not finite stop the refinement of their own accord (their
    estimate is NaN); a column whose finite rows have not settled by
    P_AUTO_LAST keeps its last estimate, which is above rtol."""
    n = z.size
    values = columns_task(c, rho, offsets, z, zp, P_AUTO_FIRST)   # MemoryError here: nothing to show
    p_used = np.full(n, P_AUTO_FIRST, dtype=np.int64)
    finite = np.isfinite(values).all(axis=1)
    error = np.where(finite, np.inf, np.nan)
    owner = np.repeat(np.arange(rho.size), np.diff(offsets))
    active = np.unique(owner[finite]).astype(np.int64)
    memory_stopped = 0
    for p in range(P_AUTO_FIRST + 1, P_AUTO_LAST + 1):
        if active.size == 0:
            break
        done, fine = _evaluate(c, rho, offsets, z, zp, active, p)
        memory_stopped += active.size - done.size
        if fine is None:
            break
        _, rows = _select(offsets, done)
        est = row_error(values[rows], fine)
        values[rows] = fine
        error[rows] = est
        p_used[rows] = p
        unsettled = est > rtol            # NaN (non-finite row) counts as settled
        open_cols = np.unique(owner[rows][unsettled])
        active = np.intersect1d(done, open_cols).astype(np.int64)
    return AutoResult(values, error, p_used, memory_stopped)
