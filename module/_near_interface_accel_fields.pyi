# Types of near_interface_accel's private field-integral module, installed beside it.

from typing import Optional, SupportsComplex, SupportsFloat, SupportsIndex, SupportsInt, Tuple

import numpy as np
import numpy.typing as npt

_Real = SupportsFloat | SupportsIndex
_Complex = complex | SupportsComplex | SupportsFloat | SupportsIndex
_Integer = SupportsInt | SupportsIndex

def dipole_batch(
    k_p: _Real,
    k_m: _Complex,
    rho: npt.ArrayLike,
    z: npt.ArrayLike,
    zp: npt.ArrayLike,
    rtol: _Real,
    lam_mult: _Real,
    depth: _Integer,
    detour: _Real,
    gx: npt.ArrayLike,
    gw: npt.ArrayLike,
    n_threads: _Integer = 0,
    rho_lo: Optional[npt.ArrayLike] = None,
) -> Tuple[npt.NDArray[np.complex128], npt.NDArray[np.float64], npt.NDArray[np.bool_]]: ...

def dipole_grid(
    k_p: _Real,
    k_m: _Complex,
    lam: npt.ArrayLike,
    w: npt.ArrayLike,
    kind: npt.ArrayLike,
    rho: npt.ArrayLike,
    z: npt.ArrayLike,
    zp: npt.ArrayLike,
    n_threads: _Integer,
    depth: npt.ArrayLike | None = None,
) -> npt.NDArray[np.complex128]: ...

def dipole_columns(
    k_p: _Real,
    k_m: _Complex,
    rho: npt.ArrayLike,
    offsets: npt.ArrayLike,
    z: npt.ArrayLike,
    zp: npt.ArrayLike,
    lam_mult: _Real,
    p: _Integer,
    detour: _Real,
    n_threads: _Integer,
    gx: npt.ArrayLike,
    gw: npt.ArrayLike,
) -> npt.NDArray[np.complex128]: ...
