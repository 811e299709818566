"""Wavenumbers from material constants, in the package's conventions."""

from __future__ import annotations

import cmath
import math
from typing import Optional

from ._checks import _out_of_range, as_complex, as_real

# The speed of light (exact, m/s) and the vacuum permittivity (CODATA 2022, F/m).
SPEED_OF_LIGHT = 299_792_458.0
VACUUM_PERMITTIVITY = 8.8541878188e-12


def _positive(name: str, value: object, what: str) -> float:
    number = as_real(name, value)
    if not (math.isfinite(number) and number > 0.0):
        raise _out_of_range(name, value, f"{name} ({what}) must be finite and > 0")
    return number


def wavenumber(eps_r: complex, *, k_0: Optional[float] = None, frequency: Optional[float] = None,
               sigma: float = 0.0) -> complex:
    """The wavenumber of a medium of relative permittivity `eps_r` (and
    conductivity `sigma`), on the branch and with the signs the integrals
    take: time dependence e^{+i omega t}, so loss makes Im k < 0.

        eps = eps_r - i sigma / (omega eps_0),   omega = 2 pi frequency,
        k   = k_0 sqrt(eps),  the root with Re k >= 0 and Im k <= 0.

    Parameters
    ----------
    eps_r : relative permittivity, a finite number with Im eps_r <= 0 (a
        lossy dielectric or a metal: gold at 633 nm is about -11.7 - 1.26i).
        Data in the physicists' convention e^{-i omega t} has Im eps_r >= 0:
        pass its complex conjugate.  Relative permeability is taken as 1.
    k_0 : the free-space wavenumber 2 pi / lambda_0, in the inverse of the
        length unit of rho, z and zp: 2 pi when lengths are in free-space
        wavelengths.  When omitted it is 2 pi frequency / c in rad/m (lengths
        in metres), and `frequency` is needed.
    frequency : in Hz, finite and > 0.  Needed when `k_0` is omitted or
        `sigma` is not 0; with both `k_0` and `frequency` given, `k_0` sets the
        length unit and `frequency` serves only the conductivity term.
    sigma : conductivity in S/m, finite and >= 0 (default 0).

    Returns
    -------
    complex: use it as `k_m`, or as `k_p` for a lossless upper medium (its
    imaginary part is then 0, which `six_batch` and `six_columns` accept).

    Examples
    --------
    Air over gold at 633 nm, lengths in wavelengths:
    ``wavenumber(-11.7 - 1.26j, k_0=2 * pi)`` is about 1.1556 - 21.5228i.
    Ground with eps_r = 15 and sigma = 0.01 S/m at 1 MHz, lengths in metres:
    ``wavenumber(15, frequency=1e6, sigma=0.01)`` is about
    0.2071 - 0.1906i rad/m (eps = 15 - 179.75i).

    Raises
    ------
    TypeError for an argument that is not a number (strings, bools), or when
    neither `k_0` nor `frequency` is given, or `sigma` without `frequency`;
    ValueError for a value out of range (naming it).
    """
    eps = as_complex("eps_r", eps_r)
    if not cmath.isfinite(eps) or eps.imag > 0.0:
        raise _out_of_range("eps_r", eps_r, "eps_r must be finite with Im eps_r <= 0: loss is "
                            "Im eps_r < 0 in the time convention e^{+i omega t} (for data in the "
                            "convention e^{-i omega t}, pass the complex conjugate)")
    g = as_real("sigma", sigma)
    if not (math.isfinite(g) and g >= 0.0):
        raise _out_of_range("sigma", sigma, "sigma (conductivity, S/m) must be finite and >= 0")
    f = None if frequency is None else _positive("frequency", frequency, "Hz")
    k0 = None if k_0 is None else _positive("k_0", k_0, "free-space wavenumber")
    if k0 is None:
        if f is None:
            raise TypeError("wavenumber() needs k_0 (the free-space wavenumber) or frequency (Hz)")
        k0 = 2.0 * math.pi * f / SPEED_OF_LIGHT
    if g != 0.0:
        if f is None:
            raise TypeError(f"sigma = {sigma!r} needs frequency (Hz): the conductivity enters "
                            f"the permittivity as sigma / (omega eps_0)")
        eps -= 1j * (g / (2.0 * math.pi * f * VACUUM_PERMITTIVITY))
    root = cmath.sqrt(eps)
    # The principal root has Re >= 0 and, for Im eps < 0, Im < 0.  For a
    # lossless metal (eps < 0 with Im eps = +0.0) it is +i sqrt|eps|; the
    # other root of the same real part is the one that decays.
    if root.imag > 0.0:
        root = root.conjugate()
    k = k0 * root
    if not cmath.isfinite(k):
        raise _out_of_range("eps_r", eps_r, f"k_0 sqrt(eps) overflows for k_0 = {k0!r}, "
                            f"eps = {eps!r}")
    return k
