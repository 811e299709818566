"""Elementwise functions for the error estimates whose bits are the same on
every machine.

NumPy chooses its vector code when it is imported, from what the CPU offers
(AVX2 with FMA, AVX-512), and its complex abs, complex product, exp, log and
power round differently on each path: the same call gave other estimates in
their last bits on another instruction set.  The estimates take these
instead:

- `magnitude`: |x| = sqrt(Re^2 + Im^2) where that is in range, else
  big sqrt(1 + (small / big)^2), from IEEE-exact operations alone (+, x, /,
  sqrt), the compiled estimate's magnitude bit for bit (within two units in
  the last place of the true value), computed by it where the grid module
  is built;
- `cmul`: the complex product with its four real products rounded apart;
- `exp` and `log`: SLEEF's deterministic forms through the grid module
  (within 1 ulp); NumPy's where the module is not built.

Real powers are written out as products where they occur."""

from __future__ import annotations

from typing import Any, Callable, Optional

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

_exp: Optional[Callable[[Any], FloatArray]]
_log: Optional[Callable[[Any], FloatArray]]
_magnitude: Optional[Callable[[Any], FloatArray]]
try:
    import _near_interface_accel_grid as _compiled
    _exp, _log = _compiled.portable_exp, _compiled.portable_log
    _magnitude = getattr(_compiled, "portable_magnitude", None)
except ImportError:                     # pragma: no cover - depends on the build
    _exp = _log = _magnitude = None

# Re^2 + Im^2 at least this (and finite): its square root is |x| to within
# two units in the last place.
SQUARES_FLOOR = 2.0 ** -960
_BIGGEST = float(np.finfo(np.float64).max)


def _hypot(x: FloatArray, y: FloatArray) -> FloatArray:
    """big sqrt(1 + (small / big)^2); inf where a part is infinite, else NaN
    where one is NaN, 0 where both are 0."""
    ax, ay = np.abs(x), np.abs(y)
    big, small = np.maximum(ax, ay), np.minimum(ax, ay)
    with np.errstate(all="ignore"):
        r = small / big
        out: FloatArray = big * np.sqrt(1.0 + r * r)
    out[big == 0.0] = 0.0
    out[np.isnan(ax) | np.isnan(ay)] = np.nan
    out[np.isinf(ax) | np.isinf(ay)] = np.inf
    return out


def magnitude(x: npt.ArrayLike) -> FloatArray:
    """|x| elementwise, the same bits on every machine (real x: its abs)."""
    a = np.asarray(x)
    if a.dtype.kind != "c":
        real: FloatArray = np.abs(a)
        return real
    if _magnitude is not None and a.dtype == np.complex128:
        # the same operations in one compiled loop (the estimates ask for
        # many small arrays, where NumPy's ten passes cost the most)
        return _magnitude(a)
    flat = a.reshape(-1)
    re, im = flat.real, flat.imag
    with np.errstate(all="ignore"):
        e = re * re + im * im
        out: FloatArray = np.sqrt(e)
    odd = ~((e >= SQUARES_FLOOR) & (e <= _BIGGEST))        # NaN fails both
    if odd.any():
        out[odd] = _hypot(re[odd], im[odd])
    return out.reshape(a.shape)


def cmul(a: npt.ArrayLike, b: npt.ArrayLike) -> npt.NDArray[np.complex128]:
    """a b elementwise as (Re a Re b - Im a Im b) + i (Re a Im b + Im a Re b),
    each product rounded by itself (NumPy fuses them on some CPUs)."""
    x, y = np.asarray(a, dtype=np.complex128), np.asarray(b, dtype=np.complex128)
    out = np.empty(np.broadcast_shapes(x.shape, y.shape), dtype=np.complex128)
    with np.errstate(all="ignore"):
        out.real = x.real * y.real - x.imag * y.imag
        out.imag = x.real * y.imag + x.imag * y.real
    return out


def exp(x: npt.ArrayLike) -> FloatArray:
    """exp elementwise, the same bits on every machine where the grid
    module is built."""
    if _exp is None:                    # pragma: no cover - depends on the build
        with np.errstate(all="ignore"):
            return np.asarray(np.exp(x), dtype=np.float64)
    return _exp(x)


def log(x: npt.ArrayLike) -> FloatArray:
    """log elementwise (NaN below 0, -inf at 0), as exp."""
    if _log is None:                    # pragma: no cover - depends on the build
        with np.errstate(all="ignore"):
            return np.asarray(np.log(x), dtype=np.float64)
    return _log(x)
