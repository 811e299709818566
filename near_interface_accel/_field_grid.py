"""The grid engine for the fields of a dipole: the transmitted dyadic's five
cylindrical components (over k_m^2: rr, phph, rz, zr, zz) at every point of
a map rho x z (one or a few zp) from one node set per band of rho, laid and
checked as the six integrals' grid engine does (`_grid`: the layouts, the
check rule, the refinement of bands that miss rtol).

With the node weights B0 = J0(lam rho), B1 = J1(lam rho)/(lam rho) and
B2 = J2(lam rho) = 2 B1 - B0 (on a ray the Hankel halves of its kind,
H_n/2), and E the height factor, the components are

    rr + phph = sum_q w_q (P_0 + P_4) B0 E       zz = sum_q w_q lam^2 P_1 B0 E
    rr - phph = sum_q w_q (P_0 - P_4) B2 E
    rz = rho sum_q w_q gp lam^2 P_1 B1 E         zr = rho sum_q w_q gm lam^2 P_1 B1 E

(_dipole derives them): three matrix products of the node count's depth,
one per weight, which `_near_interface_accel_fields.dipole_grid` computes
with the grid kernels (the same bits on every vector path and thread
count), each point's sums only to its own truncation (the band's depths,
as for the six integrals).

The layouts' truncation follows the field's own integrand
(`field_factors`): beside the six integrals' P_0 and P_4 it carries
lam^2 P_1 and gp lam^2 P_1 times rho B1 = J1(lam rho)/lam, which on the
real axis is at most J1_MAX / lam.  The estimate is the grid engine's (the
check rule's differences on a subsample, relative to the largest of the
point's five components); `dipole_field` makes it relative to the largest
entry of the Cartesian G.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _near_interface_accel_fields as _fields

from . import _grid, _portable

_envelope_sum_compiled: Optional[Callable[..., Any]]
try:
    import _near_interface_accel_grid as _compiled_grid
    _envelope_sum_compiled = getattr(_compiled_grid, "grid_envelope_sum", None)
except ImportError:                     # pragma: no cover - depends on the build
    _envelope_sum_compiled = None

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]
BoolArray = npt.NDArray[np.bool_]

COMPONENTS = 5
# max |J1(x)| over real x (at x = 1.8412)
J1_MAX = 0.5819
# the rounding of a node, relative, and the distance (relative to |lam|)
# within which a singularity makes it matter
EPS = 1.1e-16
NEAR = 0.1
# The batch path's cost of a field point (dipole_batch at rtol 1e-8, one
# thread: 0.3 .. 1.5 ms on the glass map's points), and of a call.
BATCH_PER_POINT = 0.3e-3
BATCH_PER_CALL = 1e-3
# The field grid's cost over the six integrals' grid model (_grid.plan.cost):
# as many multiply-adds, three Bessel weights a node instead of one.
COST_FACTOR = 1.5


def field_factors(k_p: float, k_m: complex, lam: ComplexArray
                  ) -> Tuple[ComplexArray, ComplexArray, ComplexArray]:
    """(F, gp, gm): the field integrand's factors (shape (m, 5)) without
    their Bessel and height factors, rho B1 bounded by J1_MAX / |lam|: what
    the layouts' truncation follows."""
    p, gp, gm = _grid.spectral_factors(k_p, k_m, lam)
    lam = np.asarray(lam, dtype=np.complex128)
    with np.errstate(all="ignore"):
        # complex products rounded term by term (NumPy fuses them on some CPUs)
        mul = _portable.cmul
        u = mul(mul(lam, lam), p[:, 1])
        j1 = J1_MAX / _portable.magnitude(lam)
        f = np.stack([p[:, 0] + p[:, 4], u, mul(gp, u) * j1, mul(gm, u) * j1, p[:, 0] - p[:, 4]],
                     axis=1)
    return f, gp, gm


def media(k_p: float, k_m: complex) -> _grid.Media:
    """The layouts' media: the field's integrand, and the weights of the
    panels beside an on-axis branch point from their rounded nodes (on
    equal media 100 wavelengths out that took the map's error from 6e-12 to
    1e-13 of the row)."""
    return _grid.Media.of(k_p, k_m, field_factors, rounded_jacobian=True)


def dipole_grid(k_p: float, k_m: complex, lam: ComplexArray, w: ComplexArray,
                kind: npt.NDArray[np.int64], rho: FloatArray, z: FloatArray, zp: FloatArray,
                n_threads: int, depth: Optional[npt.NDArray[np.int64]] = None) -> ComplexArray:
    """The five components (a, b, c, 5) over the node set, compiled; depth:
    nodes summed per pair (j, l) (index j * zp.size + l), each component
    group taking the largest of its aligned run of pairs (6 pairs of
    rr + phph, zz, rz and zr, 12 of rr - phph), None: all."""
    out: ComplexArray = _fields.dipole_grid(float(k_p), complex(k_m),
                                            np.ascontiguousarray(lam, dtype=np.complex128),
                                            np.ascontiguousarray(w, dtype=np.complex128),
                                            np.ascontiguousarray(kind, dtype=np.int64),
                                            np.ascontiguousarray(rho, dtype=np.float64),
                                            np.ascontiguousarray(z, dtype=np.float64),
                                            np.ascontiguousarray(zp, dtype=np.float64),
                                            int(n_threads),
                                            None if depth is None else
                                            np.ascontiguousarray(depth, dtype=np.int64))
    return out


def rounding_floor(med: _grid.Media, rule: _grid.Rule, rho: FloatArray, z: FloatArray,
                   zp: FloatArray) -> Optional[FloatArray]:
    """A bound of the absolute error (a, b, c) that the rounding of the
    nodes lam_q themselves leaves on the grid: near a singularity s off the
    axis (a branch point just below it, a pole), towards which the panels
    are graded, the integrand's relative error is up to EPS |lam| / |lam - s|,
    the same for the rule and its check, so their difference does not show
    it.  Summed over the nodes within NEAR of such a singularity (farther
    out the rounding is the ordinary one, in the other floors) with the
    sizes of their factors and height factors, the Bessel weight within its
    envelope min(1, sqrt(2 / (pi |lam| rho))); None where no node is that
    near.  (Beside a branch point on the axis the substituted panels'
    weights follow the rounded nodes.)"""
    lam = rule.lam
    sings = np.array([s for s in med.singular if s.imag != 0 or s.real not in med.on_axis])
    if not sings.size or not lam.size:
        return None
    size = _portable.magnitude
    with np.errstate(all="ignore"):
        dist = np.min(size(lam[:, None] - sings[None, :]), axis=1)
        near = np.flatnonzero(dist < NEAR * size(lam))
        lam = lam[near]
        if not lam.size:
            return None
        f, gp, gm = field_factors(med.k_p, med.k_m, lam)
        a_q = size(rule.w[near]) * size(f).max(axis=1) * (EPS * size(lam) / dist[near])
        a_q = np.where(np.isfinite(a_q), a_q, 0.0)
        height = _portable.exp(zp[None, None, :] * gm.real[:, None, None]
                               - z[None, :, None] * gp.real[:, None, None])   # (q, b, c)
        height = np.where(np.isfinite(height), height, 0.0)
        weighted = np.ascontiguousarray(a_q[:, None] * height.reshape(lam.size, z.size * zp.size))
        out = envelope_sum(np.ascontiguousarray(rho, dtype=np.float64), size(lam), weighted)
    return out.reshape(rho.size, z.size, zp.size)


def envelope_sum(rho: FloatArray, lam_abs: FloatArray, weighted: FloatArray) -> FloatArray:
    """sum_q min(1, sqrt(2 / (pi lam_abs[q] rho[i]))) weighted[q, n] (a, m),
    summed node by node in their order, every term one product and one sum
    (a BLAS product's order and fusing follow the CPU); compiled where the
    grid module is built."""
    if _envelope_sum_compiled is not None:
        summed: FloatArray = _envelope_sum_compiled(rho, lam_abs, weighted)
        return summed
    with np.errstate(all="ignore"):
        out: FloatArray = np.zeros((rho.size, weighted.shape[1]))
        for q in range(lam_abs.size):
            env = np.minimum(1.0, np.sqrt(2.0 / (math.pi * lam_abs[q] * rho)))
            out += env[:, None] * weighted[q][None, :]
    return out


def _evaluate(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
              n_threads: int, plan: Optional[_grid.Plan], rtol: float, med: _grid.Media
              ) -> _grid.GridResult:
    res = _grid.evaluate(k_p, k_m, rho, z, zp, n_threads, plan, rtol, dipole_grid, med)
    for band in res.bands:
        floor = rounding_floor(med, band.rule, rho[band.rows], z, zp)
        if floor is None:
            continue
        with np.errstate(all="ignore"):
            size = _portable.magnitude(res.values[band.rows]).max(axis=-1)
            res.error[band.rows] += floor / size
    return res


def evaluate(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
             n_threads: int, plan: Optional[_grid.Plan] = None, rtol: float = math.inf
             ) -> _grid.GridResult:
    """Components (a, b, c, 5) and estimates on the grid (sorted finite
    axes), as _grid.evaluate, the estimates with the nodes' rounding floor."""
    return _evaluate(k_p, k_m, rho, z, zp, n_threads, plan, rtol, media(k_p, k_m))


def serve(k_p: float, k_m: complex, r: FloatArray, h: FloatArray, hp: FloatArray, rtol: float,
          n_threads: int, axes: Optional[_grid.Axes] = None) -> Optional[_grid.Served]:
    """The field grid's answer for the points (flat, checked, no source
    point) that form a grid and that it serves to `rtol`: their components
    (count, 5) and estimates relative to their largest component.  None
    when the points are no grid or the batch path would cost less.  With
    `axes` (hypot(x, y), z and zp before broadcasting, the broadcast shape
    and which of its points are the points given), the grid is found from
    the arrays' own axes where it can be, as _grid.serve finds it."""
    k_max = max(k_p, abs(k_m))
    decided, found = (False, None) if axes is None else _grid.find_grid_axes(*axes, k_max)
    if not decided:
        found = _grid.find_grid(r, h, hp, k_max)
    if found is None:
        return None
    ok, rho_u, z_u, zp_u, code = found
    med = media(k_p, k_m)
    plan = _grid.lay_bands(k_p, k_m, rho_u, z_u, zp_u, med)
    if plan.leftover.size:
        return None
    batch = BATCH_PER_CALL + BATCH_PER_POINT * np.count_nonzero(ok)
    if COST_FACTOR * plan.cost > batch:
        return None
    res = _evaluate(k_p, k_m, rho_u, z_u, zp_u, n_threads, plan, rtol, med)
    return _grid.pick(res, ok, code, rtol, r.size)
