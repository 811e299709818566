"""The ladder of fixed rules that six_columns(p="auto") climbs, and the error
estimate of a rung from its difference with the rung below.

Rungs are (Gauss order, p): `order` points on each of 2^p panels of every
interval of the column's rule, so a rung costs order * 2^p nodes per
interval.  Measured over glass, a Si-like medium, gold, lossy ground, equal
media with closed forms and far members up to 2000 wavelengths
(benchmarks/bench_ladder.py), a higher order beats more panels at every node
count, so the ladder goes to order 32 at once and then halves the panels:

    (16, 0) -> (32, 0) -> (32, 1) -> (32, 2) -> ... -> (32, 10)

Each rung doubles the nodes, so a column that stops at rung k has paid less
than twice the rung it keeps; (16, 0) is the cheapest rule whose difference
with (32, 0) already tells the error of (32, 0) on most columns.

The estimate of rung k+1 from the row-relative difference d of rungs k and
k+1 (max_n |a_n - b_n| / max_n |b_n|):

    estimate = max(g * d, floor)

- g, the contraction of the step, measured: doubling the order on the same
  panels squares the error where the integrand is entire-like on the panels
  (Gauss-Legendre error e_n ~ C rho^-2n, so e_2n ~ e_n^2 / C; the worst
  measured e_2n / e_n there is below 2 sqrt(e_n)), so g = min(2, 2 sqrt(d)).
  Quadrupling it (8 -> 32, a ladder at a caller's order does not do this)
  measured below 0.71 d: g = min(2, 1.5 d).  Halving the panels gains at
  least a factor 40 once the oscillations are resolved (d < 1e-3) and
  nothing is promised before: g = clip(100 d, 0.1, 2).
- where a singularity sits next to the contour (a branch point on the axis,
  under the bow), the panels beside it converge only geometrically, at a
  rate the rule's geometry fixes, whatever d: there g is at least
  ELLIPSE_MARGIN c / (1 - c), c the contraction their Bernstein ellipses
  predict (`ellipse`, `ellipse_contraction`).  Over lossless dielectrics
  (glass, k_m = 3.9 k_p, 1.05 k_p; rho 2 .. 40 wavelengths) the first step
  gains only c ~ 5e-3, and its error was up to 8.5 times 2 d^1.5
  (benchmarks/bench_ladder_honesty.py).
- floor = round-off + slow, what the ladder cannot be expected to remove:

      round-off = FLOOR_ABS + FLOOR_PHASE (k_p z + |k_m| |zp|)
                  + FLOOR_NEAR A_near + FLOOR_TAIL A_tail,
      slow      = FLOOR_ARG lam_c rho A_tail,

  rounding in the phase of the height factor, and the rounding of every
  kernel value multiplied by the size of the integrand relative to the row
  (A_near below the branch points, A_tail beyond them: `amplification`).
  `slow` is the error of members on or near the interface far out in rho,
  whose integrand barely decays along a tail of lam_c rho / (2 pi) periods of
  J0: measured as the spread of converged rules and the batch path (glass,
  a Si-like medium, gold, rho 3 .. 1000 wavelengths: below 1e-17 lam_c rho
  A_tail), it falls with finer panels only slowly and unevenly, so
  differences of successive rules there are no evidence and the row stops
  when only its floor is left (warned when that is above rtol).

A row whose estimate is down to its floor stops climbing (`Estimate.final`).
"""

from __future__ import annotations

import cmath
import math
from typing import List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _portable, _rule_size

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
ComplexArray = npt.NDArray[np.complex128]

Rung = Tuple[int, int]

LADDER: Tuple[Rung, ...] = ((16, 0),) + tuple((32, p) for p in range(0, 11))

FLOOR_ABS = 1e-15
FLOOR_PHASE = 2e-16
FLOOR_NEAR = 2e-16
FLOOR_TAIL = 2e-15
FLOOR_ARG = 2e-17


def nodes_per_interval(rung: Rung) -> int:
    order, p = rung
    return order << p


def step_factor(lower: Rung, upper: Rung, d: FloatArray,
                contraction: Optional[FloatArray] = None) -> FloatArray:
    """g of the step lower -> upper for differences d (see the module), at
    least ELLIPSE_MARGIN c / (1 - c) for the contraction c that the rule's
    panels next to a singularity predict (`ellipse_contraction`)."""
    with np.errstate(invalid="ignore"):
        if lower[1] == upper[1] and upper[0] == 2 * lower[0]:
            g: FloatArray = np.minimum(2.0, 2.0 * np.sqrt(d))
        elif lower[1] == upper[1] and upper[0] == 4 * lower[0]:
            g = np.minimum(2.0, 1.5 * d)
        else:
            g = np.clip(100.0 * d, 0.1, 2.0)
    if contraction is not None:
        c = np.minimum(contraction, CONTRACTION_MAX)
        g = np.fmax(g, ELLIPSE_MARGIN * c / (1.0 - c))
    return g


# The contraction of a step where a singularity sits next to the contour.
# Gauss-Legendre with n points on a panel whose integrand is analytic inside
# the Bernstein ellipse of parameter r (foci at the panel's ends, semi-axes
# summing to r half-widths) errs by O(r^-2n).  The bow passes over the branch
# points k_p and Re k_m (and over a metal's surface-wave pole) at the height
# delta sin(pi t / L), and the panels beside them are at most a period of J0
# long: both scale like 1/rho, so r does not approach 1 as rho grows, but it
# stays close to it (default detour, rho >= 3: r ~ 1.18, and doubling the
# order gains only r^-32 ~ 5e-3 there, not the square of the error that the
# contraction of the order step assumes).  The error of rung (n, p) there is
# about C r_p^-2n, so a step (n_l, p_l) -> (n_u, p_u) contracts it by
# c = r_l^(2 n_l) / r_u^(2 n_u).  Measured over glass, k_m = 3.9 k_p and
# 1.05 k_p, a lossy Si-like medium and gold (rho 0.5 .. 40, detour 0.01 .. 1,
# every step up to (32, 3), rows above their floor;
# benchmarks/bench_ladder_honesty.py), the true contraction is at most 5 c
# (4.3 c over the lossless media), so the estimate of a step is at least
# ELLIPSE_MARGIN c / (1 - c) times its difference (the error of the finer
# rung from the difference of the two, e_u = c e_l).  Where the media are
# lossy the singularities lie farther off, and where the true contraction
# is larger than c predicts, errors that the measured g above covers
# dominate.
ELLIPSE_MARGIN = 10.0
CONTRACTION_MAX = 0.99


def singularities(k_p: float, k_m: complex) -> List[complex]:
    """Singularities of the integrands the head passes over: the branch
    points k_p and k_m and, for a metal (Re eps < -1), the surface-wave pole
    k_p sqrt(eps / (eps + 1)) below the axis."""
    out = [complex(k_p), complex(k_m)]
    eps = (k_m / k_p) ** 2 if k_p != 0.0 else complex("nan")
    if eps.real < -1.0:
        sp = k_p * cmath.sqrt(eps / (eps + 1.0))
        out.append(complex(abs(sp.real), -abs(sp.imag)))
    return [s for s in out if cmath.isfinite(s) and s.real > 0.0]


def _panel_at(seeds: FloatArray, a: FloatArray, x: FloatArray, m: FloatArray
              ) -> Tuple[FloatArray, FloatArray]:
    """The panel [A, B] that holds x on a column's head (x, a and m of shape
    (columns, ...), seeds (columns, seeds)), its interval cut into m panels:
    the refinement walk of the interval between the seeds around x (from 0
    one step of min(a, hi); doubling while below the period a and less than
    half way; then steps of a, the last landing on the seed)."""
    with np.errstate(all="ignore"):
        flat = x.reshape(x.shape[0], -1)
        i = np.clip((seeds[:, None, :] <= flat[:, :, None]).sum(axis=2) - 1, 0,
                    seeds.shape[1] - 2)
        column = np.arange(x.shape[0])[:, None]
        lo, hi = seeds[column, i].reshape(x.shape), seeds[column, i + 1].reshape(x.shape)
        hi = np.where(np.isfinite(hi), hi, lo)
        first = np.minimum(a, hi - lo)
        w = np.where(lo <= 0.0, lo + first, lo)
        u = np.where((lo <= 0.0) & (x < w), lo, np.nan)
        v = np.where(np.isnan(u), np.nan, w)
        for _ in range(1100):               # doubling: at most ~1075 steps from a subnormal
            grow = np.isnan(u) & (w > 0.0) & (w < a) & (w + w < hi)
            if not grow.any():
                break
            hit = grow & (x < w + w)
            u, v = np.where(hit, w, u), np.where(hit, w + w, v)
            w = np.where(grow & ~hit, w + w, w)
        start = np.where(np.isfinite(a), w + np.floor((x - w) / a) * a, w)
        end = np.where(hi - start <= a, hi, start + a)
        u, v = np.where(np.isnan(u), start, u), np.where(np.isnan(v), end, v)
        width = (v - u) / m
        k = np.clip(np.floor((x - u) / width), 0.0, m - 1.0)
    return u + k * width, u + (k + 1.0) * width


def ellipse(k_p: float, k_m: complex, rho: FloatArray, offsets: IntArray, z: FloatArray,
            zp: FloatArray, lam_mult: float, detour: float, ps: Sequence[int]) -> FloatArray:
    """Per column (rows) and p of `ps` (columns), the least Bernstein
    parameter r of the head panels beside a singularity (the two panels
    either side of it, and the next one out on each side): the singularity s
    is t_s on the bow's parameter, t_s + i delta sin(pi t_s / L) = s
    (Newton).  inf where no singularity lies under the head, NaN where the
    rule cannot be laid."""
    rho = np.asarray(rho, dtype=np.float64)
    L, _, _ = _rule_size.column_plan(k_p, k_m, rho, offsets, z, zp, lam_mult)
    sing = np.array(singularities(k_p, k_m), dtype=np.complex128)
    with np.errstate(all="ignore"):
        delta = np.maximum(1e-6 * L, np.minimum(detour / np.maximum(1e-12, rho), 0.35 * L))
        d, w = delta[:, None], (math.pi / L)[:, None]
        # from below the bow's point over Re s; where Newton does not settle
        # near it (a large bow's top), that start itself
        start = sing - 1j * d * np.sin(w * sing.real)
        t = start
        for _ in range(8):
            t = t - (t + 1j * d * np.sin(w * t) - sing) / (1.0 + 1j * d * w * np.cos(w * t))
        residual = _portable.magnitude(t + 1j * d * np.sin(w * t) - sing)
        settled = ((residual <= 1e-9 * (_portable.magnitude(sing) + L[:, None]))
                   & (_portable.magnitude(t - start) <= d + np.abs(sing.imag)))
        t = np.where(settled, t, start)                                 # (columns, singularities)
        under = (t.real > 0.0) & (t.real < L[:, None])
        # queries (columns, p, singularity, side): just left and right of t_s
        shape = (rho.size, len(ps), sing.size, 2)
        eps = (1e-12 * L)[:, None, None, None] * np.array([-1.0, 1.0])
        ts = np.broadcast_to(t[:, None, :, None], shape)
        m = np.broadcast_to(np.array([float(1 << q) for q in ps])[None, :, None, None], shape)
        a = np.broadcast_to(_rule_size.period(rho)[:, None, None, None], shape)
        seeds = _rule_size.head_seeds(k_p, k_m, L)
        A, B = _panel_at(seeds, a, ts.real + eps, m)
        side = np.broadcast_to(eps < 0.0, shape)
        A2, B2 = _panel_at(seeds, a, np.where(side, A, B) + eps, m)
        r = np.full(shape, np.inf)
        for lo, hi in ((A, B), (A2, B2)):
            y = (2.0 * ts - lo - hi) / (hi - lo)
            q = _portable.magnitude(y + _portable.cmul(np.sqrt(y - 1.0), np.sqrt(y + 1.0)))
            r = np.fmin(r, np.maximum(q, 1.0 / q))
        r = np.where(under[:, None, :, None], r, np.inf).min(axis=(2, 3), initial=np.inf)
    out: FloatArray = np.where((np.isfinite(rho) & np.isfinite(L))[:, None], r, np.nan)
    return out


def ellipse_contraction(lower: Rung, upper: Rung, r_lower: FloatArray,
                        r_upper: FloatArray) -> FloatArray:
    """c = r_l^(2 n_l) / r_u^(2 n_u): the error of rung `upper` over that of
    rung `lower` where panels of Bernstein parameters r_l and r_u beside a
    singularity set it; 0 where none does (r = inf)."""
    with np.errstate(all="ignore"):
        log_c = 2.0 * lower[0] * _portable.log(r_lower) - 2.0 * upper[0] * _portable.log(r_upper)
        c = _portable.exp(np.minimum(log_c, 0.0))
    out: FloatArray = np.where(np.isinf(r_lower) & np.isinf(r_upper), 0.0, c)
    return out


# The closed forms of the amplification's integrals, powers written as
# products (a power of NumPy or of the C library rounds differently from one
# CPU to another): below l0, int_0^l0 (1 + a lam^2) dlam and, with the
# envelope of J0, the same with lam^-1/2; beyond it, up to the cut c and
# with the decay e^{-h (lam - l0)}.
def head_integrals(a: float, c: float, l0: float) -> Tuple[float, float]:
    """(l0 + a l0^3 / 3, c - l0 + a (c^3 - l0^3) / 3)."""
    cube = l0 * l0 * l0
    return l0 + a * cube / 3.0, c - l0 + a * (c * c * c - cube) / 3.0


def waved_integral(a: float, l0: float) -> float:
    """2 l0^1/2 + 2a l0^5/2 / 5, times sqrt(2 / (pi rho)) the near part with
    the envelope of J0."""
    root = math.sqrt(l0)
    return 2.0 * root + 0.4 * a * (l0 * l0 * root)


def tail_integral(a: float, l0: float, h: FloatArray) -> FloatArray:
    """1/h + a (l0^2/h + 2 l0/h^2 + 2/h^3) at h > 0."""
    h2 = h * h
    out: FloatArray = 1.0 / h + a * (l0 * l0 / h + 2.0 * l0 / h2 + 2.0 / (h2 * h))
    return out


def amplification(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
                  lam_mult: float, scale: FloatArray) -> Tuple[FloatArray, FloatArray]:
    """Bounds of integral_0^lam_c |P_n(lam) J0(lam rho) exp(zp gamma_m - z gamma_p)| dlam
    over the row's largest component `scale`, in closed form: the part below
    l0 = max(k_p, Re k_m), where the height factor does not decay, and the
    tail beyond it.

    Beyond the branch points |P_4| ~ a lam^2 (a = 2 / |k_m^2 + k_p^2|) and the
    other P_n stay bounded, so |P| <= 1 + a lam^2 (up to a constant);
    |J0(x)| <= min(1, sqrt(2/(pi x))); on the real axis Re gamma_m >= |Im k_m|
    and Re gamma >= lam - l0 beyond l0 = max(k_p, Re k_m), so the height
    factor is at most exp(-|zp| |Im k_m|) exp(-h max(lam - l0, 0)), h = z - zp.
    Below l0 the integral of (1 + a lam^2) is l0 + a l0^3/3 (or, with the
    envelope of J0, sqrt(2/(pi rho)) (2 l0^1/2 + 2a l0^5/2 / 5)); beyond it,
    with u = lam - l0 and the envelope at l0,
    int_0^(c-l0) (1 + a (u + l0)^2) e^{-h u} du <=
    min(c - l0 + a (c^3 - l0^3)/3, 1/h + a (l0^2/h + 2 l0/h^2 + 2/h^3))."""
    k2 = k_m * k_m + k_p * k_p
    a = 2.0 / abs(k2) if k2 != 0 else 0.0
    c = lam_mult * max(k_p, abs(k_m))
    l0 = min(max(k_p, k_m.real), c)
    h = z - zp
    with np.errstate(divide="ignore", invalid="ignore", over="ignore", under="ignore"):
        near0, far0 = head_integrals(a, c, l0)
        near = np.full(h.shape, near0)
        near_waved = waved_integral(a, l0) * np.sqrt(2.0 / (math.pi * rho))
        near = np.where(rho > 0.0, np.minimum(near, near_waved), near)
        far = np.full(h.shape, far0)
        up = h > 0.0
        far = np.where(up, np.minimum(far, tail_integral(a, l0, h)), far)
        envelope = np.minimum(1.0, np.sqrt(2.0 / (math.pi * max(l0, 1e-300) * rho)))
        lower = _portable.exp(zp * abs(k_m.imag)) / scale
        near, far = near * lower, far * envelope * lower
    return (np.where(np.isfinite(near), near, np.inf), np.where(np.isfinite(far), far, np.inf))


# The head's bow: at delta = max(1e-6 L, min(detour / rho, 0.35 L)) above
# the axis, J0(lam rho) grows like e^{delta rho}.  The plan keeps the bow at
# least 1e-6 L high (off the branch points), so beyond rho = detour / (1e-6 L)
# it no longer shrinks with rho: the head's values, and their rounding, grow
# like e^{1e-6 L rho} while the row does not (glass, rho = 1e7: e^104, a row
# of 1e27 where the integrals are 1e-7).  Up to e^detour the floors above were
# measured with it; beyond, their kernel rounding grows by the excess.
BOW_FLOOR = 1e-6


def head_end(k_p: float, k_m: complex, z: FloatArray, zp: FloatArray,
             lam_mult: float) -> FloatArray:
    """The head end L of each point's plan, at most: 1.1 k_max, or where the
    plan is shortened to the e^-60 dead range of h = z - zp, up to
    max(1.1 k_max, 2.2 k_p)."""
    k_max = max(abs(k_m), k_p)
    h = z - zp
    with np.errstate(divide="ignore", invalid="ignore"):
        short = lam_mult * k_max > np.where(h > 0.0, 60.0 / h, np.inf)
    out: FloatArray = np.where(short, max(1.1 * k_max, 2.2 * k_p), 1.1 * k_max)
    return out


def bow_excess(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
               lam_mult: float, detour: float) -> FloatArray:
    """e-folds by which the head's bow lets J0 grow beyond e^detour:
    max(delta rho - detour, 0), delta the bow's height (see BOW_FLOOR)."""
    L = head_end(k_p, k_m, z, zp, lam_mult)
    with np.errstate(all="ignore"):
        delta = np.maximum(BOW_FLOOR * L, np.minimum(detour / np.maximum(rho, 1e-12), 0.35 * L))
        out: FloatArray = np.maximum(delta * rho - detour, 0.0)
    return np.where(np.isfinite(out), out, np.inf)


def floors(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
           lam_mult: float, scale: FloatArray,
           detour: float = 0.3) -> Tuple[FloatArray, FloatArray]:
    """(round-off, slow) of each row (see the module): what no finer rule
    removes, and the error of the kernel's rounding on a long undamped tail,
    which finer panels reduce only slowly and unevenly."""
    near, tail = amplification(k_p, k_m, rho, z, zp, lam_mult, scale)
    excess = bow_excess(k_p, k_m, rho, z, zp, lam_mult, detour)
    with np.errstate(over="ignore", invalid="ignore"):
        near = np.where(excess > 0.0, near * _portable.exp(excess), near)
    phase = k_p * z - abs(k_m) * zp
    reach = lam_mult * max(k_p, abs(k_m)) * rho        # the largest argument of J0 on the tail
    round_off = FLOOR_ABS + FLOOR_PHASE * phase + FLOOR_NEAR * near + FLOOR_TAIL * tail
    return round_off, FLOOR_ARG * reach * tail


def row_difference(coarse: ComplexArray, fine: ComplexArray) -> FloatArray:
    """max_n |fine_n - coarse_n| / max_n |fine_n| per row: NaN where the finer
    row is not finite, +inf where it is finite but cannot be compared."""
    with np.errstate(all="ignore"):
        diff = _portable.magnitude(fine - coarse).max(axis=1)
        scale = _portable.magnitude(fine).max(axis=1)
        est = np.where(diff == 0.0, 0.0, diff / scale)
    est = np.where(np.isfinite(est), est, np.inf)
    est[~np.isfinite(fine).all(axis=1)] = np.nan
    return est


class Estimate(NamedTuple):
    value: FloatArray        # the estimate (NaN: row not finite)
    difference: FloatArray   # d, the row-relative difference from the rung below
    final: npt.NDArray[np.bool_]   # no finer rule is expected to lower the estimate
    component: FloatArray    # (n, 6): each component's estimate relative to itself


def component_estimate(lower: Rung, upper: Rung, coarse: ComplexArray, fine: ComplexArray,
                       floor_abs: FloatArray,
                       contraction: Optional[FloatArray] = None) -> FloatArray:
    """Each component's own estimate, relative to itself: max(g d_n, floor /
    |b_n|), d_n = |a_n - b_n| / |b_n| its own difference from the rung below
    and g the step's contraction at d_n, the floor (absolute: the row's floor
    times its largest component) over the component's size.  A component
    that is exactly 0 at both rungs (a symmetry: I_2, I_3, I_5 of equal
    media) has 0; one that is 0 only at the finer rung, +inf; rows that are
    not finite, NaN."""
    with np.errstate(all="ignore"):
        diff = _portable.magnitude(fine - coarse)
        size = _portable.magnitude(fine)
        d = np.where(diff == 0.0, 0.0, diff / size)
        floor = np.where((diff == 0.0) & (size == 0.0), 0.0, floor_abs[:, None] / size)
        c = None if contraction is None else contraction[:, None]
        est: FloatArray = np.fmax(step_factor(lower, upper, d, c) * d, floor)
    est[~np.isfinite(fine).all(axis=1)] = np.nan
    return est


def estimate(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
             lam_mult: float, lower: Rung, upper: Rung, coarse: ComplexArray,
             fine: ComplexArray, detour: float = 0.3,
             contraction: Optional[FloatArray] = None) -> Estimate:
    """The estimate of the rows `fine` at rung `upper` from the rows `coarse`
    at rung `lower`: max(g d, floor), floor = round-off + slow.  Final where
    the floor binds: no finer rule is expected to lower the estimate (the
    slow error does fall with finer panels, but unevenly: differences of
    successive rules there can be small by chance and are not evidence).
    NaN for rows that are not finite; 0 for rows that are exactly 0 at both
    rungs (an infinite height, for one)."""
    d = row_difference(coarse, fine)
    with np.errstate(invalid="ignore"):
        scale = _portable.magnitude(fine).max(axis=1)
    zero = (scale == 0.0) & (d == 0.0)
    round_off, slow = floors(k_p, k_m, rho, z, zp, lam_mult, scale, detour)
    fl = np.where(zero, 0.0, round_off + slow)
    est = np.fmax(step_factor(lower, upper, d, contraction) * d, fl)
    final = ~(est > fl)
    est = np.where(np.isnan(d), np.nan, est)
    with np.errstate(invalid="ignore"):
        floor_abs = fl * scale
    return Estimate(against_truth(est), d, final,
                    against_truth(component_estimate(lower, upper, coarse, fine, floor_abs,
                                                     contraction)))


def against_truth(est: FloatArray) -> FloatArray:
    """An error estimate e relative to the computed row's largest component
    S, made relative to the true row's: that is at least S - e S, so the
    relative error is at most e / (1 - e), and unbounded ("no digits", inf)
    once e >= 1 -- a computed row of 1e27 whose error is estimated at 1e4
    of itself says nothing of integrals of size 1e-7.  NaN stays NaN."""
    with np.errstate(divide="ignore", invalid="ignore"):
        out: FloatArray = np.where(est < 1.0, est / (1.0 - est), np.inf)
    return np.where(np.isnan(est), np.nan, out)


def rungs_from(order: int) -> List[Rung]:
    """The ladder at a fixed order, for a caller who gives one: p = 0, 1, ..."""
    top = max(p for p in range(0, 21) if order << p <= nodes_per_interval(LADDER[-1]))
    return [(order, p) for p in range(0, top + 1)]
