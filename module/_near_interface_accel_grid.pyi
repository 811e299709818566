# Types of near_interface_accel's private grid engine, installed beside it.

from typing import Sequence, SupportsComplex, SupportsFloat, SupportsIndex, SupportsInt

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

def grid_six_many(
    jobs: Sequence[
        tuple[
            _Real,
            _Complex,
            npt.ArrayLike,
            npt.ArrayLike,
            npt.ArrayLike,
            npt.ArrayLike,
            npt.ArrayLike,
            npt.ArrayLike,
            npt.ArrayLike | None,
            npt.NDArray[np.complex128] | None,
        ]
    ],
    n_threads: _Integer,
) -> list[npt.NDArray[np.complex128]]: ...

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

_Panel = tuple[str, list[float]] | tuple[str, float, float, int, float, float, bool]

def grid_axis_panels(
    k_p: _Complex,
    k_m: _Complex,
    singular: Sequence[_Complex],
    ghosts: Sequence[_Complex],
    poles: Sequence[_Complex],
    on_axis: Sequence[_Real],
    reach: _Real,
    z_max: _Real,
    zp_abs_max: _Real,
    rho_max: _Real,
    end: _Real,
    scale: _Real,
    order: _Integer,
    start: _Real,
    rounded: bool,
    constants: tuple[_Real, _Real, _Real, _Real, _Real, _Real, _Integer],
) -> list[_Panel] | None: ...

def grid_ray_panels(
    origin: _Real,
    direction: _Complex,
    slow: _Real,
    fast: _Real,
    end: _Real,
    efolds: _Real,
    scale: _Real,
    sings: Sequence[_Complex],
    poles: Sequence[_Complex],
    budget: _Integer,
    constants: tuple[_Real, _Real, _Real, _Real, _Real, _Real, _Integer],
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] | None: ...

def grid_ray_rule(
    origin: _Real,
    direction: _Complex,
    slow: _Real,
    fast: _Real,
    end: _Real,
    efolds: _Real,
    scale: _Real,
    sings: Sequence[_Complex],
    poles: Sequence[_Complex],
    budget: _Integer,
    constants: tuple[_Real, _Real, _Real, _Real, _Real, _Real, _Integer],
    gx: npt.ArrayLike,
    gw: npt.ArrayLike,
) -> tuple[npt.NDArray[np.complex128], npt.NDArray[np.complex128]] | None: ...

def grid_panel_nodes(
    panels: Sequence[_Panel], gx: npt.ArrayLike, gw: npt.ArrayLike
) -> tuple[npt.NDArray[np.complex128], npt.NDArray[np.complex128]]: ...

def grid_laying_arithmetic(
    a: npt.ArrayLike, b: npt.ArrayLike
) -> tuple[
    npt.NDArray[np.complex128],
    npt.NDArray[np.complex128],
    npt.NDArray[np.complex128],
    npt.NDArray[np.float64],
]: ...

def grid_axis_differences(
    check: npt.ArrayLike,
    values: npt.NDArray[np.complex128],
    i_idx: npt.ArrayLike,
    j_idx: npt.ArrayLike,
    across: _Integer,
    n: _Integer,
) -> npt.NDArray[np.float64]: ...

def grid_envelope_sum(
    rho: npt.ArrayLike, lam_abs: npt.ArrayLike, weighted: npt.ArrayLike
) -> npt.NDArray[np.float64]: ...

def portable_exp(x: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
def portable_magnitude(x: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
def portable_log(x: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
