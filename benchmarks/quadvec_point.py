"""One point of `near_interface_six_batch` with SciPy's adaptive `quad_vec`
along the same kind of contour, for side-by-side benchmarks
(benchmarks/bench_peers.py).

The contour of a point (horizontal distance rho, heights z >= 0 >= zp) is the
extension's: a head from 0 to L bowed above the real axis,
lambda = t + i delta sin(pi t / L), cut at the same breakpoints (0, L/7 .. L
and the multiples 0.6 .. 1.4 of both wavenumbers); the real tail from L to
lambda_c; and from lambda_c the rays lambda_c + t e^(+-i pi/4) out to
infinity, weighted by H0^(1)/2 and H0^(2)/2 (one plain ray on the axis).  The
plan values (L, lambda_c, delta, the e^-60 dead range at h = z - zp) are the
same formulas.  Every piece is integrated by quad_vec to the relative
tolerance `rtol` in the largest-component norm; J0 (jv, or j0 for a real
argument) and the Hankel functions come from scipy.special.
"""

from __future__ import annotations

import cmath
import math

import numpy as np
from scipy import integrate, special

from numpy_columns import ALPHA, BETA, PI, head_seeds, plan

UP = complex(ALPHA, BETA)
DOWN = complex(ALPHA, -BETA)


def _decay(lam, k):
    return cmath.sqrt(1j * (lam + k)) * cmath.sqrt(-1j * (lam - k))


def _kernel(lam, k_p, k_m, z, zp):
    """The six factors at lambda times exp(zp gamma_m - z gamma_p)."""
    gp = _decay(lam, k_p)
    gm = _decay(lam, k_m)
    two_lam = lam + lam
    b = two_lam / ((k_m * k_m) * gp + (k_p * k_p) * gm)
    q = (gp - gm) * b
    e = cmath.exp(zp * gm - z * gp)
    return (two_lam / (gp + gm) * e, b * e, q * e, -gp * q * e, -(gp * gm) * b * e, gm * q * e)


def _as_reals(six, w):
    """Six complex values times w as twelve reals (real parts first)."""
    return np.array([(v * w).real for v in six] + [(v * w).imag for v in six])


def six_point(k_p, k_m, rho, z, zp, rtol, lam_mult, detour):
    """The six integrals of one point (a complex array of six)."""
    k_m = complex(k_m)
    L, lam_c, delta, _ = plan(k_p, k_m, z - zp, rho, lam_mult, detour)
    kappa = (PI / L) * delta
    opts = dict(epsrel=rtol, epsabs=0.0, norm="max", limit=100000)

    def head(t):
        theta = (PI * t) / L
        lam = complex(t, delta * math.sin(theta))
        w = special.jv(0, lam * rho) * complex(1.0, kappa * math.cos(theta))
        return _as_reals(_kernel(lam, k_p, k_m, z, zp), w)

    def tail(t):
        return _as_reals(_kernel(complex(t, 0.0), k_p, k_m, z, zp), special.j0(t * rho))

    def ray(direction, kind):
        def f(t):
            lam = lam_c + t * direction
            if kind == 1:
                w = direction * special.hankel1(0, lam * rho) * 0.5
            elif kind == 2:
                w = direction * special.hankel2(0, lam * rho) * 0.5
            else:
                w = direction
            return _as_reals(_kernel(lam, k_p, k_m, z, zp), w)
        return f

    seeds = head_seeds(L, k_p, k_m)
    total = integrate.quad_vec(head, 0.0, L, points=seeds[1:-1], **opts)[0]
    total = total + integrate.quad_vec(tail, L, lam_c, **opts)[0]
    if rho == 0.0:
        total = total + integrate.quad_vec(ray(UP, 0), 0.0, math.inf, **opts)[0]
    else:
        total = total + integrate.quad_vec(ray(UP, 1), 0.0, math.inf, **opts)[0]
        total = total + integrate.quad_vec(ray(DOWN, 2), 0.0, math.inf, **opts)[0]
    return total[:6] + 1j * total[6:]


def six_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, detour):
    """All points, one after the other: (n, 6) complex."""
    return np.array([six_point(k_p, k_m, r, a, b, rtol, lam_mult, detour)
                     for r, a, b in zip(rho, z, zp)])
