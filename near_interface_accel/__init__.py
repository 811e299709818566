"""Sommerfeld integrals near a plane interface, for people who call them
directly: defaults, checks, points in any shape, accuracy control, progress
and scale-out on Dask, over the compiled `_near_interface_accel_sse2`.

For an observer at height z >= 0 in the upper medium (real wavenumber k_p)
and a source at height zp <= 0 in the lower one (complex wavenumber k_m,
Im k_m <= 0 for loss, time convention e^{+i omega t}), at horizontal
distance rho, the six integrals are

    I_n = int_C P_n(lam) exp(zp gamma_m - z gamma_p) J0(lam rho) dlam,

    gamma(lam, k) = sqrt(i (lam + k)) sqrt(-i (lam - k)),
    P_0 = 2 lam / (gamma_p + gamma_m),      P_1 = 2 lam / D,
    P_2 = (gamma_p - gamma_m) P_1,          P_3 = -gamma_p P_2,
    P_4 = -gamma_p gamma_m P_1,             P_5 = gamma_m P_2,
    D   = k_m^2 gamma_p + k_p^2 gamma_m,

with C running from 0 to infinity above the branch points k_p, k_m and the
surface-wave pole (a zero of D).  For equal media I_0 = e^{-ikR}/R.

    >>> import numpy as np
    >>> import near_interface_accel as nia
    >>> rho = np.array([[0.5], [1.0]])                # shape (2, 1)
    >>> six = nia.six_columns(2 * np.pi, 3 * np.pi, rho, [0.1, 0.2, 0.4], -0.05)
    >>> six.shape                                      # broadcast shape + (6,)
    (2, 3, 6)
    >>> values, error = nia.six_batch(2 * np.pi, 2 * np.pi, 3.0, 4.0, 0.0, full_output=True)
    >>> print(f"{values[0]:.6f}")                      # equal media: I_0 = exp(-ikR)/R, R = 5
    0.200000-0.000000j
    >>> bool(error < 1e-8)
    True

`six_columns` groups the points into columns of equal rho and climbs a
ladder of fixed rules per column until each row's error estimate meets
`rtol`, handing a column's points to the batch path where that costs less;
`six_batch` integrates every point adaptively to `rtol`.  `wavenumber` turns
a relative permittivity (and a conductivity) into k_m in these conventions.
`dipole_field` gives the field above the interface of a point dipole below
it, the transmitted dyadic Green's function (its module `_dipole` derives it).
"""

from __future__ import annotations

import math
import warnings
from typing import TYPE_CHECKING, Any, List, Literal, Optional, Tuple, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt

from . import _checks, _grid, _rule_size, _run, _tasks
from . import _ladder
from ._media import wavenumber

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["AccuracyWarning", "BatchOutput", "ColumnsOutput", "SourcePointWarning",
           "dipole_field", "gauss_rule", "lam_mult_bound", "six_batch", "six_columns",
           "wavenumber"]

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]
IntArray = npt.NDArray[np.int64]

# Work is cut into tasks: batch points in chunks of POINTS_PER_TASK; columns
# whole, gathered until a chunk weighs COLUMN_TASK_WEIGHT, where a column
# weighs its member count plus COLUMN_RULE_WEIGHT for building its rule.
# Ctrl-C takes effect between tasks and the progress bar moves per task, so a
# task should take a fraction of a second; no result depends on the sizes.
POINTS_PER_TASK = 256
COLUMN_TASK_WEIGHT = 4096
COLUMN_RULE_WEIGHT = 16


class BatchOutput(Tuple[ComplexArray, FloatArray]):
    """What ``six_batch(..., full_output=True)`` returns: the pair
    ``(values, error)``, unpacked as any pair, with one more attribute.

    values : complex128 of shape (..., 6), the integrals.
    error : float64 of shape (...), each point's estimated error relative to
        its row's largest component, max_n |err_n| / max_n |I_n| (what
        `rtol` bounds).
    component_error : float64 of shape (..., 6), each component's estimated
        error relative to that component itself, |err_n| / |I_n|.  The six
        components have different sizes (and units), so a small one can be
        far less accurate, relative to itself, than its row: 0 where the
        component and its estimate are both exactly 0, +inf for a component
        that is 0 with an estimate that is not, NaN where `error` is NaN.
    """

    component_error: FloatArray

    def __new__(cls, values: ComplexArray, error: FloatArray,
                component_error: FloatArray) -> "BatchOutput":
        self = super().__new__(cls, (values, error))
        self.component_error = component_error
        return self

    def __getnewargs__(self) -> Tuple[ComplexArray, FloatArray, FloatArray]:  # type: ignore[override, unused-ignore]
        return self[0], self[1], self.component_error


class ColumnsOutput(Tuple[ComplexArray, FloatArray, IntArray, IntArray]):
    """What ``six_columns(..., full_output=True)`` returns: the 4-tuple
    ``(values, error, p_used, order_used)``, unpacked as any 4-tuple, with
    ``component_error`` (float64, shape (..., 6)) as for `BatchOutput`: each
    component's estimated error relative to itself (NaN with an integer p,
    which estimates nothing).
    """

    component_error: FloatArray

    def __new__(cls, values: ComplexArray, error: FloatArray, p_used: IntArray,
                order_used: IntArray, component_error: FloatArray) -> "ColumnsOutput":
        self = super().__new__(cls, (values, error, p_used, order_used))
        self.component_error = component_error
        return self

    def __getnewargs__(  # type: ignore[override, unused-ignore]
            self) -> Tuple[ComplexArray, FloatArray, IntArray, IntArray, FloatArray]:
        return self[0], self[1], self[2], self[3], self.component_error


class AccuracyWarning(RuntimeWarning):
    """Some rows did not reach the requested tolerance; their error
    estimates (``full_output=True``) say by how much."""


class SourcePointWarning(RuntimeWarning):
    """Some points put the observer on the source (rho = 0 and z = zp = 0,
    so R = 0), where the integrals diverge: their rows are NaN (NaN + NaN i
    in all six components), and the other points are computed as usual.
    Turn it into an error with ``warnings.simplefilter("error",
    SourcePointWarning)`` to refuse such maps before any work."""


def gauss_rule(order: int) -> Tuple[FloatArray, FloatArray]:
    """Gauss-Legendre nodes and weights on [-1, 1], as the extension wants them:
    correctly rounded doubles, the same on every machine (NumPy's leggauss
    varies in its last bits with the LAPACK beneath it), read-only."""
    n = _checks.check_int("order", order, _checks.ORDER_MIN, _checks.ORDER_MAX)
    return _tasks.gauss(n)


def lam_mult_bound(k_p: complex, k_m: complex) -> float:
    """The smallest `lam_mult` accepted for these media:
    max(1.1, 1.25 * max(k_p, Re k_m, Re lam_sp) / max(k_p, |k_m|)), with
    lam_sp = k_p k_m / sqrt(k_p^2 + k_m^2) the surface-plasmon pole.  The cut
    must lie beyond every branch point and pole that the lower ray would
    otherwise sweep past, and beyond the head end; see `six_batch`."""
    return _checks.lam_mult_bound(_checks.check_k_p(k_p), _checks.check_k_m(k_m))[0]


def _empty(shape: Tuple[int, ...]) -> ComplexArray:
    return np.empty(shape + (6,), dtype=np.complex128)


# The row of a point that is not computed (the source point), its p_used and
# its order_used.
NAN_ROW = complex(math.nan, math.nan)
NOT_COMPUTED = -1
NOT_COMPUTED_ORDER = 0

# Controls of the batch path, also where six_columns hands it a column.
# Order 16: over the 209 reference cases and far members, one thread, 16
# takes 0.10 s where 8 takes 0.17 s at rtol 1e-8 (0.10 s against 0.22 s at
# 1e-10), with worst errors within 1.6 times those of 8 and every estimate
# at least the true error above the round-off floor (1e-12)
# (benchmarks/bench_ladder.py --batch-orders): its segments are two
# vectors of eight nodes, and it bisects less.
BATCH_ORDER = 16
DEFAULT_DEPTH = 20
# The fixed rule of six_columns with an integer p: order 8, the raw
# extension's reference setting.
DEFAULT_ORDER = 8
# The cut of six_columns with an integer p when the caller gives none: the
# raw extension's reference setting, so that its rows stay one raw call's.
FIXED_LAM_MULT = 10.0

_Rows = TypeVar("_Rows", FloatArray, ComplexArray, IntArray)


def _flat_over(shape: Tuple[int, ...], x: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """x flat over `shape`: x of that shape or flat already, or of a shape
    that broadcasts to it (an answer computed on arrays before broadcasting)."""
    x = np.asarray(x)
    if x.shape == shape or x.ndim == 1 and x.size == math.prod(shape):
        return x.reshape(-1)
    return np.broadcast_to(x, shape).reshape(-1)


def _off_source(shape: Tuple[int, ...], rho: FloatArray, z: FloatArray,
                zp: FloatArray) -> npt.NDArray[np.bool_]:
    """The points to compute (flat over `shape`; rho, z and zp flat or
    before broadcasting): all but the source point itself (R = 0), whose
    rows are NaN; a SourcePointWarning says how many there are.  An
    AccuracyWarning says how many have a rho that is not finite, whose rows
    come out NaN."""
    # a source point needs rho = z = zp = 0: where one of them is never 0,
    # no point is one (and the broadcast need not be formed)
    possible = all(bool(np.any(x == 0)) for x in (rho, z, zp))
    at_source = _flat_over(shape, _checks.source_points(rho, z, zp)) if possible else None
    count = int(np.count_nonzero(at_source)) if at_source is not None else 0
    if count and at_source is not None:
        first = tuple(int(i) for i in np.unravel_index(int(np.flatnonzero(at_source)[0]), shape))
        warnings.warn(f"{count} of {at_source.size} points put the observer on the source "
                      f"(rho = 0, z = zp = 0: R = 0), where the integrals diverge; their rows are "
                      f"NaN (the first at index {first} of the broadcast shape {shape})",
                      SourcePointWarning, stacklevel=3)
    keep: npt.NDArray[np.bool_] = ~at_source if at_source is not None else \
        np.ones(math.prod(shape), dtype=bool)
    unfinite = _flat_over(shape, ~np.isfinite(rho)) if not bool(np.isfinite(rho).all()) else None
    count = int(np.count_nonzero(unfinite)) if unfinite is not None else 0
    if count and unfinite is not None:
        first = tuple(int(i) for i in np.unravel_index(int(np.flatnonzero(unfinite)[0]), shape))
        warnings.warn(f"{count} of {unfinite.size} points have a rho that is not finite (NaN or "
                      f"infinite): their rows are NaN, with no digits (the first at index "
                      f"{first} of the broadcast shape {shape})", AccuracyWarning, stacklevel=3)
    return keep


def _broadcast_rows(grid: _grid.Served, shape: Tuple[int, ...], beyond: npt.NDArray[np.bool_],
                    full: bool) -> Tuple[ComplexArray, FloatArray, FloatArray]:
    """The output of a grid the engine served whole in the caller's order
    (grid.broadcast: its rows, NaN at the points not computed): the values
    of `shape`, and with `full` the estimates and component errors, inf
    beyond reach (else empty)."""
    out: ComplexArray = grid.values.reshape(shape + (6,))
    if not full:
        return out, np.zeros(0), np.zeros(0)
    error, each = grid.error, _grid.component_error(grid.values, grid.error, grid.n_threads)
    error[beyond] = math.inf
    each[beyond] = math.inf
    return out, error.reshape(shape), each.reshape(shape + (6,))


class _KeptPoints:
    """The points to compute, flat: rho, z and zp of the broadcast of
    `arrays` over `shape` where `keep` holds, made only when asked for (a
    grid the grid engine serves whole needs none of them)."""

    def __init__(self, shape: Tuple[int, ...], arrays: Tuple[FloatArray, FloatArray, FloatArray],
                 keep: npt.NDArray[np.bool_]) -> None:
        self.shape, self.arrays, self.keep = shape, arrays, keep
        self._flat: Optional[Tuple[FloatArray, FloatArray, FloatArray]] = None

    def flat(self) -> Tuple[FloatArray, FloatArray, FloatArray]:
        if self._flat is None:
            whole = bool(self.keep.all())
            r, h, hp = (_checks.flat(a, self.shape) for a in self.arrays)
            self._flat = (r, h, hp) if whole else (r[self.keep], h[self.keep], hp[self.keep])
        return self._flat

    def left(self, grid: Optional[_grid.Served]) -> Tuple[FloatArray, FloatArray, FloatArray]:
        """The points the grid engine left to the other paths."""
        if grid is not None and grid.done.all():
            empty: FloatArray = np.zeros(0)
            return empty, empty, empty
        r, h, hp = _grid.take(grid, *self.flat())
        return r, h, hp


# e-folds of the head bow's growth beyond e^detour (_ladder.bow_excess) at
# which its rounding alone, 1e-16 e^excess of the head's values, exceeds the
# row: far out the head's integral of |integrand| is at least the row's size
# (it falls like rho^-1/2, the row like 1/rho or faster), so no digit is left
# (equal media at rho = 1e7, h = 1: e^69; glass at 1e7: e^104, a row of 1e27
# where the integrals are 1e-7).  Such points are not computed.
BEYOND_REACH = 37.0


def _beyond_reach(shape: Tuple[int, ...], k_p: float, k_m: complex, rho: FloatArray,
                  z: FloatArray, zp: FloatArray, lam_mult: float,
                  detour: float) -> npt.NDArray[np.bool_]:
    """The points that no control of this package reaches: their rows are
    NaN, their estimates inf, and an AccuracyWarning says so before any
    work."""
    # the excess is at most BOW_FLOOR L rho - detour, L the head end (at most
    # max(1.1 k_max, 2.2 k_p), _ladder.head_end): below that nothing is
    # beyond reach and no array of the broadcast is made
    r_arr = np.asarray(rho)
    finite = r_arr[np.isfinite(r_arr)]
    head = max(1.1 * max(abs(k_m), k_p), 2.2 * k_p)
    if _ladder.BOW_FLOOR * head * float(np.max(finite, initial=0.0)) - detour <= BEYOND_REACH:
        return np.zeros(math.prod(shape), dtype=bool)
    # elementwise: flat over `shape`, or on the arrays before broadcasting
    excess = _flat_over(shape, _ladder.bow_excess(k_p, k_m, rho, z, zp, lam_mult, detour))
    rho = _flat_over(shape, rho)
    beyond: npt.NDArray[np.bool_] = (excess > BEYOND_REACH) & np.isfinite(rho)
    count = int(np.count_nonzero(beyond))
    if count:
        first = tuple(int(i) for i in np.unravel_index(int(np.flatnonzero(beyond)[0]), shape))
        warnings.warn(f"{count} of {beyond.size} points lie beyond reach and are not computed: "
                      f"their rows are NaN, with no digits (estimate inf), the first at index "
                      f"{first} of the broadcast shape {shape} (rho = {float(rho[beyond][0]):g}): "
                      f"so far out the head's bow, at least 1e-6 of the head end L above the "
                      f"axis, lets J0 grow like e^(1e-6 L rho) and its rounding swamps the "
                      f"integrals; no control here lowers that",
                      AccuracyWarning, stacklevel=3)
    return beyond


def _spread(keep: npt.NDArray[np.bool_], rows: _Rows, fill: Union[float, complex]) -> _Rows:
    """`rows` of the computed points, in place among all points; `fill` elsewhere."""
    if keep.all() and rows.flags.c_contiguous:
        return rows                     # every point computed: no copy
    out: _Rows = np.full(keep.shape + rows.shape[1:], fill, dtype=rows.dtype)
    out[keep] = rows
    return out


@overload
def six_batch(k_p: complex, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike,
              *, rtol: float = ..., lam_mult: Optional[float] = ..., depth: int = ..., detour: float = ...,
              order: int = ..., n_threads: int = ..., full_output: Literal[False] = ...,
              progress: bool = ..., client: Optional["Client"] = ...) -> ComplexArray: ...


@overload
def six_batch(k_p: complex, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike,
              *, rtol: float = ..., lam_mult: Optional[float] = ..., depth: int = ..., detour: float = ...,
              order: int = ..., n_threads: int = ..., full_output: Literal[True],
              progress: bool = ..., client: Optional["Client"] = ...) -> BatchOutput: ...


@overload
def six_batch(k_p: complex, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike,
              *, rtol: float = ..., lam_mult: Optional[float] = ..., depth: int = ..., detour: float = ...,
              order: int = ..., n_threads: int = ..., full_output: bool,
              progress: bool = ..., client: Optional["Client"] = ...
              ) -> Union[ComplexArray, BatchOutput]: ...


def six_batch(k_p: complex, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike,
              *, rtol: float = 1e-8, lam_mult: Optional[float] = None, depth: int = DEFAULT_DEPTH,
              detour: float = 0.3, order: int = BATCH_ORDER, n_threads: int = 0,
              full_output: bool = False, progress: bool = False, client: Optional["Client"] = None
              ) -> Union[ComplexArray, BatchOutput]:
    """The six integrals at every point, each integrated adaptively to `rtol`.

    Parameters
    ----------
    k_p : wavenumber of the upper medium (z >= 0): real, finite and > 0 (a
        complex number is taken when its imaginary part is 0, as `wavenumber`
        gives for a lossless medium).
    k_m : wavenumber of the lower medium (z <= 0): finite, Re k_m >= 0 and
        Im k_m <= 0 (loss is Im k_m < 0 with the time dependence
        e^{+i omega t}; the equal-media result is e^{-ikR}/R).
        `wavenumber` makes it from a permittivity (and conductivity).
        Both are numbers: int, float, complex, a NumPy scalar or a 0-d array
        of one; strings and bools are refused.
    rho, z, zp : horizontal distance (>= 0), observation height (>= 0) and
        source height (<= 0), none NaN but rho; any shapes that broadcast
        together.  The source point itself (rho = 0, z = zp = 0: R = 0) gets
        a NaN row and a SourcePointWarning.
    rtol : relative tolerance of every adaptive piece, in [1e-14, 1).
        Relative to the row's largest component: the error of every one of
        a point's six integrals is measured against max_n |I_n|, not against
        the integral itself.  The six have different sizes (and units), so a
        small component can be far less accurate relative to itself: buried
        ground in metres at 1 MHz, rho = 20 km, z = 0, zp = -1 has |I_0|
        only 1.8e-6 of |I_1|, and a row error of 2e-11 leaves I_0 about
        3e-9 off relative to itself.  ``full_output=True`` gives each
        component's own estimate (`BatchOutput.component_error`); to hold a
        small component to rtol, ask for rtol times its share of the row.
        The default 1e-8 gives a worst error of 3.5e-12 on the reference
        cases (docs/accuracy.md); the error follows rtol down to a round-off
        floor of about 3e-13, below which tighter values only cost time.
    lam_mult : the contour leaves the real axis at the cut
        lam_mult * max(k_p, |k_m|).  Default None: the automatic cut, just
        past the singularities at lam_mult_bound(k_p, k_m) (1.25 for a
        dielectric).  The real-axis tail up to the cut carries
        (lam_mult - 1.1) max(k_p, |k_m|) rho / (2 pi) periods of J0, each of
        which the bisection resolves and rounds: far out the automatic cut
        is what makes a point reachable (equal media, k = 2 pi, rho = 1e6,
        z - zp = 1: off by 5e-4 with lam_mult = 10 whatever the depth,
        within 1e-8 at the automatic cut), and it saves time everywhere.
        An explicit value keeps its own cut (10 was the default before, the
        setting of every measurement in docs/accuracy.md).  Valid range:
        [lam_mult_bound(k_p, k_m), 1000].  The lower ray from the cut, at
        -45 degrees, would silently leave out any branch point or pole it
        swept past, so the cut must lie beyond the branch points k_p and
        Re k_m and the surface-plasmon pole Re lam_sp, lam_sp =
        k_p k_m / sqrt(k_p^2 + k_m^2) (the zero of D for a metal-like k_m),
        with a 25% margin, and beyond the head end L = 1.1 max(k_p, |k_m|):
        lam_mult >= max(1.1, 1.25 max(k_p, Re k_m, Re lam_sp) / max(k_p, |k_m|)).
        That is 1.25 for dielectrics and 1.1 to 1.25 for most metals;
        only a metal near the plasmon resonance (eps = -1) needs more.
    depth : bisection budget, 2^(depth + 1) rule applications per adaptive
        piece, in [8, 24].  Default 20: every reference case meets its
        tolerance from depth 6, and 20 leaves room for integrands a thousand
        times harder (large rho) while bounding the work of a tolerance that
        cannot be met to seconds per point.
    detour : height of the head's bow above the real axis, before division by
        rho, in [0.01, 5].  Default 0.3, the reference setting: 0.05 to 5 give
        the same errors; smaller brings the head near the branch points,
        larger lets J0 grow like e^detour on the head.
    order : Gauss-Legendre order of the rule used on every piece, in [4, 32];
        default 16: over the reference cases it runs in about half the time
        of 8, with errors and honest estimates alike (8 is the raw
        extension's reference setting).
    n_threads : OpenMP threads for each call of the extension, >= 0; 0
        (default) takes the runtime's own count.  Work too small to share
        (a few points) runs on the calling thread whatever the count.
        Results do not depend on it.
    full_output : also return each point's error estimate.
    progress : show a tqdm progress bar over chunks of points (needs the
        ``progress`` extra).
    client : a dask.distributed.Client: the points are cut into chunks, run as
        tasks on its workers and gathered in order (the ``dask`` extra).

    Returns
    -------
    complex128 array of shape broadcast(rho, z, zp).shape + (6,): the six
    integrals of each point in the caller's order; with
    ``full_output=True`` a `BatchOutput`, the pair (values, error), `error`
    (float64, the points' shape) the estimated error relative to the row's
    largest component (NaN for a row that is not finite), and its attribute
    ``component_error`` (float64, shape + (6,)), each component's estimated
    error relative to itself.  Rows are bit-identical whether computed in
    one call, in chunks, or on Dask workers.

    The estimate starts from what the adaptive pieces know: the sum over
    every leaf of every bisection of |S - whole| (the refined two-half sum
    against the coarser whole-interval rule, the difference the tolerance
    test looks at), plus each ray's geometric estimate of what lies beyond
    its last panel; each component's own estimate takes the same sums
    component by component.  It bounds the error of the coarser rules, so it is
    pessimistic for the refined values returned: on the reference cases and
    far members the true error is at most 0.77 of it down to rtol = 1e-10
    (at order 16; benchmarks/bench_ladder.py --batch-orders).  Every piece meets
    `rtol` against its own size, and where large pieces cancel (points on the
    interface, z = zp = 0, whose integrand does not decay along the real
    axis) the sum can exceed `rtol` of the row while the row is accurate.
    Such a point is integrated a second time, with a Gauss rule of four more
    points and rtol/10 (not below 1e-12, where such points meet round-off
    before their tolerance); ten times the difference of the two evaluations bounds
    the error of the first, and pessimistically of the second, which is
    returned with the smaller of its two estimates.  Points far out on the
    interface at rtol = 1e-12 often miss it by round-off, and say so.

    Points that form a grid (rho x z with one or a few zp) go to the grid
    engine, at the default `order` and `depth` (in this process, also with
    a `client`), where that is cheaper, with its own estimate per point (as `six_columns`);
    points whose estimate misses `rtol` are integrated as above.

    Warns
    -----
    SourcePointWarning (a RuntimeWarning), before any work, naming how many
    points sit on the source and where the first is; their rows are NaN.
    AccuracyWarning naming how many points still have an estimate above
    `rtol`, a bisection that ran out of its `depth` budget (with what
    resolves the tail, where something does: the automatic cut, a depth),
    or no digits (a row that is not finite, an estimate of inf).  Before any
    work, an AccuracyWarning for points with a rho that is not finite and
    for points beyond reach: so far out (equal media at k = 2 pi beyond
    rho ~ 5e6, glass beyond 3.6e6) that the head's bow, at least 1e-6 of the
    head end L above the axis, lets J0 grow like e^(1e-6 L rho) and its
    rounding swamps the integrals.  Those are not computed: NaN rows,
    estimate inf.  An estimate e of the computed row is reported as
    e / (1 - e) of the true row, inf from e = 1.

    Raises
    ------
    Before any work, naming the argument (and for arrays the first bad index
    in its own shape): TypeError for an argument of the wrong kind (a string
    or bool for a number, a float for an integer, a complex array for a
    height); ValueError for a value out of range, with the value and the
    range.  Afterwards the extension's own errors (a ray that does not
    settle: RuntimeError).  A NaN rho gives a NaN row.  Ctrl-C stops between
    chunks with KeyboardInterrupt.
    """
    kp = _checks.check_k_p(k_p)
    km = _checks.check_k_m(k_m)
    tol = _checks.check_rtol(rtol)
    cut = _checks.check_lam_mult(lam_mult, kp, km)
    budget = _checks.check_int("depth", depth, _checks.DEPTH_MIN, _checks.DEPTH_MAX)
    bow = _checks.check_detour(detour)
    gx, gw = gauss_rule(order)
    controls = _tasks.BatchControls(
        k_p=kp, k_m=km, rtol=tol, lam_mult=cut, depth=budget, detour=bow, gx=gx, gw=gw,
        n_threads=_checks.check_int("n_threads", n_threads, 0, _checks.N_THREADS_MAX,
                                    " (0: the OpenMP runtime's own count)"))
    full = _checks.check_flag("full_output", full_output)
    show = _checks.check_flag("progress", progress)
    dask_client = _run.check_client(client)
    shape, arrays = _checks.point_arrays(rho, z, zp)
    keep = _off_source(shape, *arrays)
    beyond = _beyond_reach(shape, kp, km, *arrays, cut, bow) & keep
    keep &= ~beyond
    points = _KeptPoints(shape, arrays, keep)
    # a map, a line scan, a radial profile: the grid engine (in this process,
    # also with a client: the same bits either way), unless a rule of the
    # batch path or a cut of its contour was asked for
    grid = (_grid.serve(kp, km, points.flat, tol, controls.n_threads, arrays + (shape, keep))
            if order == BATCH_ORDER and budget == DEFAULT_DEPTH and lam_mult is None else None)
    r, h, hp = points.left(grid)
    n = r.size
    values = _empty((n,))
    error: FloatArray = np.full(n, np.nan)
    each: FloatArray = np.full((n, 6), np.nan)
    if n:
        starts = range(0, n, POINTS_PER_TASK)
        tasks = [(controls, r[i:i + POINTS_PER_TASK], h[i:i + POINTS_PER_TASK],
                  hp[i:i + POINTS_PER_TASK]) for i in starts]
        weights = [min(POINTS_PER_TASK, n - i) for i in starts]
        bar = _run.make_bar(show, n, "six_batch")
        try:
            parts = _run.run(_tasks.batch_task, tasks, weights, bar=bar, client=dask_client)
        finally:
            bar.close()
        values = np.concatenate([part.values for part in parts])
        error = np.concatenate([part.error for part in parts])
        each = np.concatenate([part.component_error for part in parts])
        met = np.concatenate([part.met for part in parts])
        floor = np.concatenate([part.bow for part in parts])
        _warn_batch_unsettled(values, error, met, floor, r, h, hp, tol, budget,
                              _Remedies(kp, km, cut, bow, budget))
    if grid is not None and grid.broadcast:     # every point's row already
        out, error, each = _broadcast_rows(grid, shape, beyond, full)
        return BatchOutput(out, error, each) if full else out
    if grid is not None:
        values = _grid.merge(grid, values, grid.values)
        error = _grid.merge(grid, error, grid.error)
        if full:
            each = _grid.merge(grid, each, _grid.component_error(grid.values, grid.error, grid.n_threads))
    out = _spread(keep, values, NAN_ROW).reshape(shape + (6,))
    if full:
        error = _spread(keep, error, math.nan)
        error[beyond] = math.inf
        each = _spread(keep, each, math.nan)
        each[beyond] = math.inf
        return BatchOutput(out, error.reshape(shape), each.reshape(shape + (6,)))
    return out


class _Columns:
    """Points grouped into columns of equal rho: columns in increasing rho
    (one NaN column last), members of a column in the caller's order."""

    def __init__(self, rho: FloatArray) -> None:
        # -0.0 joins 0.0 (the extension gives them the same bits); NaNs share
        # one column, whose rows are NaN whatever its grouping.
        values, inverse = np.unique(rho + 0.0, return_inverse=True)
        inverse = inverse.reshape(-1)
        self.rho: FloatArray = np.ascontiguousarray(values, dtype=np.float64)
        self.order: IntArray = np.argsort(inverse, kind="stable").astype(np.int64)
        self.offsets: IntArray = np.zeros(values.size + 1, dtype=np.int64)
        np.cumsum(np.bincount(inverse, minlength=values.size), out=self.offsets[1:])

    def chunks(self) -> List[Tuple[int, int]]:
        """Runs of whole columns [c0, c1) of about COLUMN_TASK_WEIGHT each."""
        sizes = np.diff(self.offsets)
        weight = np.cumsum(sizes + COLUMN_RULE_WEIGHT)
        bucket = (weight - sizes - COLUMN_RULE_WEIGHT) // COLUMN_TASK_WEIGHT
        cuts = [0, *(np.flatnonzero(np.diff(bucket)) + 1).tolist(), int(sizes.size)]
        return list(zip(cuts[:-1], cuts[1:]))


ColumnsFull = ColumnsOutput


@overload
def six_columns(k_p: complex, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike,
                zp: npt.ArrayLike, *, p: Union[int, Literal["auto"]] = ..., rtol: float = ...,
                lam_mult: Optional[float] = ..., detour: float = ..., order: Optional[int] = ...,
                n_threads: int = ..., full_output: Literal[False] = ..., progress: bool = ...,
                client: Optional["Client"] = ...) -> ComplexArray: ...


@overload
def six_columns(k_p: complex, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike,
                zp: npt.ArrayLike, *, p: Union[int, Literal["auto"]] = ..., rtol: float = ...,
                lam_mult: Optional[float] = ..., detour: float = ..., order: Optional[int] = ...,
                n_threads: int = ..., full_output: Literal[True], progress: bool = ...,
                client: Optional["Client"] = ...) -> ColumnsFull: ...


@overload
def six_columns(k_p: complex, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike,
                zp: npt.ArrayLike, *, p: Union[int, Literal["auto"]] = ..., rtol: float = ...,
                lam_mult: Optional[float] = ..., detour: float = ..., order: Optional[int] = ...,
                n_threads: int = ..., full_output: bool, progress: bool = ...,
                client: Optional["Client"] = ...) -> Union[ComplexArray, ColumnsFull]: ...


def six_columns(k_p: complex, k_m: complex, rho: npt.ArrayLike, z: npt.ArrayLike,
                zp: npt.ArrayLike, *, p: Union[int, Literal["auto"]] = "auto",
                rtol: float = 1e-8, lam_mult: Optional[float] = None, detour: float = 0.3,
                order: Optional[int] = None, n_threads: int = 0, full_output: bool = False,
                progress: bool = False, client: Optional["Client"] = None
                ) -> Union[ComplexArray, ColumnsFull]:
    """The six integrals at every point, one fixed rule per column of equal rho.

    The points are grouped by the function: one column for each distinct rho
    (exact equality; -0.0 is 0.0, and all NaN rho share one column), holding
    every point with that rho, its members in the caller's order.  A column's
    rule is built once and shared by its members, which makes this the fast
    path for grids.  Its length follows the column's lowest member (the
    smallest z - zp): a member's accuracy depends on its column.

    Parameters
    ----------
    k_p, k_m, rho, z, zp : as for `six_batch`.
    p : "auto" (default) or the resolution, an integer in [0, 12]: every
        interval of the rule (one period of J0 at most) is cut into 2^p
        panels of `order` Gauss points.  With an integer p the rows are
        bit-identical to one call of near_interface_six_columns with this
        grouping, `order` (default 8) and nothing else: no estimate, no
        change of engine.
        "auto" climbs a ladder of rules (order, p), column by column,
        (16, 0) -> (32, 0) -> (32, 1) -> ... -> (32, 10), each twice the nodes
        of the one before (measured: at every node count a higher order
        beats more panels; benchmarks/bench_ladder.py).  Each row keeps the
        first rung whose error estimate meets `rtol`, or where its estimate
        is down to its floor (no finer rule would help; the row is warned
        about).  The estimate of a rung is max(g d, floor), d the
        row-relative difference from the rung below (max_k |a_k - b_k| /
        max_k |b_k|): g = min(2, 2 sqrt(d)) where the order doubles, g =
        clip(100 d, 0.1, 2) where the panels halve (measured contractions,
        with a margin), in either case at least 10 c / (1 - c) where a
        branch point or pole sits beside the contour, c the contraction the
        Bernstein ellipses of the panels beside it predict (the branch
        points of a lossless medium lie on the axis, under the bow), and
        the floor bounds what no finer rule removes:
        round-off growing with the phase k_p z + |k_m| |zp| and with the
        size of the integrand along the tail (members on or near the
        interface far out in rho).  On 209 cases with known values the
        estimate was at least twice the true error at the rung kept, at
        least the true error on the 24 hard regimes with mpmath references,
        and on columns at random heights over lossless dielectrics
        (benchmarks/bench_ladder_honesty.py) at least 1.4 times it.  With
        `order` given, "auto" climbs p = 0, 1, ... at that order instead.
    rtol : target of "auto", in [1e-14, 1); default 1e-8, as for `six_batch`:
        relative to the row's largest component, not to each integral (see
        `six_batch`; ``full_output=True`` gives each component's own
        estimate).  Unused with an integer p.
    lam_mult : as for `six_batch`; None (default) is the automatic cut with
        "auto", and 10 (the raw extension's reference setting) with an
        integer p, whose rows stay those of one raw call.
    detour : as for `six_batch`.
    order : Gauss-Legendre order in [4, 32]: with an integer p, the rule's
        (default 8); with "auto", None (default) climbs the ladder above.
    n_threads : OpenMP threads for each call of the extension (both
        engines), >= 0; 0 (default) takes the runtime's own count.  Work too
        small to share runs on the calling thread whatever the count.
        Results do not depend on it.
    full_output : also return the error estimate, p and the order used per row.
    progress : tqdm progress bar over chunks of whole columns.
    client : a dask.distributed.Client: chunks of whole columns run as tasks on
        its workers (with "auto", each task chooses for its own columns).

    The engine (with "auto").  Where a column's rule would cost more than
    integrating its members one by one -- few members, a huge rule (far out
    in rho), members far above the interface whose rule climbs high -- its
    points go to the adaptive batch path of `six_batch` (at `rtol`, Gauss
    order 16, depth 20), with the same contract: the batch path's rows and
    estimates, and its warnings.  The choice follows a cost model fitted by
    measurement (near_interface_accel/_cost.py; node counts of the rule
    from the plan against the batch path's cost per point from the
    oscillations it meets): a column starts on the batch path when its
    first three rungs would cost more than its members there, and its open
    rows move there when its next rung would, when that rung would not fit
    in memory, or when the ladder ends.

    Grids.  With "auto" (and no `order`), points that form a grid -- rho x z
    with one or a few zp: a map, a line scan, a radial profile -- go to the
    grid engine where its cost model says it is cheaper: one node set per
    band of rho, the sum over the nodes a matrix product, and every point
    its own estimate from a finer rule on the worst points of its band
    (near_interface_accel/_grid.py; README, "Maps: the grid engine").  Its
    rows have p_used -2 and order_used 16; points whose estimate misses
    `rtol`, or that are not finite, keep the paths above.

    Returns
    -------
    values, complex128 of shape broadcast(rho, z, zp).shape + (6,), in the
    caller's order; with ``full_output=True`` a `ColumnsOutput`, the tuple
    (values, error, p_used, order_used), `error` (float64) and `p_used`,
    `order_used` (int64) of the rows' shape, and its attribute
    ``component_error`` (float64, shape + (6,)): each component's estimated
    error relative to itself (on the ladder max(g d_n, floor / |I_n|) from
    the component's own difference d_n; on the batch path its own sums).  `error` is the estimate above (the batch
    path's own estimate for its rows; NaN with an integer p, and for rows
    that are not finite, which stop at the first rung).  A row the batch
    path integrated has p_used -1 and order_used its Gauss order (16).  The
    source point (R = 0) is not computed: its row is NaN, its error NaN, its
    p_used -1 and its order_used 0.

    Warns
    -----
    AccuracyWarning (a RuntimeWarning) naming how many rows did not reach
    `rtol`: rows whose estimate is down to their floor above `rtol` (a
    tolerance below the round-off of the point), and batch rows above
    `rtol` or out of their bisection budget; their estimates say by how much.
    SourcePointWarning as for `six_batch`.

    Raises
    ------
    As `six_batch`; MemoryError from the extension when, with an integer
    p, a column's rule does not fit.
    """
    kp = _checks.check_k_p(k_p)
    km = _checks.check_k_m(k_m)
    p_fixed = _checks.check_p(p)
    tol = _checks.check_rtol(rtol)
    cut = _checks.check_lam_mult(lam_mult, kp, km,
                                 default=None if p_fixed is None else FIXED_LAM_MULT)
    bow = _checks.check_detour(detour)
    if order is None:
        rule_order = DEFAULT_ORDER
        ladder = _ladder.LADDER
    else:
        rule_order = _checks.check_int("order", order, _checks.ORDER_MIN, _checks.ORDER_MAX,
                                       " (or None)", want=f"None or {_checks.INTEGER}")
        ladder = tuple(_ladder.rungs_from(rule_order))
    gx, gw = gauss_rule(rule_order)
    controls = _tasks.ColumnControls(
        k_p=kp, k_m=km, lam_mult=cut, detour=bow,
        n_threads=_checks.check_int("n_threads", n_threads, 0, _checks.N_THREADS_MAX,
                                    " (0: the OpenMP runtime's own count)"),
        gx=gx, gw=gw)
    bx, bw = gauss_rule(BATCH_ORDER)
    auto = _tasks.AutoControls(rtol=tol, ladder=ladder,
                               batch=_tasks.BatchControls(k_p=kp, k_m=km, rtol=tol, lam_mult=cut,
                                                          depth=DEFAULT_DEPTH, detour=bow,
                                                          gx=bx, gw=bw,
                                                          n_threads=controls.n_threads))
    full = _checks.check_flag("full_output", full_output)
    show = _checks.check_flag("progress", progress)
    dask_client = _run.check_client(client)
    shape, arrays = _checks.point_arrays(rho, z, zp)
    keep = _off_source(shape, *arrays)
    beyond = np.zeros_like(keep)
    if p_fixed is None:
        beyond = _beyond_reach(shape, kp, km, *arrays, cut, bow) & keep
        keep &= ~beyond
    points = _KeptPoints(shape, arrays, keep)
    # a map, a line scan, a radial profile: the grid engine (in this process,
    # also with a client: the same bits either way), unless a rule (p or
    # order) or a cut of its contour was asked for
    grid = (_grid.serve(kp, km, points.flat, tol, controls.n_threads, arrays + (shape, keep))
            if p_fixed is None and order is None and lam_mult is None else None)
    r, h, hp = points.left(grid)
    n = r.size
    values: ComplexArray = np.empty((n, 6), dtype=np.complex128)
    error: FloatArray = np.full(n, np.nan)
    each: FloatArray = np.full((n, 6), np.nan)
    p_used: IntArray = np.full(n, -1 if p_fixed is None else p_fixed, dtype=np.int64)
    order_used: IntArray = np.full(n, rule_order, dtype=np.int64)
    if n:
        cols = _Columns(r)
        zs, zps = h[cols.order], hp[cols.order]
        spans = cols.chunks()
        tasks = []
        for c0, c1 in spans:
            m0, m1 = cols.offsets[c0], cols.offsets[c1]
            part = (controls, cols.rho[c0:c1], cols.offsets[c0:c1 + 1] - m0, zs[m0:m1], zps[m0:m1])
            tasks.append(part + ((auto,) if p_fixed is None else (p_fixed,)))
        weights = [int(cols.offsets[c1] - cols.offsets[c0]) for c0, c1 in spans]
        bar = _run.make_bar(show, n, "six_columns")
        try:
            if p_fixed is None:
                results = _run.run(_tasks.columns_auto_task, tasks, weights, bar=bar,
                                   client=dask_client)
                values[cols.order] = np.concatenate([res.values for res in results])
                error[cols.order] = np.concatenate([res.error for res in results])
                each[cols.order] = np.concatenate([res.component_error for res in results])
                p_used[cols.order] = np.concatenate([res.p_used for res in results])
                order_used[cols.order] = np.concatenate([res.order_used for res in results])
                _warn_columns_unsettled(values, error, tol,
                                        np.concatenate([res.at_floor for res in results]),
                                        np.concatenate([res.batch_met for res in results]),
                                        p_used == _tasks.BATCH_P,
                                        np.concatenate([res.bow for res in results]), r, h,
                                        hp, _Remedies(kp, km, cut, bow, DEFAULT_DEPTH,
                                                      "six_batch with "))
            else:
                parts = _run.run(_tasks.columns_task, tasks, weights, bar=bar, client=dask_client)
                values[cols.order] = np.concatenate(parts)
        finally:
            bar.close()
    if grid is not None and grid.broadcast:     # every point's row already
        out, error, each = _broadcast_rows(grid, shape, beyond, full)
        if not full:
            return out
        p_used = np.full(keep.size, _grid.GRID_P, dtype=np.int64)
        order_used = np.full(keep.size, _grid.GRID_ORDER, dtype=np.int64)
        p_used[~keep] = NOT_COMPUTED
        order_used[~keep] = NOT_COMPUTED_ORDER
        return ColumnsOutput(out, error, p_used.reshape(shape), order_used.reshape(shape), each)
    if grid is not None:
        count = grid.error.size
        values = _grid.merge(grid, values, grid.values)
        error = _grid.merge(grid, error, grid.error)
        if full:
            each = _grid.merge(grid, each, _grid.component_error(grid.values, grid.error, grid.n_threads))
        p_used = _grid.merge(grid, p_used, np.full(count, _grid.GRID_P, dtype=np.int64))
        order_used = _grid.merge(grid, order_used,
                                 np.full(count, _grid.GRID_ORDER, dtype=np.int64))
    out = _spread(keep, values, NAN_ROW).reshape(shape + (6,))
    if full:
        error = _spread(keep, error, math.nan)
        error[beyond] = math.inf
        each = _spread(keep, each, math.nan)
        each[beyond] = math.inf
        return ColumnsOutput(out, error.reshape(shape),
                             _spread(keep, p_used, NOT_COMPUTED).reshape(shape),
                             _spread(keep, order_used, NOT_COMPUTED_ORDER).reshape(shape),
                             each.reshape(shape + (6,)))
    return out


# Leaves of the bisection a period of J0 on the tail needs (see _Remedies).
LEAVES_PER_PERIOD = 4.0


class _Remedies:
    """What a caller can change for rows that missed rtol, named only where
    it is expected to work.

    - The bisection budget ran out on the real-axis tail, which carries
      T = (lam_c - L) rho / (2 pi) periods of J0, each to be resolved: at
      depth d a piece has 2^d leaves, and two leaves a period were enough in
      every case measured (glass and equal media out to rho = 1e6; a tail
      of 450 periods met rtol at depth 12, one of 300 missed it at depth 8).
      A larger depth is named where 2T leaves fit in the budget at depth 24;
      a caller's cut beyond the automatic one is named where the automatic
      cut's tail fits (equal media, rho = 1e6, z - zp = 1: 5e-4 at lam_mult =
      10 whatever the depth, 5e-9 at the automatic cut).
    - The head's bow (far out, _ladder.bow_excess) sets a floor no control
      lowers: it depends on rho and the media alone, and no remedy is named.
    - Rows that are not finite, or whose estimate is infinite, have no digits."""

    def __init__(self, k_p: float, k_m: complex, lam_mult: float, detour: float,
                 depth: int, via: str = "") -> None:
        self.k_p, self.k_m, self.lam_mult, self.detour = k_p, k_m, lam_mult, detour
        self.auto = _checks.auto_lam_mult(k_p, k_m)
        self.depth = depth
        self.via = via      # where the depth is set ("" : in this call)

    def _depth_needed(self, rho: FloatArray, z: FloatArray, zp: FloatArray,
                      lam_mult: float) -> FloatArray:
        """The least depth whose leaves give every period of the tail LEAVES_PER_PERIOD."""
        with np.errstate(all="ignore"):
            reach, _ = _rule_size.point_periods(self.k_p, self.k_m, rho, z, zp, lam_mult)
            head = _ladder.head_end(self.k_p, self.k_m, z, zp, lam_mult) * rho / (2 * math.pi)
            periods = np.maximum(reach - head, 1.0)
            out: FloatArray = np.ceil(np.log2(LEAVES_PER_PERIOD * periods))
        return out

    def advice(self, rho: FloatArray, z: FloatArray, zp: FloatArray, short: npt.NDArray[np.bool_],
               hopeless: npt.NDArray[np.bool_]) -> str:
        tips = []
        fixable = short & ~hopeless
        if fixable.any():
            r, h, hp = rho[fixable], z[fixable], zp[fixable]
            here = float(self._depth_needed(r, h, hp, self.lam_mult).max())
            auto = float(self._depth_needed(r, h, hp, self.auto).max())
            if self.lam_mult > self.auto * (1.0 + 1e-12) and auto <= _checks.DEPTH_MAX:
                more = (f", at {self.via}depth = {int(max(auto, self.depth))}"
                        if auto > self.depth else "")
                tips.append(f"the automatic cut, lam_mult=None (lam_mult = {self.auto:.3g} "
                            f"here), shortens the tail whose periods of J0 ran out the "
                            f"budget{more}")
            elif self.depth < here <= _checks.DEPTH_MAX:
                tips.append(f"{self.via}depth = {int(here)} resolves the periods of J0 on the "
                            f"tail")
            elif here > _checks.DEPTH_MAX:
                tips.append("the tail holds more periods of J0 than depth = "
                            f"{_checks.DEPTH_MAX} resolves: no control here reaches it")
            else:
                # the tail fits the budget: a piece met round-off before rtol
                tips.append("the budget ran out where round-off stops the bisection short of "
                            "rtol, which no depth helps: a looser rtol (above the estimate)")
        if hopeless.any():
            tips.append(f"{int(np.count_nonzero(hopeless))} far out, where the head's bow lets "
                        f"J0 grow like e^(1e-6 L rho) (L the head end) and its rounding swamps "
                        f"the row: no control here lowers that")
        return "; ".join(tips)


def _unfinite(values: ComplexArray, error: FloatArray,
              rho: FloatArray) -> npt.NDArray[np.bool_]:
    """Rows computed but not finite (no digits), or whose estimate says so;
    rows of a rho that is not finite were warned about before the work."""
    bad: npt.NDArray[np.bool_] = ((~np.isfinite(values).all(axis=1) | np.isinf(error))
                                  & np.isfinite(rho))
    return bad


def _warn_batch_unsettled(values: ComplexArray, error: FloatArray, met: npt.NDArray[np.bool_],
                          bow: FloatArray, rho: FloatArray, z: FloatArray, zp: FloatArray,
                          rtol: float, depth: int, remedies: _Remedies) -> None:
    none = _unfinite(values, error, rho)
    over = ~none & (error > rtol) & np.isfinite(rho)
    short = ~met
    count = int(np.count_nonzero(over | short | none))
    if not count:
        return
    parts = []
    if np.count_nonzero(none):
        parts.append(f"{int(np.count_nonzero(none))} with no digits (a row that is not finite, "
                     f"or an estimate of inf)")
    if np.count_nonzero(over):
        parts.append(f"largest error estimate {float(error[over].max()):.2g}")
    if np.count_nonzero(short):
        parts.append(f"{int(np.count_nonzero(short))} ran out of the bisection budget "
                     f"depth = {depth}")
    hopeless = (over | short | none) & ~(bow <= rtol)
    tip = remedies.advice(rho, z, zp, short, hopeless)
    warnings.warn(f"{count} of {error.size} points did not reach rtol = {rtol:g}: "
                  f"{'; '.join(parts)}{' (' + tip + ')' if tip else ''} "
                  f"(full_output=True gives each point's estimate)",
                  AccuracyWarning, stacklevel=3)


def _warn_columns_unsettled(values: ComplexArray, error: FloatArray, rtol: float,
                            at_floor: npt.NDArray[np.bool_], batch_met: npt.NDArray[np.bool_],
                            on_batch: npt.NDArray[np.bool_], bow: FloatArray, rho: FloatArray,
                            z: FloatArray, zp: FloatArray, remedies: _Remedies) -> None:
    none = _unfinite(values, error, rho)
    over = ~none & (error > rtol) & np.isfinite(rho)
    short = ~batch_met
    count = int(np.count_nonzero(over | short | none))
    if not count:
        return
    parts = []
    if np.count_nonzero(none):
        parts.append(f"{int(np.count_nonzero(none))} with no digits (a row that is not finite, "
                     f"or an estimate of inf)")
    floored = int(np.count_nonzero(over & at_floor))
    if floored:
        parts.append(f"{floored} at the round-off floor of their point, which no finer rule "
                     f"lowers")
    batch = int(np.count_nonzero((over | short | none) & on_batch))
    if batch:
        budget = int(np.count_nonzero(short))
        parts.append(f"{batch} on the batch path" + (f" ({budget} ran out of the bisection "
                                                       f"budget depth = {DEFAULT_DEPTH})"
                                                       if budget else ""))
    if np.count_nonzero(over):
        parts.append(f"largest error estimate {float(error[over].max()):.2g}")
    hopeless = (over | short | none) & ~(bow <= rtol)
    tip = remedies.advice(rho, z, zp, short & on_batch, hopeless)
    warnings.warn(f"{count} of {error.size} rows did not reach rtol = {rtol:g}: "
                  f"{'; '.join(parts)}{' (' + tip + ')' if tip else ''} "
                  f"(full_output=True gives each row's estimate, p and order)",
                  AccuracyWarning, stacklevel=3)


# The dipole's fields use the warnings and helpers above.
from ._dipole import dipole_field  # noqa: E402
