"""A map of a dipole's field in NumPy and SciPy as a scientist might write it
in an afternoon: one node set on the real axis shared by the whole map
(numpy_grid_b.py's, for the six integrals, with the field's J0 and J1).

numpy_grid_b's nodes: the branch points k_p and Re k_m taken out by the
substitutions lam = k -+ s^2 on the panels beside them, the axis cut where
exp(-(z_min - zp) lam) has fallen by `efolds`, 16-point Gauss-Legendre
panels spanning `periods` periods of J0 at the largest rho.  With
B0 = J0(lam rho), B1 = J1(lam rho)/(lam rho) (1/2 at rho = 0) the five
cylindrical components over k_m^2 (near_interface_accel/_dipole.py) are two
real matrix products, B0 @ [w A_c E] + B1 @ [w B_c E] (A, B the factors of
J0 and J1(x)/x, E = exp(zp gm - z gp)), rz and zr then times rho.  It needs
the source strictly below the interface and has no error estimate.

    values = field_map(k_p, k_m, rho, z, zp)      # (rho.size, z.size, 5)
"""

from __future__ import annotations

import numpy as np
from numpy_grid_b import EFOLDS, PERIODS, gamma, nodes
from scipy.special import j0, j1


def field_map(k_p, k_m, rho, z, zp, periods=PERIODS, efolds=EFOLDS):
    k_m = complex(k_m)
    rho, z = np.asarray(rho, float), np.asarray(z, float)
    lam, w = nodes(k_p, k_m, rho.max(), z.min() - zp, periods, efolds)
    lc = lam.astype(complex)
    gp, gm = gamma(lc, k_p), gamma(lc, k_m)
    P0 = 2 * lc / (gp + gm)
    P1 = 2 * lc / (k_m ** 2 * gp + k_p ** 2 * gm)
    P4 = -gp * gm * P1
    U = lc * lc * P1
    zero = np.zeros_like(P0)
    A = np.stack([P4, P0, zero, zero, U], axis=1)            # times J0
    B = np.stack([P0 - P4, P4 - P0, gp * U, gm * U, zero], axis=1)   # times J1(x)/x
    e = np.exp(zp * gm[:, None] - z[None, :] * gp[:, None])  # (m, nz)
    x = np.outer(rho, lam)
    with np.errstate(all="ignore"):
        b1 = np.where(x > 0, j1(x) / x, 0.5)
    out = np.zeros((rho.size, z.size * 5), dtype=np.complex128)
    for bessel, F in ((j0(x), A), (b1, B)):
        g = np.ascontiguousarray(((w[:, None] * F)[:, None, :] * e[:, :, None])
                                 .reshape(lam.size, -1))
        out += (bessel @ g.view(np.float64)).view(np.complex128)   # one real product each
    out = out.reshape(rho.size, z.size, 5)
    out[..., 2:4] *= rho[:, None, None]
    return out
