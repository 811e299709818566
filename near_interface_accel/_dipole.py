"""The electric field above the interface of a point dipole below it: the
transmitted dyadic Green's function G, built from spectral integrals with
J0 and J1 weights (`_near_interface_accel_fields`): on the batch path's
contour point by point, on the grid engine for maps (_field_grid), and on
the column path's fixed rules for points that share their rho.

Derivation (time dependence e^{+i omega t}, outgoing e^{-ikR}).  In the lower
medium the dipole's field is E = (k_m^2 I + grad grad) g_m p / (4 pi eps_0
eps_m), g_m = e^{-i k_m R}/R, and Weyl's expansion writes g_m as plane
waves, g_m = (1/2 pi) int d^2kappa e^{-i kappa.(r - r')_t} e^{-gamma_m |z - zp|}/gamma_m
with gamma = sqrt(lam^2 - k^2) (the package's branch), lam = |kappa|.  A
wave going up, of wave vector K_m = kappa + k_zm z-hat (k_z = -i gamma),
carries (k_m^2 I - K_m K_m)/gamma_m = (k_m^2/gamma_m)(s s + p_m p_m), with
the TE vector s = z-hat x kappa-hat and the TM vectors
p = (k_z kappa-hat - lam z-hat)/k.  Crossing the interface, s keeps its
direction with Fresnel's t_s = 2 gamma_m/(gamma_m + gamma_p), p_m becomes
p_p with t_p = 2 k_m k_p gamma_m / D, D = k_m^2 gamma_p + k_p^2 gamma_m, and
the wave picks up exp(zp gamma_m - z gamma_p).  With N = 2 lam E, E that
height factor, the azimuthal integrals (1/2pi) int e^{-i x cos psi}
{1, cos psi, cos 2psi} dpsi = {J0, -i J1, -J2}(x) and J0 + J2 = 2 J1(x)/x
give, in the frame (rho-hat, phi-hat, z-hat) of the horizontal offset and
with J0 = J0(lam rho), J1x = J1(lam rho)/(lam rho),

    G_rr   / k_m^2 = int [P_0 J1x + P_4 (J0 - J1x)] dlam
    G_phph / k_m^2 = int [P_0 (J0 - J1x) + P_4 J1x] dlam
    G_rz   / k_m^2 = int gamma_p lam^2 P_1 rho J1x dlam   ( = d_rho d_z I_1)
    G_zr   / k_m^2 = int gamma_m lam^2 P_1 rho J1x dlam   ( = -d_rho d_zp I_1)
    G_zz   / k_m^2 = int lam^2 P_1 J0 dlam                 ( = k_p^2 I_1 - I_3 - I_4)

with the package's P_0 = N/(gamma_p + gamma_m), P_1 = N/D,
P_4 = -gamma_p gamma_m P_1 (so G_rr + G_phph = k_m^2 (I_0 + I_4), and
G_zr - G_rz = k_m^2 d_rho I_2).  G_rphi = G_phir = G_phiz = G_zphi = 0.
In Cartesian axes, with (cos phi, sin phi) = (x, y)/rho:

    G_xx = G_rr c^2 + G_phph s^2     G_xy = G_yx = (G_rr - G_phph) c s
    G_yy = G_rr s^2 + G_phph c^2     G_xz = G_rz c,  G_yz = G_rz s
    G_zx = G_zr c,  G_zy = G_zr s,   G_zz

For equal media t_s = t_p = 1 and G = (k^2 I + grad grad) e^{-ikR}/R, and
E = G p / (4 pi eps_0 eps_m) is the field of the dipole moment p."""

from __future__ import annotations

import math
import warnings
from typing import Literal, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

import _near_interface_accel_fields as _fields

from . import _checks, _field_grid, _grid, _ladder, _portable, _run, _tasks

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]

# Points per call of the extension: Ctrl-C takes effect between calls.
POINTS_PER_TASK = 256
# Beyond k_max R = 1e7 a point is not integrated: its tensor is NaN and an
# AccuracyWarning says so.  There a point costs 10 s on the batch path and
# its error estimate reaches 1e-6 (the rounding of the nodes' phase
# lam rho, 1e-16 lam rho each, adds up); at 1e8 a point near the interface
# took four minutes, and huge offsets (1e300) thirteen seconds for a NaN.
KR_MAX = 1e7
BATCH_ORDER = 16
# Beyond k_max rho = 100 the engines carry the nodes' phases lam rho in
# double-double (KV_PHASE_DD_FROM of the compiled kernels).
PHASE_DD_FROM = 100.0
DEFAULT_DEPTH = 20
NAN = complex(math.nan, math.nan)


def _hypot_low(x: FloatArray, y: FloatArray, rho: FloatArray) -> FloatArray:
    """The low parts of the distances: rho + rho_lo = sqrt(x^2 + y^2) to
    about 1e-32 rho, for rho = hypot(x, y) rounded (0 where rho is 0 or not
    finite).  One Newton step, rho_lo = (x^2 + y^2 - rho^2)/(2 rho), on
    operands scaled by a power of two (exactly) so that rho lies in
    [1/2, 1): each square is split exactly into a double and its rounding
    error (Dekker's product by Veltkamp's splitting) and the residual is
    summed with the rounding errors of its sums.  Far out the phases lam rho
    need rho to better than its half ulp (7e-12 radians at 1e4 wavelengths
    off the vertical)."""
    def split(v: FloatArray) -> Tuple[FloatArray, FloatArray]:
        c = 134217729.0 * v                    # 2^27 + 1
        hi = c - (c - v)
        return hi, v - hi

    def square(v: FloatArray) -> Tuple[FloatArray, FloatArray]:
        p = v * v
        hi, lo = split(v)
        return p, (((hi * hi - p) + hi * lo) + lo * hi) + lo * lo

    def sum_err(a: FloatArray, b: FloatArray, s: FloatArray) -> FloatArray:
        bb = s - a
        return (a - (s - bb)) + (b - bb)

    with np.errstate(all="ignore"):
        scale = np.ldexp(1.0, -np.frexp(rho)[1])
        a, b, r = np.abs(x) * scale, np.abs(y) * scale, rho * scale
        pa, ea = square(a)
        pb, eb = square(b)
        pr, er = square(r)
        s1 = pa + pb
        s2 = s1 - pr
        rest = (sum_err(pa, pb, s1) + sum_err(s1, -pr, s2)) + ((ea + eb) - er)
        lo = (s2 + rest) / (2.0 * r) / scale
    ok = np.isfinite(lo) & (rho > 0) & np.isfinite(rho)
    return np.where(ok, lo, 0.0)


def _task(c: _tasks.BatchControls, rho: FloatArray, z: FloatArray, zp: FloatArray,
          rho_lo: Optional[FloatArray] = None
          ) -> Tuple[ComplexArray, FloatArray, npt.NDArray[np.bool_]]:
    """The five cylindrical components (over k_m^2) of a chunk of points
    (rho + rho_lo their distances from the vertical through the dipole, as
    double-doubles; rho_lo None: 0), each point's error estimate relative to its largest
    component, and whether every bisection leaf met rtol.  As the six
    integrals' batch task: a point whose first estimate exceeds rtol is
    integrated again with four more Gauss points and a tighter tolerance,
    and keeps the second values with the smaller of their own estimate and
    ten times the two evaluations' difference."""
    def call(rtol: float, rule: Tuple[FloatArray, FloatArray], r: FloatArray, h: FloatArray,
             hp: FloatArray, r_lo: FloatArray
             ) -> Tuple[ComplexArray, FloatArray, npt.NDArray[np.bool_]]:
        v, e, m = _fields.dipole_batch(c.k_p, c.k_m, r, h, hp, rtol, c.lam_mult, c.depth,
                                       c.detour, *rule, c.n_threads, rho_lo=r_lo)
        return v, _tasks.relative_error(v, e), m

    if rho_lo is None:
        rho_lo = np.zeros(rho.size)
    values, error, met = call(c.rtol, (c.gx, c.gw), rho, z, zp, rho_lo)
    redo = np.flatnonzero(met & (error > c.rtol))
    if redo.size:
        tighter = max(c.rtol * _tasks.SECOND_RTOL_FACTOR, min(c.rtol, _tasks.SECOND_RTOL_MIN))
        rule = _tasks.gauss(c.gx.size + _tasks.SECOND_ORDER_STEP)
        v, e, m = call(tighter, rule, rho[redo], z[redo], zp[redo], rho_lo[redo])
        with np.errstate(all="ignore"):
            apart = (_tasks.SECOND_SAFETY * _portable.magnitude(v - values[redo]).max(axis=1)
                     / _portable.magnitude(v).max(axis=1))
        e = np.fmin(e, apart)
        keep = m & np.isfinite(e)
        at = redo[keep]
        values[at], error[at] = v[keep], e[keep]
    return values, error, met


def _batch_rows(c: _tasks.BatchControls, rho: FloatArray, z: FloatArray, zp: FloatArray
                ) -> _tasks.BatchResult:
    """The batch path's rows as a column task takes them (_tasks.Family):
    estimates relative to the row's largest component, against the truth."""
    values, rel, met = _task(c, rho, z, zp)
    with np.errstate(all="ignore"):
        absolute = rel * _portable.magnitude(values).max(axis=1)
    each = _tasks.component_relative(values, np.repeat(absolute[:, None], COMPONENTS, axis=1))
    return _tasks.BatchResult(values, _ladder.against_truth(rel), met,
                              _ladder.against_truth(each), np.zeros(rho.size))


# The field on the column path: its rows, its raw entry and batch rows, and
# what it costs over the six integrals' (a batch point 1.5 times, measured
# 1.47; a rule's build 1.9 times: J1 and H1 beside J0 and H0, the dipole
# node kernel; the member sums the same).
COMPONENTS = 5
FAMILY = _tasks.Family(components=COMPONENTS, columns=_fields.dipole_columns,
                       batch=_batch_rows, batch_factor=1.5, build_factor=1.9)
# The field climbs the six integrals' ladder, estimates and all: its rows
# share the contour and its singularities, so the contraction that the panels
# beside a branch point predict (_ladder.ellipse) bounds its steps too.
LADDER = _ladder.LADDER


def _columns(controls: _tasks.BatchControls, rho: FloatArray, z: FloatArray, zp: FloatArray,
             cut: float, show: bool) -> Tuple[ComplexArray, FloatArray, npt.NDArray[np.bool_]]:
    """Points in columns of equal rho on the column path's ladder, climbed
    as six_columns(p="auto") climbs it (rows, estimates and, for the rows
    the batch path took, whether their bisection met rtol); each row's
    estimate raw, relative to its largest component, as _task's."""
    from . import COLUMN_RULE_WEIGHT, DEFAULT_ORDER, _Columns, gauss_rule

    n = rho.size
    gx, gw = gauss_rule(DEFAULT_ORDER)
    cc = _tasks.ColumnControls(k_p=controls.k_p, k_m=controls.k_m, lam_mult=cut,
                               detour=controls.detour, n_threads=controls.n_threads, gx=gx, gw=gw)
    auto = _tasks.AutoControls(rtol=controls.rtol, ladder=LADDER, batch=controls,
                               family=FAMILY)
    cols = _Columns(rho)
    zs, zps = z[cols.order], zp[cols.order]
    tasks, weights = [], []
    for c0, c1 in cols.chunks():
        m0, m1 = cols.offsets[c0], cols.offsets[c1]
        tasks.append((cc, cols.rho[c0:c1], cols.offsets[c0:c1 + 1] - m0, zs[m0:m1], zps[m0:m1],
                      auto))
        weights.append(int(m1 - m0) + COLUMN_RULE_WEIGHT * (c1 - c0))
    bar = _run.make_bar(show, n, "dipole_field")
    try:
        results = _run.run(_tasks.columns_auto_task, tasks, weights, bar=bar, client=None)
    finally:
        bar.close()
    values = np.empty((n, COMPONENTS), dtype=np.complex128)
    error = np.empty(n)
    met = np.empty(n, dtype=bool)
    values[cols.order] = np.concatenate([res.values for res in results])
    est = np.concatenate([res.error for res in results])
    # the estimates back from against the truth, e / (1 + e) (inf: 1)
    with np.errstate(all="ignore"):
        error[cols.order] = np.where(np.isinf(est), 1.0, est / (1.0 + est))
    met[cols.order] = np.concatenate([res.batch_met for res in results])
    return values, error, met


def _geometry(x: npt.ArrayLike, y: npt.ArrayLike, z: npt.ArrayLike, zp: npt.ArrayLike
              ) -> Tuple[Tuple[int, ...], FloatArray, FloatArray, FloatArray, FloatArray,
                         Tuple[FloatArray, FloatArray, FloatArray]]:
    """Broadcast shape and flat float64 copies of x, y, z, zp, and the
    checked arrays before broadcasting (hypot(x, y), z, zp); refused here,
    naming the argument and the first bad index of its own shape: an observer
    below the interface (z < 0 or NaN) or a source above it (zp > 0 or NaN)."""
    ax, ay = _checks._real_array("x", x), _checks._real_array("y", y)
    az, azp = _checks._real_array("z", z), _checks._real_array("zp", zp)
    try:
        shape = np.broadcast_shapes(ax.shape, ay.shape, az.shape, azp.shape)
    except ValueError:
        raise ValueError(f"x, y, z and zp do not broadcast together: shapes {ax.shape}, "
                         f"{ay.shape}, {az.shape} and {azp.shape}") from None
    _checks._refuse_first("z", az, ~(az >= 0), "z (observation height) must be >= 0 (and not "
                          "NaN): the observer is in the upper medium")
    _checks._refuse_first("zp", azp, ~(azp <= 0), "zp (source height) must be <= 0 (and not "
                          "NaN): the dipole is in the lower medium")
    fx, fy, fz, fzp = (np.ascontiguousarray(np.broadcast_to(a, shape)).ravel()
                       for a in (ax, ay, az, azp))
    with np.errstate(all="ignore"):
        r = np.hypot(ax, ay)
    return shape, fx, fy, fz, fzp, (r, az, azp)


# Points per chunk of the tensor's array work: its temporaries stay in the
# cache and are reused, where whole-map temporaries cost their first touch
# (a map's 40000 points took 15 ms at once, a third of that in chunks).
TENSOR_CHUNK = 2048


def _columns_max(a: FloatArray, out: FloatArray) -> None:
    """out = a.max(axis=1) for a of a few columns, column by column (NaN
    propagates as there; NumPy's reduction over a short last axis is slow)."""
    np.maximum(a[:, 0], a[:, 1], out=out)
    for j in range(2, a.shape[1]):
        np.maximum(out, a[:, j], out=out)


def _tensor(cyl: ComplexArray, x: FloatArray, y: FloatArray, k_m2: complex,
            rho: Optional[FloatArray] = None
            ) -> Tuple[ComplexArray, FloatArray, FloatArray, npt.NDArray[np.bool_]]:
    """(n, 3, 3) Cartesian G from the (n, 5) cylindrical components over
    k_m^2, with each point's largest |cylindrical component|, largest |G_ij|
    and whether every G_ij is finite, chunk by chunk (rho: hypot(x, y) if
    known)."""
    n = cyl.shape[0]
    if rho is None:
        rho = np.hypot(x, y)
    G = np.empty((n, 3, 3), dtype=np.complex128)
    scale_cyl, top = np.empty(n), np.empty(n)
    finite = np.empty(n, dtype=bool)
    for i0 in range(0, n, TENSOR_CHUNK):
        part = slice(i0, min(n, i0 + TENSOR_CHUNK))
        xs, ys, rs, cy, g = x[part], y[part], rho[part], cyl[part], G[part]
        with np.errstate(all="ignore"):
            on = rs > 0
            c = np.where(on, xs / rs, 1.0)
            s = np.where(on, ys / rs, 0.0)
        # complex products rounded term by term (NumPy fuses them on some CPUs)
        rr, pp, rz, zr = (_portable.cmul(cy[:, j], k_m2) for j in range(4))
        cc, ss = c * c, s * s
        np.add(rr * cc, pp * ss, out=g[:, 0, 0])
        np.add(rr * ss, pp * cc, out=g[:, 1, 1])
        np.multiply(rr - pp, c * s, out=g[:, 0, 1])
        g[:, 1, 0] = g[:, 0, 1]
        np.multiply(rz, c, out=g[:, 0, 2])
        np.multiply(rz, s, out=g[:, 1, 2])
        np.multiply(zr, c, out=g[:, 2, 0])
        np.multiply(zr, s, out=g[:, 2, 1])
        g[:, 2, 2] = _portable.cmul(cy[:, 4], k_m2)
        flat = g.reshape(-1, 9)
        _columns_max(_portable.magnitude(cy), scale_cyl[part])
        _columns_max(_portable.magnitude(flat), top[part])
        ok = np.isfinite(flat)
        fin = finite[part]
        np.logical_and(ok[:, 0], ok[:, 1], out=fin)
        for j in range(2, 9):
            np.logical_and(fin, ok[:, j], out=fin)
    return G, scale_cyl, top, finite


@overload
def dipole_field(k_p: complex, k_m: complex, x: npt.ArrayLike, y: npt.ArrayLike,
                 z: npt.ArrayLike, zp: npt.ArrayLike, *, rtol: float = ...,
                 lam_mult: Optional[float] = ..., depth: int = ..., detour: float = ...,
                 order: int = ..., n_threads: int = ...,
                 full_output: Literal[False] = ..., progress: bool = ...) -> ComplexArray: ...


@overload
def dipole_field(k_p: complex, k_m: complex, x: npt.ArrayLike, y: npt.ArrayLike,
                 z: npt.ArrayLike, zp: npt.ArrayLike, *, rtol: float = ...,
                 lam_mult: Optional[float] = ..., depth: int = ..., detour: float = ...,
                 order: int = ..., n_threads: int = ...,
                 full_output: Literal[True], progress: bool = ...
                 ) -> Tuple[ComplexArray, FloatArray]: ...


@overload
def dipole_field(k_p: complex, k_m: complex, x: npt.ArrayLike, y: npt.ArrayLike,
                 z: npt.ArrayLike, zp: npt.ArrayLike, *, rtol: float = ...,
                 lam_mult: Optional[float] = ..., depth: int = ..., detour: float = ...,
                 order: int = ..., n_threads: int = ...,
                 full_output: bool, progress: bool = ...
                 ) -> Union[ComplexArray, Tuple[ComplexArray, FloatArray]]: ...


def dipole_field(k_p: complex, k_m: complex, x: npt.ArrayLike, y: npt.ArrayLike,
                 z: npt.ArrayLike, zp: npt.ArrayLike, *, rtol: float = 1e-8,
                 lam_mult: Optional[float] = None, depth: int = DEFAULT_DEPTH,
                 detour: float = 0.3, order: int = BATCH_ORDER, n_threads: int = 0,
                 full_output: bool = False, progress: bool = False
                 ) -> Union[ComplexArray, Tuple[ComplexArray, FloatArray]]:
    """The transmitted dyadic Green's function of a point dipole below the
    interface, at observers above it.

    G[..., i, j] is E_i for a unit dipole along axis j, normalised so that
    for equal media G = (k^2 I + grad grad) e^{-ikR}/R exactly: the field of
    a dipole moment p at (0, 0, zp) in the lower medium is
    E = G . p / (4 pi eps_0 eps_m) at (x, y, z) in the upper one
    (nonmagnetic media, time dependence e^{+i omega t}).  The module's
    docstring derives G from TE and TM plane waves with Fresnel's
    transmission coefficients and gives the integrals of each component.

    Parameters
    ----------
    k_p, k_m : wavenumbers of the upper and lower media, as for `six_batch`
        (k_p real > 0; Re k_m >= 0, Im k_m <= 0).
    x, y : horizontal offsets of the observer from the dipole (any real
        values; NaN or infinite offsets give a NaN tensor, and so do points
        farther than k R = 1e7, k = max(k_p, |k_m|), with an
        AccuracyWarning: there the rounding of the phase leaves no accurate
        digits in reasonable time).
    z : observer's height, >= 0.   zp : dipole's height, <= 0.
        x, y, z and zp broadcast together.  The observer on the dipole
        (x = y = 0, z = zp = 0: R = 0) gets a NaN tensor and a
        SourcePointWarning.
    rtol, lam_mult, depth, detour, order, n_threads : as for `six_batch`
        (same ranges and defaults; lam_mult=None, the default, is the
        automatic cut just past the singularities): every adaptive piece of
        every point meets rtol against its own size.  With the defaults of
        lam_mult, depth and order, maps (the points' rho, z and zp a grid
        with at most four zp, as for `six_batch`) go to the grid engine, and
        points that share their rho with others to the column path's ladder
        of fixed rules, where their cost models win; each point there has
        its own estimate, and points whose estimate misses rtol go on to the
        batch path.
    full_output : also return each point's error estimate relative to the
        largest entry of the point's true G (inf: no digits; NaN where G is
        not computed).
    progress : a tqdm progress bar over chunks of points.

    Returns
    -------
    complex128 array of shape broadcast(x, y, z, zp).shape + (3, 3); with
    ``full_output=True`` the tuple (G, error).  Results do not depend on
    chunks or threads; which engine serves a point depends on the other
    points of the call (within rtol of one another).

    Warns
    -----
    SourcePointWarning for observers on the dipole; AccuracyWarning, before
    any work, for points beyond k R = 1e7 or beyond reach (as for
    `six_batch`: NaN tensors, estimate inf), and after it for points whose
    estimate exceeds rtol (far out on the interface, huge distances), that
    are not finite, or whose bisection ran out of its budget.

    Raises
    ------
    TypeError or ValueError naming the argument, before any work: strings,
    bools or complex arrays for positions, shapes that do not broadcast, an
    observer below the interface (z < 0) or a dipole above it (zp > 0), and
    the controls' ranges as for `six_batch`.
    """
    from . import (AccuracyWarning, SourcePointWarning, _beyond_reach, _Remedies,
                   _warn_batch_unsettled, gauss_rule)

    kp = _checks.check_k_p(k_p)
    km = _checks.check_k_m(k_m)
    tol = _checks.check_rtol(rtol)
    cut = _checks.check_lam_mult(lam_mult, kp, km)
    budget = _checks.check_int("depth", depth, _checks.DEPTH_MIN, _checks.DEPTH_MAX)
    bow = _checks.check_detour(detour)
    gx, gw = gauss_rule(order)
    full = _checks.check_flag("full_output", full_output)
    show = _checks.check_flag("progress", progress)
    controls = _tasks.BatchControls(
        k_p=kp, k_m=km, rtol=tol, lam_mult=cut, depth=budget, detour=bow, gx=gx, gw=gw,
        n_threads=_checks.check_int("n_threads", n_threads, 0, _checks.N_THREADS_MAX,
                                    " (0: the OpenMP runtime's own count)"))
    shape, fx, fy, fz, fzp, arrays = _geometry(x, y, z, zp)
    rho = np.ascontiguousarray(np.broadcast_to(arrays[0], shape)).ravel()
    at_source = (rho == 0) & (fz == 0) & (fzp == 0)
    count = int(np.count_nonzero(at_source))
    if count:
        first = tuple(int(i) for i in np.unravel_index(int(np.flatnonzero(at_source)[0]), shape))
        warnings.warn(f"{count} of {at_source.size} points put the observer on the dipole "
                      f"(x = y = 0, z = zp = 0: R = 0), where the field diverges; their tensors "
                      f"are NaN (the first at index {first} of the broadcast shape {shape})",
                      SourcePointWarning, stacklevel=2)
    # Non-finite positions are not integrated: their tensors are NaN.
    finite = np.isfinite(rho) & np.isfinite(fz) & np.isfinite(fzp)
    with np.errstate(all="ignore"):
        k_R = max(kp, abs(km)) * np.hypot(rho, fz - fzp)
    too_far = finite & ~(k_R <= KR_MAX)
    far_count = int(np.count_nonzero(too_far))
    if far_count:
        first = tuple(int(i) for i in np.unravel_index(int(np.flatnonzero(too_far)[0]), shape))
        warnings.warn(f"{far_count} of {too_far.size} points lie beyond k R = {KR_MAX:g} "
                      f"(k = max(k_p, |k_m|)), where the rounding of the integrand's phase "
                      f"leaves no accurate digits in reasonable time; their tensors are NaN "
                      f"(the first at index {first} of the broadcast shape {shape})",
                      AccuracyWarning, stacklevel=2)
    keep = ~at_source & finite & ~too_far
    # the rule of six_batch (indices of the broadcast shape: the points left out
    # above enter as a NaN rho, which is never beyond reach)
    beyond = _beyond_reach(shape, kp, km, np.where(keep, rho, math.nan), fz, fzp, cut, bow)
    keep &= ~beyond
    idx = np.flatnonzero(keep)
    n = idx.size
    G = np.full((fx.size, 3, 3), NAN, dtype=np.complex128) if n < fx.size else \
        np.empty((0, 3, 3), dtype=np.complex128)
    error = np.full(fx.size, math.nan)
    if n:
        r, h, hp = rho[idx], fz[idx], fzp[idx]
        # a map, a line scan, a radial profile: the grid engine, unless a
        # rule of the batch path or a cut of its contour was asked for
        defaults = order == BATCH_ORDER and budget == DEFAULT_DEPTH and lam_mult is None
        grid = _field_grid.serve(kp, km, r, h, hp, tol, controls.n_threads,
                                 arrays + (shape, keep)) if defaults else None
        rest = _grid.take(grid, np.arange(n))[0]
        rb, hb, hpb = r[rest], h[rest], hp[rest]
        rlb = _hypot_low(fx[idx][rest], fy[idx][rest], rb)
        # points that share their rho with others: the column path where
        # its cost model wins (as for six_columns), under the same
        # conditions as the grid engine; far out (k_max rho beyond
        # PHASE_DD_FROM) a distance with a low part stays on the batch
        # path, the one that takes it into the phases
        shared = np.zeros(rb.size, dtype=bool)
        if defaults and rb.size > 1:
            distinct, members = np.unique(rb + 0.0, return_counts=True)
            shared = np.isin(rb + 0.0, distinct[members > 1])
            shared &= (rlb == 0.0) | (max(kp, abs(km)) * rb <= PHASE_DD_FROM)
        cyl: ComplexArray = np.empty((rb.size, COMPONENTS), dtype=np.complex128)
        rel: FloatArray = np.empty(rb.size)
        met = np.ones(n, dtype=bool)
        batch_met = np.ones(rb.size, dtype=bool)
        if shared.any():
            on = np.flatnonzero(shared)
            cyl[on], rel[on], batch_met[on] = _columns(controls, rb[on], hb[on], hpb[on], cut,
                                                       show)
        alone = np.flatnonzero(~shared)
        nb = alone.size
        if nb:
            ra, ha, hpa, rla = rb[alone], hb[alone], hpb[alone], rlb[alone]
            starts = range(0, nb, POINTS_PER_TASK)
            tasks = [(controls, ra[i:i + POINTS_PER_TASK], ha[i:i + POINTS_PER_TASK],
                      hpa[i:i + POINTS_PER_TASK], rla[i:i + POINTS_PER_TASK]) for i in starts]
            weights = [min(POINTS_PER_TASK, nb - i) for i in starts]
            bar = _run.make_bar(show, nb, "dipole_field")
            try:
                parts = _run.run(_task, tasks, weights, bar=bar, client=None)
            finally:
                bar.close()
            cyl[alone] = np.concatenate([p[0] for p in parts])
            rel[alone] = np.concatenate([p[1] for p in parts])
            batch_met[alone] = np.concatenate([p[2] for p in parts])
        met[rest] = batch_met
        if grid is not None:
            cyl = _grid.merge(grid, cyl, grid.values)
            rel = _grid.merge(grid, rel, grid.error)
        km2 = km * km
        whole = n == fx.size
        Gk, scale_cyl, top, finite_k = _tensor(cyl, fx if whole else fx[idx],
                                               fy if whole else fy[idx], km2,
                                               rho if whole else rho[idx])
        if whole:
            G = Gk
        else:
            G[idx] = Gk
        # The estimate is absolute per cylindrical component (over k_m^2);
        # every Cartesian entry is a combination of them with weights whose
        # moduli sum to at most 1.
        with np.errstate(all="ignore"):
            err = np.where(rel == 0.0, 0.0, rel * scale_cyl * abs(km2) / top)
        err[~finite_k] = math.nan
        err = _ladder.against_truth(err)
        error[idx] = err
        _warn_batch_unsettled(Gk.reshape(n, 9), err, met, np.zeros(n), r, h, hp, tol, budget,
                              _Remedies(kp, km, cut, bow, budget))
    error[beyond] = math.inf
    out = G.reshape(shape + (3, 3))
    if full:
        return out, error.reshape(shape)
    return out
