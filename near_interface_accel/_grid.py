"""The grid engine: maps over rho x z (one or a few zp) with one node set per
band of rho.

For a grid the six integrals of every point are

    out[i, j, l, n] = sum_q w_q B_q(lam_q rho_i) P_n(lam_q) exp(zp_l gm(lam_q) - z_j gp(lam_q)),

B_q = J0 on the real axis, H0^(1)/2 on a ray going up and H0^(2)/2 on a
ray going down.  The Bessel or Hankel weights are computed once per (rho,
node), the height factors once per (node, height), and the sum over the
nodes is a matrix product.  `grid_six` is that product; the compiled
`_near_interface_accel_grid` does it when it is importable, a NumPy form of
the same sum otherwise.

Two kinds of node sets (`lay_bands`):

- one real-axis rule for every rho, out to where exp(-(z_min - zp) lam) is
  negligible, when z_min - zp makes that short;
- otherwise bands of rho (at most a factor BAND_RATIO apart), each with a
  real-axis head out to the cut and two Hankel rays at +-45 degrees, the
  panels sized for the band's largest rho and the rays long enough for its
  smallest; rho = 0 has a J0-only rule along the real axis.

On the real axis the branch points that lie on it (k_p, and k_m of a
lossless medium) are taken out by the substitutions lam = k -+ h u^2 on the
two panels beside them, which make the square-root singularities smooth in
u; every other panel is laid so that the nearest singularity (branch points
+-k_p, +-k_m, the surface-wave pole +-lam_sp where it is on the sheet) lies
outside the Bernstein ellipse of parameter BERNSTEIN_MIN, which grades the
panels geometrically towards a branch point or pole just below the axis (a
lossy medium, a metal's plasmon).  Away from them a panel spans PANEL_RAD
radians of the fastest phase of the integrand: J0 at the band's largest rho
and the height factors' phases (16 Gauss points over three periods, about
5 per period: 1e-14 of a panel on exp(i w x)).

The estimate (`estimate`): the same layout with half the panel length and
DECAY_EFOLDS_CHECK e-folds instead of DECAY_EFOLDS, on a subsample that
holds the worst points of the rest: every rho at the lowest height (the
truncation error is largest at the smallest z - zp) and every height at the
band's largest rho values (the resolution error grows with rho).  A point's
estimate is SAFETY times the larger of the two differences of its rho at the
lowest height and its height at the band's top, over its own row's largest
component, plus a round-off floor.
"""

from __future__ import annotations

import bisect
import cmath
import importlib
import math
import warnings
from dataclasses import dataclass, field
from functools import lru_cache
from typing import Any, Callable, List, Optional, Sequence, Tuple, TypeVar

import numpy as np
import numpy.typing as npt

from . import _ladder, _portable, _tasks

_grid_six_compiled: Optional[Callable[..., Any]]
_grid_estimate_compiled: Optional[Callable[..., Any]]
_component_error_compiled: Optional[Callable[..., Any]]
_axis_panels_compiled: Optional[Callable[..., Any]]
_ray_panels_compiled: Optional[Callable[..., Any]]
_panel_nodes_compiled: Optional[Callable[..., Any]]
_ray_rule_compiled: Optional[Callable[..., Any]]
_axis_differences_compiled: Optional[Callable[..., Any]]
_grid_six_many_compiled: Optional[Callable[..., Any]]
try:                                    # the compiled product, estimate and rules
    import _near_interface_accel_grid as _compiled_grid
    _grid_six_compiled = _compiled_grid.grid_six
    _grid_estimate_compiled = getattr(_compiled_grid, "grid_estimate", None)
    _component_error_compiled = getattr(_compiled_grid, "grid_component_error", None)
    _axis_panels_compiled = getattr(_compiled_grid, "grid_axis_panels", None)
    _ray_panels_compiled = getattr(_compiled_grid, "grid_ray_panels", None)
    _panel_nodes_compiled = getattr(_compiled_grid, "grid_panel_nodes", None)
    _ray_rule_compiled = getattr(_compiled_grid, "grid_ray_rule", None)
    _axis_differences_compiled = getattr(_compiled_grid, "grid_axis_differences", None)
    _grid_six_many_compiled = getattr(_compiled_grid, "grid_six_many", None)
except ImportError:                     # pragma: no cover - depends on the build
    _grid_six_compiled = _grid_estimate_compiled = _component_error_compiled = None
    _axis_panels_compiled = _ray_panels_compiled = _panel_nodes_compiled = None
    _ray_rule_compiled = _axis_differences_compiled = _grid_six_many_compiled = None

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]
IntArray = npt.NDArray[np.int64]
BoolArray = npt.NDArray[np.bool_]

# Node kinds: the weight B of a node.
KIND_J0, KIND_H1, KIND_H2 = 0, 1, 2

ORDER = 16
# A panel spans at most this phase of the fastest oscillation (three periods).
PANEL_RAD = 7.0 * math.pi
# A panel's Bernstein ellipse (in units of its half-length) must not reach a
# singularity: 16 Gauss points converge like BERNSTEIN_MIN^-32 (5^-32 = 2e-23; at 3,
# 5e-16, a pole of P_n as far as 14 below the axis cost 2e-10 of a panel).
# Surface-wave poles may be held farther out (POLE_BERNSTEIN); 8 bought
# nothing on gold or a metal near the plasmon resonance.
BERNSTEIN_MIN = 5.0
POLE_BERNSTEIN = 5.0
# The contour is cut where the integrand has fallen by this many e-folds.
DECAY_EFOLDS = 42.0
DECAY_EFOLDS_CHECK = 56.0
# Where the height factors decay (beyond the branch points) they limit a
# panel only by this fraction of their rate: Gauss's rule integrates
# exp(-a x) over a panel of a h < 20 to round-off.
DECAY_WEIGHT = 0.3
# Bands of rho share a rule when their largest rho is at most this factor
# above their smallest.
BAND_RATIO = 2.0
MIN_BAND_ROWS = 12
# The cut of a banded rule, beyond every branch point and pole (the lower
# ray sweeps the wedge below the axis right of it), as lam_mult_bound.
CUT_MARGIN = 1.25
# A rule of more nodes than this is not worth laying: its points go to
# today's paths.
MAX_NODES = 200_000
SAFETY = 4.0
# The check takes every TOP_STRIDE-th height at the top rho and every
# TOP_STRIDE-th rho at the lowest heights: the difference of two rules turns
# with the height factor's phase k z (k_p dz = 0.25 between two of them on
# a 200-point map of z 0..2) and with rho.
TOP_STRIDE = 4
# A band is laid again, with panels half as long, when more than this share
# of its points miss rtol (up to REFINE_MAX times); fewer go to today's paths.
REFINE_SHARE = 0.02
REFINE_MAX = 2
# The round-off floor of a point is the ladder's (round-off in the height
# factor's phase and the kernel's rounding times the integrand's size),
# with the default cut: what the other paths' rows, the references of the
# estimate, carry too.
FLOOR_LAM_MULT = 10.0
# the head's bow of the other paths at their default detour (_ladder.bow_excess)
DETOUR = 0.3
# and the rounding of a sum of some thousand nodes of both rules (and of the
# reference rows it is measured against): seen up to 1e-14 of a row.
FLOOR_SUM = 5e-14
# Points per chunk of the estimate's and the component errors' elementwise
# work: their temporaries stay small and are used again (fresh memory costs
# its first touch, some microseconds a page).
FLOOR_CHUNK = 1 << 13

# The grid's shape: at most this many source heights, and at least this
# many points, or the engine is not used.
MAX_ZP = 4
MIN_POINTS = 32
# Memory: scratch of the NumPy product held below this many bytes.
SCRATCH_BYTES = 32 << 20


# ---------------------------------------------------------------- the product

def _gamma(lam: ComplexArray, k: complex) -> ComplexArray:
    """sqrt(i (lam + k)) sqrt(-i (lam - k)), the package's branch (the
    product rounded term by term, as on every CPU)."""
    g: ComplexArray = _portable.cmul(np.sqrt(1j * (lam + k)), np.sqrt(-1j * (lam - k)))
    return g


def _gamma1(lam: complex, k: complex) -> complex:
    return cmath.sqrt(1j * (lam + k)) * cmath.sqrt(-1j * (lam - k))


def spectral_factors(k_p: float, k_m: complex, lam: ComplexArray
                     ) -> Tuple[ComplexArray, ComplexArray, ComplexArray]:
    """(P, gp, gm): the six spectral factors P_n(lam) (shape (m, 6)) and the
    two decay constants."""
    lam = np.asarray(lam, dtype=np.complex128)
    gp, gm = _gamma(lam, complex(k_p)), _gamma(lam, complex(k_m))
    with np.errstate(all="ignore"):
        two = 2.0 * lam
        c0 = two / (gp + gm)
        # complex products rounded term by term (NumPy fuses them on some CPUs)
        mul = _portable.cmul
        c1 = two / (mul(complex(k_m) ** 2, gp) + complex(k_p) ** 2 * gm)
        q = mul(c1, gp - gm)
        p = np.stack([c0, c1, q, mul(-gp, q), mul(-mul(gp, gm), c1), mul(gm, q)], axis=1)
    return p, gp, gm


@lru_cache(maxsize=None)
def _special() -> Any:
    """scipy.special, which the NumPy product needs for J0 and the Hankel
    functions (SciPy is no dependency of the package: without it and
    without the compiled product the grid engine stands aside)."""
    try:
        return importlib.import_module("scipy.special")
    except ImportError:
        return None


if _grid_six_compiled is None:          # imported with the package, not in a first call
    _special()


def ray_weights(kind: IntArray, lam: ComplexArray, rho: FloatArray) -> ComplexArray:
    """B[i, q]: J0, H0^(1)/2 or H0^(2)/2 of lam_q rho_i."""
    sc = _special()
    x = rho[:, None] * lam[None, :]
    out = np.empty(x.shape, dtype=np.complex128)
    with np.errstate(all="ignore"):
        for k, fn in ((KIND_J0, None), (KIND_H1, sc.hankel1), (KIND_H2, sc.hankel2)):
            sel = kind == k
            if not sel.any():
                continue
            xs = x[:, sel]
            if fn is None:
                if np.all(lam[sel].imag == 0):
                    out[:, sel] = sc.j0(xs.real)
                else:
                    out[:, sel] = sc.jv(0, xs)
            else:
                out[:, sel] = 0.5 * fn(0, xs)
    return out


def _grid_six_numpy(k_p: float, k_m: complex, lam: ComplexArray, w: ComplexArray,
                    kind: IntArray, rho: FloatArray, z: FloatArray, zp: FloatArray,
                    n_threads: int, depth: Optional[IntArray] = None) -> ComplexArray:
    """out[i, j, l, n] = sum_q w_q B_kind(q)(lam_q rho_i) P_n(lam_q)
    exp(zp_l gm(lam_q) - z_j gp(lam_q)), shape (a, b, c, 6), each pair's sum
    over its first coupled_depths nodes: the compiled product's contract, in
    NumPy (BLAS's own threads; `n_threads` unused).  Nodes are taken in
    chunks so that the height table stays below SCRATCH_BYTES."""
    lam = np.ascontiguousarray(lam, dtype=np.complex128)
    w = np.ascontiguousarray(w, dtype=np.complex128)
    kind = np.ascontiguousarray(kind, dtype=np.int64)
    rho = np.ascontiguousarray(rho, dtype=np.float64)
    z = np.ascontiguousarray(z, dtype=np.float64)
    zp = np.ascontiguousarray(zp, dtype=np.float64)
    a, b, c, m = rho.size, z.size, zp.size, lam.size
    out = np.zeros((a, b, c * 6), dtype=np.complex128)
    if not (a and b and c and m):
        return out.reshape(a, b, c, 6)
    # each column's depth: its pair's, for the six components of the pair
    col_depth = None if depth is None else np.repeat(coupled_depths(depth, m), 6).reshape(b, c * 6)
    if col_depth is not None:
        m = max(1, int(col_depth.max()))
        lam, w, kind = lam[:m], w[:m], kind[:m]
    real = bool(np.all(lam.imag == 0) and np.all(w.imag == 0) and np.all(kind == KIND_J0))
    # chunks: heights so that 64 nodes' table fits, nodes to fill it, rho so
    # that the weights of a node chunk fit too
    item = 16 * 6 * c * 2
    bz = max(1, min(b, SCRATCH_BYTES // (item * 64)))
    with np.errstate(all="ignore"):
        for z0 in range(0, b, bz):
            zs = slice(z0, min(b, z0 + bz))
            nz = zs.stop - zs.start
            step = max(1, min(m, SCRATCH_BYTES // (item * nz)))
            # a product lands in `out` directly when one chunk holds every
            # node; otherwise through a part of at most SCRATCH_BYTES
            ra = a if step >= m else max(1, min(a, SCRATCH_BYTES // (16 * nz * c * 6)))
            ra = max(1, min(ra, SCRATCH_BYTES // (16 * 2 * step)))
            for q0 in range(0, m, step):
                sl = slice(q0, min(m, q0 + step))
                p, gp, gm = spectral_factors(k_p, k_m, lam[sl])
                e = np.exp(zp[None, None, :] * gm[:, None, None]
                           - z[None, zs, None] * gp[:, None, None])
                g = (w[sl, None] * p)[:, None, None, :] * e[..., None]
                del e
                g = g.reshape(g.shape[0], nz * c * 6)
                if col_depth is not None:
                    past = np.arange(q0, sl.stop)[:, None] >= col_depth[zs].reshape(1, -1)
                    g[past] = 0.0
                for r0 in range(0, a, ra):
                    rs = slice(r0, min(a, r0 + ra))
                    nr = rs.stop - rs.start
                    bw = ray_weights(kind[sl], lam[sl], rho[rs])
                    direct = step >= m and nz == b
                    if real:
                        lhs = np.ascontiguousarray(bw.real)
                        if direct:
                            np.matmul(lhs, g.view(np.float64),
                                      out=out[rs].reshape(nr, b * c * 6).view(np.float64))
                            continue
                        part = (lhs @ g.view(np.float64)).view(np.complex128)
                    else:
                        if direct:
                            np.matmul(bw, g, out=out[rs].reshape(nr, b * c * 6))
                            continue
                        part = bw @ g
                    out[rs, zs] += part.reshape(nr, nz, c * 6)
    return out.reshape(a, b, c, 6)


def grid_six(k_p: float, k_m: complex, lam: ComplexArray, w: ComplexArray, kind: IntArray,
             rho: FloatArray, z: FloatArray, zp: FloatArray, n_threads: int,
             depth: Optional[IntArray] = None, out: Optional[ComplexArray] = None
             ) -> ComplexArray:
    """The product, compiled where the module is built, in NumPy otherwise.
    depth: nodes summed per pair (j, l) (index j * zp.size + l; the pairs
    2t and 2t + 1 both sum the larger of their two), None: all.  out: where
    to write the (a, b, c, 6) values (each row's values packed: rows of a
    larger grid's array, say), None: a new array."""
    if depth is not None:
        depth = np.ascontiguousarray(depth, dtype=np.int64)
    if _grid_six_compiled is not None:
        res: ComplexArray = _grid_six_compiled(float(k_p), complex(k_m),
                                                np.ascontiguousarray(lam, dtype=np.complex128),
                                                np.ascontiguousarray(w, dtype=np.complex128),
                                                np.ascontiguousarray(kind, dtype=np.int64),
                                                np.ascontiguousarray(rho, dtype=np.float64),
                                                np.ascontiguousarray(z, dtype=np.float64),
                                                np.ascontiguousarray(zp, dtype=np.float64),
                                                int(n_threads), depth, out)
        return res
    res = _grid_six_numpy(k_p, k_m, lam, w, kind, rho, z, zp, n_threads, depth)
    if out is None:
        return res
    out[...] = res
    return out


# One product of grid_six_many: grid_six's arguments but the thread count.
SixJob = Tuple[float, complex, ComplexArray, ComplexArray, IntArray, FloatArray, FloatArray,
               FloatArray, Optional[IntArray], Optional[ComplexArray]]


def six_job(k_p: float, k_m: complex, lam: ComplexArray, w: ComplexArray, kind: IntArray,
            rho: FloatArray, z: FloatArray, zp: FloatArray, depth: Optional[IntArray] = None,
            out: Optional[ComplexArray] = None) -> SixJob:
    """grid_six's arguments, as it passes them on, for grid_six_many."""
    return (float(k_p), complex(k_m), np.ascontiguousarray(lam, dtype=np.complex128),
            np.ascontiguousarray(w, dtype=np.complex128),
            np.ascontiguousarray(kind, dtype=np.int64),
            np.ascontiguousarray(rho, dtype=np.float64),
            np.ascontiguousarray(z, dtype=np.float64),
            np.ascontiguousarray(zp, dtype=np.float64),
            None if depth is None else np.ascontiguousarray(depth, dtype=np.int64), out)


def grid_six_many(jobs: Sequence[SixJob], n_threads: int) -> List[ComplexArray]:
    """grid_six of every job, with the same bits: in one compiled call where
    the module has it (the largest products on every thread, the rest side
    by side, a thread each), else one after another."""
    if _grid_six_many_compiled is not None:
        done: List[ComplexArray] = _grid_six_many_compiled(list(jobs), int(n_threads))
        return done
    return [grid_six(*job[:8], n_threads, job[8], job[9]) for job in jobs]


def coupled_depths(depth: IntArray, m: int) -> IntArray:
    """What each pair sums of m nodes under `depth`: the pairs 2t and 2t + 1
    the larger of their two depths, at most m (the compiled product's
    panels hold columns of at most those two pairs on every path)."""
    d = np.minimum(np.asarray(depth, dtype=np.int64), m)
    if d.size > 1:
        top = np.maximum(d[0:d.size - 1:2], d[1::2])
        d[0:d.size - 1:2] = top
        d[1::2] = top
    out: IntArray = d
    return out


# ---------------------------------------------------------------- the rules

@dataclass(frozen=True)
class Rule:
    lam: ComplexArray
    w: ComplexArray
    kind: IntArray

    @property
    def size(self) -> int:
        return int(self.lam.size)


def _concat(parts: Sequence[Tuple[ComplexArray, ComplexArray, int]]) -> Rule:
    if not parts:
        e = np.zeros(0, dtype=np.complex128)
        return Rule(e, e, np.zeros(0, dtype=np.int64))
    if len(parts) == 1:                 # laid fresh: no copy
        return Rule(parts[0][0], parts[0][1], np.full(parts[0][0].size, parts[0][2],
                                                       dtype=np.int64))
    lam = np.concatenate([p[0] for p in parts])
    w = np.concatenate([p[1] for p in parts])
    kind = np.empty(lam.size, dtype=np.int64)
    at = 0
    for p in parts:
        kind[at:at + p[0].size] = p[2]
        at += p[0].size
    return Rule(lam, w, kind)


def surface_poles(k_p: float, k_m: complex) -> List[complex]:
    """Zeros of D = k_m^2 gp + k_p^2 gm on the package's sheet (both signs)."""
    kp, km = complex(k_p), complex(k_m)
    s = kp * km / cmath.sqrt(kp * kp + km * km)
    # both candidates' decay constants in one pass (each element its own)
    cands = np.array([s, -s])
    gps, gms = _gamma(cands, kp), _gamma(cands, km)
    found = []
    for cand, gp, gm in zip((s, -s), gps, gms):
        d = km * km * gp + kp * kp * gm
        size = abs(km * km * gp) + abs(kp * kp * gm)
        if size > 0 and abs(d) <= 1e-8 * size:
            found.append(cand)
    return found + [-p for p in found if all(abs(-p - f) > 0 for f in found)]


@dataclass(frozen=True)
class Media:
    k_p: float
    k_m: complex
    singular: Tuple[complex, ...]      # branch points and poles, both signs
    ghosts: Tuple[complex, ...]        # zeros of D on any sheet (Brewster, plasmon)
    poles: Tuple[complex, ...]         # the surface-wave poles on the sheet
    on_axis: Tuple[float, ...]         # branch points exactly on the positive axis
    reach: float                       # largest real part of a singularity
    # the integrand's factors (P, gp, gm) whose size the truncation follows
    factors: Callable[[float, complex, ComplexArray],
                      Tuple[ComplexArray, ComplexArray, ComplexArray]] = spectral_factors
    # whether a substituted panel's weights follow its rounded nodes (_sqrt_panel)
    rounded_jacobian: bool = False

    @staticmethod
    def of(k_p: float, k_m: complex, factors: Callable[
            [float, complex, ComplexArray], Tuple[ComplexArray, ComplexArray, ComplexArray]
            ] = spectral_factors, rounded_jacobian: bool = False) -> "Media":
        kp, km = float(k_p), complex(k_m)
        # the zeros' signs are part of the key: -0.0 == 0.0, but a branch
        # cut tells them apart
        signs = (math.copysign(1.0, kp), math.copysign(1.0, km.real), math.copysign(1.0, km.imag))
        return _media_of(kp, km, factors, bool(rounded_jacobian), signs)


# A medium's singularities are a function of (k_p, k_m) alone; a caller's
# maps and scans come medium after medium, so the last few are kept.
@lru_cache(maxsize=32)
def _media_of(k_p: float, km: complex, factors: Callable[
        [float, complex, ComplexArray], Tuple[ComplexArray, ComplexArray, ComplexArray]],
        rounded_jacobian: bool, signs: Tuple[float, float, float]) -> Media:
    poles = surface_poles(k_p, km)
    points = [complex(k_p), -complex(k_p), km, -km] + poles
    uniq: List[complex] = []
    for p in points:
        if all(abs(p - u) > 1e-14 * max(1.0, abs(p)) for u in uniq):
            uniq.append(p)
    on_axis = sorted({p.real for p in (complex(k_p), km) if p.imag == 0 and p.real > 0})
    reach = max([p.real for p in uniq] + [k_p])
    kp = complex(k_p)
    root = cmath.sqrt(kp * kp + km * km)
    ghosts = (kp * km / root, -kp * km / root) if root != 0 else ()
    return Media(k_p, km, tuple(uniq), ghosts, tuple(poles), tuple(on_axis), reach, factors,
                 rounded_jacobian)


def _bernstein(a: complex, b: complex, s: complex) -> float:
    """Parameter of the Bernstein ellipse of the segment [a, b] through s."""
    mid, half = (a + b) / 2, (b - a) / 2
    if half == 0:
        return math.inf
    u = (s - mid) / half
    r = cmath.sqrt(u - 1) * cmath.sqrt(u + 1)
    return max(abs(u + r), abs(u - r))


# The Bernstein ellipse of parameter B lies inside the circle about the
# segment's middle of radius (B + 1/B) / 2 half-lengths: a point outside it
# needs no closer look.
_CLEAR_RADIUS = max((b + 1 / b) / 2 for b in (BERNSTEIN_MIN, POLE_BERNSTEIN))


def _clear(a: complex, b: complex, sings: Sequence[complex], poles: Sequence[complex] = ()
           ) -> bool:
    mid, reach = (a + b) / 2, _CLEAR_RADIUS * abs(b - a) / 2
    return all(abs(s - mid) > reach or _bernstein(a, b, s) >= BERNSTEIN_MIN for s in sings) and \
        all(abs(s - mid) > reach or _bernstein(a, b, s) >= POLE_BERNSTEIN for s in poles)


def _clear_u(x: float, h: float, sings: Sequence[complex]) -> bool:
    """Whether lam = x + h u^2, u in [0, 1], keeps every singularity (both
    roots u = +-sqrt((s - x) / h)) outside the Bernstein ellipse of [0, 1]."""
    for s in sings:
        root = cmath.sqrt((s - x) / h)
        if min(_bernstein(0, 1, root), _bernstein(0, 1, -root)) < BERNSTEIN_MIN:
            return False
    return True


@dataclass(frozen=True)
class Heights:
    """What the heights make the integrand do: the largest z and |zp| (phase
    below the branch points) and the smallest and largest z - zp (decay)."""
    z_max: float
    zp_abs_max: float
    gap_min: float
    gap_max: float


def _axis_rate(med: Media, hts: Heights, rho_max: float, lam: float, alive_from: float) -> float:
    """Radians per unit lam of the fastest change of the integrand at a real
    lam: J0 at rho_max and the phases (and, weighted, the decay) of the
    height factors; where lam lies beyond `alive_from`, only rows still
    above DECAY_EFOLDS count."""
    x = complex(lam)
    gp, gm = _gamma1(x, complex(med.k_p)), _gamma1(x, med.k_m)
    dp = x / gp if gp != 0 else complex(math.inf)
    dm = x / gm if gm != 0 else complex(math.inf)
    phase = hts.z_max * abs(dp.imag) + hts.zp_abs_max * abs(dm.imag)
    decay = hts.z_max * abs(dp.real) + hts.zp_abs_max * abs(dm.real)
    heights = phase + DECAY_WEIGHT * decay
    if lam > alive_from:
        # rows with z - zp > DECAY_EFOLDS / (lam - alive_from) are dead here
        cap = DECAY_EFOLDS / (lam - alive_from)
        heights = min(heights, (1 + DECAY_WEIGHT) * cap * max(1.0, abs(dp), abs(dm)))
    rate = rho_max + heights
    return float(rate)


def _axis_rates(med: Media, hts: Heights, rho_max: float, alive_from: float
                ) -> Callable[[float], float]:
    """_axis_rate as a function of lam alone, the rest bound once (the same
    arithmetic, for the many calls of laying a rule)."""
    sqrt, inf = cmath.sqrt, complex(math.inf)
    kp, km = complex(med.k_p), complex(med.k_m)
    z_max, zp_max = hts.z_max, hts.zp_abs_max
    weight, efolds = DECAY_WEIGHT, DECAY_EFOLDS

    def rate(lam: float) -> float:
        x = complex(lam)
        gp = sqrt(1j * (x + kp)) * sqrt(-1j * (x - kp))
        gm = sqrt(1j * (x + km)) * sqrt(-1j * (x - km))
        dp = x / gp if gp != 0 else inf
        dm = x / gm if gm != 0 else inf
        heights = z_max * abs(dp.imag) + zp_max * abs(dm.imag) + weight * (
            z_max * abs(dp.real) + zp_max * abs(dm.real))
        if lam > alive_from:
            cap = efolds / (lam - alive_from)
            heights = min(heights, (1 + weight) * cap * max(1.0, abs(dp), abs(dm)))
        return float(rho_max + heights)

    return rate


def _gauss_panels(edges: Sequence[float], gx: FloatArray, gw: FloatArray
                  ) -> Tuple[ComplexArray, ComplexArray]:
    """Gauss panels between consecutive edges, nodes and weights in order."""
    e = np.asarray(edges, dtype=np.float64)
    half, mid = ((e[1:] - e[:-1]) / 2)[:, None], ((e[:-1] + e[1:]) / 2)[:, None]
    return ((mid + half * gx[None, :]).astype(np.complex128).ravel(),
            (half * gw[None, :]).astype(np.complex128).ravel())


def _sqrt_panel(x: float, h: float, side: int, gx: FloatArray, gw: FloatArray,
                u0: float = 0.0, u1: float = 1.0, rounded: bool = False
                ) -> Tuple[ComplexArray, ComplexArray]:
    """The panel [x, x + h] (side +1) or [x - h, x] (side -1) with
    lam = x + side h u^2, u in [u0, u1] (of [0, 1]): a square-root
    singularity at x becomes smooth in u.  dlam = 2 h u du (orientation
    left to right).  With `rounded`, u in dlam is the one the rounded node
    stands for, sqrt((lam - x) / (side h)) (lam - x exact): the integrand
    ~ 1/sqrt(lam - x) times 2 h u then stays smooth, where the node's
    rounding alone moves the first node's integrand by 4e-11 (a panel of
    0.2 beside k = 2 pi)."""
    whole = u0 == 0.0 and u1 == 1.0
    u = (gx + 1) / 2 if whole else u0 + (u1 - u0) * (gx + 1) / 2
    lam = x + side * h * u * u
    if rounded:
        u = np.sqrt((lam - x) / (side * h))
    wt = gw / 2 * 2 * h * u if whole else (u1 - u0) / 2 * gw * 2 * h * u
    # lam is monotone in u (every rounding is), so this only reverses a
    # panel of side -1; nodes that round to one lam (a panel of a few ulp)
    # keep the order of u: a stable sort, the same on every instruction set
    order = np.argsort(lam, kind="stable")
    return lam[order].astype(np.complex128), wt[order].astype(np.complex128)


# The panels of a real-axis rule, in order: ("gauss", edges), a run of Gauss
# panels between consecutive edges, and ("sqrt", x, h, side, u0, u1,
# rounded), a substituted panel beside the branch point x (_sqrt_panel).
AxisPanels = List[Tuple[Any, ...]]


def _panel_nodes(panels: AxisPanels, gx: FloatArray, gw: FloatArray
                 ) -> List[Tuple[ComplexArray, ComplexArray]]:
    return [_gauss_panels(p[1], gx, gw) if p[0] == "gauss" else _sqrt_panel(p[1], p[2], p[3], gx,
                                                                             gw, *p[4:])
            for p in panels]


def panel_nodes(panels: AxisPanels, gx: FloatArray, gw: FloatArray
                ) -> Tuple[ComplexArray, ComplexArray]:
    """The nodes and weights of all the panels, in order.  Compiled where the
    grid module is built (each node the same expression in the same order,
    so the same bits as _panel_nodes' runs put end to end)."""
    if _panel_nodes_compiled is not None:
        lam: ComplexArray
        w: ComplexArray
        lam, w = _panel_nodes_compiled(panels, gx, gw)
        return lam, w
    runs = _panel_nodes(panels, gx, gw)
    if not runs:
        e = np.zeros(0, dtype=np.complex128)
        return e, e.copy()
    return np.concatenate([r[0] for r in runs]), np.concatenate([r[1] for r in runs])


def _panel_count(panels: AxisPanels) -> int:
    return sum(len(p[1]) - 1 if p[0] == "gauss" else 1 for p in panels)


def halved(panels: AxisPanels) -> AxisPanels:
    """Every panel split in two halves of its parameter: a Gauss panel at its
    middle, a substituted one at the middle of u (which keeps both halves
    smooth in u)."""
    out: AxisPanels = []
    for p in panels:
        if p[0] == "gauss":
            e = p[1]
            mids = [(e[i] + e[i + 1]) / 2 for i in range(len(e) - 1)]
            both = [v for pair in zip(e[:-1], mids) for v in pair] + [e[-1]]
            out.append(("gauss", both))
        else:
            x, h, side, u0, u1, rounded = p[1:]
            um = (u0 + u1) / 2
            halves = [("sqrt", x, h, side, u0, um, rounded), ("sqrt", x, h, side, um, u1, rounded)]
            out.extend(halves if side > 0 else halves[::-1])
    return out


def axis_rule(med: Media, hts: Heights, rho_max: float, end: float, scale: float,
              gx: FloatArray, gw: FloatArray) -> Optional[Tuple[ComplexArray, ComplexArray]]:
    """Panels on the real axis [0, end], their nodes and weights in order;
    see axis_panels."""
    panels = axis_panels(med, hts, rho_max, end, scale, gx.size)
    return None if panels is None else panel_nodes(panels, gx, gw)


def axis_nodes(med: Media, hts: Heights, rho_max: float, end: float, scale: float) -> int:
    """How many nodes axis_rule would lay (MAX_NODES where it lays none),
    without laying them."""
    panels = axis_panels(med, hts, rho_max, end, scale, ORDER)
    return MAX_NODES if panels is None else _panel_count(panels) * ORDER


def _laying_constants() -> Tuple[float, float, float, float, float, float, int]:
    """The constants the compiled laying takes (as grid_axis_panels orders them)."""
    return (PANEL_RAD, DECAY_WEIGHT, DECAY_EFOLDS, BERNSTEIN_MIN, POLE_BERNSTEIN,
            _CLEAR_RADIUS, MAX_NODES)


def axis_panels(med: Media, hts: Heights, rho_max: float, end: float, scale: float, order: int,
                start: float = 0.0) -> Optional[AxisPanels]:
    """Panels on the real axis [start, end] (start 0, or beyond every
    singularity).  `scale` multiplies every panel's length (1 for the rule,
    1/2 for its check).  None when it would take more than MAX_NODES nodes
    of `order` a panel.  Compiled where the grid module is built (the same
    arithmetic step by step, so the same panels bit for bit:
    _axis_panels_python)."""
    if _axis_panels_compiled is not None:
        panels: Optional[AxisPanels] = _axis_panels_compiled(
            med.k_p, med.k_m, med.singular, med.ghosts, med.poles, med.on_axis, med.reach,
            hts.z_max, hts.zp_abs_max, rho_max, end, scale, order, start, med.rounded_jacobian,
            _laying_constants())
        return panels
    return _axis_panels_python(med, hts, rho_max, end, scale, order, start)


def _axis_panels_python(med: Media, hts: Heights, rho_max: float, end: float, scale: float,
                        order: int, start: float = 0.0) -> Optional[AxisPanels]:
    knots = [start] + [x for x in med.on_axis if start < x < end] + [end]
    subs = set(med.on_axis)
    alive_from = med.reach
    panels: AxisPanels = []
    budget = MAX_NODES // order
    count = 0
    rate_at = _axis_rates(med, hts, rho_max, alive_from)
    for u, v in zip(knots[:-1], knots[1:]):
        if v <= u:
            continue
        h_l = h_r = 0.0
        others = [s for s in med.singular if not (s.imag == 0 and s.real in (u, v))]
        # lengths of the substituted panels beside an on-axis branch point
        for side_end, which in ((u, "l"), (v, "r")):
            if side_end in subs and side_end > 0:
                # In u the phase of J0 turns at up to 2 h0 rate and the
                # height factor's at up to (z + |zp|) sqrt(2 k h0): together
                # at most PANEL_RAD over u in [0, 1].
                reg = rate_at(side_end * 0.5)
                sing = (hts.z_max + hts.zp_abs_max) * math.sqrt(2 * side_end)
                lim = scale * PANEL_RAD
                q = (-sing + math.sqrt(sing * sing + 8 * reg * lim)) / (4 * reg) if reg > 0 \
                    else (lim / sing if sing > 0 else math.inf)
                h0 = q * q
                h0 = min(h0, (v - u) / 2)
                # keep the other singularities out of the panel's reach, in
                # u: there the zeros of D and of gp + gm on the other sheet
                # (the Brewster zero lam_B = k_p k_m / sqrt(k_p^2 + k_m^2),
                # close to k_p for a dense medium) lie at -u of their root,
                # as near as sqrt(|lam_B - k| / h0)
                side = 1 if which == "l" else -1
                while h0 > 1e-300:
                    if _clear_u(side_end, side * h0, list(others) + list(med.ghosts)):
                        break
                    h0 *= 0.7
                if which == "l":
                    h_l = h0
                else:
                    h_r = h0
        if h_l:
            panels.append(("sqrt", u, h_l, +1, 0.0, 1.0, med.rounded_jacobian))
            count += 1
        a, b = u + h_l, v - h_r
        edges = [a]
        reach, span = med.reach, scale * PANEL_RAD
        while a < b:
            rate_a = rate_at(a)
            rate = max(rate_a, rate_at(min(b, a + span / max(rate_a, 1e-300))))
            h = min(b - a, span / max(rate, 1e-300))
            # every singularity lies left of med.reach: a panel whose middle
            # is farther right than the circle about it reaches is clear
            while (a + h / 2 - reach <= _CLEAR_RADIUS * h / 2 and
                   not _clear(a, a + h, med.singular, med.poles) and h > 1e-12 * max(1.0, b)):
                h *= 0.7
            if b - (a + h) < 1e-3 * h:
                h = b - a
            a = a + h
            edges.append(a)
            count += 1
            if count > budget:
                return None
        if len(edges) > 1:
            panels.append(("gauss", edges))
        if h_r:
            panels.append(("sqrt", v, h_r, -1, 0.0, 1.0, med.rounded_jacobian))
            count += 1
    return panels


# The cut is searched in steps of efolds / (gap * TRUNCATION_STEPS) beyond
# the branch points.
TRUNCATION_STEPS = 8


def _size_terms(med: Media, lam: FloatArray) -> Tuple[FloatArray, FloatArray]:
    """max_n |P_n(lam)| and min(Re gp, Re gm) at real lam: the integrand of a
    gap h is at most their first times exp(-h times the second).  For the
    six integrals the sizes of the six factors from those of theirs
    (spectral_factors: |c0|, |c1|, |q| = |c1| |gp - gm|, and |q| |gp|,
    |c1| |gp| |gm|, |q| |gm|); for another integrand (Media.factors), from
    its factors."""
    x = np.asarray(lam, dtype=np.complex128)
    kp, km = complex(med.k_p), med.k_m
    if med.factors is not spectral_factors:
        f, gp, gm = med.factors(med.k_p, med.k_m, x)
        with np.errstate(all="ignore"):
            return np.max(_portable.magnitude(f), axis=1), np.minimum(gp.real, gm.real)
    size = _portable.magnitude
    with np.errstate(all="ignore"):
        gp, gm = _gamma(x, kp), _gamma(x, km)
        two = 2.0 * size(x)
        a0 = two / size(gp + gm)
        a1 = two / size(_portable.cmul(km * km, gp) + kp * kp * gm)
        sp, sm = size(gp), size(gm)
        aq = a1 * size(gp - gm)
        top = np.maximum(np.maximum(a0, a1), np.maximum(aq * np.maximum(1.0, np.maximum(sp, sm)),
                                                       a1 * sp * sm))
        return top, np.minimum(gp.real, gm.real)


def truncations(med: Media, gaps: FloatArray, efolds: float) -> FloatArray:
    """_truncations (see there) of the distinct gaps, remembered for the few
    last sets asked for (a layout asks for the same pairs' several times)."""
    gaps = np.asarray(gaps, dtype=np.float64)
    distinct, inverse = _sorted_unique(gaps)
    ends = _truncations_of(med, distinct.tobytes(), float(efolds))
    out: FloatArray = ends[inverse].reshape(gaps.shape)
    return out


@lru_cache(maxsize=16)
def _truncations_of(med: Media, gaps: bytes, efolds: float) -> FloatArray:
    ends = _truncations(med, np.frombuffer(gaps, dtype=np.float64), efolds)
    ends.flags.writeable = False
    return ends


def _truncations(med: Media, gaps: FloatArray, efolds: float) -> FloatArray:
    """For each gap h = z - zp > 0, where the integrand of that gap has
    fallen `efolds` e-folds below its size near the branch points, the tail
    beyond (at most its size there over the decay rate h, times its growth
    like lam^2) included: the first of lam_c + k efolds / (h
    TRUNCATION_STEPS), k = 1, 2, ... (lam_c = CUT_MARGIN times the farthest
    singularity) where size * max(1, 1/h) <= exp(-efolds) ref, ref the
    largest finite size at 0.25 .. 1.25 times that singularity (a probe on
    a branch point where P is infinite tells nothing; where every probe is,
    the cut is lam_c + efolds / h)."""
    gaps = np.asarray(gaps, dtype=np.float64)
    base = max(med.reach, 1e-300)
    p_ref, d_ref = _size_terms(med, base * np.array([0.25, 0.5, 0.75, 1.0, 1.25]))
    with np.errstate(all="ignore"):
        sizes = p_ref[None, :] * _portable.exp(-gaps[:, None] * d_ref[None, :])
        sizes = np.where(np.isfinite(sizes), sizes, -np.inf)
        ref = np.max(sizes, axis=1)
        blind = ref == -np.inf
        ref = np.where(blind, np.inf, ref)
        limit = math.exp(-efolds) * ref / np.maximum(1.0, 1.0 / gaps)
        step = efolds / (gaps * TRUNCATION_STEPS)
    start = base * CUT_MARGIN
    out = np.full(gaps.shape, math.inf)
    live = (gaps > 0) & ~blind
    with np.errstate(all="ignore"):
        out[blind & (gaps > 0)] = start + efolds / gaps[blind & (gaps > 0)]
    todo = np.flatnonzero(live)
    if not todo.size:
        return out
    g, lim, st = gaps[todo], limit[todo], step[todo]

    def fine(k: FloatArray) -> BoolArray:
        p_at, d_at = _size_terms(med, start + k * st)
        with np.errstate(all="ignore"):
            size = p_at * _portable.exp(-g * d_at)
        ok: BoolArray = np.isfinite(size) & (size <= lim)
        return ok

    # the first k where the bound holds: beyond the branch points the size
    # rises at most while lam^2 outgrows exp(-h lam) and falls from then on,
    # so the bound, once it holds, holds further out.  A guess from the
    # e-folds still missing at k = TRUNCATION_STEPS (the exponent falls by
    # about h a step of lam), checked on a window around it, else bisection
    k_max = 60 * TRUNCATION_STEPS
    k1 = float(TRUNCATION_STEPS)
    p1, d1 = _size_terms(med, start + k1 * st)
    with np.errstate(all="ignore"):
        short = _portable.log(p1) - g * d1 - _portable.log(lim)   # e-folds above the bound
        guess = np.clip(np.ceil(k1 + short * TRUNCATION_STEPS / efolds), 2.0, k_max - 2.0)
    guess = np.where(np.isfinite(guess), guess, k1)
    window = guess[:, None] + np.arange(-2.0, 3.0)[None, :]   # k - 2 .. k + 2
    p_w, d_w = _size_terms(med, (start + window * st[:, None]).ravel())
    with np.errstate(all="ignore"):
        size_w = (p_w * _portable.exp(-np.repeat(g, 5) * d_w)).reshape(window.shape)
    ok_w = np.isfinite(size_w) & (size_w <= lim[:, None])
    # the window holds the first k where it fails at its left and holds at its right
    hit = ~ok_w[:, 0] & ok_w[:, -1]
    first = np.argmax(ok_w, axis=1)
    lo = np.zeros(todo.size)                       # the bound fails at lo (or lo = 0)
    hi = np.full(todo.size, float(k_max))
    open_ = np.zeros(todo.size, dtype=bool)
    if not hit.all():
        rest = ~hit
        at_one = rest & fine(np.ones(todo.size))
        hi[at_one] = 1.0
        lo[rest & ~at_one] = 1.0
        open_ = rest & ~at_one & fine(hi)          # beyond k_max: the cap
    hi[hit] = window[hit, first[hit]]
    while True:
        gap = open_ & (hi - lo > 1)
        if not gap.any():
            break
        mid = np.floor((lo + hi) / 2)
        ok = fine(mid)
        hi = np.where(gap & ok, mid, hi)
        lo = np.where(gap & ~ok, mid, lo)
    out[todo] = start + hi * st
    return out


def truncation(med: Media, hts: Heights, efolds: float) -> float:
    """truncations of the slowest-decaying row, the smallest gap."""
    return float(truncations(med, np.array([hts.gap_min]), efolds)[0])


def rule_depths(rule: Rule, ends: FloatArray) -> IntArray:
    """Nodes of a real-axis rule (panels of ORDER nodes in increasing lam)
    up to each end: every panel that starts before it."""
    starts = rule.lam.real[::ORDER]
    depth: IntArray = ORDER * np.searchsorted(starts, np.asarray(ends), side="left").astype(
        np.int64)
    return depth


def ray_rule(med: Media, hts: Heights, origin: float, rho_lo: float, rho_hi: float, up: bool,
             efolds: float, scale: float, gx: FloatArray, gw: FloatArray
             ) -> Optional[List[Tuple[ComplexArray, ComplexArray]]]:
    """Panels on the ray origin + t e^{+-i pi/4}, t in [0, T], for the Hankel
    weight of kind 1 (up) or 2 (down), as one run of nodes and weights.
    Along the ray H0(lam rho) e^{-gap lam} turns and decays at complex rate
    rho + gap; a row is dead beyond t = sqrt(2) efolds / (rho + gap), so the
    panels grow once the fastest rows are dead, and the ray ends where the
    slowest is."""
    direction = cmath.exp((1j if up else -1j) * math.pi / 4)
    slow = rho_lo + hts.gap_min
    fast = rho_hi + hts.gap_max + hts.zp_abs_max * 0
    if slow <= 0:
        return None
    end = math.sqrt(2) * (efolds + 2 * math.log(max(2.0, efolds / slow))) / slow
    # and near the origin: clear of the singularities (and of lam = 0, the
    # Hankel function's logarithm)
    sings = list(med.singular) + [0j]
    budget = MAX_NODES // gx.size
    if _ray_rule_compiled is not None and _ray_panels_compiled is not None:
        # the panels and their nodes at once (the same bits as below)
        nodes: Optional[Tuple[ComplexArray, ComplexArray]] = _ray_rule_compiled(
            origin, direction, slow, fast, end, efolds, scale, sings, med.poles, budget,
            _laying_constants(), gx, gw)
        return None if nodes is None else [nodes]
    if _ray_panels_compiled is not None:
        steps = _ray_panels_compiled(origin, direction, slow, fast, end, efolds, scale, sings,
                                     med.poles, budget, _laying_constants())
    else:
        steps = _ray_steps_python(origin, direction, slow, fast, end, efolds, scale, sings,
                                  med.poles, budget)
    if steps is None:
        return None
    return [_ray_nodes_of(origin, direction, steps[0], steps[1], gx, gw)]


def _ray_nodes_of(origin: float, direction: complex, t: FloatArray, h: FloatArray,
                  gx: FloatArray, gw: FloatArray) -> Tuple[ComplexArray, ComplexArray]:
    """The nodes and weights of the ray's panels [t, t + h], in order."""
    half, mid = (h / 2)[:, None], (t + h / 2)[:, None]
    tt = mid + half * gx[None, :]
    return ((origin + tt * direction).astype(np.complex128).ravel(),
            (half * gw[None, :] * direction).astype(np.complex128).ravel())


def _ray_steps_python(origin: float, direction: complex, slow: float, fast: float, end: float,
                      efolds: float, scale: float, sings: Sequence[complex],
                      poles: Sequence[complex], budget: int
                      ) -> Optional[Tuple[FloatArray, FloatArray]]:
    """Where ray_rule's panels start and their lengths (None beyond `budget`
    panels): PANEL_RAD over the fastest rate still alive, shortened until
    the panel is clear."""
    starts: List[float] = []
    lengths: List[float] = []
    t = 0.0
    while t < end:
        live = min(fast, math.sqrt(2) * efolds / max(t, 1e-300))
        live = max(live, slow)
        h = min(end - t, scale * PANEL_RAD / live)
        if not math.isfinite(h):
            # rows as slow as a subnormal rho on the interface: no panel
            # length (and no shortening) is finite, no ray can be laid
            return None
        while not _clear(origin + t * direction, origin + (t + h) * direction, sings,
                         poles) and h > 1e-12:
            h *= 0.7
        if end - (t + h) < 1e-3 * h:
            h = end - t
        starts.append(t)
        lengths.append(h)
        t += h
        if len(starts) > budget:
            return None
    return np.array(starts, dtype=np.float64), np.array(lengths, dtype=np.float64)


@dataclass
class Band:
    """A block of the grid sharing one node set: rows of rho x heights (all
    zp), with its rule, the rule's check, and (real-axis rules) how many of
    their nodes each pair (z, zp) of the block sums."""
    rows: IntArray          # indices into the grid's rho axis
    rule: Rule
    check: Rule
    lo: float = 0.0         # the rho the rules were laid for (real: lo = -1)
    hi: float = 0.0
    hts: Optional["Heights"] = None
    scale: float = 1.0      # panel lengths relative to the first rules
    cols: Optional[IntArray] = None          # indices into the grid's z axis; None: every z
    depth: Optional[IntArray] = None         # nodes of `rule` per pair (j, l); None: all
    check_depth: Optional[IntArray] = None   # nodes of `check` per pair; None: all

    @property
    def real(self) -> bool:
        """Laid on the real axis alone (one real-axis rule, or rho = 0)."""
        return self.lo < 0 or self.hi == 0


def _lay(med: Media, hts: Heights, lo: float, hi: float, scale: float,
         rule_only: bool = False, check_only: bool = False,
         ends: Optional[Tuple[float, float]] = None
         ) -> Tuple[Optional[Rule], Optional[Rule]]:
    """A band's rule and its check: the check with half the panels' length
    and more e-folds.  lo < 0: one real-axis rule out to the truncation
    (also rho = 0, where hi = 0); `ends`, when known, the truncations of the
    rule and of the check (else computed for the smallest gap)."""
    gx, gw = _tasks.gauss(ORDER)
    real = lo < 0 or hi == 0
    end_rule, end_check = ends if ends is not None else (None, None)
    rule = check = None
    if real and not check_only and not rule_only and hts.gap_min > 0:
        # the check: the rule's panels halved, and laid on to its own cut
        if end_rule is None or end_check is None:
            end_rule = truncation(med, hts, DECAY_EFOLDS)
            end_check = truncation(med, hts, DECAY_EFOLDS_CHECK)
        if not (math.isfinite(end_rule) and math.isfinite(end_check)):
            return None, None
        panels = axis_panels(med, hts, hi, end_rule, scale, ORDER)
        if panels is None:
            return None, None
        finer = halved(panels)
        last = panels[-1][1][-1] if panels and panels[-1][0] == "gauss" else end_rule
        if end_check > last:
            more = axis_panels(med, hts, hi, end_check, scale / 2, ORDER, start=last)
            if more is None:
                return _real_rule(panels, gx, gw), None
            finer += more
        if 2 * _panel_count(finer) * ORDER > 2 * MAX_NODES:
            return _real_rule(panels, gx, gw), None
        return _real_rule(panels, gx, gw), _real_rule(finer, gx, gw)
    if not check_only:
        rule = _rule_real(med, hts, hi, DECAY_EFOLDS, scale, gx, gw, end_rule) if real else \
            _rule_banded(med, hts, lo, hi, DECAY_EFOLDS, scale, gx, gw)
        if rule is None or rule_only:
            return rule, None
    check = _rule_real(med, hts, hi, DECAY_EFOLDS_CHECK, scale / 2, gx, gw, end_check) \
        if real else _rule_banded(med, hts, lo, hi, DECAY_EFOLDS_CHECK, scale / 2, gx, gw)
    return rule, check


def _heights(z: FloatArray, zp: FloatArray) -> Heights:
    # the gaps' extremes from the axes' (a rounded difference is monotone in
    # both operands, so these are the extremes of the rounded gaps z - zp)
    z_min, z_max, zp_min, zp_max = float(z.min()), float(z.max()), float(zp.min()), float(zp.max())
    return Heights(z_max, float(np.abs(zp).max()), z_min - zp_max, z_max - zp_min)


def _positive_heights(z: FloatArray, zp: FloatArray) -> Heights:
    """_heights with the smallest positive gap as the smallest (rho = 0,
    where the one pair of gap 0 is the source point and has no value)."""
    hts = _heights(z, zp)
    if hts.gap_min > 0:
        return hts
    gaps = (z[:, None] - zp[None, :]).ravel()
    gaps = gaps[gaps > 0]
    return Heights(hts.z_max, hts.zp_abs_max, float(gaps.min()) if gaps.size else 0.0,
                   hts.gap_max)


def _pair_gaps(z: FloatArray, zp: FloatArray) -> FloatArray:
    gaps: FloatArray = (z[:, None] - zp[None, :]).ravel()
    return gaps


def _real_rule(panels: AxisPanels, gx: FloatArray, gw: FloatArray) -> Rule:
    return _concat([(*panel_nodes(panels, gx, gw), KIND_J0)])


def _rule_real(med: Media, hts: Heights, rho_max: float, efolds: float, scale: float,
               gx: FloatArray, gw: FloatArray, end: Optional[float] = None) -> Optional[Rule]:
    if hts.gap_min <= 0:
        return None
    if end is None:
        end = truncation(med, hts, efolds)
    if not math.isfinite(end):
        return None
    nodes = axis_rule(med, hts, rho_max, end, scale, gx, gw)
    if nodes is None:
        return None
    return _concat([(*nodes, KIND_J0)])


def _rule_banded(med: Media, hts: Heights, rho_lo: float, rho_hi: float, efolds: float,
                 scale: float, gx: FloatArray, gw: FloatArray) -> Optional[Rule]:
    cut = CUT_MARGIN * med.reach
    head = axis_rule(med, hts, rho_hi, cut, scale, gx, gw)
    up = ray_rule(med, hts, cut, rho_lo, rho_hi, True, efolds, scale, gx, gw)
    down = ray_rule(med, hts, cut, rho_lo, rho_hi, False, efolds, scale, gx, gw)
    if head is None or up is None or down is None:
        return None
    parts = [(*head, KIND_J0)]
    parts += [(lam, w, KIND_H1) for lam, w in up] + [(lam, w, KIND_H2) for lam, w in down]
    rule = _concat(parts)
    return rule if rule.size <= MAX_NODES else None


def _make_band(med: Media, rows: IntArray, cols: Optional[IntArray], z: FloatArray,
               zp: FloatArray, lo: float, hi: float, scale: float = 1.0,
               with_check: bool = False) -> Optional[Band]:
    """The band of `rows` (laid for rho in [lo, hi]) over the heights z[cols]:
    its rule (and check), and for real-axis rules each pair's depth, the
    panels that start before the pair's own truncation (a pair of gap h
    needs the tail only out to where exp(-h lam) has fallen DECAY_EFOLDS
    e-folds: the rule is laid for the smallest gap).  None where a rule
    cannot be laid."""
    zb = z if cols is None else z[cols]
    real = lo < 0 or hi == 0
    hts = _positive_heights(zb, zp) if hi == 0 else _heights(zb, zp)
    ends: Optional[Tuple[float, float]] = None
    if real:
        # each pair's truncation, the rule's that of the smallest gap (the
        # cut falls with the gap); a pair of gap 0 (the source point at
        # rho = 0) has none and sums every node
        gaps = _pair_gaps(zb, zp)
        end_r = truncations(med, gaps, DECAY_EFOLDS)
        end_c = truncations(med, gaps, DECAY_EFOLDS_CHECK) if with_check else end_r
        finite = np.isfinite(end_r)
        if not finite.any():
            return None
        ends = (float(end_r[finite].max()), float(end_c[finite].max()))
    rule, check = _lay(med, hts, lo, hi, scale, rule_only=not with_check, ends=ends)
    if rule is None or (with_check and check is None):
        return None
    depth = check_depth = None
    if real:
        depth = rule_depths(rule, end_r)
        if check is not None:
            check_depth = rule_depths(check, end_c)
    return Band(rows, rule, rule if check is None else check, lo, hi, hts, scale, cols, depth,
                check_depth)


@dataclass
class Plan:
    bands: List[Band]
    leftover: IntArray      # rho indices the engine does not serve
    cost: float             # model seconds


@dataclass(frozen=True)
class CostModel:
    """Seconds per unit of the grid product's work (one thread)."""
    product: float      # per real multiply-add (rho x node x pair x 12, twice with complex weights)
    j0: float           # per real Bessel weight (rho x node on the real axis)
    hankel: float       # per Hankel weight (rho x node on a ray)
    height: float       # per height factor (node x pair)
    band: float         # laying a band's rules, its calls and its estimate's


# The compiled product, measured on one thread (benchmarks/bench_grid_kernel.py),
# and the NumPy form of it.  A band's check costs about half its weights and
# heights again (_band_cost).
COMPILED_COST = CostModel(product=0.065e-9, j0=20e-9, hankel=150e-9, height=35e-9, band=0.5e-3)
NUMPY_COST = CostModel(product=0.25e-9, j0=40e-9, hankel=120e-9, height=40e-9, band=0.7e-3)
CHECK_SHARE = 0.5
# A real-axis rule for every height is laid before the layout is chosen
# where it is predicted to take at most this many nodes.
EAGER_NODES = 4096


def _model() -> CostModel:
    return COMPILED_COST if _grid_six_compiled is not None else NUMPY_COST


def _band_cost(rule: Rule, a: int, pairs: int, depth: Optional[IntArray] = None) -> float:
    """Model seconds of a band: a rows of rho, `pairs` pairs (z, zp), its
    rule summed to `depth` per pair (None: all of it) and its check."""
    cm = _model()
    m = rule.size
    hankel = int(np.count_nonzero(rule.kind != KIND_J0))
    cplx = hankel > 0 or bool(np.any(rule.lam.imag != 0))
    total = float(np.sum(depth)) if depth is not None else float(m) * pairs
    deepest = int(np.max(depth)) if depth is not None and depth.size else m
    prod = a * total * 12 * (2 if cplx else 1)
    weights = a * (min(deepest, m - hankel) * cm.j0 + hankel * cm.hankel)
    return cm.product * prod + (1 + CHECK_SHARE) * (weights + cm.height * total) + cm.band


def _partition(rho: FloatArray) -> List[IntArray]:
    """Rows of rho > 0 in bands at most BAND_RATIO wide (rho sorted), or of
    at most MIN_BAND_ROWS rows where that is wider: a band's height table
    costs as much as the products of a few rows, so a band of one or two
    rows would pay mostly for its table."""
    values = rho.tolist()
    # rho sorted: its positive values are its last ones
    first = bisect.bisect_right(values, 0.0)
    last = len(values) - 1
    out: List[IntArray] = []
    i = first
    while i <= last:
        j = bisect.bisect_right(values, values[i] * BAND_RATIO) - 1
        j = max(j, i, min(i + MIN_BAND_ROWS - 1, last))
        out.append(np.arange(i, j + 1, dtype=np.int64))
        i = j + 1
    return out


def _ray_nodes(hts: Heights, rho_lo: float, rho_hi: float, efolds: float) -> int:
    """Nodes of one of ray_rule's rays, from its panel lengths alone (the
    shortening near its origin left out)."""
    slow = rho_lo + hts.gap_min
    fast = rho_hi + hts.gap_max
    if slow <= 0:
        return MAX_NODES
    end = math.sqrt(2) * (efolds + 2 * math.log(max(2.0, efolds / slow))) / slow
    t, count = 0.0, 0
    while t < end and count * ORDER < MAX_NODES:
        live = max(slow, min(fast, math.sqrt(2) * efolds / max(t, 1e-300)))
        t += PANEL_RAD / live
        count += 1
    return count * ORDER


def _choose_split(med: Media, rho: FloatArray, z: FloatArray, zp: FloatArray,
                  parts: List[IntArray], real_depth: Optional[IntArray] = None,
                  between: bool = True) -> int:
    """The first height of the real-axis block (heights from it on take one
    real-axis rule for every rho, those below it bands of rho with Hankel
    rays), by the model cost of every split: the real rule's depth per pair
    (real_depth, (b, c), where the rule for every height is laid; else
    from its head, laid, and a tail of ORDER (rho_max + 1) / PANEL_RAD nodes
    per unit lam out to the pair's truncation), the bands' from their heads
    and rays.  Without `between`, only the whole real axis (0) or the bands
    for every height (b)."""
    cm = _model()
    a, b, c = rho.size, z.size, zp.size
    gap_j = z - float(zp.max())                     # each height's smallest gap
    real_from = int(np.searchsorted(gap_j, 0.0, side="right"))   # the first of gap > 0
    cut = CUT_MARGIN * med.reach
    hts = _heights(z, zp)
    rho_max = float(rho[-1])
    # the real-axis block, per height j: predicted depth of each of its pairs
    total_j = np.zeros(b)
    deep_j = np.zeros(b)
    if real_depth is not None:
        total_j[:] = real_depth.sum(axis=1)
        deep_j[:] = real_depth.max(axis=1)
    elif real_from < b:
        n_head = axis_nodes(med, hts, rho_max, cut, 1.0)
        density = ORDER * (rho_max + 1.0) / PANEL_RAD
        gaps = (z[real_from:, None] - zp[None, :])
        ends = truncations(med, gaps.ravel(), DECAY_EFOLDS).reshape(gaps.shape)
        with np.errstate(invalid="ignore"):
            depth = n_head + density * np.maximum(ends - cut, 0.0)
        depth = np.where(np.isfinite(depth), np.minimum(depth, MAX_NODES), MAX_NODES)
        total_j[real_from:] = depth.sum(axis=1)
        deep_j[real_from:] = depth.max(axis=1)
    # cost of the real block over heights s.. b - 1, for every s
    per_pair = a * 12 * cm.product + (1 + CHECK_SHARE) * cm.height
    suffix = np.append(np.cumsum((total_j * per_pair)[::-1])[::-1], 0.0)
    real_cost = suffix + np.append((1 + CHECK_SHARE) * a * deep_j * cm.j0 + cm.band, 0.0)
    real_cost[:real_from] = math.inf
    # the bands over heights 0 .. s - 1: their weights once, their products
    # and heights per pair; first without their heads (a lower bound, which
    # settles it where the real-axis rule serves every height), then with
    s = np.arange(b + 1)
    # each band's rays, the same with heads or without
    rays = [2 * _ray_nodes(hts, float(rho[rows[0]]), float(rho[rows[-1]]), DECAY_EFOLDS)
            for rows in parts]

    def banded(heads: bool) -> FloatArray:
        fixed = per_height = 0.0
        for rows, n_rays in zip(parts, rays):
            hi = float(rho[rows[-1]])
            n_head = 0
            if heads:
                n_head = axis_nodes(med, hts, hi, cut, 1.0)
            m = n_head + n_rays
            fixed += (1 + CHECK_SHARE) * rows.size * (n_head * cm.j0 + n_rays * cm.hankel) \
                + cm.band
            per_height += c * (rows.size * m * 24 * cm.product + (1 + CHECK_SHARE) * m *
                               cm.height)
        out: FloatArray = np.where(s > 0, fixed + s * per_height, 0.0)
        return out

    allowed = np.ones(b + 1, dtype=bool) if between else (s == 0) | (s == b)
    best = int(np.argmin(np.where(allowed, real_cost + banded(False), math.inf)))
    if best == 0:
        return 0
    return int(np.argmin(np.where(allowed, real_cost + banded(True), math.inf)))


def lay_bands(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
              med: Optional[Media] = None) -> Plan:
    """The layout of the grid rho x z x zp (sorted axes, finite): the heights
    from a split on (the larger gaps z - zp) in one real-axis band of every
    rho, each pair summing its rule to its own truncation; the heights below
    it (the smaller gaps, down to the interface) in bands of rho with a
    real-axis head and two Hankel rays, rho = 0 on a real-axis rule of its
    own.  The split is the one of least model cost (_choose_split).  Rows of
    rho whose rule cannot be laid are left over; checks are laid with the
    rules.  `med` (by default the six integrals') says whose integrand the
    truncation follows; for another integrand every band covers every
    height (the split is at the first height or past the last)."""
    med = Media.of(k_p, k_m) if med is None else med
    a, b = rho.size, z.size
    all_rows = np.arange(a, dtype=np.int64)
    if any(p.imag == 0 and p.real > 0 for p in med.poles):
        # a surface-wave pole on the real axis (a lossless metal): no rule
        # whose head runs along the axis integrates through it, so every row
        # is left to today's paths, whose head passes above it
        return Plan([], all_rows, 0.0)
    parts = _partition(rho)
    # where the real-axis rule for every height is likely short, it is laid
    # first: its depths then weigh the split, and it serves when it wins
    eager: Optional[Band] = None
    if a and b and float(z[0] - zp.max()) > 0:
        end = float(truncations(med, _pair_gaps(z, zp), DECAY_EFOLDS).max())
        if ORDER * (float(rho[-1]) + 1.0) / PANEL_RAD * end <= EAGER_NODES:
            eager = _make_band(med, all_rows, None, z, zp, -1.0, float(rho[-1]),
                               with_check=True)
    real_depth = None if eager is None or eager.depth is None else \
        coupled_depths(eager.depth, eager.rule.size).reshape(b, zp.size)
    split = _choose_split(med, rho, z, zp, parts, real_depth,
                          med.factors is spectral_factors) if a and b else b
    bands: List[Band] = []
    left: List[int] = []
    cost = 0.0
    pairs = zp.size

    def add(band: Optional[Band], rows: IntArray, n_cols: int) -> None:
        nonlocal cost
        if band is None:
            left.extend(rows.tolist())
            return
        bands.append(band)
        cost += _band_cost(band.rule, rows.size, n_cols * pairs, band.depth)

    if split < b:
        real_cols = None if split == 0 else np.arange(split, b, dtype=np.int64)
        real = eager if split == 0 and eager is not None else \
            _make_band(med, all_rows, real_cols, z, zp, -1.0, float(rho[-1]), with_check=True)
        if real is None and split == 0:
            split = b                   # no real-axis rule: bands for every height
        else:
            add(real, all_rows, b - split)
    if split > 0:
        low_cols = None if split == b else np.arange(0, split, dtype=np.int64)
        zero = all_rows[rho == 0]
        if zero.size:
            add(_make_band(med, zero, low_cols, z, zp, 0.0, 0.0, with_check=True), zero, split)
        for rows in parts:
            add(_make_band(med, rows, low_cols, z, zp, float(rho[rows[0]]), float(rho[rows[-1]]),
                           with_check=True), rows, split)
    leftover = np.array(sorted(set(left)), dtype=np.int64)
    if leftover.size:
        bands = [bd for bd in bands if not np.isin(bd.rows, leftover).any()]
    return Plan(bands, leftover, cost)


# ---------------------------------------------------------------- the engine

@dataclass
class GridResult:
    values: ComplexArray     # (a, b, c, 6), or the product's components
    error: FloatArray        # (a, b, c) relative estimate; NaN where not served
    served: BoolArray        # (a,) rows of rho the engine computed
    bands: List["Band"] = field(default_factory=list)   # as laid last (refined)


def _largest(magnitude: FloatArray) -> FloatArray:
    """magnitude.max(axis=-1) over the six components, by five elementwise
    maxima (a reduction along so short an axis is several times slower);
    NaN propagates as in max."""
    top: FloatArray = magnitude[..., 0].copy()
    for n in range(1, magnitude.shape[-1]):
        np.maximum(top, magnitude[..., n], out=top)
    return top


def _row_size(values: ComplexArray) -> FloatArray:
    return _largest(_portable.magnitude(values))


def _span(idx: Optional[IntArray], n: int) -> Optional[slice]:
    """The slice of 0 .. n - 1 that idx runs through in order, if it does."""
    if idx is None:
        return slice(0, n)
    if idx.size and int(idx[-1]) - int(idx[0]) + 1 == idx.size and bool(np.all(np.diff(idx) == 1)):
        return slice(int(idx[0]), int(idx[-1]) + 1)
    return None


def evaluate(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
             n_threads: int, plan: Optional[Plan] = None, rtol: float = math.inf,
             product: Callable[..., ComplexArray] = grid_six, med: Optional[Media] = None
             ) -> GridResult:
    """Values and estimates on the grid rho x z x zp (sorted finite axes).
    A band where more than REFINE_SHARE of the points miss `rtol` is laid
    again with panels half as long, up to REFINE_MAX times (its rule and its
    check alike); the few points that miss it otherwise are the caller's.
    `product` (grid_six's arguments up to depth, values (a, b, c, N)) and
    `med` (as for lay_bands) say which integrals: by default the six, whose
    bands' values go straight into their place in the grid's array; another
    product returns its values, which are copied into place.  Every product
    sums each pair to its depth."""
    if med is None:
        med = Media.of(k_p, k_m)
    if plan is None:
        plan = lay_bands(k_p, k_m, rho, z, zp, med)
    a, b, c = rho.size, z.size, zp.size
    ours = product is grid_six
    single = len(plan.bands) == 1 and plan.bands[0].rows.size == a and \
        plan.bands[0].cols is None
    # the bands' values and estimates go straight into their cells; what no
    # band covers is made NaN at the end (a map of 10^6 points would
    # otherwise fill and first touch its 96 MB on one thread)
    values: Optional[ComplexArray] = None
    if ours and not single:
        values = np.empty((a, b, c, 6), dtype=np.complex128)
    error = np.empty((0 if single else a, b, c))
    covered = np.zeros((0 if single else a, b), dtype=bool)
    served = np.zeros(a, dtype=bool)
    laid: List[Band] = []
    # the floors' factors of the whole grid, which every band takes its part
    # of (each band's own would be some forty small NumPy operations)
    axes_floors = _AxesFloors(k_p, complex(k_m), rho, z, zp) \
        if len(plan.bands) > 1 and _grid_estimate_compiled is not None else None
    # each band's rho, heights, source cells, place in the grid and floors
    prep = []
    for band in plan.bands:
        rows = band.rows
        r = rho[rows]
        zb = z if band.cols is None else z[band.cols]
        # the source point's cells, rho = z = zp = 0
        source = np.ix_(np.flatnonzero(r == 0), np.flatnonzero(zb == 0), np.flatnonzero(zp == 0))
        at_rows, at_cols = _span(rows, a), _span(band.cols, b)
        place = None if not ours or values is None or at_rows is None or at_cols is None \
            else values[at_rows, at_cols]
        terms = None if axes_floors is None else axes_floors.of(rows, at_rows, band.cols, at_cols)
        prep.append((r, zb, source, at_rows, at_cols, place, terms))
    # the first products of every band and its checks in one call: the
    # threads share the bands
    first: List[Tuple[ComplexArray, Tuple[ComplexArray, ComplexArray]]] = []
    if ours and _grid_six_many_compiled is not None:
        jobs: List[SixJob] = []
        for band, (r, zb, _, _, _, place, _) in zip(plan.bands, prep):
            rule = band.rule
            jobs.append(six_job(k_p, k_m, rule.lam, rule.w, rule.kind, r, zb, zp, band.depth,
                                place))
            jobs.extend(check_jobs(k_p, k_m, band, r, zb, zp))
        done = grid_six_many(jobs, n_threads)
        first = [(done[3 * t], (done[3 * t + 1], done[3 * t + 2]))
                 for t in range(len(plan.bands))]
    for number, (band, (r, zb, source, at_rows, at_cols, place, terms)) in \
            enumerate(zip(plan.bands, prep)):
        rows = band.rows
        for attempt in range(REFINE_MAX + 1):
            rule = band.rule
            checks: Optional[Tuple[ComplexArray, ComplexArray]] = None
            if attempt == 0 and first:
                vals, checks = first[number]
            elif ours:
                vals = grid_six(k_p, k_m, rule.lam, rule.w, rule.kind, r, zb, zp, n_threads,
                                band.depth, place)
            else:
                vals = product(k_p, k_m, rule.lam, rule.w, rule.kind, r, zb, zp, n_threads,
                               band.depth)
            # the source point's cell (R = 0) has no value: NaN, so that it
            # stands for nothing in the estimate either
            vals[source] = complex(math.nan, math.nan)
            est = estimate(k_p, k_m, band, r, zb, zp, vals, n_threads, product, terms, checks)
            missed = np.count_nonzero(est > rtol)
            if missed <= REFINE_SHARE * est.size or attempt == REFINE_MAX or band.hts is None:
                break
            finer = _make_band(med, rows, band.cols, z, zp, band.lo, band.hi, band.scale / 2,
                               with_check=True)
            if finer is None:
                break
            band = finer
        if single:                      # the whole grid: no copy of it
            values, error = vals, est
        else:
            if values is None:
                values = np.empty((a, b, c) + vals.shape[3:], dtype=np.complex128)
            cells = (rows, np.arange(b) if band.cols is None else band.cols)
            if place is None:
                values[np.ix_(*cells)] = vals
            if at_rows is not None and at_cols is not None:
                error[at_rows, at_cols] = est
                covered[at_rows, at_cols] = True
            else:
                error[np.ix_(*cells)] = est
                covered[np.ix_(*cells)] = True
        served[rows] = True
        laid.append(band)
    served[plan.leftover] = False
    if values is None:                  # no band
        values = np.full((a, b, c, 6), complex(math.nan, math.nan))
        error = np.full((a, b, c), math.nan)
    elif not single and not bool(covered.all()):
        values[~covered] = complex(math.nan, math.nan)
        error[~covered] = math.nan
    return GridResult(values, error, served, laid)


def _finite_or_nan(x: FloatArray) -> FloatArray:
    return np.where(np.isfinite(x), x, np.nan)


# The check's picks and the positions around them are kept for axes up to
# this length (at most 72 KB an axis, 16 axes; a longer axis costs no more
# to form than to use once).
STRIDE_CACHE_MAX = 1 << 12


def _stride(n: int) -> IntArray:
    """Every TOP_STRIDE-th index of n, and the last (read-only where kept:
    shared by every band of n rows or heights)."""
    return _stride_kept(n) if n <= STRIDE_CACHE_MAX else _stride_of(n)


def _stride_of(n: int) -> IntArray:
    picked: IntArray = np.arange(0, n, TOP_STRIDE, dtype=np.int64)
    if picked.size and picked[-1] != n - 1:
        picked = np.append(picked, np.int64(n - 1))
    return picked


def _around_of(n: int) -> Tuple[IntArray, IntArray]:
    """For each index of n, the positions in _stride(n) of the picked
    indices left and right of it."""
    picked = _stride(n)
    right: IntArray = np.minimum(np.searchsorted(picked, np.arange(n)), picked.size - 1)
    left: IntArray = np.maximum(right - 1, 0)
    return left, right


@lru_cache(maxsize=16)
def _stride_kept(n: int) -> IntArray:
    picked = _stride_of(n)
    picked.flags.writeable = False
    return picked


@lru_cache(maxsize=16)
def _around_kept(n: int) -> Tuple[IntArray, IntArray]:
    left, right = _around_of(n)
    left.flags.writeable = False
    right.flags.writeable = False
    return left, right


def _between(n: int, d: FloatArray) -> FloatArray:
    """d at the indices _stride(n) picks, spread over all n: each index
    takes the larger value of the two picked ones around it."""
    left, right = _around_kept(n) if n <= STRIDE_CACHE_MAX else _around_of(n)
    out: FloatArray = np.fmax(d[left], d[right])
    return out


def _axis_differences(check: ComplexArray, vals: ComplexArray, i_idx: IntArray,
                      j_idx: IntArray, across: int, n: int) -> FloatArray:
    """The check's largest difference from vals over the components at each
    of its points (rows i_idx x heights j_idx; NaN where not finite), the
    largest number of those over the axis `across` (1: heights, 0: rows),
    spread over the n indices of the other axis (_between)."""
    if _axis_differences_compiled is not None:
        spread: FloatArray = _axis_differences_compiled(check, vals, i_idx, j_idx, across, n)
        return spread
    with np.errstate(all="ignore"):
        d = _finite_or_nan(_largest(_portable.magnitude(check - vals[np.ix_(i_idx, j_idx)])))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)     # all-NaN slices stay NaN
            return _between(n, np.nanmax(d, axis=across))


def _pairs_of(depth: Optional[IntArray], heights: IntArray, c: int) -> Optional[IntArray]:
    """The depths of the pairs (j, l) of the heights j given."""
    if depth is None:
        return None
    sub: IntArray = np.ascontiguousarray(depth.reshape(-1, c)[heights].ravel())
    return sub


def _check_points(a: int, b: int) -> Tuple[IntArray, IntArray, IntArray, IntArray]:
    """Where a band of a rho and b heights is checked: (the two largest rho,
    the two lowest heights, every TOP_STRIDE-th rho and every TOP_STRIDE-th
    height, the last of each included)."""
    top = np.arange(max(0, a - 2), a)
    low = np.arange(0, min(2, b))               # z is sorted
    return top, low, _stride(a), _stride(b)


def check_jobs(k_p: float, k_m: complex, band: Band, r: FloatArray, z: FloatArray,
               zp: FloatArray) -> Tuple[SixJob, SixJob]:
    """The band's two check products (estimate's), as grid_six_many jobs:
    every strided rho at the lowest heights, every strided height at the
    top rho, each pair summed to its depth."""
    check, c = band.check, zp.size
    top, low, rows, heights = _check_points(r.size, z.size)
    return (six_job(k_p, k_m, check.lam, check.w, check.kind, r[rows], z[low], zp,
                    _pairs_of(band.check_depth, low, c)),
            six_job(k_p, k_m, check.lam, check.w, check.kind, r[top], z[heights], zp,
                    _pairs_of(band.check_depth, heights, c)))


def estimate(k_p: float, k_m: complex, band: Band, r: FloatArray, z: FloatArray,
             zp: FloatArray, vals: ComplexArray, n_threads: int,
             product: Callable[..., ComplexArray] = grid_six,
             terms: Optional[Tuple[FloatArray, FloatArray, FloatArray, FloatArray]] = None,
             checks: Optional[Tuple[ComplexArray, ComplexArray]] = None
             ) -> FloatArray:
    """Every point's relative error estimate from the check rule on the
    band's two lowest heights (all rho) and its two largest rho (all
    heights): the truncation error is largest at the smallest z - zp, the
    resolution error at the largest rho.  Two of each, so that a point the
    rule happens to hit well does not stand for its neighbours alone (and
    the source point, whose cell is NaN, does not hide its row).  z: the
    band's heights; `terms`, when given, the plain floors' factors of the
    band's axes (_AxesFloors.of); `checks`, when given, the check's products
    (check_jobs'), else they are computed here."""
    check = band.check
    c = zp.size
    # every TOP_STRIDE-th rho at the lowest heights and every TOP_STRIDE-th
    # height at the top rho (and the last of each); a point between two of
    # them takes the larger of their differences
    top, low, rows, heights = _check_points(r.size, z.size)
    if checks is None:
        # each pair of the check summed to its depth
        low_check = product(k_p, k_m, check.lam, check.w, check.kind, r[rows], z[low], zp,
                            n_threads, _pairs_of(band.check_depth, low, c))
        top_check = product(k_p, k_m, check.lam, check.w, check.kind, r[top], z[heights], zp,
                            n_threads, _pairs_of(band.check_depth, heights, c))
    else:
        low_check, top_check = checks
    d_low = _axis_differences(low_check, vals, rows, low, 1, r.size)       # (a, c)
    d_top = _axis_differences(top_check, vals, top, heights, 0, z.size)    # (b, c)
    with np.errstate(all="ignore"):
        if _grid_estimate_compiled is not None and terms is not None and \
                not _bowed(k_p, complex(k_m), r):
            given: FloatArray = _grid_estimate_compiled(vals, d_low, d_top, *terms, SAFETY,
                                                        int(n_threads))
            return given
        floors = _GridFloors(k_p, complex(k_m), r, z, zp)
        if _grid_estimate_compiled is not None and floors.plain:
            shape = vals.shape[:3]
            own: FloatArray = _grid_estimate_compiled(
                vals, d_low, d_top, floors.near_of(shape), floors.tail_of(shape),
                floors.far_of(shape), floors.fixed_of(shape), SAFETY, int(n_threads))
            return own
        absolute = SAFETY * np.fmax(d_low[:, None], d_top[None])
        rel = np.empty(vals.shape[:3])
        # a few rho at a time: their temporaries stay small
        step = max(1, FLOOR_CHUNK // max(1, z.size * zp.size))
        for i0 in range(0, r.size, step):
            part = slice(i0, i0 + step)
            size = _row_size(vals[part])
            here = (absolute[part] + floors.scaled(part)) / size + floors.fixed
            here[~np.isfinite(size)] = math.nan
            rel[part] = here
    return rel


def _bowed(k_p: float, k_m: complex, r: FloatArray) -> bool:
    """Whether the head's bow lets J0 grow at some rho of r: only beyond
    rho = detour / (BOW_FLOOR L), L the head end (at most max(1.1 k_max,
    2.2 k_p)); there the floors' near part takes its excess, point by
    point."""
    head = max(1.1 * max(abs(k_m), k_p), 2.2 * k_p)
    return bool(r.size) and float(r.max()) * _ladder.BOW_FLOOR * head > DETOUR


class _AxesFloors:
    """The plain floors' factors (_GridFloors.near_of and the rest) of a whole
    grid, once, for its bands to take their rows and heights of: every
    factor is elementwise in rho or in (z, zp), so a band's are those of
    its own axes bit for bit."""

    def __init__(self, k_p: float, k_m: complex, rho: FloatArray, z: FloatArray,
                 zp: FloatArray) -> None:
        f = _GridFloors(k_p, k_m, rho, z, zp)
        shape = (rho.size, z.size, zp.size)
        self.near, self.tail = f.near_of(shape), f.tail_of(shape)
        self.far, self.fixed = f.far_of(shape), f.fixed_of(shape)

    def of(self, rows: IntArray, at_rows: Optional[slice], cols: Optional[IntArray],
           at_cols: Optional[slice]) -> Tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
        """near, tail, far and fixed of the band's rows and heights (all
        heights where cols is None), contiguous."""
        r = rows if at_rows is None else at_rows
        near, tail = self.near[r], self.tail[r]
        far, fixed = self.far, self.fixed
        if cols is not None:
            j = cols if at_cols is None else at_cols
            far, fixed = far[j], fixed[j]
        return (np.ascontiguousarray(near), np.ascontiguousarray(tail),
                np.ascontiguousarray(far), np.ascontiguousarray(fixed))


class _GridFloors:
    """The ladder's floors (_ladder.floors, with the cut FLOOR_LAM_MULT) and
    FLOOR_SUM over the grid r x z x zp, from their factors on the axes:
    every point's floor is fixed(z, zp) + scaled(rho, z, zp) / size, size the
    row's largest component, with

        fixed  = FLOOR_ABS + FLOOR_PHASE (k_p z - |k_m| zp) + FLOOR_SUM,
        scaled = FLOOR_NEAR near(rho) e^excess + (FLOOR_TAIL + FLOOR_ARG
                 lam_c rho) envelope(rho) far(z - zp)

    (both times e^{zp |Im k_m|}), near, far and the envelope as in
    _ladder.amplification and the head bow's excess as _ladder.bow_excess."""

    def __init__(self, k_p: float, k_m: complex, r: FloatArray, z: FloatArray,
                 zp: FloatArray) -> None:
        lam_mult = FLOOR_LAM_MULT
        k2 = k_m * k_m + k_p * k_p
        a = 2.0 / abs(k2) if k2 != 0 else 0.0
        c = lam_mult * max(k_p, abs(k_m))
        l0 = min(max(k_p, k_m.real), c)
        rr = r[:, None, None]
        h = z[None, :, None] - zp[None, None, :]
        with np.errstate(divide="ignore", invalid="ignore", over="ignore", under="ignore"):
            # powers as products: every step rounds the same on any machine
            near0, far0 = _ladder.head_integrals(a, c, l0)
            waved = _ladder.waved_integral(a, l0) * np.sqrt(2.0 / (math.pi * rr))
            near = np.where(rr > 0.0, np.minimum(near0, waved), near0)
            far = np.where(h > 0.0, np.minimum(far0, _ladder.tail_integral(a, l0, h)), far0)
            envelope = np.minimum(1.0, np.sqrt(2.0 / (math.pi * max(l0, 1e-300) * rr)))
            lower = _portable.exp(zp * abs(k_m.imag))[None, None, :]
            self._near = _ladder.FLOOR_NEAR * near * lower                   # (a, 1, c)
            self._tail = (_ladder.FLOOR_TAIL + _ladder.FLOOR_ARG * c * rr) * envelope  # (a, 1, 1)
            self._far = far * lower                                           # (1, b, c)
            self.fixed = (_ladder.FLOOR_ABS + _ladder.FLOOR_PHASE * (
                k_p * z[None, :, None] - abs(k_m) * zp[None, None, :]) + FLOOR_SUM)   # (1, b, c)
        self._bow = (k_p, k_m, r, z, zp) if _bowed(k_p, k_m, r) else None

    @property
    def plain(self) -> bool:
        """Whether every point's floor is near(rho, zp) + tail(rho) far(z, zp)
        (no bow excess)."""
        return self._bow is None

    # the factors as 2-D (rho or z, zp) and 1-D (rho) arrays of the grid's
    # shape (a, b, c), for the compiled estimate
    def near_of(self, shape: Tuple[int, ...]) -> FloatArray:
        return np.ascontiguousarray(np.broadcast_to(self._near, (shape[0], 1, shape[2]))[:, 0])

    def tail_of(self, shape: Tuple[int, ...]) -> FloatArray:
        return np.ascontiguousarray(np.broadcast_to(self._tail, (shape[0], 1, 1))[:, 0, 0])

    def far_of(self, shape: Tuple[int, ...]) -> FloatArray:
        return np.ascontiguousarray(np.broadcast_to(self._far, (1,) + shape[1:])[0])

    def fixed_of(self, shape: Tuple[int, ...]) -> FloatArray:
        return np.ascontiguousarray(np.broadcast_to(self.fixed, (1,) + shape[1:])[0])

    def scaled(self, part: slice) -> FloatArray:
        with np.errstate(over="ignore", invalid="ignore"):
            near = self._near[part]
            if self._bow is not None:
                k_p, k_m, r, z, zp = self._bow
                excess = _ladder.bow_excess(k_p, k_m, r[part][:, None, None], z[None, :, None],
                                            zp[None, None, :], FLOOR_LAM_MULT, DETOUR)
                near = np.where(excess > 0.0, near * _portable.exp(excess), near)
            out: FloatArray = near + self._tail[part] * self._far
            return np.where(np.isnan(out), np.inf, out)


# ---------------------------------------------------------------- routing

# Today's paths spend about this much per column of equal rho (its rules
# on two or three rungs of the ladder) and per point (six_columns at rtol
# 1e-8, one thread: 0.8 s for 200 x 200 glass points); the grid engine is
# used where its model cost is below theirs.
TODAY_PER_CALL = 2e-3
TODAY_PER_COLUMN = 0.3e-3
TODAY_PER_POINT = 15e-6
# Heights and distances beyond this many wavelengths of the larger medium
# are left to today's paths (their rules would be out of all proportion).
MAX_REACH = 1e4


@dataclass
class Served:
    done: BoolArray          # points (of the flat input) the engine answered
    values: ComplexArray     # (count, 6) their rows (the product's components)
    error: FloatArray        # (count,) their relative estimates
    # values and error are those of every point of the caller's broadcast
    # (in its order; the points it did not give NaN), not only of those given
    broadcast: bool = False
    n_threads: int = 1       # the call's, for what is made of the rows later


# (mask of the points in the grid, its three sorted axes, each such point's
# flat cell index); the cells None where every point is in the grid and is
# its own cell, point i cell i (a map rho[:, None] x z[None, :] of
# increasing axes), which then need not be written out.
Found = Tuple[BoolArray, FloatArray, FloatArray, FloatArray, Optional[IntArray]]


def cells(code: Optional[IntArray], n: int) -> IntArray:
    """Found's cells of its n points written out."""
    return np.arange(n, dtype=np.int64) if code is None else code


def _sorted_unique(x: FloatArray) -> Tuple[FloatArray, IntArray]:
    """The distinct values of x in increasing order and each entry's index
    among them (what np.unique(..., return_inverse=True) gives, by one stable
    sort; -0.0 is taken as +0.0)."""
    x = x.reshape(-1) + 0.0
    if x.size < 2 or bool(np.all(x[1:] > x[:-1])):
        # increasing already (a map's axes): its own order, every entry new
        return x, np.arange(x.size, dtype=np.int64)
    order = np.argsort(x, kind="stable")
    sx = x[order]
    new = np.empty(sx.size, dtype=bool)
    new[:1] = True
    np.not_equal(sx[1:], sx[:-1], out=new[1:])
    inverse = np.empty(sx.size, dtype=np.int64)
    inverse[order] = np.cumsum(new) - 1
    return sx[new], inverse


def find_grid(r: FloatArray, h: FloatArray, hp: FloatArray, k_max: float
              ) -> Optional[Found]:
    """The points that form a grid rho x z x zp (an outer product with one or
    a few zp, at least half of its cells present): (mask of those points,
    the three sorted axes, each point's flat cell index), or None.  Points
    with a NaN, an infinity or a distance or height beyond MAX_REACH
    wavelengths are no part of it: they stay with today's paths."""
    if r.size < MIN_POINTS:
        return None
    far = MAX_REACH * 2 * math.pi / k_max
    with np.errstate(invalid="ignore"):
        ok = (np.abs(r) <= far) & (np.abs(h) <= far) & (np.abs(hp) <= far)
    if np.count_nonzero(ok) < MIN_POINTS:
        return None
    zp_u, izp = _sorted_unique(hp[ok])
    if zp_u.size > MAX_ZP:
        return None
    rho_u, ir = _sorted_unique(r[ok])
    z_u, iz = _sorted_unique(h[ok])
    cells = rho_u.size * z_u.size * zp_u.size
    code = (ir * z_u.size + iz) * zp_u.size + izp
    seen = np.zeros(cells, dtype=bool)
    seen[code] = True
    distinct = int(np.count_nonzero(seen))
    if cells > 2 * distinct or distinct < MIN_POINTS:
        return None
    return ok, rho_u, z_u, zp_u, code


def _along(x: FloatArray, ndim: int) -> FloatArray:
    """x with its shape padded on the left to ndim axes, and every axis along
    which it is constant reduced to length 1 (an axis holding a NaN is not
    constant)."""
    x = x.reshape((1,) * (ndim - x.ndim) + x.shape)
    for d in range(ndim):
        if x.shape[d] > 1:
            first = x[(slice(None),) * d + (slice(0, 1),)]
            if bool(np.all(x == first)):
                x = first
    return x


def _in_order(parts: List[FloatArray], index: List[IntArray], fine: List[BoolArray],
              shape: Tuple[int, ...]) -> bool:
    """Whether every point of the broadcast of rho, z and zp (`parts` as
    _along gives them, each value's index on its sorted axis) is in the grid
    and is its own cell in C order: each array increasing along one axis of
    its own at most, rho's before z's before zp's, and no other axis longer
    than 1."""
    used: List[int] = []
    for p, at, good in zip(parts, index, fine):
        dims = [d for d in range(len(shape)) if p.shape[d] > 1]
        if len(dims) > 1 or not bool(good.all()):
            return False
        if dims:
            if used and dims[0] <= used[-1]:
                return False
            if not np.array_equal(at.reshape(-1), np.arange(at.size)):
                return False
            used.append(dims[0])
    return all(size == 1 for d, size in enumerate(shape) if d not in used)


def find_grid_axes(r: FloatArray, h: FloatArray, hp: FloatArray, shape: Tuple[int, ...],
                   keep: BoolArray, k_max: float) -> Tuple[bool, Optional[Found]]:
    """find_grid for the points keep of the broadcast of the arrays r, h and
    hp (before broadcasting, checked) over `shape`, from their axes: when
    each of the three varies along axes of its own (a map rho[:, None] x
    z[None, :], a line scan, a meshgrid), the grid's axes are theirs and no
    point of the broadcast is sorted.  (decided, found): not decided where an
    axis holds a value twice or two arrays vary along a common axis, which
    find_grid over the points settles."""
    n = len(shape)
    if int(np.count_nonzero(keep)) < MIN_POINTS:
        return True, None
    parts = [_along(x, n) for x in (r, h, hp)]
    varying = [{d for d in range(n) if p.shape[d] > 1} for p in parts]
    if varying[0] & varying[1] or varying[0] & varying[2] or varying[1] & varying[2]:
        return False, None
    far = MAX_REACH * 2 * math.pi / k_max
    axes: List[FloatArray] = []
    index: List[IntArray] = []
    fine: List[BoolArray] = []
    for p in parts:
        with np.errstate(invalid="ignore"):
            good = np.abs(p) <= far
        values, inverse = _sorted_unique(p[good])
        if values.size != np.count_nonzero(good):
            return False, None          # a value twice: cells shared by points
        at = np.full(p.shape, -1, dtype=np.int64)
        at[good] = inverse
        axes.append(values)
        index.append(at)
        fine.append(good)
    if axes[2].size > MAX_ZP:
        return True, None
    whole = bool(keep.all())
    if _in_order(parts, index, fine, shape):
        count = math.prod(shape)
        if whole:
            if count < MIN_POINTS:
                return True, None
            return True, (np.ones(count, dtype=bool), axes[0], axes[1], axes[2], None)
        # the points given are cells of their own index in the broadcast
        # (all but the source point, say): no index of every point to form
        given = np.flatnonzero(keep)
        if given.size < MIN_POINTS or count > 2 * given.size:
            return True, None
        return True, (np.ones(given.size, dtype=bool), axes[0], axes[1], axes[2], given)
    ok_all = np.broadcast_to(fine[0] & fine[1] & fine[2], shape).reshape(-1)
    if not whole:
        ok_all = ok_all[keep]
    distinct = int(np.count_nonzero(ok_all))
    cells = axes[0].size * axes[1].size * axes[2].size
    if distinct < MIN_POINTS or cells > 2 * distinct:
        return True, None
    code = np.broadcast_to((index[0] * axes[1].size + index[1]) * axes[2].size + index[2],
                           shape).reshape(-1)
    if not whole:
        code = code[keep]
    if distinct < code.size:
        code = code[ok_all]
    return True, (ok_all, axes[0], axes[1], axes[2], code)


# The caller's checked arrays before broadcasting, the broadcast shape, and
# which of its points (flat, C order) are the points given.
Axes = Tuple[FloatArray, FloatArray, FloatArray, Tuple[int, ...], BoolArray]


Points = Callable[[], Tuple[FloatArray, FloatArray, FloatArray]]


def serve(k_p: float, k_m: complex, points: Points, rtol: float, n_threads: int,
          axes: Optional[Axes] = None) -> Optional[Served]:
    """The grid engine's answer for the points (`points()`: flat, checked,
    no source point) that form a grid and that it serves to `rtol`; the
    rest, and everything when the points are no grid or the engine would
    cost more than today's paths, is left to the caller (None: nothing
    served).  With `axes`, the grid is found from the arrays before
    broadcasting where it can be (find_grid_axes), and `points` is not
    asked for."""
    if _grid_six_compiled is None and _special() is None:
        return None
    k_max = max(k_p, abs(k_m))
    decided, found = (False, None) if axes is None else find_grid_axes(*axes, k_max)
    if not decided:
        found = find_grid(*points(), k_max)
    if found is None:
        return None
    ok, rho_u, z_u, zp_u, code = found
    med = Media.of(k_p, k_m)
    plan = lay_bands(k_p, k_m, rho_u, z_u, zp_u, med)
    if plan.leftover.size:
        return None
    today = TODAY_PER_CALL + TODAY_PER_COLUMN * rho_u.size + TODAY_PER_POINT * np.count_nonzero(ok)
    if plan.cost > today:
        return None
    res = evaluate(k_p, k_m, rho_u, z_u, zp_u, n_threads, plan, rtol, med=med)
    served = _whole_broadcast(res, ok, code, rtol, axes[4]) if axes is not None and decided \
        else None
    if served is None:
        served = pick(res, ok, code, rtol, ok.size)
    served.n_threads = n_threads
    return served


def _whole_broadcast(res: GridResult, ok: BoolArray, code: Optional[IntArray], rtol: float,
                     keep: BoolArray) -> Optional[Served]:
    """The engine's result as the rows of every point of the caller's
    broadcast, where it is that already: the grid's cells in the
    broadcast's order (a map rho[:, None] x z[None, :] of increasing axes),
    every point given (`keep`) in the grid and served to `rtol`; the points
    not given (the source point, those beyond reach) get NaN rows.  No copy
    of the rows is made (a map holds its result once).  None otherwise."""
    flat = res.values.reshape(-1, res.values.shape[-1])
    flat_err = res.error.reshape(-1)
    if code is None:                    # every point its own cell
        if flat_err.size != keep.size or not bool(np.all(flat_err <= rtol)):
            return None
        return Served(np.ones(keep.size, dtype=bool), flat, flat_err, broadcast=True)
    if flat_err.size != keep.size or not ok.all() or code.size != ok.size:
        return None
    missing = np.flatnonzero(~keep)      # a few points (the source point, say)
    if code.size != keep.size - missing.size or not np.array_equal(code, np.flatnonzero(keep)):
        return None
    good = flat_err <= rtol
    good[missing] = True
    if not bool(good.all()):
        return None
    flat[missing] = complex(math.nan, math.nan)
    flat_err[missing] = math.nan
    return Served(np.ones(code.size, dtype=bool), flat, flat_err, broadcast=True)


def pick(res: GridResult, ok: BoolArray, code: Optional[IntArray], rtol: float, n: int
         ) -> Served:
    """The points of find_grid's (mask `ok` of n points, cells `code`) that
    the engine's result serves to `rtol` (finite rows)."""
    flat = res.values.reshape(-1, res.values.shape[-1])
    flat_err = res.error.reshape(-1)
    # a map in C order is its own grid: no copy of the rows then
    whole = code is None or (code.size == flat_err.size and
                             bool(np.all(code == np.arange(code.size))))
    code = cells(code, ok.size)
    vals = flat if whole else flat[code]
    err = flat_err if whole else flat_err[code]
    # the estimate is NaN wherever a row is not finite (estimate)
    good = err <= rtol
    done = np.zeros(n, dtype=bool)
    if whole and ok.all() and good.all():
        done[:] = True
        return Served(done, vals, err)
    done[np.flatnonzero(ok)[good]] = True
    return Served(done, np.ascontiguousarray(vals[good]), np.ascontiguousarray(err[good]))


# Rows the grid engine computed: their p_used in six_columns' full output,
# and their Gauss order.
GRID_P = -2
GRID_ORDER = ORDER


_Rows = TypeVar("_Rows", FloatArray, ComplexArray, IntArray)


def merge(served: Optional[Served], rest: _Rows, mine: _Rows) -> _Rows:
    """Rows of every point: the engine's `mine` where it answered, the other
    paths' `rest` elsewhere (in order)."""
    if served is None:
        return rest
    if served.done.all():
        return mine
    out: _Rows = np.empty((served.done.size,) + rest.shape[1:], dtype=rest.dtype)
    out[served.done] = mine
    out[~served.done] = rest
    return out


def take(served: Optional[Served], *arrays: Any) -> Tuple[Any, ...]:
    """The points left to the other paths."""
    if served is None:
        return arrays
    return tuple(a[~served.done] for a in arrays)


def component_error(values: ComplexArray, error: FloatArray, n_threads: int = 1) -> FloatArray:
    """Each component's estimated error relative to itself, from the row's:
    the row's estimate bounds every component's absolute error by error times
    the row's largest component, over that component's own size (0 where
    both are 0, inf for a component that is 0 alone, NaN for rows that are
    not finite).  Compiled (on n_threads threads) where the module is
    built, the sizes as the estimate takes them."""
    if _component_error_compiled is not None and values.ndim == 2:
        each: FloatArray = _component_error_compiled(values, np.ascontiguousarray(error),
                                                     int(n_threads))
        return each
    rel: FloatArray = np.empty(values.shape, dtype=np.float64)
    for i0 in range(0, values.shape[0], FLOOR_CHUNK):
        part = slice(i0, i0 + FLOOR_CHUNK)
        magnitude = _portable.magnitude(values[part])
        size = _largest(magnitude)          # NaN or inf where the row is not finite
        with np.errstate(all="ignore"):
            absolute = error[part] * size
            np.divide(absolute[:, None], magnitude, out=rel[part])
            if not (absolute > 0.0).all():  # zero rows, and NaN ones
                rel[part][absolute == 0.0] = 0.0
                rel[part][~np.isfinite(size)] = np.nan
            elif not np.isfinite(size).all():
                rel[part][~np.isfinite(size)] = np.nan
    return rel
