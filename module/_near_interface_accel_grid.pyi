# Types of near_interface_accel's private grid engine, installed beside it.

from typing import SupportsComplex, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
import numpy.typing as npt

_Real = SupportsFloat | SupportsIndex
_Complex = complex | SupportsComplex | SupportsFloat | SupportsIndex
_Integer = SupportsInt | SupportsIndex

def grid_six(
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
    out: npt.NDArray[np.complex128] | None = None,
) -> npt.NDArray[np.complex128]: ...

def grid_estimate(
    values: npt.NDArray[np.complex128],
    low: npt.ArrayLike,
    top: npt.ArrayLike,
    near: npt.ArrayLike,
    tail: npt.ArrayLike,
    far: npt.ArrayLike,
    fixed: npt.ArrayLike,
    safety: _Real,
    n_threads: _Integer,
) -> npt.NDArray[np.float64]: ...

def grid_component_error(
    values: npt.NDArray[np.complex128],
    error: npt.ArrayLike,
    n_threads: _Integer,
) -> npt.NDArray[np.float64]: ...
