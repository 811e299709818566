"""A field map of the six integrals as a new user would write it in NumPy and
SciPy, for side-by-side benchmarks (benchmarks/bench_peers.py): one fixed
rule per rho column, no adaptivity, about a hundred lines.

    I_n = int_0^inf P_n(lam) exp(zp gamma_m - z gamma_p) J0(lam rho) dlam

- The real axis from 0 to lam_c = 1.25 max(k_p, Re k_m): breakpoints at 0,
  k_p, Re k_m and lam_c, graded geometrically (ratio SIGMA, LEVELS levels)
  towards the two branch points, where gamma has a square-root singularity;
  then every interval cut into panels of at most half a period pi/rho of J0.
  J0 of the real argument from scipy.special.j0.
- From lam_c on, J0 = (H0^(1) + H0^(2))/2 and the two halves leave along rays
  at +60 and -60 degrees, where they decay; panels start at the real axis's
  longest, grow by RAY_GROWTH and are capped at RAY_TURNS periods of the
  fastest oscillation of any member, out to where the lowest member has
  decayed by e^-RAY_DECAY.  H0^(1), H0^(2) from SciPy; J0 = 1 on the axis.
  (The breakpoints k_p and Re k_m must differ: equal media put a 1/gamma
  singularity there, which this grading does not resolve.)
- A composite GAUSS-point Gauss-Legendre rule on every panel.
- The members of a column through matrix products: the exponents of all
  members at all nodes as one (members, 2) x (2, nodes) product, NumPy's
  complex exp, then one (members, nodes) x (nodes, 6) product.

Written for lossless or lossy dielectrics (no surface-wave pole near the
real axis), with the source below and the observer above the interface.
"""

from __future__ import annotations

import numpy as np
from scipy import special

GAUSS = 16          # Gauss-Legendre points per panel
SIGMA = 0.2         # geometric grading ratio towards a branch point
LEVELS = 12         # graded levels on each side of a branch point
RAY_GROWTH = 2.0    # each ray panel at most this times the one before
RAY_DECAY = 36.0    # the rays stop where the lowest member is down by e^-36
RAY_TURNS = 2.0     # ray panels span at most this many periods of the fastest member
COS60, SIN60 = 0.5, 0.8660254037844386


def gamma(lam, k):
    """sqrt(lam^2 - k^2) on the branch with Re >= 0."""
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def panels(breaks, gx, gw):
    """Nodes and weights of the rule on every panel [breaks[i], breaks[i+1]]."""
    mid = 0.5 * (breaks[1:] + breaks[:-1])
    half = 0.5 * (breaks[1:] - breaks[:-1])
    return (mid[:, None] + half[:, None] * gx).ravel(), (half[:, None] * gw).ravel()


def split(breaks, longest):
    """Cut every interval into equal panels no longer than `longest`."""
    out = [breaks[:1]]
    for a, b in zip(breaks[:-1], breaks[1:]):
        n = max(1, int(np.ceil((b - a) / longest)))
        out.append(np.linspace(a, b, n + 1)[1:])
    return np.concatenate(out)


def real_axis_breaks(k_p, k_m, lam_c, longest):
    anchors = sorted({0.0, k_p, k_m.real, lam_c})
    singular = {k_p, k_m.real}
    pts = set(anchors)
    for a, b in zip(anchors[:-1], anchors[1:]):
        w = 0.5 * (b - a)
        for j in range(LEVELS + 1):
            if a in singular:
                pts.add(a + w * SIGMA ** j)
            if b in singular:
                pts.add(b - w * SIGMA ** j)
    return split(np.array(sorted(pts)), longest)


def column_rule(k_p, k_m, rho, h_low, h_high, gx, gw):
    """Nodes lam and weights (J0 or the Hankel halves included) of a column
    whose members have z - zp between h_low and h_high."""
    lam_c = 1.25 * max(k_p, k_m.real)
    longest = np.pi / rho if rho > 0 else np.pi
    t, w = panels(real_axis_breaks(k_p, k_m, lam_c, longest), gx, gw)
    nodes, weights = [t.astype(complex)], [w * special.j0(t * rho)]
    # rays: decay rate of the lowest member, oscillation of the highest
    decay = h_low * COS60 + rho * SIN60
    turn = h_high * SIN60 + rho * COS60
    end = RAY_DECAY / decay
    cap = RAY_TURNS * 2 * np.pi / turn
    breaks, step = [0.0], min(cap, longest)
    while breaks[-1] < end:
        breaks.append(breaks[-1] + step)
        step = min(cap, step * RAY_GROWTH)
    t, w = panels(np.array(breaks), gx, gw)
    for sign, hankel in ((1.0, special.hankel1), (-1.0, special.hankel2)):
        direction = complex(COS60, sign * SIN60)
        lam = lam_c + t * direction
        half = 0.5 * hankel(0, lam * rho) if rho > 0 else 0.5
        nodes.append(lam)
        weights.append(w * direction * half)
    return np.concatenate(nodes), np.concatenate(weights)


def six_factors(k_p, k_m, lam):
    """gamma_p, gamma_m and the six factors P_n(lam), shape (6, nodes)."""
    gp, gm = gamma(lam, k_p), gamma(lam, k_m)
    p1 = 2 * lam / (k_m ** 2 * gp + k_p ** 2 * gm)
    p2 = (gp - gm) * p1
    return gp, gm, np.stack([2 * lam / (gp + gm), p1, p2, -gp * p2, -gp * gm * p1, gm * p2])


def six_field_map(k_p, k_m, rho, z, zp):
    """The six integrals on the grid rho x z (source height zp, a scalar):
    shape (rho.size, z.size, 6)."""
    k_m = complex(k_m)
    gx, gw = np.polynomial.legendre.leggauss(GAUSS)
    z = np.asarray(z, float)
    heights = np.stack([np.full_like(z, zp), -z], axis=1)          # (members, 2)
    out = np.empty((len(rho), z.size, 6), complex)
    for i, r in enumerate(rho):
        lam, w = column_rule(k_p, k_m, float(r), z.min() - zp, z.max() - zp, gx, gw)
        gp, gm, P = six_factors(k_p, k_m, lam)
        E = np.exp(heights @ np.stack([gm, gp]))                    # (members, nodes)
        out[i] = E @ (P * w).T
    return out
