# Types of the compiled extension, installed beside it.  Argument kinds are
# those of the bindings: a real takes the float protocol, a complex the complex
# one, an integer an int or __index__ (a float such as 3.0 is still refused at
# run time, although it has __int__), and every array anything NumPy can turn
# into a float64 array (int64 for offsets).

from typing import Final, SupportsComplex, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
import numpy.typing as npt

_Real = SupportsFloat | SupportsIndex
_Complex = complex | SupportsComplex | SupportsFloat | SupportsIndex
_Integer = SupportsInt | SupportsIndex

near_interface_680: Final[bool]
near_interface_columns_899: Final[bool]

def near_interface_six_batch(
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
) -> npt.NDArray[np.complex128]: ...
def near_interface_six_columns(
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
