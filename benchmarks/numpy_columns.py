"""The fixed column rule in NumPy and SciPy: what a host package keeps as its
array fallback for `near_interface_six_columns`, written to be as fast as
NumPy allows, for side-by-side benchmarks (benchmarks/bench_peers.py).

Same rule as the extension: per column one plan (head end L, cut lambda_c,
bow height delta, ray decay length s, with the e^-60 dead range taken at the
column's smallest z - zp), head seeds on 0, L/7 .. L and the multiples
0.6 .. 1.4 of both wavenumbers, refined so that no interval exceeds one period
2 pi/rho of J0(lambda rho) nor (away from 0) its own distance from 0, then
2^p panels of the caller's Gauss rule per interval; the rays at +-45 degrees
from lambda_c over a doubling ladder out to 60 decay lengths, weighted by
H0^(1)/2 and H0^(2)/2 (one plain ray on the axis).  J0 of the complex head
argument and the Hankel functions come from scipy.special's AMOS routines
(jv, hankel1, hankel2); J0 on the real tail from j0, the same function some
thirty times faster than jv for a real argument.

The member sums are matrix products, in real arithmetic: for the members'
heights (z, zp) and the decay constants gamma_p, gamma_m of the nodes, the
real exponents g and phases phi of exp(gamma_m zp - gamma_p z) come from two
(members, 2) x (2, N) products, NumPy's vector exp, cos and sin turn them
into Re E and Im E (contiguous (members, N) arrays: NumPy's complex exp is not
vectorised, and its SIMD loops leave strided views to scalar code), and two
real products with the (N, 12) matrices [Re C | Im C] and [-Im C | Re C] of
the six coefficient rows give the twelve real sums.  Nodes whose exponent is
below -746 for every member of the column (exp underflows to 0 for all of
them), or whose six coefficients are all zero, are dropped first; terms whose
exp would be subnormal are dropped too (exp is a hundred times slower there).
"""

from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy import special

PI = 3.141592653589793
TWO_PI = 6.283185307179586
ALPHA = 0.7071067811865476   # cos(pi/4) as a double
BETA = 0.7071067811865475    # sin(pi/4) as a double
DEAD = -746.0                # exp of anything below is 0 in double precision
SUBNORMAL = -708.3964185322641   # exp of anything below is not a normal double


def _max(a, b):
    return a if a > b else b


def _min(a, b):
    return a if a < b else b


def plan(k_p, k_m, h, rho, lam_mult, detour):
    """Head end L, cut lambda_c, bow height delta and ray decay length s."""
    k_max = _max(abs(k_m), k_p)
    lam_c = lam_mult * k_max
    L = 1.1 * k_max
    if h > 0.0:
        D = 60.0 / h
        if lam_c > D:
            L = _max(_min(D, 1.1 * k_max), 2.2 * k_p)
            lam_c = _max(D, 1.5 * L)
    delta = _max(1e-6 * L, _min(detour / _max(1e-12, rho), 0.35 * L))
    s = 1.4142135623730951 / (h + rho)
    return L, lam_c, delta, s


def head_seeds(L, k_p, k_m):
    seeds = [0.0, L] + [(k * L if k != 2 else L + L) / 7.0 for k in range(1, 7)]
    for x in ([k_p] if k_p > 0.0 else []) + ([abs(k_m.real)] if abs(k_m.real) > 0.0 else []):
        seeds += [v for v in (x, 0.85 * x, 1.15 * x, 0.6 * x, 1.4 * x) if 0.0 < v < L]
    seeds.sort()
    out = [seeds[0]]
    for v in seeds[1:]:
        if v != out[-1]:
            out.append(v)
    return out


def sub_seed(seeds, rho):
    """Refined breakpoints: steps at most one period 2 pi/rho and, away from
    0, at most the distance already covered.  Long runs of whole periods are
    laid down by a cumulative sum, which adds the period once per step in the
    same order as the step-by-step walk, so the points are the same."""
    a = TWO_PI / rho if rho > 0.0 else math.inf
    pts = [np.array([seeds[0]])]
    x = seeds[0]
    for b in seeds[1:]:
        while True:
            if x >= a and math.isfinite(a):
                # every step is a whole period while at least two remain
                n = int((b - x) / a) - 1
                if n > 1:
                    run = np.cumsum(np.concatenate(([x], np.full(n, a))))[1:]
                    pts.append(run)
                    x = float(run[-1])
            step = a if a < b - x else b - x
            if x > 0.0 and x < step:
                step = x
            xn = x + step
            if xn >= b:
                pts.append(np.array([b]))
                x = b
                break
            pts.append(np.array([xn]))
            x = xn
    return np.concatenate(pts)


def fixed_gauss(breaks, p, gx, gw):
    """2^p panels per interval, the caller's rule on each; nodes in interval,
    panel, rule order."""
    a, b = breaks[:-1, None], breaks[1:, None]
    P = 1 << p
    step = (b - a) / P
    h = np.arange(1, P + 1, dtype=float)[None, :]
    lo = (h - 1.0) * step + a
    hi = h * step + a
    hi[:, -1:] = b
    mid = ((lo + hi) * 0.5)[..., None]
    half = ((hi - lo) * 0.5)[..., None]
    return (gx * half + mid).ravel(), (gw * half).ravel()


def ray_ladder(lam_c, s):
    q = _min(lam_c, 0.25 * s)
    e = 60.0 * s
    x, pts = 0.0, [0.0]
    while e > x:
        x = x + q
        pts.append(x)
        q = q + q
    return np.array(pts)


def column_rule(rho, k_p, k_m, h_min, lam_mult, p, detour, gx, gw):
    """Complex nodes and weights of one column (head, tail, rays)."""
    L, lam_c, delta, s = plan(k_p, k_m, h_min, rho, lam_mult, detour)
    # head: lambda = t + i delta sin(pi t / L), weight J0 w (1 + i kappa cos)
    t, w = fixed_gauss(sub_seed(head_seeds(L, k_p, k_m), rho), p, gx, gw)
    theta = (PI * t) / L
    im = delta * np.sin(theta)
    kappa = (PI / L) * delta
    head_nodes = t + 1j * im
    head_w = special.jv(0, (t * rho) + 1j * (im * rho)) * (w + 1j * ((kappa * np.cos(theta)) * w))
    # tail: real nodes from L to lambda_c
    t, w = fixed_gauss(sub_seed([L, lam_c], rho), p, gx, gw)
    tail_nodes = t.astype(complex)
    tail_w = special.j0(t * rho) * w
    # rays
    t, w = fixed_gauss(ray_ladder(lam_c, s), p, gx, gw)
    re = t * ALPHA + lam_c
    if rho == 0.0:
        nodes = [head_nodes, tail_nodes, re + 1j * (t * BETA)]
        weights = [head_w, tail_w, (w * ALPHA) + 1j * (w * BETA)]
    else:
        up = re + 1j * (t * BETA)
        down = re + 1j * ((-BETA) * t)
        w_up = ((w * ALPHA) * 0.5 + 1j * ((w * BETA) * 0.5)) * special.hankel1(0, up * rho)
        w_down = ((w * ALPHA) * 0.5 + 1j * ((w * -BETA) * 0.5)) * special.hankel2(0, down * rho)
        nodes = [head_nodes, tail_nodes, up, down]
        weights = [head_w, tail_w, w_up, w_down]
    return np.concatenate(nodes), np.concatenate(weights)


def decay_constant(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def column_factors(k_p, k_m, nodes, weights):
    """gamma_p, gamma_m and the (6, N) coefficients C_k (weights included)."""
    gp = decay_constant(nodes, complex(k_p, 0.0))
    gm = decay_constant(nodes, k_m)
    two_lam = nodes + nodes
    a = two_lam / (gp + gm)
    b = two_lam / ((k_m * k_m) * gp + complex(k_p * k_p, 0.0) * gm)
    q = (gp - gm) * b
    C = np.empty((6, nodes.size), complex)
    C[0] = weights * a
    C[1] = weights * b
    C[2] = weights * q
    C[3] = weights * (q * -gp)
    C[4] = weights * (-(gp * gm) * b)
    C[5] = weights * (q * gm)
    return gp, gm, C


def column_members(gp, gm, C, z, zp):
    """The six sums of every member, (members, 6) complex."""
    # Nodes dead for every member: g = Re(gm) zp - Re(gp) z is linear in the
    # heights, so its largest value over the members is bounded by the
    # extremes of z and zp; drop nodes whose bound is below the underflow,
    # and nodes that carry nothing.
    gmr, gpr = gm.real, gp.real
    bound = np.maximum(gmr * zp.max(), gmr * zp.min()) - np.minimum(gpr * z.min(), gpr * z.max())
    live = (bound >= DEAD) & (C != 0).any(axis=0)
    if not live.all():
        gp, gm, C = gp[live], gm[live], C[:, live]
    heights = np.stack([zp, -z], axis=1)                      # (members, 2)
    G = heights @ np.stack([gm.real, gp.real])                # exponents, (members, N)
    P = heights @ np.stack([gm.imag, gp.imag])                # phases
    if G.size and G.min() < SUBNORMAL:
        # exp would return subnormal numbers there, at a hundred times the
        # cost of a normal one; those terms are below 2.3e-308 |C| and are
        # dropped, as a flush to zero would drop them
        tiny = G < SUBNORMAL
        G[tiny] = 0.0
        np.exp(G, out=G)
        G[tiny] = 0.0
    else:
        np.exp(G, out=G)
    Re = np.cos(P)
    np.sin(P, out=P)
    np.multiply(Re, G, out=Re)                                # Re E
    np.multiply(P, G, out=P)                                  # Im E
    S = Re @ np.concatenate([C.real, C.imag]).T               # (members, 12)
    S += P @ np.concatenate([-C.imag, C.real]).T
    out = np.empty((z.size, 6), complex)
    out.real, out.imag = S[:, :6], S[:, 6:]
    return out


def six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx, gw, workers=1):
    """Same arguments and result as near_interface_six_columns (valid input
    assumed); `workers` Python threads share the columns (NumPy and SciPy
    release the interpreter lock inside their loops)."""
    k_m = complex(k_m)
    rho = np.asarray(rho, float)
    offsets = np.asarray(offsets, np.int64)
    z, zp = np.asarray(z, float), np.asarray(zp, float)
    gx, gw = np.asarray(gx, float), np.asarray(gw, float)
    out = np.empty((z.size, 6), complex)

    def column(c):
        first, end = offsets[c], offsets[c + 1]
        if end == first:
            return
        zc, zpc = z[first:end], zp[first:end]
        h_min = float(np.min(zc - zpc))
        nodes, weights = column_rule(float(rho[c]), k_p, k_m, h_min, lam_mult, p, detour, gx, gw)
        gp, gm, C = column_factors(k_p, k_m, nodes, weights)
        out[first:end] = column_members(gp, gm, C, zc, zpc)

    if workers > 1:
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(column, range(rho.size)))
    else:
        for c in range(rho.size):
            column(c)
    return out
