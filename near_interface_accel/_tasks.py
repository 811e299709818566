"""Units of work: the extension applied to a chunk of points or to a chunk of
whole columns, and the automatic choice of rule and engine over a chunk of
columns.

These run locally or on Dask workers, so they are plain module-level
functions of picklable arguments.  A chunk never changes a bit of any row:
batch points are independent, and a column's rule depends only on its own
rho and members, so a chunk that holds whole columns sees the same rule."""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import lru_cache
from typing import Callable, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _near_interface_accel_diag as _diag
import _near_interface_accel_sse2 as _accel

from . import _cost, _gauss_tables, _ladder, _portable, _rule_size
from ._ladder import Rung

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
    n_threads: int = 0     # 0: the OpenMP runtime's own count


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
    component_error: FloatArray  # (n, 6): each component's estimate relative to itself
    bow: FloatArray        # the part of the estimate no control lowers (the head's bow)


# A point whose summed estimate exceeds rtol is integrated a second time,
# with a Gauss rule of SECOND_ORDER_STEP more points (other nodes, so that
# the two evaluations share no rounding) and a tolerance this much tighter,
# but not below SECOND_RTOL_MIN: tighter than that the pieces of a point
# near the interface, whose integrand barely decays along the real axis, meet
# round-off before their tolerance and spend their whole bisection budget.
SECOND_ORDER_STEP = 4
# The two evaluations' difference, this many times over, bounds the error of
# the second: where what remains is rounding noise (points far out on the
# interface, where the rounded node positions alone move the phase of
# lambda rho by 1e-16 lambda rho per node), each evaluation is off by about
# as much as they differ, and by up to three times that (a gold point at
# k R = 1e3 measured 3.2).
SECOND_SAFETY = 10.0
SECOND_RTOL_FACTOR = 0.1
SECOND_RTOL_MIN = 1e-12


def relative_error(values: ComplexArray, error: FloatArray) -> FloatArray:
    """An absolute estimate per row over the row's largest component: NaN for
    rows that are not finite, 0 for an exact zero row."""
    with np.errstate(all="ignore"):
        scale = _portable.magnitude(values).max(axis=1)
        rel = np.where(error == 0.0, 0.0, error / scale)
    rel[~np.isfinite(values).all(axis=1)] = np.nan
    return rel


def component_relative(values: ComplexArray, error: FloatArray) -> FloatArray:
    """Absolute estimates per component (n, 6) over each component's own
    size: 0 where the estimate is 0, +inf for a component that is 0 with an
    estimate that is not, NaN for rows that are not finite."""
    with np.errstate(all="ignore"):
        rel: FloatArray = np.where(error == 0.0, 0.0, error / _portable.magnitude(values))
    rel[~np.isfinite(values).all(axis=1)] = np.nan
    return rel


def _batch_call(c: BatchControls, rtol: float, rule: Tuple[FloatArray, FloatArray],
                rho: FloatArray, z: FloatArray,
                zp: FloatArray) -> Tuple[ComplexArray, FloatArray, npt.NDArray[np.bool_],
                                         FloatArray]:
    # Arrays unpickled on a Dask worker may sit at odd addresses; the
    # extension makes aligned copies of such arrays itself.
    values, error, met, each = _diag.six_batch_diagnostics(c.k_p, c.k_m, rho, z, zp, rtol,
                                                           c.lam_mult, c.depth, c.detour, *rule,
                                                           c.n_threads)
    return values, relative_error(values, error), met, component_relative(values, each)


def _second_rule(gx: FloatArray) -> Tuple[FloatArray, FloatArray]:
    return gauss(gx.size + SECOND_ORDER_STEP)


def batch_task(c: BatchControls, rho: FloatArray, z: FloatArray, zp: FloatArray) -> BatchResult:
    """The points at c.rtol with their error estimates.

    The first estimate is what the adaptive pieces know: the sum over all
    leaves of |S - whole|, a bound on the coarser rules' error.  Every piece
    meets rtol against its own size, so where the pieces are large and
    cancel (a point near the interface, whose integrand barely decays along
    the real axis) the sum can exceed rtol of the row by far -- it also
    gathers every leaf's rounding -- while the row is accurate.  Such a point
    is integrated a second time, with another Gauss rule and a tighter
    tolerance; ten times the difference of the two evaluations bounds the error of the
    first, and so, pessimistically, of the second, which is kept with the
    smaller of its two estimates.  A point whose bisection ran out of budget
    is not retried (a second try cannot help it), nor one whose head-bow
    floor is above rtol.  Each point's rows depend
    only on the point, so chunks and Dask do not change a bit.

    Each component's own estimate is built the same way from the same sums
    taken component by component (and the two evaluations' difference in
    that component), over the component's own size."""
    values, error, met, each = _batch_call(c, c.rtol, (c.gx, c.gw), rho, z, zp)
    bow = bow_floor(c, rho, z, zp, values)
    error = np.fmax(error, bow)
    each = np.fmax(each, _bow_each(values, bow))
    # a second evaluation cannot lower the head bow's floor: not where it is above rtol
    redo = np.flatnonzero(met & (error > c.rtol) & ~(bow > c.rtol))
    if redo.size:
        tighter = max(c.rtol * SECOND_RTOL_FACTOR, min(c.rtol, SECOND_RTOL_MIN))
        v, e, m, e6 = _batch_call(c, tighter, _second_rule(c.gx), rho[redo], z[redo], zp[redo])
        with np.errstate(all="ignore"):
            apart = (SECOND_SAFETY * _portable.magnitude(v - values[redo]).max(axis=1)
                     / _portable.magnitude(v).max(axis=1))
            apart6 = component_relative(v, SECOND_SAFETY * _portable.magnitude(v - values[redo]))
        e = np.fmax(np.fmin(e, apart), bow[redo])
        e6 = np.fmax(np.fmin(e6, apart6), _bow_each(v, bow[redo]))
        keep = m & np.isfinite(e)
        at = redo[keep]
        values[at], error[at], each[at] = v[keep], e[keep], e6[keep]
    return BatchResult(values, _ladder.against_truth(error), met,
                       _ladder.against_truth(each), bow)


def _bow_each(values: ComplexArray, bow: FloatArray) -> FloatArray:
    """The head bow's floor (relative to the row's largest component) over
    each component's own size."""
    with np.errstate(all="ignore"):
        scale = _portable.magnitude(values).max(axis=1)
    return component_relative(values, np.repeat((bow * scale)[:, None], 6, axis=1))


def bow_floor(c: BatchControls, rho: FloatArray, z: FloatArray, zp: FloatArray,
              values: ComplexArray) -> FloatArray:
    """What the rounding of the head's values costs where the head's bow
    lets J0 grow beyond e^detour (far out, _ladder.bow_excess): the kernel's
    rounding times the head integrand's size over the row, times the
    excess growth; 0 elsewhere, where the adaptive pieces' own estimate
    covers it (measured)."""
    excess = _ladder.bow_excess(c.k_p, c.k_m, rho, z, zp, c.lam_mult, c.detour)
    out = np.zeros(rho.size)
    with np.errstate(all="ignore"):
        scale = _portable.magnitude(values).max(axis=1)
    far = (excess > BOW_MEASURED) & np.isfinite(rho) & (scale > 0.0)
    if far.any():
        with np.errstate(all="ignore"):
            near, _ = _ladder.amplification(c.k_p, c.k_m, rho[far], z[far], zp[far], c.lam_mult,
                                            scale[far])
            grown = _ladder.FLOOR_NEAR * near * _portable.exp(excess[far])
        out[far] = np.where(np.isnan(grown), np.inf, grown)
    return out


# Up to this many e-folds of the bow's excess growth the adaptive pieces'
# own estimate was measured to cover the rounding (equal media and glass,
# rho up to 1e5).
BOW_MEASURED = 1.0


def columns_task(c: ColumnControls, rho: FloatArray, offsets: IntArray, z: FloatArray,
                 zp: FloatArray, p: int) -> ComplexArray:
    return _accel.near_interface_six_columns(c.k_p, c.k_m, rho, offsets, z, zp, c.lam_mult, p,
                                             c.detour, c.n_threads, c.gx, c.gw)


@dataclass(frozen=True)
class Family:
    """The integrals a column task computes: rows of `components`, the raw
    column entry (near_interface_six_columns' arguments; None: that entry,
    looked up when called), the batch task of the rows the batch path takes
    (batch_task's arguments and result), and the costs of both over the six
    integrals' (_cost.py): of a point, and of a rule's build."""
    components: int = 6
    columns: Optional[Callable[..., ComplexArray]] = None
    batch: Optional[Callable[["BatchControls", FloatArray, FloatArray, FloatArray],
                             "BatchResult"]] = None
    batch_factor: float = 1.0
    build_factor: float = 1.0


SIX = Family()


@dataclass(frozen=True)
class AutoControls:
    """The automatic choice: the ladder of rungs (order, p), the batch
    path's controls for the rows it takes over (at the same rtol) and the
    integrals (by default the six)."""
    rtol: float
    ladder: Tuple[Rung, ...]
    batch: BatchControls
    family: Family = SIX


@dataclass(frozen=True)
class AutoResult:
    values: ComplexArray
    error: FloatArray
    component_error: FloatArray   # (n, 6), each component's estimate relative to itself
    p_used: IntArray          # BATCH_P for rows of the batch path
    order_used: IntArray      # the batch path's order for its rows
    at_floor: npt.NDArray[np.bool_]    # stopped where no finer rule helps
    batch_met: npt.NDArray[np.bool_]   # False: a batch row ran out of its budget
    bow: FloatArray                    # the part of the estimate no control lowers


# p_used of a row that the batch path integrated (no column rule).
BATCH_P = -1

# A column starts on its ladder when its first START_RUNGS rungs cost less
# than its points on the batch path.  Two rungs are the least that gives an
# estimate; pricing the third as well (one halving beyond the first estimate)
# keeps off the ladder the columns of few members that need several halvings
# (lossy ground at 1 MHz, 21 x 11 points, one thread: 0.245 s when priced at
# two rungs, 0.124 s at three, 0.129 s all on the batch path); a line scan of
# one member per column (0.44 s and 0.43 s; batch path 0.43 s) and a field
# map of 200 members per column (0.9 s) take the same routes either way
# (benchmarks/bench_engines.py cases).
START_RUNGS = 3


@lru_cache(maxsize=None)
def gauss(order: int) -> Tuple[FloatArray, FloatArray]:
    """Gauss-Legendre nodes and weights of `order` points on [-1, 1] (cached;
    callers must not write to them): correctly rounded doubles from the
    package's table (up to 40 points), the same on every machine, where
    NumPy's leggauss varies in its last bits with the LAPACK beneath it."""
    if order in _gauss_tables.RULES:
        x, w = _gauss_tables.RULES[order]
        gx = np.array([float.fromhex(v) for v in x])
        gw = np.array([float.fromhex(v) for v in w])
    else:
        gx, gw = np.polynomial.legendre.leggauss(order)
    gx.flags.writeable = False
    gw.flags.writeable = False
    return np.ascontiguousarray(gx, dtype=np.float64), np.ascontiguousarray(gw, dtype=np.float64)


def _select(offsets: IntArray, cols: IntArray) -> Tuple[IntArray, IntArray]:
    """Sub-offsets of columns `cols` and the member indices they cover."""
    sizes = offsets[cols + 1] - offsets[cols]
    sub = np.zeros(cols.size + 1, dtype=np.int64)
    np.cumsum(sizes, out=sub[1:])
    rows = np.arange(sub[-1], dtype=np.int64) + np.repeat(offsets[cols] - sub[:-1], sizes)
    return sub, rows


def _evaluate(c: ColumnControls, rho: FloatArray, offsets: IntArray, z: FloatArray,
              zp: FloatArray, cols: IntArray, rung: Rung, seconds: float = math.inf,
              family: Family = SIX) -> Tuple[IntArray, Optional[ComplexArray]]:
    """The columns `cols` at one rung, in one call; `seconds`, the call's
    predicted time at one thread, and the columns' members set its threads
    (_cost.call_threads).  When their rules do not fit in memory together,
    each is tried alone; those that still do not fit are dropped.  Returns
    the columns evaluated and their rows."""
    sub, rows = _select(offsets, cols)
    order, p = rung
    gx, gw = gauss(order)
    # A short call of fewer units than threads runs on as many threads as it
    # has units (the others would only make it wait); no bit depends on it.
    threads = _cost.runtime_threads(c.n_threads)
    used = _cost.call_threads(np.diff(sub).astype(np.float64), seconds, threads)
    columns = family.columns if family.columns is not None else _accel.near_interface_six_columns
    try:
        return cols, columns(c.k_p, c.k_m, rho[cols], sub, z[rows], zp[rows], c.lam_mult, p,
                             c.detour, c.n_threads if used == threads else used, gx, gw)
    except MemoryError:
        if cols.size == 1:
            return cols[:0], None
    kept: List[int] = []
    parts: List[ComplexArray] = []
    for col in cols:
        one = np.array([col], dtype=np.int64)
        done, part = _evaluate(c, rho, offsets, z, zp, one, rung, seconds, family)
        if part is not None and done.size:
            kept.append(int(col))
            parts.append(part)
    if not kept:
        return cols[:0], None
    return np.array(kept, dtype=np.int64), np.concatenate(parts)


def columns_auto_task(c: ColumnControls, rho: FloatArray, offsets: IntArray, z: FloatArray,
                      zp: FloatArray, auto: AutoControls) -> AutoResult:
    """Climb the ladder column by column; each row keeps the first rung whose
    estimate meets rtol (or where only its floor is left), and a column's
    open rows go to the batch path where that is cheaper.

    Engine: a column starts on its ladder when its first START_RUNGS rungs
    cost less than integrating its members one by one (the cost model of
    _cost.py); otherwise, and whenever its
    next rung would cost more than its open rows on the batch path, or would
    not fit in memory, or the ladder ends, those rows go to the batch path
    (batch_task, the same accuracy contract as six_batch).

    Every decision depends only on the column's own rho and members, so
    chunks of whole columns and Dask change no bit.  A column is evaluated
    whole at every rung (its rule follows its lowest member), so a row's
    value is the raw call of its whole column at that row's rung."""
    n = z.size
    ladder = auto.ladder
    fam = auto.family
    values = np.full((n, fam.components), complex(np.nan, np.nan))
    error = np.full(n, np.nan)
    each = np.full((n, fam.components), np.nan)
    p_used = np.full(n, BATCH_P, dtype=np.int64)
    order_used = np.full(n, len(auto.batch.gx), dtype=np.int64)
    at_floor = np.zeros(n, dtype=bool)
    batch_met = np.ones(n, dtype=bool)
    bow = np.zeros(n)
    sizes = np.diff(offsets)
    owner = np.repeat(np.arange(rho.size), sizes)
    head_tail, rays = _rule_size.column_intervals(c.k_p, c.k_m, rho, offsets, z, zp, c.lam_mult)
    members: FloatArray = sizes.astype(np.float64)
    point_cost = fam.batch_factor * _cost.batch_seconds(c.k_p, c.k_m, rho[owner], z, zp,
                                                        auto.rtol, c.lam_mult)

    def rung_cost(k: int, cols: IntArray) -> FloatArray:
        per = _ladder.nodes_per_interval(ladder[k])
        t = _cost.rung_seconds(head_tail[cols], rays[cols], per, members[cols])
        if fam.build_factor != 1.0:         # the rule's build alone, 0 members
            t = t + (fam.build_factor - 1.0) * _cost.rung_seconds(
                head_tail[cols], rays[cols], per, 0.0 * members[cols])
        return t

    def batch_cost(open_rows: npt.NDArray[np.bool_]) -> FloatArray:
        total = np.bincount(owner[open_rows], point_cost[open_rows], minlength=rho.size)
        return total.astype(np.float64)

    to_batch = np.zeros(n, dtype=bool)
    open_rows = np.ones(n, dtype=bool)
    cols = np.flatnonzero(sizes > 0).astype(np.int64)
    # Columns whose rule cannot be laid (a NaN rho) stay: their rows come out
    # NaN at the first rung, whatever the engine.
    defined = np.isfinite(head_tail[cols])
    if len(ladder) > 1:
        first = sum(rung_cost(k, cols) for k in range(min(START_RUNGS, len(ladder))))
        batch_first = defined & (first > batch_cost(open_rows)[cols])
    else:
        batch_first = np.zeros(cols.size, dtype=bool)
    to_batch[np.isin(owner, cols[batch_first])] = True
    open_rows &= ~to_batch
    active = cols[~batch_first]
    prev = np.full((n, fam.components), complex(np.nan, np.nan))
    ps = sorted({q for _, q in ladder})
    ellipses: List[FloatArray] = []

    def ellipse(p: int) -> FloatArray:
        """Each column's least Bernstein parameter at p (_ladder.ellipse),
        for every p of the ladder at the first need."""
        if not ellipses:
            ellipses.append(_ladder.ellipse(c.k_p, c.k_m, rho, offsets, z, zp, c.lam_mult,
                                            c.detour, ps))
        return ellipses[0][:, ps.index(p)]

    for k, rung in enumerate(ladder):
        if active.size == 0:
            break
        done, fine = _evaluate(c, rho, offsets, z, zp, active, rung,
                               float(rung_cost(k, active).sum()), fam)
        lost = np.setdiff1d(active, done)
        if lost.size:                       # the rule does not fit in memory
            moved = np.isin(owner, lost) & open_rows
            to_batch |= moved
            open_rows &= ~moved
        if fine is None:
            break
        _, rows = _select(offsets, done)
        live = open_rows[rows]
        rows, fine = rows[live], fine[live]
        if k == 0:
            finite = np.isfinite(fine).all(axis=1)
            # rows that are not finite stop at once, estimate NaN
            stop = rows[~finite]
            values[stop], p_used[stop], order_used[stop] = fine[~finite], rung[1], rung[0]
            open_rows[stop] = False
        else:
            shrink = _ladder.ellipse_contraction(ladder[k - 1], rung, ellipse(ladder[k - 1][1]),
                                                 ellipse(rung[1]))[owner[rows]]
            est = _ladder.estimate(c.k_p, c.k_m, rho[owner[rows]], z[rows], zp[rows],
                                   c.lam_mult, ladder[k - 1], rung, prev[rows], fine, c.detour,
                                   shrink)
            values[rows], error[rows], each[rows] = fine, est.value, est.component
            p_used[rows], order_used[rows] = rung[1], rung[0]
            met = ~(est.value > auto.rtol)                 # NaN (not finite) stops too
            floored = ~met & est.final
            at_floor[rows[floored]] = True
            open_rows[rows[met | floored]] = False
        prev[rows] = fine
        active = np.intersect1d(done, np.unique(owner[open_rows])).astype(np.int64)
        if active.size and k + 1 < len(ladder):
            dear = rung_cost(k + 1, active) > batch_cost(open_rows)[active]
            moved = np.isin(owner, active[dear]) & open_rows
            to_batch |= moved
            open_rows &= ~moved
            active = active[~dear]
    # the ladder ended with rows still open: the batch path takes them
    to_batch |= open_rows
    if to_batch.any():
        rows = np.flatnonzero(to_batch)
        res = (fam.batch or batch_task)(auto.batch, rho[owner[rows]], z[rows], zp[rows])
        values[rows], error[rows], batch_met[rows] = res.values, res.error, res.met
        each[rows] = res.component_error
        bow[rows] = res.bow
        p_used[rows], order_used[rows] = BATCH_P, len(auto.batch.gx)
        at_floor[rows] = False
    return AutoResult(values, error, each, p_used, order_used, at_floor, batch_met, bow)
