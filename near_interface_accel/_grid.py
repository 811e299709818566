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

import cmath
import importlib
import math
import warnings
from dataclasses import dataclass, field
from functools import lru_cache
from typing import Any, Callable, List, Optional, Sequence, Tuple, TypeVar

import numpy as np
import numpy.typing as npt

from . import _ladder, _tasks

_grid_six_compiled: Optional[Callable[..., Any]]
try:                                    # the compiled product
    import _near_interface_accel_grid as _compiled_grid
    _grid_six_compiled = _compiled_grid.grid_six
except ImportError:                     # pragma: no cover - depends on the build
    _grid_six_compiled = None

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
# and the rounding of a sum of some thousand nodes of both rules (and of the
# reference rows it is measured against): seen up to 1e-14 of a row.
FLOOR_SUM = 5e-14
FLOOR_CHUNK = 1 << 16

# The grid's shape: at most this many source heights, and at least this
# many points, or the engine is not used.
MAX_ZP = 4
MIN_POINTS = 32
# Memory: scratch of the NumPy product held below this many bytes.
SCRATCH_BYTES = 32 << 20


# ---------------------------------------------------------------- the product

def _gamma(lam: ComplexArray, k: complex) -> ComplexArray:
    """sqrt(i (lam + k)) sqrt(-i (lam - k)), the package's branch."""
    g: ComplexArray = np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))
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
        c1 = two / (complex(k_m) ** 2 * gp + complex(k_p) ** 2 * gm)
        q = c1 * (gp - gm)
        p = np.stack([c0, c1, q, -gp * q, -(gp * gm) * c1, gm * q], axis=1)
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
                    n_threads: int) -> ComplexArray:
    """out[i, j, l, n] = sum_q w_q B_kind(q)(lam_q rho_i) P_n(lam_q)
    exp(zp_l gm(lam_q) - z_j gp(lam_q)), shape (a, b, c, 6): the compiled
    product's contract, in NumPy (BLAS's own threads; `n_threads` unused).
    Nodes are taken in chunks so that the height table stays below
    SCRATCH_BYTES."""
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
             rho: FloatArray, z: FloatArray, zp: FloatArray, n_threads: int) -> ComplexArray:
    """The product, compiled where the module is built, in NumPy otherwise."""
    if _grid_six_compiled is not None:
        res: ComplexArray = _grid_six_compiled(float(k_p), complex(k_m),
                                                np.ascontiguousarray(lam, dtype=np.complex128),
                                                np.ascontiguousarray(w, dtype=np.complex128),
                                                np.ascontiguousarray(kind, dtype=np.int64),
                                                np.ascontiguousarray(rho, dtype=np.float64),
                                                np.ascontiguousarray(z, dtype=np.float64),
                                                np.ascontiguousarray(zp, dtype=np.float64),
                                                int(n_threads))
        return res
    return _grid_six_numpy(k_p, k_m, lam, w, kind, rho, z, zp, n_threads)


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
    lam = np.concatenate([p[0] for p in parts])
    w = np.concatenate([p[1] for p in parts])
    kind = np.concatenate([np.full(p[0].size, p[2], dtype=np.int64) for p in parts])
    return Rule(lam, w, kind)


def surface_poles(k_p: float, k_m: complex) -> List[complex]:
    """Zeros of D = k_m^2 gp + k_p^2 gm on the package's sheet (both signs)."""
    kp, km = complex(k_p), complex(k_m)
    s = kp * km / cmath.sqrt(kp * kp + km * km)
    found = []
    for cand in (s, -s):
        lam = np.array([cand])
        gp, gm = _gamma(lam, kp)[0], _gamma(lam, km)[0]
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
        km = complex(k_m)
        points = [complex(k_p), -complex(k_p), km, -km] + surface_poles(k_p, km)
        uniq: List[complex] = []
        for p in points:
            if all(abs(p - u) > 1e-14 * max(1.0, abs(p)) for u in uniq):
                uniq.append(p)
        on_axis = sorted({p.real for p in (complex(k_p), km) if p.imag == 0 and p.real > 0})
        reach = max([p.real for p in uniq] + [float(k_p)])
        kp = complex(k_p)
        root = cmath.sqrt(kp * kp + km * km)
        ghosts = (kp * km / root, -kp * km / root) if root != 0 else ()
        return Media(float(k_p), km, tuple(uniq), ghosts, tuple(surface_poles(k_p, km)),
                     tuple(on_axis), reach, factors, rounded_jacobian)


def _bernstein(a: complex, b: complex, s: complex) -> float:
    """Parameter of the Bernstein ellipse of the segment [a, b] through s."""
    mid, half = (a + b) / 2, (b - a) / 2
    if half == 0:
        return math.inf
    u = (s - mid) / half
    r = cmath.sqrt(u - 1) * cmath.sqrt(u + 1)
    return max(abs(u + r), abs(u - r))


def _clear(a: complex, b: complex, sings: Sequence[complex], poles: Sequence[complex] = ()
           ) -> bool:
    return all(_bernstein(a, b, s) >= BERNSTEIN_MIN for s in sings) and \
        all(_bernstein(a, b, s) >= POLE_BERNSTEIN for s in poles)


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
    gp, gm = _gamma1(complex(lam), complex(med.k_p)), _gamma1(complex(lam), med.k_m)
    with np.errstate(all="ignore"):
        dp = complex(lam) / gp if gp != 0 else complex(math.inf)
        dm = complex(lam) / gm if gm != 0 else complex(math.inf)
    phase = hts.z_max * abs(dp.imag) + hts.zp_abs_max * abs(dm.imag)
    decay = hts.z_max * abs(dp.real) + hts.zp_abs_max * abs(dm.real)
    heights = phase + DECAY_WEIGHT * decay
    if lam > alive_from:
        # rows with z - zp > DECAY_EFOLDS / (lam - alive_from) are dead here
        cap = DECAY_EFOLDS / (lam - alive_from)
        heights = min(heights, (1 + DECAY_WEIGHT) * cap * max(1.0, abs(dp), abs(dm)))
    rate = rho_max + heights
    return float(rate)


def _gauss_panel(a: float, b: float, gx: FloatArray, gw: FloatArray
                 ) -> Tuple[ComplexArray, ComplexArray]:
    half, mid = (b - a) / 2, (a + b) / 2
    return (mid + half * gx).astype(np.complex128), (half * gw).astype(np.complex128)


def _sqrt_panel(x: float, h: float, side: int, gx: FloatArray, gw: FloatArray,
                rounded: bool = False) -> Tuple[ComplexArray, ComplexArray]:
    """The panel [x, x + h] (side +1) or [x - h, x] (side -1) with
    lam = x + side h u^2, u in [0, 1]: a square-root singularity at x becomes
    smooth in u.  dlam = 2 h u du (orientation left to right).  With
    `rounded`, u in dlam is the one the rounded node stands for,
    sqrt((lam - x) / (side h)) (lam - x exact): the integrand ~ 1/sqrt(lam - x)
    times 2 h u then stays smooth, where the node's rounding alone moves the
    first node's integrand by 4e-11 (a panel of 0.2 beside k = 2 pi)."""
    u = (gx + 1) / 2
    lam = x + side * h * u * u
    if rounded:
        u = np.sqrt((lam - x) / (side * h))
    wt = gw / 2 * 2 * h * u
    order = np.argsort(lam)
    return lam[order].astype(np.complex128), wt[order].astype(np.complex128)


def axis_rule(med: Media, hts: Heights, rho_max: float, end: float, scale: float,
              gx: FloatArray, gw: FloatArray) -> Optional[List[Tuple[ComplexArray, ComplexArray]]]:
    """Panels on the real axis [0, end].  `scale` multiplies every panel's
    length (1 for the rule, 1/2 for its check).  None when it would take more
    than MAX_NODES nodes."""
    knots = [0.0] + [x for x in med.on_axis if 0 < x < end] + [end]
    subs = set(med.on_axis)
    alive_from = med.reach
    panels: List[Tuple[ComplexArray, ComplexArray]] = []
    budget = MAX_NODES // gx.size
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
                reg = _axis_rate(med, hts, rho_max, side_end * 0.5, alive_from)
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
            panels.append(_sqrt_panel(u, h_l, +1, gx, gw, med.rounded_jacobian))
        a, b = u + h_l, v - h_r
        while a < b:
            rate = max(_axis_rate(med, hts, rho_max, a, alive_from),
                       _axis_rate(med, hts, rho_max, min(b, a + scale * PANEL_RAD / max(
                           _axis_rate(med, hts, rho_max, a, alive_from), 1e-300)), alive_from))
            h = min(b - a, scale * PANEL_RAD / max(rate, 1e-300))
            while not _clear(a, a + h, med.singular, med.poles) and h > 1e-12 * max(1.0, b):
                h *= 0.7
            if b - (a + h) < 1e-3 * h:
                h = b - a
            panels.append(_gauss_panel(a, a + h, gx, gw))
            a = a + h
            if len(panels) > budget:
                return None
        if h_r:
            panels.append(_sqrt_panel(v, h_r, -1, gx, gw, med.rounded_jacobian))
    return panels


def _integrand_size(med: Media, gap: float, lam: float) -> float:
    p, gp, gm = med.factors(med.k_p, med.k_m, np.array([complex(lam)]))
    with np.errstate(all="ignore"):
        # the slowest-decaying row: z = z_min, zp = zp_max, split as the gap
        size = float(np.max(np.abs(p[0]))) * math.exp(-gap * min(gp[0].real, gm[0].real))
    return size if math.isfinite(size) else math.inf


def truncation(med: Media, hts: Heights, efolds: float) -> float:
    """Where the slowest-decaying row's integrand has fallen `efolds` e-folds
    below its size near the branch points (the height factors decay at least
    like exp(-(z - zp) min(Re gp, Re gm)))."""
    gap = hts.gap_min
    base = max(med.reach, 1e-300)
    ref = max(_integrand_size(med, gap, base * f) for f in (0.25, 0.5, 0.75, 1.0, 1.25))
    end = base * CUT_MARGIN + efolds / gap
    for _ in range(60):
        if _integrand_size(med, gap, end) * max(1.0, 1.0 / gap) <= math.exp(-efolds) * ref:
            return end
        end = end + efolds / gap
    return end


def ray_rule(med: Media, hts: Heights, origin: float, rho_lo: float, rho_hi: float, up: bool,
             efolds: float, scale: float, gx: FloatArray, gw: FloatArray
             ) -> Optional[List[Tuple[ComplexArray, ComplexArray]]]:
    """Panels on the ray origin + t e^{+-i pi/4}, t in [0, T], for the Hankel
    weight of kind 1 (up) or 2 (down).  Along the ray H0(lam rho) e^{-gap lam}
    turns and decays at complex rate rho + gap; a row is dead beyond
    t = sqrt(2) efolds / (rho + gap), so the panels grow once the fastest rows
    are dead, and the ray ends where the slowest is."""
    direction = cmath.exp((1j if up else -1j) * math.pi / 4)
    slow = rho_lo + hts.gap_min
    fast = rho_hi + hts.gap_max + hts.zp_abs_max * 0
    if slow <= 0:
        return None
    end = math.sqrt(2) * (efolds + 2 * math.log(max(2.0, efolds / slow))) / slow
    sings = list(med.singular) + [0j]
    panels: List[Tuple[ComplexArray, ComplexArray]] = []
    t = 0.0
    budget = MAX_NODES // gx.size
    while t < end:
        live = min(fast, math.sqrt(2) * efolds / max(t, 1e-300))
        live = max(live, slow)
        h = min(end - t, scale * PANEL_RAD / live)
        # and near the origin: clear of the singularities (and of lam = 0,
        # the Hankel function's logarithm)
        while not _clear(origin + t * direction, origin + (t + h) * direction, sings,
                         med.poles) and h > 1e-12:
            h *= 0.7
        if end - (t + h) < 1e-3 * h:
            h = end - t
        half, mid = h / 2, t + h / 2
        tt = mid + half * gx
        panels.append(((origin + tt * direction).astype(np.complex128),
                       (half * gw * direction).astype(np.complex128)))
        t += h
        if len(panels) > budget:
            return None
    return panels


@dataclass
class Band:
    rows: IntArray          # indices into the grid's rho axis
    rule: Rule
    check: Rule
    lo: float = 0.0         # the rho the rules were laid for (real: lo = -1)
    hi: float = 0.0
    hts: Optional["Heights"] = None
    scale: float = 1.0      # panel lengths relative to the first rules


def _lay(med: Media, hts: Heights, lo: float, hi: float, scale: float,
         rule_only: bool = False, check_only: bool = False
         ) -> Tuple[Optional[Rule], Optional[Rule]]:
    """A band's rule and its check: the check with half the panels' length
    and more e-folds.  lo < 0: one real-axis rule out to the truncation
    (also rho = 0, where hi = 0)."""
    gx, gw = _tasks.gauss(ORDER)
    real = lo < 0 or hi == 0
    rule = check = None
    if not check_only:
        rule = _rule_real(med, hts, hi, DECAY_EFOLDS, scale, gx, gw) if real else \
            _rule_banded(med, hts, lo, hi, DECAY_EFOLDS, scale, gx, gw)
        if rule is None or rule_only:
            return rule, None
    check = _rule_real(med, hts, hi, DECAY_EFOLDS_CHECK, scale / 2, gx, gw) if real else \
        _rule_banded(med, hts, lo, hi, DECAY_EFOLDS_CHECK, scale / 2, gx, gw)
    return rule, check


def _heights(z: FloatArray, zp: FloatArray) -> Heights:
    gaps = z[:, None] - zp[None, :]
    return Heights(float(z.max()), float(np.abs(zp).max()), float(gaps.min()), float(gaps.max()))


def _rule_real(med: Media, hts: Heights, rho_max: float, efolds: float, scale: float,
               gx: FloatArray, gw: FloatArray) -> Optional[Rule]:
    if hts.gap_min <= 0:
        return None
    end = truncation(med, hts, efolds)
    panels = axis_rule(med, hts, rho_max, end, scale, gx, gw)
    if panels is None:
        return None
    return _concat([(lam, w, KIND_J0) for lam, w in panels])


def _rule_banded(med: Media, hts: Heights, rho_lo: float, rho_hi: float, efolds: float,
                 scale: float, gx: FloatArray, gw: FloatArray) -> Optional[Rule]:
    cut = CUT_MARGIN * med.reach
    head = axis_rule(med, hts, rho_hi, cut, scale, gx, gw)
    up = ray_rule(med, hts, cut, rho_lo, rho_hi, True, efolds, scale, gx, gw)
    down = ray_rule(med, hts, cut, rho_lo, rho_hi, False, efolds, scale, gx, gw)
    if head is None or up is None or down is None:
        return None
    parts = [(lam, w, KIND_J0) for lam, w in head]
    parts += [(lam, w, KIND_H1) for lam, w in up] + [(lam, w, KIND_H2) for lam, w in down]
    rule = _concat(parts)
    return rule if rule.size <= MAX_NODES else None


@dataclass
class Plan:
    bands: List[Band]
    leftover: IntArray      # rho indices the engine does not serve
    cost: float             # model seconds


# Cost model of the NumPy product (seconds per unit), measured on one thread.
COST_PRODUCT = 0.25e-9      # per real multiply-add (rho x node x height x 12)
COST_WEIGHT = 40e-9         # per Bessel/Hankel value (rho x node)
COST_HEIGHT = 40e-9         # per height factor (node x height)
COST_BAND = 0.7e-3          # laying a band's rules and its estimate's calls


def _band_cost(rule: Rule, a: int, bc: int) -> float:
    m = rule.size
    real = bool(np.all(rule.kind == KIND_J0) and np.all(rule.lam.imag == 0))
    prod = a * m * bc * 12 * (1 if real else 2)
    return COST_PRODUCT * prod + COST_WEIGHT * a * m * (1 if real else 3) + COST_HEIGHT * m * bc \
        + COST_BAND


def _partition(rho: FloatArray) -> List[IntArray]:
    """Rows of rho > 0 in bands at most BAND_RATIO wide (rho sorted), or of
    at most MIN_BAND_ROWS rows where that is wider: a band's height table
    costs as much as the products of a few rows, so a band of one or two
    rows would pay mostly for its table."""
    pos = np.flatnonzero(rho > 0)
    out: List[IntArray] = []
    i = 0
    while i < pos.size:
        j = int(np.searchsorted(rho, rho[pos[i]] * BAND_RATIO, side="right")) - 1
        j = max(j, int(pos[i]), min(int(pos[i]) + MIN_BAND_ROWS - 1, int(pos[-1])))
        out.append(np.arange(int(pos[i]), j + 1, dtype=np.int64))
        i = int(np.searchsorted(pos, j + 1))
    return out


def _with_checks(med: Media, plan: Plan) -> Plan:
    """The plan's check rules (laid only for the layout chosen)."""
    bands: List[Band] = []
    left = list(plan.leftover.tolist())
    for band in plan.bands:
        assert band.hts is not None
        check = _lay(med, band.hts, band.lo, band.hi, band.scale, check_only=True)[1]
        if check is None:
            left.extend(band.rows.tolist())
        else:
            bands.append(Band(band.rows, band.rule, check, band.lo, band.hi, band.hts,
                              band.scale))
    return Plan(bands, np.array(sorted(left), dtype=np.int64), plan.cost)


def lay_bands(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
              med: Optional[Media] = None) -> Plan:
    """The cheaper of the two layouts for the grid rho x z x zp (sorted
    axes, finite).  Rows of rho whose rule cannot be laid are left over.
    The real-axis rule is laid first when its length bound is below a lower
    bound of the bands' cost, and the bands only when its cost is not below
    that bound; checks only for the layout chosen.  `med` (by default the
    six integrals') says whose integrand the truncation follows."""
    med = Media.of(k_p, k_m) if med is None else med
    hts = _heights(z, zp)
    a, bc = rho.size, z.size * zp.size
    all_rows = np.arange(a, dtype=np.int64)
    parts = _partition(rho)
    zero = all_rows[rho == 0]
    # a guess of the bands' cost, on the low side: each head its periods of
    # J0 and the two panels beside a branch point, the rays eight panels
    # each (measured: 23 to 52 panels a band on the glass, silicon and
    # gold maps); where the real-axis rule costs less, the bands are not laid
    cut = CUT_MARGIN * med.reach
    bound = 0.0
    for rows in parts:
        m_min = ORDER * (math.ceil(cut * float(rho[rows[-1]]) / PANEL_RAD) + 2 + 16)
        bound += _band_cost(Rule(np.zeros(m_min, dtype=np.complex128),
                                 np.ones(1, dtype=np.complex128), np.ones(1, dtype=np.int64)),
                            rows.size, bc)
    real: Optional[Plan] = None
    guess = math.inf
    if hts.gap_min > 0 and a:
        end = truncation(med, hts, DECAY_EFOLDS)
        nodes = ORDER * end * float(rho[-1]) / PANEL_RAD
        if nodes <= MAX_NODES:
            guess = _band_cost(Rule(np.zeros(int(nodes) + 1, dtype=np.complex128),
                                    np.zeros(1, dtype=np.complex128),
                                    np.zeros(1, dtype=np.int64)), a, bc)

    def lay_real() -> Optional[Plan]:
        rule = _lay(med, hts, -1.0, float(rho[-1]), 1.0, rule_only=True)[0]
        if rule is None:
            return None
        return Plan([Band(all_rows, rule, rule, -1.0, float(rho[-1]), hts)],
                    np.zeros(0, dtype=np.int64), _band_cost(rule, a, bc))

    if guess <= bound:
        real = lay_real()
        if real is not None and real.cost <= bound:
            return _with_checks(med, real)
    # bands of rho with a head and two rays; rho = 0 on its own J0-only rule
    bands: List[Band] = []
    left: List[int] = []
    cost = 0.0
    if zero.size:
        hz = hts
        if hts.gap_min <= 0:
            gaps = (z[:, None] - zp[None, :]).ravel()
            gaps = gaps[gaps > 0]
            hz = Heights(hts.z_max, hts.zp_abs_max, float(gaps.min()) if gaps.size else 0.0,
                         hts.gap_max)
        rule = _lay(med, hz, 0.0, 0.0, 1.0, rule_only=True)[0]
        if rule is None:
            left.extend(zero.tolist())
        else:
            bands.append(Band(zero, rule, rule, 0.0, 0.0, hz))
            cost += _band_cost(rule, zero.size, bc)
    for rows in parts:
        lo, hi = float(rho[rows[0]]), float(rho[rows[-1]])
        rule = _lay(med, hts, lo, hi, 1.0, rule_only=True)[0]
        if rule is None:
            left.extend(rows.tolist())
        else:
            bands.append(Band(rows, rule, rule, lo, hi, hts))
            cost += _band_cost(rule, rows.size, bc)
    banded = Plan(bands, np.array(sorted(left), dtype=np.int64), cost)
    if real is None and (banded.leftover.size or guess < banded.cost):
        real = lay_real()
    if real is not None and (banded.leftover.size or real.cost < banded.cost):
        return _with_checks(med, real)
    return _with_checks(med, banded)


# ---------------------------------------------------------------- the engine

@dataclass
class GridResult:
    values: ComplexArray     # (a, b, c, 6), or the product's components
    error: FloatArray        # (a, b, c) relative estimate; NaN where not served
    served: BoolArray        # (a,) rows of rho the engine computed
    bands: List["Band"] = field(default_factory=list)   # as laid last (refined)


def _row_size(values: ComplexArray) -> FloatArray:
    size: FloatArray = np.max(np.abs(values), axis=-1)
    return size


def evaluate(k_p: float, k_m: complex, rho: FloatArray, z: FloatArray, zp: FloatArray,
             n_threads: int, plan: Optional[Plan] = None, rtol: float = math.inf,
             product: Callable[..., ComplexArray] = grid_six, med: Optional[Media] = None
             ) -> GridResult:
    """Values and estimates on the grid rho x z x zp (sorted finite axes).
    A band where more than REFINE_SHARE of the points miss `rtol` is laid
    again with panels half as long, up to REFINE_MAX times (its rule and its
    check alike); the few points that miss it otherwise are the caller's.
    `product` (grid_six's arguments, values (a, b, c, N)) and `med` (as for
    lay_bands) say which integrals: by default the six."""
    if med is None:
        med = Media.of(k_p, k_m)
    if plan is None:
        plan = lay_bands(k_p, k_m, rho, z, zp, med)
    a, b, c = rho.size, z.size, zp.size
    single = len(plan.bands) == 1 and plan.bands[0].rows.size == a
    values: Optional[ComplexArray] = None
    error = np.full((0 if single else a, b, c), math.nan)
    served = np.zeros(a, dtype=bool)
    source = (z == 0)[None, :, None] & (zp == 0)[None, None, :]
    laid: List[Band] = []
    for band in plan.bands:
        rows = band.rows
        r = rho[rows]
        for attempt in range(REFINE_MAX + 1):
            rule = band.rule
            vals = product(k_p, k_m, rule.lam, rule.w, rule.kind, r, z, zp, n_threads)
            # the source point's cell (R = 0) has no value: NaN, so that it
            # stands for nothing in the estimate either
            vals[(r == 0)[:, None, None] & source] = complex(math.nan, math.nan)
            est = estimate(k_p, k_m, band, r, z, zp, vals, n_threads, product)
            missed = np.count_nonzero(est > rtol)
            if missed <= REFINE_SHARE * est.size or attempt == REFINE_MAX or band.hts is None:
                break
            finer, check = _lay(med, band.hts, band.lo, band.hi, band.scale / 2)
            if finer is None or check is None:
                break
            band = Band(rows, finer, check, band.lo, band.hi, band.hts, band.scale / 2)
        if single:                      # the whole grid: no copy of it
            values, error = vals, est
        else:
            if values is None:
                values = np.full((a,) + vals.shape[1:], complex(math.nan, math.nan))
            values[rows] = vals
            error[rows] = est
        served[rows] = True
        laid.append(band)
    if values is None:                  # no band
        values = np.full((a, b, c, 6), complex(math.nan, math.nan))
    return GridResult(values, error, served, laid)


def _finite_or_nan(x: FloatArray) -> FloatArray:
    return np.where(np.isfinite(x), x, np.nan)


def _stride(n: int) -> IntArray:
    """Every TOP_STRIDE-th index of n, and the last."""
    picked: IntArray = np.unique(np.append(np.arange(0, n, TOP_STRIDE), n - 1)).astype(np.int64)
    return picked


def _between(picked: IntArray, d: FloatArray, n: int) -> FloatArray:
    """d at the picked indices spread over all n: each index takes the
    larger value of the two picked ones around it."""
    right = np.minimum(np.searchsorted(picked, np.arange(n)), picked.size - 1)
    left = np.maximum(right - 1, 0)
    out: FloatArray = np.fmax(d[left], d[right])
    return out


def estimate(k_p: float, k_m: complex, band: Band, r: FloatArray, z: FloatArray,
             zp: FloatArray, vals: ComplexArray, n_threads: int,
             product: Callable[..., ComplexArray] = grid_six) -> FloatArray:
    """Every point's relative error estimate from the check rule on the
    band's two lowest heights (all rho) and its two largest rho (all
    heights): the truncation error is largest at the smallest z - zp, the
    resolution error at the largest rho.  Two of each, so that a point the
    rule happens to hit well does not stand for its neighbours alone (and
    the source point, whose cell is NaN, does not hide its row)."""
    check = band.check
    top = np.arange(max(0, r.size - 2), r.size)
    low = np.arange(0, min(2, z.size))          # z is sorted
    # every TOP_STRIDE-th rho at the lowest heights and every TOP_STRIDE-th
    # height at the top rho (and the last of each); a point between two of
    # them takes the larger of their differences
    rows = _stride(r.size)
    heights = _stride(z.size)
    low_check = product(k_p, k_m, check.lam, check.w, check.kind, r[rows], z[low], zp,
                        n_threads)
    top_check = product(k_p, k_m, check.lam, check.w, check.kind, r[top], z[heights], zp,
                        n_threads)
    with np.errstate(all="ignore"):
        d_low = _finite_or_nan(np.max(np.abs(low_check - vals[rows][:, low]), axis=-1))
        d_top = _finite_or_nan(np.max(np.abs(top_check - vals[top][:, heights]), axis=-1))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)     # all-NaN slices stay NaN
            d_low = _between(rows, np.nanmax(d_low, axis=1), r.size)[:, None]      # (a, 1, c)
            d_top = _between(heights, np.nanmax(d_top, axis=0), z.size)[None]      # (1, b, c)
        absolute = SAFETY * np.fmax(d_low, d_top)
        size = _row_size(vals)
        rel: FloatArray = absolute / size
        # the floors a few rho at a time: their temporaries stay small
        step = max(1, FLOOR_CHUNK // max(1, z.size * zp.size))
        for i0 in range(0, r.size, step):
            part = (slice(i0, i0 + step),)
            sub = size[part]
            rr, zz, pp = (np.broadcast_to(x, sub.shape).ravel() for x in
                          (r[part][:, None, None], z[None, :, None], zp[None, None, :]))
            round_off, slow = _ladder.floors(k_p, complex(k_m), rr, zz, pp, FLOOR_LAM_MULT,
                                             sub.ravel())
            rel[part] += (round_off + slow).reshape(sub.shape) + FLOOR_SUM
        rel[~np.isfinite(size)] = math.nan
    return rel


# ---------------------------------------------------------------- routing

# Today's paths spend about this much per column of equal rho (its rules
# on two or three rungs of the ladder) and per point (six_columns at rtol
# 1e-8, one thread: 0.8 s for 200 x 200 glass points); the grid engine is
# used where its model cost is below theirs.
TODAY_PER_CALL = 2e-3
TODAY_PER_COLUMN = 0.3e-3
TODAY_PER_POINT = 15e-6
# The compiled product runs about this many times faster than the NumPy one.
COMPILED_SPEEDUP = 8.0
# Heights and distances beyond this many wavelengths of the larger medium
# are left to today's paths (their rules would be out of all proportion).
MAX_REACH = 1e4


@dataclass
class Served:
    done: BoolArray          # points (of the flat input) the engine answered
    values: ComplexArray     # (count, 6) their rows (the product's components)
    error: FloatArray        # (count,) their relative estimates


def find_grid(r: FloatArray, h: FloatArray, hp: FloatArray, k_max: float
              ) -> Optional[Tuple[BoolArray, FloatArray, FloatArray, FloatArray, IntArray]]:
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
    zp_u = np.unique(hp[ok])
    if zp_u.size > MAX_ZP:
        return None
    rho_u, ir = np.unique(r[ok] + 0.0, return_inverse=True)
    z_u, iz = np.unique(h[ok] + 0.0, return_inverse=True)
    izp = np.searchsorted(zp_u, hp[ok])
    cells = rho_u.size * z_u.size * zp_u.size
    code = (ir.reshape(-1) * z_u.size + iz.reshape(-1)) * zp_u.size + izp
    distinct = np.unique(code).size
    if cells > 2 * distinct or distinct < MIN_POINTS:
        return None
    return ok, rho_u, z_u, zp_u, code.astype(np.int64)


def serve(k_p: float, k_m: complex, r: FloatArray, h: FloatArray, hp: FloatArray, rtol: float,
          n_threads: int) -> Optional[Served]:
    """The grid engine's answer for the points (flat, checked, no source
    point) that form a grid and that it serves to `rtol`; the rest, and
    everything when the points are no grid or the engine would cost more
    than today's paths, is left to the caller (None: nothing served)."""
    if _grid_six_compiled is None and _special() is None:
        return None
    found = find_grid(r, h, hp, max(k_p, abs(k_m)))
    if found is None:
        return None
    ok, rho_u, z_u, zp_u, code = found
    plan = lay_bands(k_p, k_m, rho_u, z_u, zp_u)
    if plan.leftover.size:
        return None
    speed = COMPILED_SPEEDUP if _grid_six_compiled is not None else 1.0
    today = TODAY_PER_CALL + TODAY_PER_COLUMN * rho_u.size + TODAY_PER_POINT * np.count_nonzero(ok)
    if plan.cost / speed > today:
        return None
    res = evaluate(k_p, k_m, rho_u, z_u, zp_u, n_threads, plan, rtol)
    return pick(res, ok, code, rtol, r.size)


def pick(res: GridResult, ok: BoolArray, code: IntArray, rtol: float, n: int) -> Served:
    """The points of find_grid's (mask `ok` of n points, cells `code`) that
    the engine's result serves to `rtol` (finite rows)."""
    flat = res.values.reshape(-1, res.values.shape[-1])
    flat_err = res.error.reshape(-1)
    # a map in C order is its own grid: no copy of the rows then
    whole = code.size == flat_err.size and bool(np.all(code == np.arange(code.size)))
    vals = flat if whole else flat[code]
    err = flat_err if whole else flat_err[code]
    good = (err <= rtol) & np.isfinite(vals).all(axis=1)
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


def component_error(values: ComplexArray, error: FloatArray) -> FloatArray:
    """Each component's estimated error relative to itself, from the row's:
    the row's estimate bounds every component's absolute error by error times
    the row's largest component, over that component's own size (0 where
    both are 0, inf for a component that is 0 alone, NaN for rows that are
    not finite)."""
    with np.errstate(all="ignore"):
        absolute = (error * np.abs(values).max(axis=1))[:, None]
        rel: FloatArray = np.where(absolute == 0.0, 0.0, absolute / np.abs(values))
    rel[~np.isfinite(values).all(axis=1)] = np.nan
    return rel
