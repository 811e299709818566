"""Argument checks: every refusal is a ValueError naming the argument, the
value it got and the range it accepts, raised before any integral is taken.

The ranges come from the contour's geometry and from the accuracy measured
against the mpmath reference (docs/accuracy.md); each constant says why."""

from __future__ import annotations

import cmath
import math
import operator
from typing import Tuple

import numpy as np
import numpy.typing as npt

import _near_interface_accel_sse2 as _accel

FloatArray = npt.NDArray[np.float64]

# The tolerance: below 1e-14 the round-off floor of the oscillating sums
# (about 3e-13 on the reference cases) can never be met and every adaptive
# segment spends its whole bisection budget; 1 or more asks for nothing.
RTOL_MIN, RTOL_MAX = 1e-14, 1.0

# The bisection budget (2^(depth + 1) rule applications per segment).  Every
# reference case meets its tolerance from depth 6 on (depth 4: 1.5e-7 at
# rtol 1e-8; depth 0: relative error 100), so 8 leaves two levels of margin.
# Work grows as 2^depth where the tolerance cannot be met: at depth 24 such a
# point costs about a minute, at depth 30 an hour.
DEPTH_MIN, DEPTH_MAX = 8, 24

# Gauss-Legendre order: below 4 the fixed column rule needs p > 9 for 1e-8 on
# the reference cases; above 32 nothing is gained (orders 12 and 16 are no
# better than 8) and every node costs.
ORDER_MIN, ORDER_MAX = 4, 32

# Column resolution: 2^p panels per interval.  12 is also the ceiling of the
# automatic choice; beyond it a column of a few hundred intervals needs
# hundreds of megabytes of rule tables.
P_MIN, P_MAX = 0, 12
P_AUTO_FIRST, P_AUTO_LAST = 3, 12

# Head detour (bow height detour/rho): below 0.01 the head runs within a few
# 1e-4 of the branch points at rho = 20 and a fixed rule needs p >= 10;
# above 5, J0 grows like e^detour along the head and the cancellation costs
# digits (2.5e-10 at detour 10 against 1.7e-13 up to 5).
DETOUR_MIN, DETOUR_MAX = 0.01, 5.0

# The cut: see lam_mult_bound.  The upper end keeps the real-axis tail (whose
# fixed rule grows with rho * lam_mult * k_max) within reason; the error
# creeps up with the tail's length (3e-10 at 100, 8.5e-13 at 10).
HEAD_END = 1.1
CUT_MARGIN = 1.25
LAM_MULT_MAX = 1000.0

N_THREADS_MAX = 2**31 - 1


def _out_of_range(name: str, value: object, valid: str) -> ValueError:
    return ValueError(f"{name} = {value!r} is out of range: {valid}")


K_P_RANGE = "k_p (wavenumber of the upper medium, z >= 0) must be finite and > 0"


def check_k_p(k_p: float) -> float:
    value = _as_real("k_p", k_p, K_P_RANGE)
    if not (math.isfinite(value) and value > 0.0):
        raise _out_of_range("k_p", k_p, K_P_RANGE)
    return value


K_M_RANGE = ("k_m (wavenumber of the lower medium, z <= 0) must be finite with Re k_m >= 0 and "
             "Im k_m <= 0: a passive medium, loss being Im k_m < 0 in the time convention "
             "e^{+i omega t}")


def check_k_m(k_m: complex) -> complex:
    try:
        value = complex(k_m)
    except (TypeError, ValueError):
        raise _out_of_range("k_m", k_m, K_M_RANGE) from None
    if not (cmath.isfinite(value) and value.real >= 0.0 and value.imag <= 0.0):
        raise _out_of_range("k_m", k_m, K_M_RANGE)
    return value


def _as_real(name: str, value: object, valid: str) -> float:
    if isinstance(value, (bool, np.bool_)):
        raise _out_of_range(name, value, valid)
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise _out_of_range(name, value, valid) from None


def check_rtol(rtol: float) -> float:
    valid = f"rtol must lie in [{RTOL_MIN:g}, {RTOL_MAX:g})"
    value = _as_real("rtol", rtol, valid)
    if not RTOL_MIN <= value < RTOL_MAX:
        raise _out_of_range("rtol", rtol, valid)
    return value


def lam_mult_bound(k_p: float, k_m: complex) -> Tuple[float, float]:
    """The smallest admissible `lam_mult` for these media, and Re lam_sp / k_p.

    The contour leaves the real axis at the cut lam_c = lam_mult * k_max,
    k_max = max(k_p, |k_m|), with one ray at +45 degrees (weight H0^(1)/2) and
    one at -45 degrees (weight H0^(2)/2).  Turning [lam_c, oo) down onto the
    lower ray sweeps the wedge below the axis to the right of lam_c, where the
    branch cuts of gamma_p and gamma_m hang down from k_p and k_m and where
    the surface-plasmon pole of D = k_m^2 gamma_p + k_p^2 gamma_m = 0,
    lam_sp = k_p k_m / sqrt(k_p^2 + k_m^2), sits for a metal-like k_m.  A
    singularity inside that wedge is silently left out of the integral, so
    the cut must lie beyond all of them:

        lam_c > max(k_p, Re k_m, Re lam_sp).

    A margin of 25% keeps the lower ray (which passes a singularity s on the
    axis at distance (lam_c - s)/sqrt(2)) well clear of them.  The cut must
    also lie beyond the head end L = 1.1 k_max, where the bowed head comes
    back to the axis; otherwise the tail runs backwards, below the bow.
    Together:

        lam_mult >= max(1.1, 1.25 * max(k_p, Re k_m, Re lam_sp) / k_max).

    For a dielectric this is 1.25 (the branch points are at most k_max and
    Re lam_sp < k_p); for a metal between 1.1 and 1.25 (|k_m| lies beyond
    Re k_m and usually beyond Re lam_sp), far below the default 10.  Only a
    metal near the plasmon resonance eps = -1 pushes lam_sp out (eps = -1.02
    puts it at 5.6 k_p).  Measured against a cut at 10 k_max (glass, a rarer
    medium, strong contrast, a metal): a cut at 0.88 k_max is off by 5-100%,
    one at 1.05 k_max agrees to 1e-12 on both paths.
    """
    k_max = max(abs(k_m), k_p)
    ratio = k_m / k_p
    denom = 1.0 + ratio * ratio
    # lam_sp / k_p = ratio / sqrt(1 + ratio^2): no overflow for large k.  At
    # eps = -1 exactly D never vanishes (the pole has gone to infinity).
    sp = abs((ratio / cmath.sqrt(denom)).real) if denom != 0 else 0.0
    farthest = max(k_p, k_m.real, sp * k_p)
    return max(HEAD_END, CUT_MARGIN * farthest / k_max), sp


def check_lam_mult(lam_mult: float, k_p: float, k_m: complex) -> float:
    low, sp = lam_mult_bound(k_p, k_m)
    valid = (f"lam_mult must lie in [{low:.6g}, {LAM_MULT_MAX:g}] for k_p = {k_p!r}, k_m = {k_m!r}: "
             f"the cut lam_mult*max(k_p, |k_m|) must lie at least 25% beyond the branch points "
             f"k_p, Re k_m and the surface-plasmon pole (Re lam_sp = {sp * k_p:.6g}), and beyond "
             f"the head end 1.1*max(k_p, |k_m|)")
    value = _as_real("lam_mult", lam_mult, valid)
    if not low <= value <= LAM_MULT_MAX:
        raise _out_of_range("lam_mult", lam_mult, valid)
    return value


def check_int(name: str, value: object, low: int, high: int, what: str = "") -> int:
    valid = f"{name}{what} must be an integer in [{low}, {high}]"
    if isinstance(value, (bool, np.bool_)):
        raise _out_of_range(name, value, valid)
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise _out_of_range(name, value, valid) from None
    if not low <= number <= high:
        raise _out_of_range(name, value, valid)
    return number


def check_p(p: object) -> int | None:
    """None for "auto", else the fixed resolution."""
    if isinstance(p, str):
        if p == "auto":
            return None
        raise _out_of_range("p", p, f'p must be "auto" or an integer in [{P_MIN}, {P_MAX}]')
    return check_int("p", p, P_MIN, P_MAX, ' (or "auto")')


def check_detour(detour: float) -> float:
    valid = f"detour must lie in [{DETOUR_MIN:g}, {DETOUR_MAX:g}]"
    value = _as_real("detour", detour, valid)
    if not DETOUR_MIN <= value <= DETOUR_MAX:
        raise _out_of_range("detour", detour, valid)
    return value


def check_flag(name: str, value: object) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise _out_of_range(name, value, f"{name} must be True or False")
    return bool(value)


def _real_array(name: str, value: npt.ArrayLike) -> FloatArray:
    arr = np.asarray(value)
    if arr.dtype.kind not in "biuf":
        raise ValueError(f"{name} must hold real numbers; got an array of dtype {arr.dtype}")
    return np.asarray(arr, dtype=np.float64)


def _refuse_first(name: str, arr: FloatArray, mask: npt.NDArray[np.bool_], valid: str) -> None:
    """Refuse the first element (in C order of the argument's own shape) under `mask`."""
    if mask.any():
        index = np.unravel_index(int(np.flatnonzero(mask)[0]), mask.shape)
        label = name + ("[" + ", ".join(str(int(i)) for i in index) + "]" if mask.ndim else "")
        raise _out_of_range(label, float(arr[index]), valid)


def points(rho: npt.ArrayLike, z: npt.ArrayLike,
           zp: npt.ArrayLike) -> Tuple[Tuple[int, ...], FloatArray, FloatArray, FloatArray]:
    """Broadcast shape and flat, C-ordered float64 copies of rho, z and zp.

    Refused here: heights on the wrong side of the interface (naming z or
    zp), a negative rho, and an observer on the source (R = 0).  A NaN
    height gets the extension's own error, raised by the extension on that
    one point; a NaN rho and infinities go through to it (NaN rows, or its
    results)."""
    r, h, hp = _real_array("rho", rho), _real_array("z", z), _real_array("zp", zp)
    try:
        shape = np.broadcast_shapes(r.shape, h.shape, hp.shape)
    except ValueError:
        raise ValueError(f"rho, z and zp do not broadcast together: shapes {r.shape}, {h.shape} "
                         f"and {hp.shape}") from None
    _refuse_first("z", h, h < 0, "z (observation height) must be >= 0: the observer is in the "
                  "upper medium")
    _refuse_first("zp", hp, hp > 0, "zp (source height) must be <= 0: the source is in the lower "
                  "medium")
    if np.isnan(h).any() or np.isnan(hp).any():
        _raise_like_extension(h, hp)
    _refuse_first("rho", r, r < 0, "rho (horizontal distance) must be >= 0")
    rf, hf, hpf = (np.ascontiguousarray(np.broadcast_to(a, shape)).ravel() for a in (r, h, hp))
    coincide = (hf - hpf) + rf <= 0
    if coincide.any():
        index = np.unravel_index(int(np.flatnonzero(coincide)[0]), shape)
        raise ValueError(f"rho, z and zp put the observer on the source (rho = z = zp = 0) at "
                         f"index {tuple(int(i) for i in index)} of the broadcast shape {shape}: "
                         f"R = 0 is out of range, need rho > 0 or z > zp")
    return shape, rf, hf, hpf


def _raise_like_extension(h: FloatArray, hp: FloatArray) -> None:
    """The extension refuses a NaN height with its own message; let it say so
    on that single point, before any work is done."""
    zb, zpb = np.broadcast_arrays(h, hp)
    bad = np.isnan(zb) | np.isnan(zpb)
    i = np.unravel_index(int(np.flatnonzero(bad)[0]), bad.shape) if bad.ndim else ()
    gx, gw = np.polynomial.legendre.leggauss(ORDER_MIN)
    _accel.near_interface_six_batch(1.0, 1.0, [1.0], [float(zb[i])], [float(zpb[i])], 1e-8, 10.0,
                                    DEPTH_MIN, 0.3, gx, gw)
    raise ValueError("need z >= 0 >= zp")  # the extension's own message, should it ever pass


# A point whose upper factor exp(-z gamma_p) is below e^-40 (4e-18) at the
# cut is dead there whatever the lower medium does.
DEAD_EXPONENT = 40.0


def check_dead_range_cut(k_p: float, k_m: complex, lam_mult: float, h_eff: FloatArray,
                         z: FloatArray, shape: Tuple[int, ...], column: bool) -> None:
    """Refuse points where the extension's dead-range shortening moves the cut
    inside the lower medium's branch point (or its plasmon pole) while the
    integrand there still matters.

    Where h = z - zp > 0 the extension shortens the contour to the dead range
    D = 60/h, assuming the height factor falls like e^{-lam h}: the cut
    becomes max(D, 1.5 L) with L = max(min(D, 1.1 k_max), 2.2 k_p).  For a
    source deep in a much denser medium (Re k_m > 3.3 k_p) below an observer
    near the interface that cut lands before Re k_m, where exp(zp gamma_m)
    does not decay at all, and the lower ray crosses gamma_m's branch cut: the
    result is wrong by orders of magnitude (k_p = 1, k_m = 10 - 0.1i, rho = 1,
    z = 0.5, zp = -9.5: relative error 1e8 against an mpmath real-axis
    quadrature; zp = -8.18, cut at 1.1 Re k_m: 6e-15).  Such points are
    refused; an observer high enough that exp(-z gamma_p) is below e^-40 at
    the cut is dead there anyway (z = 6, zp = -4: 9e-15).  On the column path
    h is the smallest z - zp of the point's column."""
    k_max = max(abs(k_m), k_p)
    _, sp = lam_mult_bound(k_p, k_m)
    inner = max(k_m.real, sp * k_p)
    if inner <= 3.3 * k_p:
        return                      # the shortened cut is never below 3.3 k_p
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        dead = 60.0 / h_eff
        shorten = (h_eff > 0) & (lam_mult * k_max > dead)
        head = np.maximum(np.minimum(dead, HEAD_END * k_max), 2.2 * k_p)
        cut = np.maximum(dead, 1.5 * head)
        exponent = z * np.sqrt(cut * cut - k_p * k_p)
        bad = shorten & (cut <= inner) & ~(exponent >= DEAD_EXPONENT)
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        index = tuple(int(j) for j in np.unravel_index(i, shape))
        where = "the smallest z - zp of its column" if column else "z - zp"
        raise ValueError(
            f"the point at index {index} is out of range: with h = {where} = {h_eff[i]:.6g} the "
            f"extension shortens the contour to the dead range 60/h and puts the cut at {cut[i]:.6g}, inside "
            f"the lower medium's singularity at {inner:.6g} (Re k_m or Re lam_sp), while the "
            f"integrand there is not negligible (z = {float(z[i])!r}); its result would be wrong by "
            f"orders of magnitude.  Valid: h < {90.0 / inner:.6g}, or z >= "
            f"{DEAD_EXPONENT / math.sqrt(cut[i] ** 2 - k_p ** 2):.6g} (observer high enough for "
            f"the upper medium's factor to be below e^-{DEAD_EXPONENT:g} at the cut)")
