"""A field map in NumPy and SciPy as a scientist might write it in an
afternoon: one node set on the real axis shared by the whole map.

The branch points k_p and Re k_m are taken out by the substitutions
lam = k -+ s^2 on the panels beside them (the square-root singularities
become smooth in s); the axis is cut where exp(-(z_min - zp) lam) is
negligible; 16-point Gauss-Legendre panels span three periods of J0 at the
largest rho.  The whole map is one real matrix product,
J0(lam_j rho_a) @ [w_j P_n(lam_j) exp(zp gm - z_b gp)].  It needs the
source strictly below the interface (z_min - zp > 0) and nothing near the
axis that a real contour cannot pass; it has no error estimate.

    values = field_map(k_p, k_m, rho, z, zp)      # (rho.size, z.size, 6)
"""

from __future__ import annotations

import numpy as np
from scipy.special import j0

ORDER, PERIODS, EFOLDS = 16, 3.0, 42.0


def gamma(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def factors(lam, k_p, k_m):
    gp, gm = gamma(lam, k_p), gamma(lam, k_m)
    c0 = 2 * lam / (gp + gm)
    c1 = 2 * lam / (k_m ** 2 * gp + k_p ** 2 * gm)
    q = c1 * (gp - gm)
    return np.stack([c0, c1, q, -gp * q, -gp * gm * c1, gm * q], axis=1), gp, gm


def nodes(k_p, k_m, rho_max, gap, periods=PERIODS, efolds=EFOLDS):
    gx, gw = np.polynomial.legendre.leggauss(ORDER)
    top = 1.25 * max(k_p, k_m.real)
    end = top + efolds / gap
    h = periods * 2 * np.pi / max(rho_max, 1e-3)
    branch = sorted({k_p, k_m.real})
    knots = [0.0] + branch + [end]
    lam, w = [], []
    u_, uw = (gx + 1) / 2, gw / 2
    for a, b in zip(knots[:-1], knots[1:]):
        d = min(h / 2, (b - a) / 3)
        lo, hi = a, b
        if a in branch:                       # lam = a + d s^2 on [a, a + d]
            lam.append(a + d * u_ ** 2)
            w.append(uw * 2 * d * u_)
            lo = a + d
        if b in branch:                       # lam = b - d s^2 on [b - d, b]
            lam.append(b - d * u_ ** 2)
            w.append(uw * 2 * d * u_)
            hi = b - d
        n = max(1, int(np.ceil((hi - lo) / h)))
        edges = np.linspace(lo, hi, n + 1)
        for p, q in zip(edges[:-1], edges[1:]):
            lam.append((p + q) / 2 + (q - p) / 2 * gx)
            w.append((q - p) / 2 * gw)
    return np.concatenate(lam), np.concatenate(w)


def field_map(k_p, k_m, rho, z, zp):
    k_m = complex(k_m)
    rho, z = np.asarray(rho, float), np.asarray(z, float)
    lam, w = nodes(k_p, k_m, rho.max(), z.min() - zp)
    p, gp, gm = factors(lam.astype(complex), k_p, k_m)
    e = np.exp(zp * gm[:, None] - z[None, :] * gp[:, None])          # (m, nz)
    g = (w[:, None] * p)[:, None, :] * e[:, :, None]                  # (m, nz, 6)
    g = np.ascontiguousarray(g.reshape(lam.size, -1))
    bessel = j0(np.outer(rho, lam))                                   # (nr, m), real
    out = bessel @ g.view(np.float64)                                 # one real product
    return out.view(np.complex128).reshape(rho.size, z.size, 6)
