"""How many intervals a column's fixed rule has, without building it.

A column's rule (the extension's column path) lays a composite Gauss rule of
2^p panels of `order` points on every interval of three pieces of contour:

- the head, from 0 to the head end L: seeds 0, L, jL/7 (j = 1..6) and
  x, 0.85x, 1.15x, 0.6x, 1.4x for x = k_p and x = |Re k_m| (those in (0, L)),
  refined so that no interval is longer than one period 2 pi/rho of J0 and,
  away from 0, no longer than its distance from 0;
- the tail, from L to the cut lam_c, refined the same way;
- two rays (one when rho = 0) on the ladder 0, q, 3q, 7q, ... up to the
  first value that reaches 60 s, q = min(lam_c, s/4), s = sqrt(2)/(h + rho).

The plan values follow the column's smallest vertical separation h = z - zp:
k_max = max(|k_m|, k_p), L = 1.1 k_max and lam_c = lam_mult k_max, shortened
to the e^-60 dead range D = 60/h when lam_c > D (L = max(min(D, L), 2.2 k_p),
lam_c = max(D, 1.5 L)), unless a member is not negligible at a singularity
(k_m, or a metal's surface-wave pole) that the shortening would pass: then
D is floored at 1.25 times the farthest such singularity.

So the node count is intervals * 2^p * order, and the interval count does not
depend on (order, p): it is computed once per column, here for all columns
at once.  It is the extension's own count but for the rounding of walks of
equal steps, which may land a step either side of a seed (within 1 %,
tests/test_package_rule_size.py); it prices the engines only, never
changes a result."""

from __future__ import annotations

import cmath
from typing import Tuple

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

TWO_PI = 6.283185307179586
NEGLIGIBLE = 40.0          # e-folds below which a member ignores a singularity
DEAD_FOLDS = 60.0          # the e^-60 dead range
LADDER_FOLDS = 60.0        # the rays' ladder reaches 60 decay lengths


def _walk_count(x: FloatArray, b: FloatArray, a: FloatArray) -> FloatArray:
    """Steps of the refinement walk from x to b (x <= b): from 0 one step of
    min(a, b); then doubling while the point is below the period a and less
    than half way to b; then steps of a, the last one landing on b."""
    with np.errstate(all="ignore"):
        n = np.zeros_like(x)
        todo = b > x
        at_zero = todo & (x <= 0.0)
        first = np.minimum(a, b - x)
        x = np.where(at_zero, x + first, x)
        n += at_zero
        for _ in range(1100):               # doubling: at most ~1075 steps from a subnormal
            grow = todo & (x > 0.0) & (x < a) & (x + x < b)
            if not grow.any():
                break
            x = np.where(grow, x + x, x)
            n += grow
        rest = np.where(todo & (b > x), np.maximum(np.ceil((b - x) / a), 1.0), 0.0)
        rest = np.where(b < x, 1.0, rest)   # a seed below: one backward step
    return n + np.where(np.isfinite(rest), rest, np.inf)


def _dead_floor(k_p: float, k_m: complex, rho: FloatArray, L: FloatArray, lam_c: FloatArray,
                shortened: npt.NDArray[np.bool_], z: FloatArray, zp: FloatArray,
                owner: IntArray) -> FloatArray:
    """The least dead range of each column (0: the plain one): 1.25 times the
    farthest singularity beyond the shortened head end at which some member
    of the column is not negligible."""
    sings = [k_m]
    ratio = k_m / k_p
    sp = k_p * (ratio / cmath.sqrt(1.0 + ratio * ratio)) if 1.0 + ratio * ratio != 0 else 0j
    pole = complex(abs(sp.real), -abs(sp.imag))
    if pole.real > k_p and cmath.isfinite(pole):
        sings.append(pole)
    floor = np.zeros(rho.size)
    live = shortened & (rho > 0.0)
    if not live.any():
        return floor
    km_re, km_im = k_m.real, abs(k_m.imag)
    member_live = live[owner]
    needs = np.zeros(rho.size, dtype=bool)
    farthest = np.zeros(rho.size)
    for s in sings:
        sr, si = s.real, abs(s.imag)
        beyond = live & (1.1 * sr > L)
        d = np.maximum(sr - lam_c, 0.0)
        e = np.maximum(d, si)
        a2 = sr * sr - e * e - k_p * k_p
        a = np.sqrt(np.maximum(a2, 0.0))
        b = np.sqrt((abs(sr - km_re) + e + km_im) * (sr + abs(km_re) + e + km_im)) + km_im
        m_beyond = member_live & beyond[owner]
        with np.errstate(invalid="ignore"):
            alive = m_beyond & ~(z * a[owner] - (-zp) * b[owner] >= NEGLIGIBLE)
        hit = np.zeros(rho.size, dtype=bool)
        hit[owner[alive]] = True
        needs |= hit
        farthest = np.where(beyond, np.maximum(farthest, sr), farthest)
    return np.where(needs, 1.25 * farthest, 0.0)


def column_plan(k_p: float, k_m: complex, rho: FloatArray, offsets: IntArray, z: FloatArray,
                zp: FloatArray, lam_mult: float) -> Tuple[FloatArray, FloatArray, FloatArray]:
    """Each column's plan: its head end L, its cut lam_c and its smallest
    vertical separation h_min (see the module)."""
    rho = np.asarray(rho, dtype=np.float64)
    sizes = np.diff(offsets)
    owner = np.repeat(np.arange(rho.size), sizes)
    h = z - zp
    h_min = np.full(rho.size, np.inf)
    np.minimum.at(h_min, owner, h)
    k_max = max(abs(k_m), k_p)

    def plan(floor: FloatArray) -> Tuple[FloatArray, FloatArray, npt.NDArray[np.bool_]]:
        L = np.full(rho.size, 1.1 * k_max)
        lam_c = np.full(rho.size, lam_mult * k_max)
        with np.errstate(divide="ignore"):
            D = np.maximum(np.where(h_min > 0.0, DEAD_FOLDS / h_min, np.inf), floor)
        short = (h_min > 0.0) & (lam_c > D)
        L = np.where(short, np.maximum(np.minimum(D, 1.1 * k_max), 2.2 * k_p), L)
        lam_c = np.where(short, np.maximum(D, 1.5 * L), lam_c)
        return L, lam_c, short

    L, lam_c, short = plan(np.zeros(rho.size))
    floor = _dead_floor(k_p, k_m, rho, L, lam_c, short, z, zp, owner)
    if floor.any():
        L, lam_c, short = plan(floor)
    return L, lam_c, h_min


def head_seeds(k_p: float, k_m: complex, L: FloatArray) -> FloatArray:
    """The head's seeds of each column, ascending (NaN, absent, last): 0, L,
    jL/7 and the multiples of k_p and |Re k_m| inside (0, L)."""
    cols = [np.zeros(L.size), L] + [(j * L) / 7.0 for j in range(1, 7)]
    for x in (k_p, abs(k_m.real)):
        if x > 0.0:
            for c in (x, 0.85 * x, 1.15 * x, 0.6 * x, 1.4 * x):
                cols.append(np.where((c > 0.0) & (c < L), c, np.nan))
    out: FloatArray = np.sort(np.stack(cols, axis=1), axis=1)
    return out


def period(rho: FloatArray) -> FloatArray:
    """The longest interval of a column's rule: one period 2 pi/rho of J0."""
    with np.errstate(divide="ignore", invalid="ignore"):
        out: FloatArray = np.where(rho > 0.0, TWO_PI / rho, np.inf)
    return out


def column_intervals(k_p: float, k_m: complex, rho: FloatArray, offsets: IntArray,
                     z: FloatArray, zp: FloatArray,
                     lam_mult: float) -> Tuple[FloatArray, FloatArray]:
    """Intervals of each column's rule on head and tail (nodes with J0) and
    on the rays (nodes with a Hankel function): inf where the rule cannot be
    laid (a NaN rho, for one); nodes = intervals * 2^p * order."""
    rho = np.asarray(rho, dtype=np.float64)
    L, lam_c, h_min = column_plan(k_p, k_m, rho, offsets, z, zp, lam_mult)
    a = period(rho)
    seeds = head_seeds(k_p, k_m, L)
    head = np.zeros(rho.size)
    for i in range(1, seeds.shape[1]):
        lo, hi = seeds[:, i - 1], seeds[:, i]
        ok = np.isfinite(hi) & (hi > lo)
        head += np.where(ok, _walk_count(np.where(ok, lo, 0.0), np.where(ok, hi, 0.0), a), 0.0)
    tail = _walk_count(L, lam_c, a)
    # the ray ladder: j intervals, (2^j - 1) q >= 60 s
    s = 1.4142135623730951 / (h_min + rho)
    q = np.minimum(lam_c, 0.25 * s)
    with np.errstate(divide="ignore", invalid="ignore"):
        j = np.ceil(np.log2(1.0 + LADDER_FOLDS * s / q))
    on_rays = np.where(rho == 0.0, 1.0, 2.0) * j
    ok = np.isfinite(rho) & np.isfinite(head + tail + on_rays)
    return np.where(ok, head + tail, np.inf), np.where(ok, on_rays, np.inf)


def point_periods(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
                  lam_mult: float) -> Tuple[FloatArray, FloatArray]:
    """Oscillations an adaptive rule meets along one point's contour: periods
    of J0(lam rho) out to the point's own cut (its plan shortened to the
    e^-60 dead range of h = z - zp), and periods of the height factor's phase
    z gamma_p - zp gamma_m below the branch points (k_p z + Re k_m |zp|)/(2 pi)."""
    h = z - zp
    k_max = max(abs(k_m), k_p)
    lam_c = np.full(h.shape, lam_mult * k_max)
    with np.errstate(divide="ignore"):
        D = np.where(h > 0.0, DEAD_FOLDS / h, np.inf)
    short = lam_c > D
    L = np.maximum(np.minimum(D, 1.1 * k_max), 2.2 * k_p)
    lam_c = np.where(short, np.maximum(D, 1.5 * L), lam_c)
    return rho * lam_c / TWO_PI, (k_p * z - k_m.real * zp) / TWO_PI
