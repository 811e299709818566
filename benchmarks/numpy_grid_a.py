"""A field map in NumPy and SciPy as a scientist might write it in an
afternoon: one complex contour shared by every column of a band of rho.

The rho values fall into geometric bands (a factor 2 apart; rho = 0 alone).
Each band's contour: a head bowed above the real axis from 0 to
L = 1.25 max(k_p, Re k_m, Re lam_sp), its breakpoints graded geometrically
towards k_p, Re k_m and the surface-wave pole; then two Hankel rays at +-60
degrees (H0^(1)/2 up, H0^(2)/2 down) with growing panels, long enough for
the band's smallest rho and the lowest height.  Panels (16 Gauss points)
span three periods of the band's largest rho.  rho = 0 takes J0 = 1 on the
head and a real tail out to where exp(-(z_min - zp) lam) is negligible.
Each band is one complex matrix product.  It has no error estimate.

    values = field_map(k_p, k_m, rho, z, zp)      # (rho.size, z.size, 6)
"""

from __future__ import annotations

import numpy as np
from scipy.special import hankel1, hankel2, jv

ORDER, PERIODS, EFOLDS, RATIO = 16, 3.0, 42.0, 2.0


def gamma(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def factors(lam, k_p, k_m):
    gp, gm = gamma(lam, k_p), gamma(lam, k_m)
    c0 = 2 * lam / (gp + gm)
    c1 = 2 * lam / (k_m ** 2 * gp + k_p ** 2 * gm)
    q = c1 * (gp - gm)
    return np.stack([c0, c1, q, -gp * q, -gp * gm * c1, gm * q], axis=1), gp, gm


def panels(edges, gx, gw):
    a, b = edges[:-1, None], edges[1:, None]
    return ((a + b) / 2 + (b - a) / 2 * gx).ravel(), ((b - a) / 2 * gw).ravel()


def contour(k_p, k_m, rho_lo, rho_hi, gap):
    gx, gw = np.polynomial.legendre.leggauss(ORDER)
    sp = k_p * k_m / np.sqrt(k_p ** 2 + k_m ** 2)
    feats = [k_p, k_m.real] + ([sp.real] if k_m.real < abs(k_m.imag) else [])
    L = 1.25 * max(feats)
    h = PERIODS * 2 * np.pi / max(rho_hi, 1.0)
    bow = min(0.3 / max(rho_hi, 1.0), 0.1 * min(feats))
    pts = set(np.linspace(0, L, int(np.ceil(L / h)) + 1))
    for x in feats:                          # graded towards each feature
        d = bow
        while d < h:
            pts.update(p for p in (x - d, x + d) if 0 < p < L)
            d *= 2
    t, wt = panels(np.array(sorted(pts)), gx, gw)
    lam = t + 1j * bow * np.sin(np.pi * t / L)
    w = wt * (1 + 1j * bow * np.pi / L * np.cos(np.pi * t / L))
    kinds = [np.zeros(lam.size, int)]
    lams, ws = [lam], [w]
    if rho_hi == 0:                          # J0 = 1: a real tail
        end = L + EFOLDS / gap
        e = [L]
        while e[-1] < end:
            e.append(min(end, e[-1] + max(h, 0.3 * (e[-1] - L))))
        t, wt = panels(np.array(e), gx, gw)
        return np.concatenate([lam, t]), np.concatenate([w, wt]), np.zeros(lam.size + t.size, int)
    s = np.sin(np.pi / 3)
    end = EFOLDS / (rho_lo * s + gap * 0.5)
    e = [0.0]
    while e[-1] < end:
        e.append(min(end, e[-1] + max(h, 0.3 * e[-1])))
    t, wt = panels(np.array(e), gx, gw)
    for kind, turn in ((1, np.exp(1j * np.pi / 3)), (2, np.exp(-1j * np.pi / 3))):
        lams.append(L + t * turn)
        ws.append(wt * turn)
        kinds.append(np.full(t.size, kind))
    return np.concatenate(lams), np.concatenate(ws), np.concatenate(kinds)


def field_map(k_p, k_m, rho, z, zp):
    k_m = complex(k_m)
    rho, z = np.asarray(rho, float), np.asarray(z, float)
    out = np.zeros((rho.size, z.size, 6), complex)
    gaps = z - zp
    pos = np.sort(np.unique(rho[rho > 0]))
    bands = [(0.0, 0.0)] if (rho == 0).any() else []
    while pos.size:
        lo = pos[0]
        bands.append((lo, pos[pos <= RATIO * lo].max()))
        pos = pos[pos > RATIO * lo]
    for lo, hi in bands:
        rows = (rho >= lo) & (rho <= hi)
        gap = gaps.min() if hi > 0 else gaps[gaps > 0].min()
        lam, w, kind = contour(k_p, k_m, lo, hi, gap)
        p, gp, gm = factors(lam, k_p, k_m)
        e = np.exp(zp * gm[:, None] - z[None, :] * gp[:, None])
        g = ((w[:, None] * p)[:, None, :] * e[:, :, None]).reshape(lam.size, -1)
        x = np.outer(rho[rows], lam)
        b = np.empty(x.shape, complex)
        b[:, kind == 0] = jv(0, x[:, kind == 0])
        b[:, kind == 1] = hankel1(0, x[:, kind == 1]) / 2
        b[:, kind == 2] = hankel2(0, x[:, kind == 2]) / 2
        out[rows] = (b @ g).reshape(-1, z.size, 6)
    return out
