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
H0^(1)/2 and H0^(2)/2 (one plain ray on the axis).

Where the time goes, and what is done about it:

- Per-column NumPy calls cost microseconds each whatever their length, so
  the rules of many columns are built together: the breakpoints column by
  column (a few dozen per column), then the nodes and the Bessel and Hankel
  values of a batch of columns (about BATCH_NODES nodes) in one pass of
  array operations.  The six coefficients and the member sums stay per
  column: there the arrays stay in cache, and doing them batch-wide was no
  faster.
- SciPy's J0 of a complex argument (AMOS) costs about a microsecond.  On the
  head the argument is x + iy with x = t rho >= 0 real and |y| <= detour, so
  J0 comes from the real J0 and J1 (Cephes, some thirty nanoseconds) by the
  Taylor series in iy, its coefficients from the Bessel equation (real
  arithmetic throughout); below x = 2 from the power series of J0(z).
  Either agrees with AMOS to 1e-15 absolute.  Larger |y| goes to AMOS.
- The Hankel functions on the rays: Hankel's asymptotic expansion (28 terms)
  where |lambda rho| >= 20, which agrees with AMOS to 1.2e-15 relative, AMOS
  below.
- The member sums are matrix products, in real arithmetic: for the members'
  heights (z, zp) and the decay constants gamma_p, gamma_m of the nodes, the
  real exponents g and phases phi of exp(gamma_m zp - gamma_p z) come from
  two (members, 2) x (2, N) products, NumPy's vector exp, cos and sin turn
  them into Re E and Im E, and two real products with the (N, 12) matrices
  [Re C | Im C] and [-Im C | Re C] of the six coefficient rows give the
  twelve real sums.  Nodes whose exponent is below -746 for every member of
  the column (exp underflows to 0 for all of them), or whose six
  coefficients are all zero, are dropped first; terms whose exp would be
  subnormal are dropped too (exp is a hundred times slower there).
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
BATCH_NODES = 1 << 13        # nodes per batch of columns (128 kB per complex array)

# J0(x + iy) by Taylor in iy (x >= TAYLOR_X, |y| <= TAYLOR_Y, at most
# TAYLOR_TERMS terms: 1 / 20! < 1e-18) or by the power series in z
# (x < TAYLOR_X, SERIES_TERMS terms: |z^2/4|^k / k!^2 < 1e-18 for |z^2/4| <= 1.25)
TAYLOR_X, TAYLOR_Y, TAYLOR_TERMS, SERIES_TERMS = 2.0, 1.0, 21, 14
# H0 by Hankel's expansion from |z| >= HANKEL_MIN, HANKEL_TERMS terms (the
# last one below 1e-17 there)
HANKEL_MIN, HANKEL_TERMS = 20.0, 28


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
    return _panels(breaks[:-1], breaks[1:], p, gx, gw)


def _panels(a, b, p, gx, gw):
    """fixed_gauss over the intervals [a_i, b_i] of many columns at once."""
    a, b = a[:, None], b[:, None]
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


def j0_near_real(x, y):
    """J0(x + iy) for x >= 0 and |y| <= TAYLOR_Y, as (real, imaginary)."""
    re, im = np.empty_like(x), np.empty_like(x)
    near = x < TAYLOR_X
    if near.any():
        # J0(z) = sum_k (-z^2/4)^k / k!^2 by Horner, w = -z^2/4
        xs, ys = x[near], y[near]
        wr, wi = (ys * ys - xs * xs) * 0.25, (xs * ys) * -0.5
        sr, si = np.ones_like(xs), np.zeros_like(xs)
        for k in range(SERIES_TERMS, 0, -1):
            c = 1.0 / (k * k)
            sr, si = 1.0 + (wr * sr - wi * si) * c, (wr * si + wi * sr) * c
        re[near], im[near] = sr, si
    far = ~near
    if far.any():
        # J0(x + h) = sum_m a_m h^m with a_0 = J0(x), a_1 = -J1(x) and, from
        # x J0'' + J0' + x J0 = 0,
        # a_{m+2} = -((m+1)^2 a_{m+1} + x a_m + a_{m-1}) / (x (m+1)(m+2));
        # with h = iy the even terms are real and the odd ones imaginary
        xs, ys = x[far], y[far]
        inv = 1.0 / xs
        before, a, after = np.zeros_like(xs), special.j0(xs), -special.j1(xs)
        sr, si = a.copy(), after * ys
        power = ys.copy()
        # |a_m| <= 1/m!: stop where |y|^m / m! < 1e-18 for every node
        y_max, terms = float(np.abs(ys).max()), 2
        while terms < TAYLOR_TERMS and y_max ** terms / math.factorial(terms) >= 1e-18:
            terms += 1
        for m in range(terms - 1):
            nxt = ((m + 1) * (m + 1) * after + xs * a + before) * inv * (-1.0 / ((m + 1) * (m + 2)))
            power *= ys
            term = nxt * power
            n = (m + 2) % 4
            if n == 0:
                sr += term
            elif n == 1:
                si += term
            elif n == 2:
                sr -= term
            else:
                si -= term
            before, a, after = a, after, nxt
        re[far], im[far] = sr, si
    return re, im


def _hankel_series(kind):
    """Coefficients (i^k or (-i)^k) a_k(0) of Hankel's expansion of H0."""
    a, out = 1.0, []
    for k in range(HANKEL_TERMS):
        if k:
            a *= -((2 * k - 1) ** 2) / (8.0 * k)
        out.append(a * (1j if kind == 1 else -1j) ** k)
    return out


HANKEL_SERIES = {1: _hankel_series(1), 2: _hankel_series(2)}
HANKEL_PHASE = {1: complex(ALPHA, -BETA), 2: complex(ALPHA, BETA)}   # e^(-+i pi/4)


def hankel0(kind, z):
    """H0^(1) (kind 1) or H0^(2) (kind 2) of z, 0 < |arg z| <= pi/4."""
    out = np.empty_like(z)
    big = np.abs(z) >= HANKEL_MIN
    if not big.all():
        small = ~big
        out[small] = (special.hankel1 if kind == 1 else special.hankel2)(0, z[small])
    if big.any():
        zb = z[big]
        u = 1.0 / zb
        c = HANKEL_SERIES[kind]
        s = np.full_like(zb, c[-1])
        for ck in c[-2::-1]:
            s *= u
            s += ck
        ph = np.exp((1j if kind == 1 else -1j) * zb)
        out[big] = np.sqrt((2.0 / PI) * u) * ph * (HANKEL_PHASE[kind] * s)
    return out


def _repeat(values, counts):
    return np.repeat(np.asarray(values), counts)


def batch_rules(k_p, k_m, cols, p, gx, gw):
    """Nodes and weights of several columns at once: cols is a list of
    (rho, L, lam_c, delta, head breaks, tail breaks, ray breaks); returns the
    nodes, the weights and each column's slice."""
    m = gx.size << p
    parts = {}
    for name, at in (("head", 4), ("tail", 5), ("ray", 6)):
        br = [c[at] for c in cols]
        counts = np.array([b.size - 1 for b in br]) * m
        a = np.concatenate([b[:-1] for b in br])
        b = np.concatenate([b[1:] for b in br])
        t, w = _panels(a, b, p, gx, gw)
        parts[name] = (t, w, counts)
    rho = np.array([c[0] for c in cols])
    # head: lambda = t + i delta sin(pi t / L), weight J0 w (1 + i kappa cos)
    t, w, n = parts["head"]
    L, delta = _repeat([c[1] for c in cols], n), _repeat([c[3] for c in cols], n)
    r = _repeat(rho, n)
    theta = (PI * t) / L
    im = delta * np.sin(theta)
    kappa = (PI / L) * delta
    head_nodes = t + 1j * im
    x, y = t * r, im * r
    j = np.empty_like(head_nodes)
    ok = np.abs(y) <= TAYLOR_Y
    jr, ji = j0_near_real(x[ok], y[ok])
    j.real[ok], j.imag[ok] = jr, ji
    if not ok.all():
        j[~ok] = special.jv(0, x[~ok] + 1j * y[~ok])
    head_w = j * (w + 1j * ((kappa * np.cos(theta)) * w))
    # tail: real nodes from L to lambda_c
    t, w, n_tail = parts["tail"]
    tail_nodes = t.astype(complex)
    tail_w = special.j0(t * _repeat(rho, n_tail)) * w
    # rays: both directions of every column with rho > 0, one on the axis
    t, w, n_ray = parts["ray"]
    r = _repeat(rho, n_ray)
    lam_c = _repeat([c[2] for c in cols], n_ray)
    re = t * ALPHA + lam_c
    up = re + 1j * (t * BETA)
    w_up = (w * ALPHA) * 0.5 + 1j * ((w * BETA) * 0.5)
    on_axis = r == 0.0
    if on_axis.any():
        w_up[on_axis] = (w[on_axis] * ALPHA) + 1j * (w[on_axis] * BETA)
    off = ~on_axis
    w_up[off] *= hankel0(1, up[off] * r[off])
    down = (re + 1j * ((-BETA) * t))[off]
    w_down = ((w * ALPHA) * 0.5 + 1j * ((w * -BETA) * 0.5))[off]
    w_down *= hankel0(2, down * r[off])
    n_down = np.where(rho == 0.0, 0, n_ray)
    # gather per column: head, tail, up ray, down ray
    pieces = [(head_nodes, head_w, n), (tail_nodes, tail_w, n_tail), (up, w_up, n_ray),
              (down, w_down, n_down)]
    sizes = sum(c for _, _, c in pieces)
    starts = np.concatenate(([0], np.cumsum(sizes)))
    nodes = np.empty(starts[-1], complex)
    weights = np.empty(starts[-1], complex)
    at = starts[:-1].copy()
    for vals, wts, counts in pieces:
        first = np.concatenate(([0], np.cumsum(counts)))
        idx = np.repeat(at - first[:-1], counts) + np.arange(first[-1])
        nodes[idx], weights[idx] = vals, wts
        at += counts
    return nodes, weights, starts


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


def _exp_parts(G, P):
    """Re and Im of exp(G + iP), in place of G and P; terms whose exp would
    be subnormal are dropped (below 2.3e-308 |C|, as a flush to zero would
    drop them) since exp is a hundred times slower there."""
    if G.size and G.min() < SUBNORMAL:
        tiny = G < SUBNORMAL
        G[tiny] = 0.0
        np.exp(G, out=G)
        G[tiny] = 0.0
    else:
        np.exp(G, out=G)
    Re = np.cos(P)
    np.sin(P, out=P)
    np.multiply(Re, G, out=Re)
    np.multiply(P, G, out=P)
    return Re, P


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
    Re, Im = _exp_parts(G, P)
    S = Re @ np.concatenate([C.real, C.imag]).T               # (members, 12)
    S += Im @ np.concatenate([-C.imag, C.real]).T
    out = np.empty((z.size, 6), complex)
    out.real, out.imag = S[:, :6], S[:, 6:]
    return out


def six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, gx, gw, workers=1):
    """Same arguments and result as near_interface_six_columns (valid input
    assumed); `workers` Python threads share the batches of columns (NumPy
    and SciPy release the interpreter lock inside their loops)."""
    k_m = complex(k_m)
    rho = np.asarray(rho, float)
    offsets = np.asarray(offsets, np.int64)
    z, zp = np.asarray(z, float), np.asarray(zp, float)
    gx, gw = np.asarray(gx, float), np.asarray(gw, float)
    out = np.empty((z.size, 6), complex)

    # breakpoints column by column; batches of about BATCH_NODES nodes
    seeds_of = {}
    batches, batch, weight = [], [], 0
    for c in range(rho.size):
        first, end = int(offsets[c]), int(offsets[c + 1])
        if end == first:
            continue
        h_min = float(np.min(z[first:end] - zp[first:end]))
        r = float(rho[c])
        L, lam_c, delta, s = plan(k_p, k_m, h_min, r, lam_mult, detour)
        if L not in seeds_of:
            seeds_of[L] = head_seeds(L, k_p, k_m)
        head, tail = sub_seed(seeds_of[L], r), sub_seed([L, lam_c], r)
        ray = ray_ladder(lam_c, s)
        batch.append((r, L, lam_c, delta, head, tail, ray, first, end))
        weight += (head.size + tail.size + 2 * ray.size) * (gx.size << p)
        if weight >= BATCH_NODES:
            batches.append(batch)
            batch, weight = [], 0
    if batch:
        batches.append(batch)

    def run(cols):
        nodes, weights, starts = batch_rules(k_p, k_m, cols, p, gx, gw)
        for i, col in enumerate(cols):
            first, end = col[7], col[8]
            s = slice(starts[i], starts[i + 1])
            gp, gm, C = column_factors(k_p, k_m, nodes[s], weights[s])
            out[first:end] = column_members(gp, gm, C, z[first:end], zp[first:end])

    if workers > 1:
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(run, batches))
    else:
        for cols in batches:
            run(cols)
    return out
