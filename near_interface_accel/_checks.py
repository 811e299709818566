"""Argument checks, made before any integral is taken.  Every refusal names
the argument (and, for an array, the first bad index in the argument's own
shape): a TypeError where the argument is not of the kind asked for (a
string or a bool for a number, a float for an integer, a complex array for
heights), with the type it got; a ValueError where it is, but its value is
out of range, with the value and the range accepted.

The ranges come from the contour's geometry and from the accuracy measured
against the mpmath reference (docs/accuracy.md); each constant says why."""

from __future__ import annotations

import cmath
import math
import numbers
import operator
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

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


def _wrong_type(name: str, value: object, want: str) -> TypeError:
    return TypeError(f"{name} must be {want}; got {type(value).__name__} {value!r}")


# What a number is, for every scalar argument: an instance of numbers.Real
# (int, float, fractions.Fraction, NumPy integer and floating scalars) or, for
# the wavenumbers, numbers.Complex (also complex and NumPy complex scalars),
# or a 0-d NumPy array holding one.  bool is refused although it is an int: a
# flag passed in a number's place is a mistake.  Strings, decimal.Decimal,
# None and arrays of one or more dimensions are not numbers, even where
# float() would take them.
REAL_NUMBER = "a real number (int, float or a NumPy real scalar)"
COMPLEX_NUMBER = "a number (int, float, complex or a NumPy scalar)"
INTEGER = "an integer (int or a NumPy integer)"


def _scalar(value: object) -> object:
    if isinstance(value, np.ndarray) and value.ndim == 0:
        return value[()]
    return value


def _is_flag(value: object) -> bool:
    return isinstance(value, (bool, np.bool_))


def as_real(name: str, value: object) -> float:
    """`value` as a float, or a TypeError naming `name`."""
    v = _scalar(value)
    if _is_flag(v) or not isinstance(v, numbers.Real):
        raise _wrong_type(name, value, REAL_NUMBER)
    return float(v)


def as_complex(name: str, value: object) -> complex:
    """`value` as a complex, or a TypeError naming `name`."""
    v = _scalar(value)
    if _is_flag(v) or not isinstance(v, numbers.Complex):
        raise _wrong_type(name, value, COMPLEX_NUMBER)
    return complex(v)


K_P_RANGE = ("k_p (wavenumber of the upper medium, z >= 0) must be finite and > 0, and real: "
             "the upper medium is lossless (a complex k_p is taken when its imaginary part is 0)")


def check_k_p(k_p: complex) -> float:
    value = as_complex("k_p", k_p)
    if value.imag != 0.0:
        raise _out_of_range("k_p", k_p, K_P_RANGE)
    if not (math.isfinite(value.real) and value.real > 0.0):
        raise _out_of_range("k_p", k_p, K_P_RANGE)
    return value.real


K_M_RANGE = ("k_m (wavenumber of the lower medium, z <= 0) must be finite with Re k_m >= 0 and "
             "Im k_m <= 0: a passive medium, loss being Im k_m < 0 in the time convention "
             "e^{+i omega t}")


def check_k_m(k_m: complex) -> complex:
    value = as_complex("k_m", k_m)
    if not (cmath.isfinite(value) and value.real >= 0.0 and value.imag <= 0.0):
        raise _out_of_range("k_m", k_m, K_M_RANGE)
    return value


def check_rtol(rtol: float) -> float:
    value = as_real("rtol", rtol)
    valid = f"rtol must lie in [{RTOL_MIN:g}, {RTOL_MAX:g})"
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


def auto_lam_mult(k_p: float, k_m: complex) -> float:
    """The automatic cut: the contour leaves the real axis just past the
    singularities, at the least admissible `lam_mult` (lam_mult_bound).

    Beyond the cut the rays carry Hankel functions that fall like
    e^{-rho Im lam}, while the real-axis tail from the head end to the cut
    carries (lam_c - L) rho / (2 pi) periods of J0, every one of which the
    bisection must resolve and whose rounding adds up: a cut at 10 k_max puts
    some 1.4 rho k_max periods there, the cut at 1.25 k_max a sixtieth of them.
    Far out that decides whether the point can be integrated at all (equal
    media, k = 2 pi, rho = 1e6, h = 1: off by 5.3e-4 with the cut at 10 k_max
    whatever the depth, 4.9e-9 at the automatic cut; benchmarks/bench_far.py)."""
    return lam_mult_bound(k_p, k_m)[0]


def check_lam_mult(lam_mult: Optional[float], k_p: float, k_m: complex,
                   default: Optional[float] = None) -> float:
    """`lam_mult` checked; None gives `default`, or the automatic cut."""
    if lam_mult is None:
        return auto_lam_mult(k_p, k_m) if default is None else default
    value = as_real("lam_mult", lam_mult)
    low, sp = lam_mult_bound(k_p, k_m)
    valid = (f"lam_mult must lie in [{low:.6g}, {LAM_MULT_MAX:g}] for k_p = {k_p!r}, "
             f"k_m = {k_m!r}: "
             f"the cut lam_mult*max(k_p, |k_m|) must lie at least 25% beyond the branch points "
             f"k_p, Re k_m and the surface-plasmon pole (Re lam_sp = {sp * k_p:.6g}), and beyond "
             f"the head end 1.1*max(k_p, |k_m|)")
    if not low <= value <= LAM_MULT_MAX:
        raise _out_of_range("lam_mult", lam_mult, valid)
    return value


def check_int(name: str, value: object, low: int, high: int, what: str = "",
              want: str = INTEGER) -> int:
    """`value` as an int: anything with __index__ but a bool, so a float such
    as 8.0 is a TypeError (as in indexing)."""
    v = _scalar(value)
    if _is_flag(v):
        raise _wrong_type(name, value, want)
    try:
        number = operator.index(v)  # type: ignore[arg-type]
    except TypeError:
        raise _wrong_type(name, value, want) from None
    valid = f"{name}{what} must be an integer in [{low}, {high}]"
    if not low <= number <= high:
        raise _out_of_range(name, value, valid)
    return number


def check_p(p: object) -> int | None:
    """None for "auto", else the fixed resolution."""
    if isinstance(p, str):
        if p == "auto":
            return None
        raise _out_of_range("p", p, f'p must be "auto" or an integer in [{P_MIN}, {P_MAX}]')
    return check_int("p", p, P_MIN, P_MAX, ' (or "auto")', want=f'"auto" or {INTEGER}')


def check_detour(detour: float) -> float:
    value = as_real("detour", detour)
    valid = f"detour must lie in [{DETOUR_MIN:g}, {DETOUR_MAX:g}]"
    if not DETOUR_MIN <= value <= DETOUR_MAX:
        raise _out_of_range("detour", detour, valid)
    return value


def check_flag(name: str, value: object) -> bool:
    if not _is_flag(value):
        raise _wrong_type(name, value, "True or False")
    return bool(value)


def _real_array(name: str, value: npt.ArrayLike) -> FloatArray:
    try:
        arr = np.asarray(value)
    except (TypeError, ValueError) as exc:     # ragged nesting, for one
        raise ValueError(f"{name} cannot be made into an array: {exc}") from None
    if arr.dtype.kind not in "iuf":            # bool, complex, strings, objects
        raise TypeError(f"{name} must hold real numbers (int or float); got an array of dtype "
                        f"{arr.dtype}")
    return np.asarray(arr, dtype=np.float64)


def _refuse_first(name: str, arr: FloatArray, mask: npt.NDArray[np.bool_], valid: str) -> None:
    """Refuse the first element (in C order of the argument's own shape) under `mask`."""
    if mask.any():
        index = np.unravel_index(int(np.flatnonzero(mask)[0]), mask.shape)
        label = name + ("[" + ", ".join(str(int(i)) for i in index) + "]" if mask.ndim else "")
        raise _out_of_range(label, float(arr[index]), valid)


def points(rho: npt.ArrayLike, z: npt.ArrayLike,
           zp: npt.ArrayLike) -> Tuple[Tuple[int, ...], FloatArray, FloatArray, FloatArray]:
    """Broadcast shape and flat, C-ordered float64 copies of rho, z and zp
    (see points_and_arrays)."""
    shape, rf, hf, hpf, _ = points_and_arrays(rho, z, zp)
    return shape, rf, hf, hpf


def points_and_arrays(rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike
                      ) -> Tuple[Tuple[int, ...], FloatArray, FloatArray, FloatArray,
                                 Tuple[FloatArray, FloatArray, FloatArray]]:
    """Broadcast shape, flat C-ordered float64 copies of rho, z and zp, and
    the three checked float64 arrays before broadcasting (point_arrays)."""
    shape, arrays = point_arrays(rho, z, zp)
    rf, hf, hpf = (flat(a, shape) for a in arrays)
    return shape, rf, hf, hpf, arrays


def flat(x: FloatArray, shape: Tuple[int, ...]) -> FloatArray:
    """A flat C-ordered float64 copy of x broadcast to shape."""
    out: FloatArray = np.ascontiguousarray(np.broadcast_to(x, shape)).ravel()
    return out


def point_arrays(rho: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike
                 ) -> Tuple[Tuple[int, ...], Tuple[FloatArray, FloatArray, FloatArray]]:
    """Broadcast shape and the checked float64 arrays rho, z and zp, not
    broadcast.

    Refused here, naming the argument and the first bad index of its own
    shape: a height on the wrong side of the interface or NaN, and a
    negative rho.  A NaN rho and infinities go through to the extension (NaN
    rows, or its results); the source point itself (R = 0) is left to
    `source_points`."""
    r, h, hp = _real_array("rho", rho), _real_array("z", z), _real_array("zp", zp)
    try:
        shape = np.broadcast_shapes(r.shape, h.shape, hp.shape)
    except ValueError:
        raise ValueError(f"rho, z and zp do not broadcast together: shapes {r.shape}, {h.shape} "
                         f"and {hp.shape}") from None
    # NaN fails both comparisons: the extension would refuse it ("need
    # z >= 0 >= zp") without saying which argument or where.
    _refuse_first("z", h, ~(h >= 0), "z (observation height) must be >= 0 (and not NaN): the "
                  "observer is in the upper medium")
    _refuse_first("zp", hp, ~(hp <= 0), "zp (source height) must be <= 0 (and not NaN): the "
                  "source is in the lower medium")
    _refuse_first("rho", r, r < 0, "rho (horizontal distance) must be >= 0")
    return shape, (r, h, hp)


def source_points(rho: FloatArray, z: FloatArray, zp: FloatArray) -> npt.NDArray[np.bool_]:
    """The points (of checked, flat geometry) where the observer sits on the
    source, R = 0: rho = 0 and z = zp = 0.  The integrals diverge there
    (I_0 is e^{-ikR}/R for equal media), and the extension refuses such a
    point ("need R > 0")."""
    # each of them 0 (NaN rho is not a source); on the arrays before
    # broadcasting, the broadcast's one mask is the only array of its size
    at: npt.NDArray[np.bool_] = (rho == 0) & ((z == 0) & (zp == 0))
    return at
