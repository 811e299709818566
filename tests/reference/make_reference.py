#!/usr/bin/env python3
"""High-precision reference values for the six two-media Sommerfeld integrals.

For an upper medium (z >= 0, real wavenumber k_p > 0) and a lower medium
(z <= 0, complex wavenumber k_m, Im k_m <= 0 for loss), with observation
height z >= 0, source height zp <= 0 and horizontal distance rho >= 0, the
integrals are

    I_n = int_0^oo P_n(lam) J0(lam rho) dlam,          n = 0..5,

    gamma(lam, k) = sqrt(i (lam + k)) * sqrt(-i (lam - k))   (principal roots)
    gp = gamma(lam, k_p),  gm = gamma(lam, k_m),  E = exp(zp gm - z gp)
    N = 2 lam E,           D = k_m^2 gp + k_p^2 gm
    P0 = N / (gp + gm),    P1 = N / D,            P2 = (gp - gm) P1,
    P3 = -gp P2,           P4 = -gp gm P1,        P5 = gm P2.

The product of the two principal roots puts the cuts of gamma on vertical
half-lines (down from +k, up from -k), so gamma is analytic off those two
half-lines -- in particular in {Re lam >= 0, Im lam > 0} and in
{Re lam > Re k} -- and gamma ~ lam for large |lam| in the right half plane.  The integral is meant along a path that passes ABOVE
every singularity on or near the positive real axis: the branch points k_p
and k_m and the zeros of D (for a metal-like k_m, the surface-plasmon pole
lam_sp = k_p k_m / sqrt(k_p^2 + k_m^2), just below the real axis).

Contour used here (two independent variants A and B, see CONTOURS):

  * Head: a polygon  0 -> x1 + iH -> a1 + iH  that climbs steeply from the
    origin and then runs parallel to the real axis at height H; it never
    comes back to the axis.  H is a fraction of the smallest singularity
    modulus, capped by c_H / rho so that the growth of J0(lam rho) ~
    exp(H rho) on the head stays a few decades at most (extra working digits
    H rho / ln 10 absorb it).  a1 is a multiple (1.35 or 1.7) of the largest
    of k_p, |k_m| and Re lam_sp.  The top edge is cut at Re s and
    Re s +- H, +- 3H for every singularity s, so that each Gauss-Legendre
    piece sees a function that is analytic well beyond its ends.
  * Split point c = a1 + iH (complex).  Beyond c, J0 = (H0^(1) + H0^(2)) / 2.
    The H0^(1) half goes up a ray c + t e^{i th_up} (60 deg, resp. 75 deg) and
    the H0^(2) half down a ray c + t e^{i th_dn} (-30 deg, resp. -55 deg).
    For rho = 0 (J0 = 1) one ray c + t e^{i th_0} (30 deg, resp. 50 deg)
    carries the whole weight; it converges through E since z - zp > 0.

Why this equals the definition: join c to a1 on the real axis by a vertical
segment.  The region between the head and [0, a1] and the wedges swept when
the H0^(1) (H0^(2)) part of [a1, oo) is turned onto its ray lie in
{Re lam >= 0, Im lam > 0} u {Re lam >= a1}; the cuts of gp and gm lie in
{Re lam = Re k, Im lam <= Im k <= 0} and {Re lam = -Re k < 0}, so none of them
is crossed, and the script checks by the argument principle (in double
precision, on the boxes that contain those regions) that neither D nor
gp + gm has a zero there.  Analytically gp + gm vanishes only where
gp^2 = gm^2, i.e. never for k_p^2 != k_m^2.  On the arcs at infinity H0^(1)
(H0^(2)) decays like exp(-rho |Im lam|) in the upper (lower) half plane, and
E like exp(-(z - zp) Re lam), while the P_n grow at most like lam^2, so the
arcs contribute nothing.  When z = zp = 0 the real-axis integral of P4 J0
does not converge in the ordinary sense; the ray form is then its (Abel)
value, the limit z - zp -> 0+ of the convergent integrals.

Quadrature: every straight piece is integrated with nested Gauss-Legendre
rules (12, 24, 48, 96 points ...), all six components at once, accepting a
piece when two successive rules agree to a relative tolerance tol (relative
to the L1 norm of that component on the piece) and bisecting otherwise.  The
difference of the last two rules is kept as the piece's error (it bounds the
error of the coarser rule, so it is pessimistic for the accepted one).  The
rays are marched in panels that double up to a few decay lengths and stop
once two consecutive panels are below tol of the running L1 total and the
asymptotic decay exp(-r t) has reached tol / 1e4; the last panel is added
to the error as a truncation bound.  H0^(1,2)(w) come from Hankel's
asymptotic expansion (with its remainder bound) once |w| exceeds about
1.1 log10(1/eps), and from the ascending series of J0 and Y0 below that,
summed with (|w| + |Im w|)/ln10 extra digits: J0 +- iY0 cancel like
exp(2|Im w|) off the real axis, and the series terms reach exp(|w|).
`--check` compares them with mpmath's hankel1/hankel2 at raised precision.

Error estimate per component: |I_A - I_B| + (quadrature and truncation
error of A), where A (30 digits, tol 1e-22) and B (36 digits, tol 1e-24)
use different heights, head ends, ray angles and working precisions.  The
stored value is that of variant A.  `rel_err_est` of a case is the largest
component estimate divided by max_n |I_n| of that case; `rel_err_each` is
each estimate divided by its own |I_n| (null where I_n vanishes identically,
which happens for n = 2, 3, 5 in equal media: there gp - gm is formed as
(k_m^2 - k_p^2) / (gp + gm) and is exactly 0).

Hard regimes (HARD_CASES, --hard) use the same contour; what it assumes holds
there too.  The split point a1 is a multiple of the largest of |k_m| and
Re lam_sp, so a plasmon pole far out (4.6 k_p near the resonance eps = -1)
stays left of it.  H <= 4 / rho keeps J0 below e^4 at every rho (25
wavelengths of gold, 50 of ground).  In the open first quadrant Re gamma > 0,
so |E| <= 1 on the head: a deep source under an observer on the interface,
whose E does not decay along the real axis before Re k_m, decays on the head
(exp(zp Re gamma_m) with Re gamma_m ~ (H Re lam + |Im k_m^2|/2) / |gamma_m|).
The piece cap 6 / (h k_max) bounds the phase of E per piece away from the
branch points; next to them, where d(h gamma)/dlam grows like
h sqrt(k / H), the breakpoints at Re s +- H, +- 3H and the bisection take
over.  The one change: for |lam rho| >= 100 (rho of hundreds of wavelengths)
J0 on the head comes from Hankel's expansion (J0_HANKEL_FROM); every head
point of CASES and FAR_CASES lies below that, so their values are unchanged.
Each hard case is cross-checked where a check exists (stored with it): the
real-axis quadrature (for z - zp > 0), values quoted from independent
quadratures, and for equal media the contour against the closed form.

Usage:
    python tests/reference/make_reference.py             # all cases, 2 processes
    python tests/reference/make_reference.py --only metal_flat_r1 dense_rho0
    python tests/reference/make_reference.py --list
    python tests/reference/make_reference.py --far       # far members (h >= 1e3)
    python tests/reference/make_reference.py --hard      # hard regimes (HARD_CASES),
                                                        # hard_regimes.json, about an hour
    python tests/reference/make_reference.py --check     # equal-media closed forms
                                                        # + real-axis cross-check
Regenerating a subset merges the new entries into the existing JSON file.
"""

import argparse
import json
import math
import multiprocessing
import os
import sys
import time

import mpmath as mp
import numpy as np
from mpmath.calculus.quadrature import GaussLegendre

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "two_media.json")

LN10 = math.log(10.0)

# Two independent contour / precision choices.  A gives the stored value,
# B the comparison.  Angles in degrees.
CONTOURS = {
    "A": dict(dps=30, tol=1e-22, h_frac=0.30, h_rho=4.0, rise=0.5, a_mult=1.35,
              up=60.0, down=-30.0, single=30.0),
    "B": dict(dps=36, tol=1e-24, h_frac=0.45, h_rho=2.5, rise=0.8, a_mult=1.70,
              up=75.0, down=-55.0, single=50.0),
}

K_METAL = complex(mp.sqrt(mp.mpc(-2.0, -0.2)))   # k_m / k_p of the metal-like medium
TWO_PI = 2.0 * math.pi


def _case(name, k_p, k_m, rho, z, zp):
    k_m = complex(k_m)
    return dict(name=name, k_p=float(k_p), k_m=[k_m.real, k_m.imag],
                rho=float(rho), z=float(z), zp=float(zp))


# The table crosses media with geometries; every medium sees at least one
# flat (z = zp = 0) point and one point with vertical separation.
CASES = [
    # equal media: closed forms g, g/k^2, 0, 0, -(1/k^2) d^2g/dh^2, 0 with
    # g = e^{-ikR}/R (note I_4 is not -I_0)
    _case("equal_rho0", 1.0, 1.0, 0.0, 0.6, -0.4),
    _case("equal_flat_r1", 1.0, 1.0, 1.0, 0.0, 0.0),
    _case("equal_tiny_rho", 1.0, 1.0, 1e-3, 0.1, 0.0),
    _case("equal_r2", 1.0, 1.0, 2.0, 0.2, -0.3),
    _case("equal_far_flat", 1.0, 1.0, 20.0, 0.0, 0.0),
    _case("equal_high", 1.0, 1.0, 1.0, 6.0, -2.0),
    _case("equal_2pi", TWO_PI, TWO_PI, 1.0, 0.25, -0.1),
    # lossless, denser lower medium
    _case("dense_rho0", 1.0, 1.5, 0.0, 0.5, -0.5),
    _case("dense_flat_r1", 1.0, 1.5, 1.0, 0.0, 0.0),
    _case("dense_r2", 1.0, 1.5, 2.0, 0.2, -0.3),
    _case("dense_small_h", 1.0, 1.5, 1.0, 0.03, -0.02),
    _case("dense_tiny_rho_flat", 1.0, 1.5, 1e-3, 0.0, 0.0),
    # lossless, rarer lower medium
    _case("rare_flat_r2", 1.0, 0.7, 2.0, 0.0, 0.0),
    _case("rare_r1", 1.0, 0.7, 1.0, 0.3, -0.2),
    _case("rare_high", 1.0, 0.7, 2.0, 5.0, 0.0),
    # lossy dielectric
    _case("lossy_far", 1.0, 1.5 - 0.05j, 20.0, 0.1, 0.0),
    _case("lossy_small_h", 1.0, 1.5 - 0.05j, 1.0, 0.0, -0.05),
    _case("lossy_tiny_rho", 1.0, 1.5 - 0.05j, 1e-3, 0.1, -0.05),
    _case("lossy_2pi", TWO_PI, TWO_PI * (1.5 - 0.05j), 0.5, 0.1, -0.05),
    # metal-like lower medium: k_m^2 = (-2 - 0.2i) k_p^2, plasmon pole near 1.4 k_p
    _case("metal_rho0", 1.0, K_METAL, 0.0, 0.5, 0.0),
    _case("metal_flat_r1", 1.0, K_METAL, 1.0, 0.0, 0.0),
    _case("metal_far_flat", 1.0, K_METAL, 20.0, 0.0, 0.0),
    _case("metal_r2", 1.0, K_METAL, 2.0, 0.3, -0.1),
    _case("metal_2pi_flat", TWO_PI, TWO_PI * K_METAL, 1.0, 0.0, 0.0),
    # strong contrast
    _case("strong4_r1", 1.0, 4.0 - 0.1j, 1.0, 0.1, -0.1),
    _case("strong4_flat_r2", 1.0, 4.0 - 0.1j, 2.0, 0.0, 0.0),
    _case("strong10_rho0", 1.0, 10.0, 0.0, 0.5, 0.0),
    _case("strong10_r05", 1.0, 10.0, 0.5, 0.2, -0.05),
]

# Far members (h = z - zp >= 1e3, written by --far to far_members.json): the
# height factor turns exp(-i h gamma) into thousands of oscillations along the
# head, which a fixed column rule only resolves at a large p.  Kept apart from
# CASES, whose fixed-p tests and report would otherwise be dominated by them.
FAR_OUT = os.path.join(HERE, "far_members.json")
FAR_CASES = [
    _case("far_equal_2pi", TWO_PI, TWO_PI, 3.0, 2000.0, 0.0),
    _case("far_glass_2pi", TWO_PI, 1.5 * TWO_PI, 1.0, 1000.0, -0.5),
]


# Hard regimes (written by --hard to hard_regimes.json), each case tagged with
# its regime.  "method" is "contour" (the two variants below, as for CASES) or
# "closed_form" (equal media, where the six integrals are known exactly and
# the phase k R can be far beyond what a contour quadrature in mpmath affords).
# Optional cross-checks stored with the case: "quoted" (an I_0, or the row's
# largest modulus, obtained independently elsewhere, to the digits it was
# given with), "real_axis" (the
# tanh-sinh quadrature along the real axis below, for z - zp > 0) and
# "contour_check" (a closed-form case also integrated along the contour).
HARD_OUT = os.path.join(HERE, "hard_regimes.json")


def _root_eps(eps):
    """sqrt(eps) with Re >= 0 and Im <= 0 (the principal root, for Im eps <= 0):
    k_m = k_0 sqrt(eps) in the e^{+i omega t} convention."""
    return complex(mp.sqrt(mp.mpc(eps)))


def _hard(name, regime, k_p, k_m, rho, z, zp, method="contour", **checks):
    c = _case(name, k_p, k_m, rho, z, zp)
    c["regime"] = regime
    c["method"] = method
    c.update(checks)
    return c


K_DENSE10 = 10.0 - 0.1j                       # k_m / k_p, a medium ten times denser
K_SILICON = 3.9 - 0.02j                       # k_m / k_p, silicon in the near infrared
K_GOLD = _root_eps(-11.7 - 1.26j)             # gold near 600 nm: 0.184 - 3.425i
K_RES12 = _root_eps(-1.2 - 0.01j)             # near the plasmon resonance eps = -1:
K_RES105 = _root_eps(-1.05 - 0.002j)          # lam_sp = 2.45 k_p and 4.58 k_p
# Ground at 1 MHz in SI units (lengths in metres, wavelength 299.79 m):
# eps = eps_r - i sigma / (omega eps_0), eps_r = 15, sigma = 0.01 S/m.
OMEGA_1MHZ = 2.0 * math.pi * 1e6
K0_1MHZ = OMEGA_1MHZ / 299792458.0
EPS_GROUND = complex(15.0, -0.01 / (OMEGA_1MHZ * 8.8541878128e-12))

HARD_CASES = [
    # A source several wavelengths deep in a much denser medium, the observer
    # on the interface or just above it: between k_p and Re k_m the lower
    # medium's factor exp(zp gamma_m) hardly decays (gamma_m is nearly
    # imaginary there), so nothing decays before Re k_m unless z is large.
    # (the quoted 0.47 is the row's largest modulus, |I_5|; |I_0| is 0.066)
    _hard("deep10_r1_z0", "deep source", 1.0, K_DENSE10, 1.0, 0.0, -10.0,
          quoted=dict(max_abs=0.47, digits=2, by="independent real-axis quadrature"),
          real_axis=True),
    _hard("deep10_r1_z005", "deep source", 1.0, K_DENSE10, 1.0, 0.05, -10.0),
    _hard("deep10_r1_zp30", "deep source", 1.0, K_DENSE10, 1.0, 0.0, -30.0),
    _hard("deep10_axis", "deep source", 1.0, K_DENSE10, 0.0, 0.1, -10.0),
    _hard("deep10_lossless", "deep source", 1.0, 10.0, 2.0, 0.02, -5.0, real_axis=True),
    _hard("si_r3_z2.1", "deep source", TWO_PI, TWO_PI * K_SILICON, 3.0, 2.1, -10.0,
          quoted=dict(I0=[0.020548, -0.002636], digits=5, by="independent quadrature"),
          real_axis=True),
    _hard("si_r1_z2.03", "deep source", TWO_PI, TWO_PI * K_SILICON, 1.0, 2.03, -6.0,
          quoted=dict(I0=[-0.04676, 0.02238], digits=4, by="independent quadrature"),
          real_axis=True),
    _hard("si_r2_z0", "deep source", TWO_PI, TWO_PI * K_SILICON, 2.0, 0.0, -5.0),
    _hard("si_r2_z005", "deep source", TWO_PI, TWO_PI * K_SILICON, 2.0, 0.05, -5.0),
    # Gold at visible wavelengths (wavelength 1): the surface plasmon at
    # lam_sp = (1.0451 - 0.0052i) k_p, which loses 1/e of its amplitude over
    # about 31 wavelengths, followed 10 to 25 wavelengths along the surface.
    _hard("gold_r10_z005", "noble metal", TWO_PI, TWO_PI * K_GOLD, 10.0, 0.05, 0.0),
    _hard("gold_r15_flat", "noble metal", TWO_PI, TWO_PI * K_GOLD, 15.0, 0.0, 0.0),
    _hard("gold_r25_z002", "noble metal", TWO_PI, TWO_PI * K_GOLD, 25.0, 0.02, -0.01),
    # Metals near the plasmon resonance: the pole lies far out (2.45 and
    # 4.58 k_p), close to the real axis, and its field hugs the surface
    # (exp(-z gamma_p), gamma_p = 2.2 and 4.5 k_p there).
    _hard("res12_r2_z002", "plasmon resonance", TWO_PI, TWO_PI * K_RES12, 2.0, 0.02, 0.0),
    _hard("res12_r5_flat", "plasmon resonance", TWO_PI, TWO_PI * K_RES12, 5.0, 0.0, 0.0),
    _hard("res105_r1_z001", "plasmon resonance", TWO_PI, TWO_PI * K_RES105, 1.0, 0.01, 0.0),
    _hard("res105_r3_z003", "plasmon resonance", TWO_PI, TWO_PI * K_RES105, 3.0, 0.03, -0.01),
    # Lossy ground at 1 MHz, SI units: k_m = (9.88 - 9.10i) k_p, ranges of 20
    # to 50 wavelengths, heights below one; one source buried 1 m deep (the
    # skin depth is about 5 m).
    _hard("ground_r6000_z2", "lossy ground", K0_1MHZ, K0_1MHZ * _root_eps(EPS_GROUND),
          6000.0, 2.0, 0.0),
    _hard("ground_r9000_buried", "lossy ground", K0_1MHZ, K0_1MHZ * _root_eps(EPS_GROUND),
          9000.0, 0.0, -1.0),
    _hard("ground_r15000_z100", "lossy ground", K0_1MHZ, K0_1MHZ * _root_eps(EPS_GROUND),
          15000.0, 100.0, 0.0),
    # Large k R in two media (k_p = 1, so k_p R = rho), on the interface.
    _hard("glass_kR1e3_flat", "large kR", 1.0, 1.5, 1000.0, 0.0, 0.0),
    _hard("glass_kR1e4_flat", "large kR", 1.0, 1.5, 1e4, 0.0, 0.0),
    _hard("gold_kR1e3_flat", "large kR", 1.0, K_GOLD, 1000.0, 0.0, 0.0),
    # Large k R in equal media, from the closed form.
    _hard("equal_kR1e3_flat", "large kR", 1.0, 1.0, 1000.0, 0.0, 0.0, method="closed_form",
          contour_check=True),
    _hard("equal_kR1e4", "large kR", 1.0, 1.0, 1e4, 0.3, -0.2, method="closed_form"),
    _hard("equal_kR1e5_flat", "large kR", 1.0, 1.0, 1e5, 0.0, 0.0, method="closed_form"),
    _hard("equal_kR1e6_flat", "large kR", 1.0, 1.0, 1e6, 0.0, 0.0, method="closed_form"),
]


# ----------------------------------------------------------------------------
# Spectral kernel
# ----------------------------------------------------------------------------

class Media:
    """Wavenumbers and heights of one case as mpmath numbers (exact doubles)."""

    def __init__(self, case):
        self.kp = mp.mpc(case["k_p"], 0)
        self.km = mp.mpc(*case["k_m"])
        self.kp2 = self.kp * self.kp
        self.km2 = self.km * self.km
        self.dk2 = self.km2 - self.kp2
        self.z = mp.mpf(case["z"])
        self.zp = mp.mpf(case["zp"])
        self.rho = mp.mpf(case["rho"])


def gamma(lam, k):
    # The product of two principal roots (not sqrt(lam^2 - k^2)) fixes the
    # vertical cuts: down from +k, up from -k.
    return mp.sqrt(1j * (lam + k)) * mp.sqrt(-1j * (lam - k))


def spectral_factors(lam, m):
    gp = gamma(lam, m.kp)
    gm = gamma(lam, m.km)
    s = gp + gm
    n = 2 * lam * mp.exp(m.zp * gm - m.z * gp)
    p1 = n / (m.km2 * gp + m.kp2 * gm)
    # gp - gm = (gp^2 - gm^2) / (gp + gm) = (k_m^2 - k_p^2) / (gp + gm): no
    # cancellation at large |lam|, and exactly zero for equal media.
    p2 = (m.dk2 / s) * p1
    return [n / s, p1, p2, -gp * p2, -gp * gm * p1, gm * p2]


def _hankel0_asymptotic(kind, w, eps):
    """Hankel's expansion H0^(1,2)(w) ~ sqrt(2/(pi w)) e^{+-i(w - pi/4)}
    sum_k (+-i)^k a_k / w^k, a_k = prod_{j<=k} (-(2j-1)^2) / (k! 8^k).

    For 0 <= arg w <= pi (kind 1) or -pi <= arg w <= 0 (kind 2) the remainder
    is at most 2 |first omitted term| exp(1/(4|w|)); a little outside those
    sectors (the downward ray starts at Im w > 0) a factor of order
    sqrt(pi l / 2) joins it.  A factor 100 covers both.  Returns None when
    the terms start to grow before they fall below eps."""
    sign = -1 if kind == 1 else 1          # term_k / term_{k-1} = sign i (2k-1)^2/(8kw)
    step = sign * 1j / (8 * w)
    term = mp.mpc(1)
    acc = mp.mpc(1)
    k = 0
    while True:
        k += 1
        nxt = term * step * (2 * k - 1) ** 2 / k
        if abs(nxt) >= abs(term):
            return None
        term = nxt
        if 100 * abs(term) < eps:
            break
        acc += term
    phase = w - mp.pi / 4
    e = mp.expj(phase) if kind == 1 else mp.expj(-phase)
    return mp.sqrt(2 / (mp.pi * w)) * e * acc


def _hankel0_series(kind, w):
    """H0^(1,2) = J0 +- iY0 from the ascending series

        J0 = sum_k t_k,  Y0 = (2/pi) [(ln(w/2) + euler) J0 - sum_k H_k t_k],
        t_k = (-(w/2)^2)^k / (k!)^2,  H_k = 1 + 1/2 + ... + 1/k.

    The terms reach about exp(|w|) and the sum J0 +- iY0 is about
    exp(-|Im w|), so (|w| + |Im w|)/ln10 extra digits keep the working
    accuracy."""
    dps = mp.mp.dps
    aw = float(abs(w))
    extra = int((aw + abs(float(mp.im(w)))) / LN10 + math.log10(math.log(aw + 2) + 2)) + 8
    with mp.workdps(dps + extra):
        w = mp.mpc(w)
        q = -(w / 2) ** 2
        t = mp.mpc(1)
        j0 = mp.mpc(1)
        s = mp.mpc(0)
        hk = mp.mpf(0)
        eps = mp.mpf(10) ** (-(dps + extra))
        k = 0
        while True:
            k += 1
            t = t * q / (k * k)
            hk += mp.mpf(1) / k
            j0 += t
            s += hk * t
            if k > aw and abs(t) * (hk + 1) < eps:
                break
        y0 = 2 / mp.pi * ((mp.log(w / 2) + mp.euler) * j0 - s)
        h = j0 + 1j * y0 if kind == 1 else j0 - 1j * y0
    return +h


def hankel0(kind, w, eps):
    """H0^(kind)(w) to relative accuracy eps (at most the working precision).

    J0 and Y0 grow like exp(|Im w|) while H0^(1) (H0^(2)) decays like
    exp(-Im w) (exp(Im w)), so J0 +- iY0 from a library would need
    2|Im w|/ln10 extra digits; Hankel's expansion has no such cancellation
    and converges to eps once |w| exceeds about 1.15 log10(1/eps).  Below
    that the ascending series is summed with enough extra digits."""
    if abs(w) > 1.1 * math.log10(1 / eps) + 4:
        h = _hankel0_asymptotic(kind, w, eps)
        if h is not None:
            return h
    return _hankel0_series(kind, w)


# ----------------------------------------------------------------------------
# Singularities and contour geometry
# ----------------------------------------------------------------------------

def surface_pole(m):
    """Zero of D = k_m^2 gp + k_p^2 gm with Re > 0 on this branch, or None.

    D = 0 forces gp^2 / gm^2 = k_p^4 / k_m^4, i.e. lam^2 = k_p^2 k_m^2 /
    (k_p^2 + k_m^2); that root is a zero of D only if the branch of gp, gm
    gives the right sign, which is checked, and then polished by Newton.
    """
    if m.kp2 + m.km2 == 0:
        return None
    lam = mp.sqrt(m.kp2 * m.km2 / (m.kp2 + m.km2))
    if mp.re(lam) < 0:
        lam = -lam

    def dfun(x):
        return m.km2 * gamma(x, m.kp) + m.kp2 * gamma(x, m.km)

    scale = abs(m.km2 * gamma(lam, m.kp)) + abs(m.kp2 * gamma(lam, m.km))
    if abs(dfun(lam)) > 1e-10 * scale:
        return None
    return mp.findroot(dfun, lam)


def singularities(m):
    pts = [m.kp, m.km]
    pole = surface_pole(m)
    if pole is not None:
        pts.append(pole)
    return pts, pole


class Contour:
    """Head polygon, split point and ray directions for one case and variant."""

    def __init__(self, m, cfg):
        sing, self.pole = singularities(m)
        self.sing = sing
        k_hi = max(abs(m.kp), abs(m.km), *[mp.re(s) for s in sing])
        s_lo = min(abs(s) for s in sing)
        rho = float(m.rho)
        H = cfg["h_frac"] * s_lo
        if rho > 0:
            H = min(H, cfg["h_rho"] / rho)
        self.H = mp.mpf(H)
        self.x1 = min(cfg["rise"] * self.H, mp.mpf("0.3") * s_lo)
        self.a1 = cfg["a_mult"] * k_hi
        self.c = mp.mpc(self.a1, self.H)
        self.dirs = {}
        for key in ("up", "down", "single"):
            th = mp.radians(cfg[key])
            self.dirs[key] = mp.mpc(mp.cos(th), mp.sin(th))
        # Working digits on the head: J0(lam rho) ~ exp(H rho) there.
        self.head_extra = int(float(self.H) * rho / LN10) + 4

    def head_nodes(self, m):
        """Breakpoints of the head polygon, in order from 0 to c."""
        H, x1, a1 = self.H, self.x1, self.a1
        xs = {x1, a1}
        for s in self.sing:
            for f in (-3, -1, 0, 1, 3):
                x = mp.re(s) + f * H
                if x1 < x < a1:
                    xs.add(x)
        xs = sorted(xs)
        # Cap the piece length by the oscillation scales of J0(lam rho) and of
        # E ~ exp(-i (z - zp) sqrt(k^2 - lam^2)).
        rho = float(m.rho)
        h = float(m.z - m.zp)
        kmax = float(max(abs(m.kp), abs(m.km)))
        cap = float(a1) / 6
        if rho > 0:
            cap = min(cap, 3.0 / rho)
        if h > 0:
            cap = min(cap, 6.0 / (h * kmax))
        out = [mp.mpc(0), mp.mpc(x1, H)]
        for lo, hi in zip(xs[:-1], xs[1:]):
            n = max(1, int(math.ceil(float(hi - lo) / cap)))
            for j in range(1, n + 1):
                out.append(mp.mpc(lo + (hi - lo) * j / n, H))
        return out


# ----------------------------------------------------------------------------
# Vector Gauss-Legendre quadrature along straight pieces
# ----------------------------------------------------------------------------

_GL_CACHE = {}


def _gl_nodes(degree):
    prec = mp.mp.prec
    key = (degree, prec)
    if key not in _GL_CACHE:
        _GL_CACHE[key] = GaussLegendre(mp.mp).calc_nodes(degree, prec)
    return _GL_CACHE[key]


def _gl_apply(f, a, b, degree):
    half = (b - a) / 2
    mid = (b + a) / 2
    acc = [mp.mpc(0)] * 6
    l1 = [mp.mpf(0)] * 6
    for x, w in _gl_nodes(degree):
        vals = f(mid + half * x)
        for n in range(6):
            acc[n] += w * vals[n]
            l1[n] += w * abs(vals[n])
    ah = abs(half)
    return [v * half for v in acc], [v * ah for v in l1]


def segment(f, a, b, tol, depth=0, d0=3, dmax=6):
    """Integral of the six-valued f along the straight piece a -> b.

    Returns (values, error estimates, L1 norms)."""
    prev, _ = _gl_apply(f, a, b, d0)
    for d in range(d0 + 1, dmax + 1):
        cur, l1 = _gl_apply(f, a, b, d)
        err = [abs(cur[n] - prev[n]) for n in range(6)]
        if all(err[n] <= tol * l1[n] for n in range(6)):
            return cur, err, l1
        prev = cur
    if depth >= 14:
        return cur, err, l1
    mid = (a + b) / 2
    v1, e1, n1 = segment(f, a, mid, tol, depth + 1, d0, dmax)
    v2, e2, n2 = segment(f, mid, b, tol, depth + 1, d0, dmax)
    return ([v1[n] + v2[n] for n in range(6)], [e1[n] + e2[n] for n in range(6)],
            [n1[n] + n2[n] for n in range(6)])


# ----------------------------------------------------------------------------
# One case along one contour variant
# ----------------------------------------------------------------------------

# On the head |Im w| = H rho <= 4, so J0 = (H0^(1) + H0^(2)) / 2 has no
# cancellation worth a digit; from |w| = 100 Hankel's expansion gives it at a
# fraction of the cost of mpmath's besselj (12 ms at |w| = 1000 and 36 digits),
# which matters once rho reaches hundreds of wavelengths.  Below 100 (which
# covers every head point of CASES and FAR_CASES) besselj is used as before.
J0_HANKEL_FROM = 100.0


def integrate_case(case, variant):
    cfg = CONTOURS[variant]
    with mp.workdps(cfg["dps"]):
        m = Media(case)
        ct = Contour(m, cfg)
        tol = mp.mpf(cfg["tol"])
        # The Hankel weight only needs to be a little better than the
        # quadrature tolerance.
        heps = max(cfg["tol"] * 1e-4, 10.0 ** (-cfg["dps"]))
        total = [mp.mpc(0)] * 6
        error = [mp.mpf(0)] * 6
        stats = dict(head_pieces=0, ray_panels=0)

        # Head: J0 weight, extra digits for its exp(H rho) growth.
        with mp.workdps(cfg["dps"] + ct.head_extra):
            mh = Media(case)
            rho = mh.rho

            def head_f(lam):
                p = spectral_factors(lam, mh)
                if rho == 0:
                    return p
                w = lam * rho
                if abs(w) >= J0_HANKEL_FROM:
                    j = (hankel0(1, w, heps) + hankel0(2, w, heps)) / 2
                else:
                    j = mp.besselj(0, w)
                return [v * j for v in p]

            nodes = ct.head_nodes(mh)
            for a, b in zip(nodes[:-1], nodes[1:]):
                v, e, _ = segment(head_f, a, b, tol)
                stats["head_pieces"] += 1
                for n in range(6):
                    total[n] += v[n]
                    error[n] += e[n]

        # Rays from c.
        h = float(m.z - m.zp)
        rho = float(m.rho)
        if rho == 0:
            rays = [("single", 0)]
        else:
            rays = [("up", 1), ("down", 2)]
        dist_c = min(float(abs(ct.c - s)) for s in ct.sing)
        for key, kind in rays:
            d = ct.dirs[key]
            th = float(mp.arg(d))
            rate = rho * abs(math.sin(th)) + h * math.cos(th)
            ell = 1.0 / rate

            # segment() integrates f(lam) dlam along the straight piece, so
            # the ray direction enters only through the end points.
            def ray_f(lam, kind=kind):
                p = spectral_factors(lam, m)
                if kind == 0:
                    return p
                wgt = hankel0(kind, lam * m.rho, heps) / 2
                return [v * wgt for v in p]

            t = 0.0
            step = min(0.5 * ell, 0.25 * dist_c)
            # exp(-rate t) below tol/1e4: the rest of the ray is negligible.
            t_min = (math.log10(1 / cfg["tol"]) + 4) * LN10 * ell
            quiet = 0
            run_l1 = [mp.mpf(0)] * 6
            last = [mp.mpf(0)] * 6
            while True:
                a = ct.c + t * d
                b = ct.c + (t + step) * d
                v, e, l1 = segment(ray_f, a, b, tol)
                stats["ray_panels"] += 1
                for n in range(6):
                    total[n] += v[n]
                    error[n] += e[n]
                    run_l1[n] += l1[n]
                t += step
                small = all(l1[n] <= tol * run_l1[n] for n in range(6))
                quiet = quiet + 1 if small else 0
                last = [abs(x) for x in v]
                if t >= t_min and quiet >= 2:
                    break
                if t > 1e4 * ell + 1e3 * t_min:
                    raise RuntimeError("ray did not decay: %s %s" % (case["name"], key))
                step = min(2 * step, 3.0 * ell)
            for n in range(6):
                error[n] += last[n]
        return dict(values=[complex(v) for v in total],
                    values_mp=[(mp.nstr(mp.re(v), cfg["dps"]), mp.nstr(mp.im(v), cfg["dps"]))
                               for v in total],
                    err=[float(e) for e in error],
                    H=float(ct.H), a1=float(ct.a1),
                    pole=None if ct.pole is None else complex(ct.pole),
                    stats=stats)


# ----------------------------------------------------------------------------
# Checks of the contour's legitimacy (argument principle, double precision)
# ----------------------------------------------------------------------------

def _gamma_np(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def _winding(fun, corners, n_per_edge=20000):
    """Number of zeros of fun inside the closed polygon (argument principle).

    The phase is followed on a uniform sampling, and every step that turns by
    more than 0.5 rad is bisected until it does not (the bottom edge of the
    head box passes just above branch points, where the phase turns fast)."""
    total = 0.0
    for a, b in zip(corners, corners[1:] + corners[:1]):
        s = np.linspace(0.0, 1.0, n_per_edge + 1)
        v = fun(a + (b - a) * s)
        dphi = np.angle(v[1:] / v[:-1])
        total += np.sum(dphi[np.abs(dphi) <= 0.5])
        for i in np.nonzero(np.abs(dphi) > 0.5)[0]:
            total += _phase_step(fun, a, b, s[i], s[i + 1], v[i], v[i + 1], 0)
    return int(round(total / (2 * np.pi)))


def _phase_step(fun, a, b, s0, s1, v0, v1, depth):
    d = np.angle(v1 / v0)
    if abs(d) <= 0.5:
        return d
    if depth > 60:
        raise RuntimeError("argument principle: zero on the boundary?")
    sm = 0.5 * (s0 + s1)
    vm = fun(np.array([a + (b - a) * sm]))[0]
    return (_phase_step(fun, a, b, s0, sm, v0, vm, depth + 1)
            + _phase_step(fun, a, b, sm, s1, vm, v1, depth + 1))


def check_no_zeros(case):
    """Zeros of D and gp + gm in the regions swept by the deformations."""
    kp = case["k_p"]
    km = complex(*case["k_m"])
    res = {}
    geo = {}
    for var, cfg in CONTOURS.items():
        with mp.workdps(20):
            ct = Contour(Media(case), cfg)
            geo[var] = (float(ct.a1), float(ct.H))
    a_lo = min(g[0] for g in geo.values())
    a_hi = max(g[0] for g in geo.values())
    h_hi = max(g[1] for g in geo.values())
    eta = 1e-9 * a_hi
    dfun = lambda x: km * km * _gamma_np(x, kp) + kp * kp * _gamma_np(x, km)
    sfun = lambda x: _gamma_np(x, kp) + _gamma_np(x, km)
    head_box = [complex(0, eta), complex(a_hi, eta), complex(a_hi, h_hi), complex(0, h_hi)]
    big = 8 * a_hi
    ray_box = [complex(a_lo, -big), complex(a_lo + big, -big),
               complex(a_lo + big, big), complex(a_lo, big)]
    for label, fun in (("D", dfun), ("gp+gm", sfun)):
        res[label] = (_winding(fun, head_box), _winding(fun, ray_box))
    return res


# ----------------------------------------------------------------------------
# Closed forms for equal media and a direct real-axis quadrature
# ----------------------------------------------------------------------------

def equal_media_closed_form(case):
    """I_0 = g, I_1 = g / k^2, I_4 = -(1/k^2) d^2 g / dh^2, others 0,
    with g = exp(-ikR)/R, R^2 = rho^2 + h^2, h = z - zp (Sommerfeld identity
    differentiated twice in h; gp gm = gp^2 brings down gp^2 = d^2/dh^2)."""
    k = mp.mpf(case["k_p"])
    rho = mp.mpf(case["rho"])
    h = mp.mpf(case["z"]) - mp.mpf(case["zp"])
    R = mp.sqrt(rho ** 2 + h ** 2)
    g = mp.exp(-1j * k * R) / R
    g1 = -(1j * k + 1 / R) * g                       # dg/dR
    g2 = ((1j * k + 1 / R) ** 2 + 1 / R ** 2) * g    # d2g/dR2
    d2h = g2 * h ** 2 / R ** 2 + g1 * rho ** 2 / R ** 3
    return [g, g / k ** 2, 0, 0, -d2h / k ** 2, 0]


def real_axis_integral(case, dps=30, with_error=False):
    """int_0^oo along the real axis itself (limit from above), for z - zp > 0.

    Tanh-sinh quadrature with breakpoints at the branch points and around a
    surface pole; independent of the contour deformation.  With with_error,
    also mpmath's own error estimate of each component."""
    with mp.workdps(dps):
        m = Media(case)
        h = m.z - m.zp
        cache = {}

        def vec(lam):
            if lam not in cache:
                p = spectral_factors(mp.mpc(lam), m)
                j = mp.besselj(0, lam * m.rho) if m.rho else 1
                cache[lam] = [v * j for v in p]
            return cache[lam]

        pts = {mp.mpf(0), mp.re(m.kp), mp.re(m.km)}
        pole = surface_pole(m)
        if pole is not None:
            for f in (-4, -2, -1, 0, 1, 2, 4):
                pts.add(mp.re(pole) + f * abs(mp.im(pole)))
        # Beyond the last singularity E falls at least like exp(-h (lam -
        # top)); before it, a deep source under an observer on the interface
        # sees no decay at all (gamma_m nearly imaginary), so the end counts
        # from there.  Pieces are capped by the oscillation scales of J0 and
        # of E, as on the contour's head.
        top = max(pts) + 1
        end = top + (dps + 8) * LN10 / h
        step = 2.0 if m.rho == 0 else min(2.0, float(3 / m.rho))
        step = min(step, float(6 / (h * max(abs(m.kp), abs(m.km)))))
        x = step
        while x < end:
            pts.add(mp.mpf(x))
            x += step
        pts.add(mp.mpf(end))
        pts = sorted(p for p in pts if p >= 0)
        res = [mp.quad(lambda lam, n=n: vec(lam)[n], pts, error=True) for n in range(6)]
        if with_error:
            return [v for v, _ in res], [e for _, e in res]
        return [v for v, _ in res]


# ----------------------------------------------------------------------------
# Driver
# ----------------------------------------------------------------------------

REAL_AXIS = "real axis"
REAL_AXIS_DPS = 20      # a cross-check at the 1e-15 level needs no more


def _task(args):
    case, variant = args
    t0 = time.time()
    if variant == REAL_AXIS:
        values, errs = real_axis_integral(case, REAL_AXIS_DPS, with_error=True)
        r = dict(values=[complex(v) for v in values], err=[float(e) for e in errs],
                 values_mp=[(mp.nstr(mp.re(v), REAL_AXIS_DPS), mp.nstr(mp.im(v), REAL_AXIS_DPS))
                            for v in values])
    else:
        r = integrate_case(case, variant)
    r["seconds"] = time.time() - t0
    return case["name"], variant, r


def _cost_guess(case):
    # The Hankel weights dominate: rays with |lam rho| in the tens are the
    # slowest, rho = 0 (no Hankel at all) the fastest.
    if case["rho"] == 0:
        return 0.0
    k = max(case["k_p"], abs(complex(*case["k_m"])))
    return 1.0 + min(k * case["rho"], 10.0)


def run_cases(cases, jobs, tasks=None):
    if tasks is None:
        tasks = [(c, v) for c in sorted(cases, key=_cost_guess, reverse=True)
                 for v in CONTOURS]
    results = {}
    if jobs > 1:
        with multiprocessing.Pool(jobs) as pool:
            for name, var, r in pool.imap_unordered(_task, tasks):
                results[(name, var)] = r
                print("  %-22s %-9s %7.1f s" % (name, var, r["seconds"]), flush=True)
    else:
        for t in tasks:
            name, var, r = _task(t)
            results[(name, var)] = r
            print("  %-22s %-9s %7.1f s" % (name, var, r["seconds"]), flush=True)
    return results


def assemble(case, ra, rb):
    a, b = ra["values"], rb["values"]
    est = [abs(a[n] - b[n]) + ra["err"][n] for n in range(6)]
    scale = max(abs(v) for v in a)
    each = []
    for n in range(6):
        if a[n] == 0 and b[n] == 0:
            each.append(None)                 # vanishes identically
        else:
            each.append(est[n] / abs(a[n]))
    entry = dict(case)
    entry["values"] = [[v.real, v.imag] for v in a]
    entry["rel_err_est"] = max(est) / scale
    entry["abs_err_est"] = est
    entry["rel_err_each"] = each
    if ra["pole"] is not None:
        p = ra["pole"]
        entry["surface_pole"] = [p.real, p.imag]
    return entry


def generator_note(seconds):
    return dict(
        tool="tests/reference/make_reference.py",
        mpmath=mp.__version__,
        dps={v: c["dps"] for v, c in CONTOURS.items()},
        contour=("head polygon 0 -> x1+iH -> a1+iH (never back on the axis), "
                 "H = min(f*min|s|, c/rho) over singularities s in {k_p, k_m, "
                 "surface pole}, a1 = m*max(k_p,|k_m|,Re pole); J0 split at the "
                 "complex point a1+iH into H0^(1)/2 on an upward ray and H0^(2)/2 "
                 "on a downward ray (one ray with weight 1 when rho = 0)"),
        variants={v: dict(f=c["h_frac"], c=c["h_rho"], m=c["a_mult"],
                          ray_up_deg=c["up"], ray_down_deg=c["down"],
                          ray_rho0_deg=c["single"], tol=c["tol"])
                  for v, c in CONTOURS.items()},
        error_estimate=("|I_A - I_B| + quadrature/truncation error of A; values "
                        "are those of A; rel_err_est is relative to max_n |I_n|, "
                        "rel_err_each to |I_n| (null where I_n is identically 0)"),
        hankel=("Hankel's expansion with its remainder bound for large |w|, "
                "ascending J0/Y0 series with extra digits below"),
        surface_pole=("zero of D = k_m^2 gp + k_p^2 gm on this branch, where one "
                      "exists (metal-like k_m); reported per case"),
        time_convention="exp(-ikR)/R for equal media; lossy media have Im k_m < 0",
        run_seconds=round(seconds, 1),
    )


def _dump_case(e):
    # One line per key keeps the file small and diffs readable.
    lines = ["  %s: %s" % (json.dumps(k), json.dumps(v)) for k, v in e.items()]
    return "  {\n" + ",\n".join("  " + ln for ln in lines) + "\n  }"


# ----------------------------------------------------------------------------
# Hard regimes: closed forms, cross-checks, assembly
# ----------------------------------------------------------------------------

def closed_form_entry(case):
    """Equal media from the closed form, evaluated at 40 and at 60 digits; the
    difference is the error estimate (the inputs are exact doubles, so nothing
    else enters: the phase k R, up to 1e6 here, is reduced exactly)."""
    with mp.workdps(60):
        fine = equal_media_closed_form(case)
    with mp.workdps(40):
        coarse = equal_media_closed_form(case)
    with mp.workdps(60):
        est = [float(abs(mp.mpc(coarse[n]) - mp.mpc(fine[n]))) for n in range(6)]
    a = [complex(v) for v in coarse]
    entry = dict(case)
    entry["values"] = [[v.real, v.imag] for v in a]
    scale = max(abs(v) for v in a)
    entry["rel_err_est"] = max(est) / scale
    entry["abs_err_est"] = est
    entry["rel_err_each"] = [None if a[n] == 0 else est[n] / abs(a[n]) for n in range(6)]
    return entry


def _rel_dev(got, want):
    """max_n |got_n - want_n| / max_n |want_n| at 40 digits, from values_mp
    strings or mpmath numbers (the doubles of two results that agree to 1e-20
    are simply equal)."""
    with mp.workdps(40):
        got = [mp.mpc(*v) if isinstance(v, (tuple, list)) else mp.mpc(v) for v in got]
        want = [mp.mpc(*v) if isinstance(v, (tuple, list)) else mp.mpc(v) for v in want]
        return float(max(abs(got[n] - want[n]) for n in range(6)) / max(abs(v) for v in want))


def hard_tasks(cases):
    """(case, variant) tasks of the hard set, the slowest first: the head's
    piece count (its length over the oscillation cap) sets a contour's cost,
    the grid of breakpoints that of the real-axis check."""
    def cost(task):
        c, var = task
        h = c["z"] - c["zp"]
        k = max(c["k_p"], abs(complex(*c["k_m"])))
        cap = 1.35 * k / 6
        if c["rho"] > 0:
            cap = min(cap, 3.0 / c["rho"])
        if h > 0:
            cap = min(cap, 6.0 / (h * k))
        if var == REAL_AXIS:
            return 3 * (1.35 * k + 50 / h) / cap
        return 1.35 * k / cap
    tasks = []
    for c in cases:
        if c["method"] == "contour" or c.get("contour_check"):
            tasks += [(c, v) for v in CONTOURS]
        if c.get("real_axis"):
            tasks.append((c, REAL_AXIS))
    return sorted(tasks, key=cost, reverse=True)


def hard_entry(case, res):
    """The stored entry of one hard case, with its cross-checks."""
    name = case["name"]
    if case["method"] == "closed_form":
        entry = closed_form_entry(case)
        if case.get("contour_check"):
            ra, rb = res[(name, "A")], res[(name, "B")]
            with mp.workdps(60):
                want = equal_media_closed_form(case)
                entry["contour_check"] = dict(
                    rel_dev_A=_rel_dev(ra["values_mp"], want),
                    rel_dev_B=_rel_dev(rb["values_mp"], want),
                    rel_err_est=assemble(case, ra, rb)["rel_err_est"])
    else:
        entry = assemble(case, res[(name, "A")], res[(name, "B")])
    got = [complex(*v) for v in entry["values"]]
    q = case.get("quoted")
    if q:
        q = dict(q)
        if "max_abs" in q:
            q["rel_dev"] = abs(max(abs(v) for v in got) - q["max_abs"]) / q["max_abs"]
        else:
            want = complex(*q["I0"])
            q["rel_dev"] = abs(got[0] - want) / abs(want)
        entry["quoted"] = q
    if case.get("real_axis"):
        r = res[(name, REAL_AXIS)]
        scale = max(abs(v) for v in got)
        entry["real_axis"] = dict(dps=REAL_AXIS_DPS,
                                  rel_dev=_rel_dev(r["values_mp"], res[(name, "A")]["values_mp"]),
                                  rel_err_est=max(r["err"]) / scale)
    entry["seconds"] = {v: round(res[(name, v)]["seconds"], 1)
                        for v in list(CONTOURS) + [REAL_AXIS] if (name, v) in res}
    return entry


HARD_NOTE = dict(
    method=("contour: as for two_media.json (variants A and B); closed_form: equal media, "
            "g, g/k^2, 0, 0, -(1/k^2) d^2g/dh^2, 0 with g = exp(-ikR)/R evaluated at 40 "
            "digits, the error estimate being the difference to 60 digits"),
    head_j0=("J0 on the head from (H0^(1) + H0^(2))/2 by Hankel's expansion where "
             "|lam rho| >= 100, mpmath's besselj below"),
    checks=("quoted: an I_0 obtained independently elsewhere, rel_dev = |I_0 - quoted| / "
            "|quoted| (for max_abs: max_n |I_n| against it); real_axis: tanh-sinh along the real axis "
            "at 20 digits, rel_dev and mpmath's own estimate relative to max_n |I_n|; "
            "contour_check: a closed-form case also integrated along the contour"),
)


def write_json(path, entries, seconds, case_list=CASES, note_extra=None):
    old = {}
    old_note = {}
    if os.path.exists(path):
        with open(path) as fh:
            doc = json.load(fh)
        old_note = doc.get("generator", {})
        for e in doc["cases"]:
            old[e["name"]] = e
    old.update({e["name"]: e for e in entries})
    order = [c["name"] for c in case_list]
    cases = [old[n] for n in order if n in old]
    cases += [old[n] for n in sorted(old) if n not in order]
    note = generator_note(seconds)
    note.update(note_extra or {})
    if len(entries) < len(cases):
        # A partial run keeps the timing of the last full one.
        note["run_seconds"] = old_note.get("run_seconds")
        note["partial_run_seconds"] = round(seconds, 1)
    with open(path, "w") as fh:
        fh.write('{\n "generator": %s,\n "cases": [\n' % json.dumps(note, indent=2).replace("\n", "\n "))
        fh.write(",\n".join(_dump_case(e) for e in cases))
        fh.write("\n ]\n}\n")


def self_check(jobs):
    """Equal media against closed forms; a few other media against a direct
    real-axis quadrature (only where z - zp > 0 makes it converge)."""
    ok = True
    worst = 0.0
    for dps, eps in ((30, 1e-26), (36, 1e-28)):
        with mp.workdps(dps):
            for r in (1e-3, 0.7, 5.0, 20.0, 31.0, 40.0, 90.0):
                for deg in (-60, -30, -5, 0, 10, 45, 80):
                    w = mp.mpc(r * mp.cos(mp.radians(deg)), r * mp.sin(mp.radians(deg)))
                    for kind in (1, 2):
                        got = hankel0(kind, w, eps)
                        with mp.workdps(dps + 2 * r / LN10 + 20):
                            ref = mp.hankel1(0, w) if kind == 1 else mp.hankel2(0, w)
                        worst = max(worst, float(abs(got - ref) / abs(ref)) / eps)
    ok &= worst < 1
    print("H0^(1,2) against mpmath hankel1/2 at raised precision: "
          "worst error / target = %.2g" % worst)
    eq = [c for c in CASES if c["name"].startswith("equal")]
    res = run_cases(eq, jobs)
    print("equal media vs closed forms (max |I - exact| / max|exact|):")
    for c in eq:
        with mp.workdps(40):
            ref = equal_media_closed_form(c)
            sc = max(abs(v) for v in ref)
        for var in CONTOURS:
            with mp.workdps(40):
                got = [mp.mpc(*v) for v in res[(c["name"], var)]["values_mp"]]
                dev = max(abs(got[n] - ref[n]) for n in range(6)) / sc
            ok &= dev < 1e-20
            print("  %-22s %s  %.2e" % (c["name"], var, dev))
    names = ["dense_r2", "metal_r2", "lossy_tiny_rho", "strong10_r05"]
    others = [c for c in CASES if c["name"] in names]
    res = run_cases(others, jobs)
    print("contour (A) vs real-axis tanh-sinh at 30 digits:")
    for c in others:
        ref = real_axis_integral(c)
        with mp.workdps(40):
            sc = max(abs(v) for v in ref)
            got = [mp.mpc(*v) for v in res[(c["name"], "A")]["values_mp"]]
            dev = max(abs(got[n] - ref[n]) for n in range(6)) / sc
        ok &= dev < 1e-15
        print("  %-22s %.2e" % (c["name"], dev))
    print("zeros of D, gp+gm inside the swept regions (head box, ray box):")
    for c in CASES:
        z = check_no_zeros(c)
        bad = any(v != 0 for pair in z.values() for v in pair)
        ok &= not bad
        if bad:
            print("  %-22s %s" % (c["name"], z))
    print("  all cases: %s" % ("none" if ok else "SEE ABOVE"))
    return ok


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", nargs="+", metavar="NAME",
                    help="regenerate only these cases (merged into the JSON)")
    ap.add_argument("--jobs", type=int, default=2, help="worker processes")
    ap.add_argument("--out", default=None, help="output JSON path")
    ap.add_argument("--far", action="store_true",
                    help="the far members (h >= 1e3) instead, into far_members.json")
    ap.add_argument("--hard", action="store_true",
                    help="the hard regimes instead, into hard_regimes.json")
    ap.add_argument("--list", action="store_true", help="list case names")
    ap.add_argument("--check", action="store_true",
                    help="closed-form and real-axis self-checks, no output file")
    args = ap.parse_args(argv)

    if args.far and args.hard:
        ap.error("--far and --hard are separate sets")
    case_list = HARD_CASES if args.hard else FAR_CASES if args.far else CASES
    out = args.out or (HARD_OUT if args.hard else FAR_OUT if args.far else DEFAULT_OUT)
    if args.list:
        for c in case_list:
            print("%-22s k_p=%-8.5g k_m=%-26s rho=%-6g z=%-5g zp=%g" % (
                c["name"], c["k_p"], complex(*c["k_m"]), c["rho"], c["z"], c["zp"]))
        return 0
    if args.check:
        return 0 if self_check(args.jobs) else 1

    cases = case_list
    if args.only:
        known = {c["name"] for c in case_list}
        unknown = [n for n in args.only if n not in known]
        if unknown:
            ap.error("unknown case(s): %s" % ", ".join(unknown))
        cases = [c for c in case_list if c["name"] in args.only]
    for c in cases:
        if c.get("method", "contour") != "contour" and not c.get("contour_check"):
            continue
        z = check_no_zeros(c)
        if any(v != 0 for pair in z.values() for v in pair):
            raise SystemExit("%s: contour would enclose a zero: %s" % (c["name"], z))

    t0 = time.time()
    if args.hard:
        res = run_cases(cases, args.jobs, tasks=hard_tasks(cases))
    else:
        res = run_cases(cases, args.jobs)
    seconds = time.time() - t0
    if args.hard:
        entries = [hard_entry(c, res) for c in cases]
    else:
        entries = [assemble(c, res[(c["name"], "A")], res[(c["name"], "B")]) for c in cases]
    print("\n%-22s %-10s %s" % ("case", "rel_err", "per component"))
    for e in entries:
        print("%-22s %-10.1e %s" % (e["name"], e["rel_err_est"], " ".join(
            "   -   " if x is None else "%.0e" % x for x in e["rel_err_each"])))
        for key in ("quoted", "real_axis", "contour_check"):
            if key in e:
                print("    %-14s %s" % (key, {k: ("%.2e" % v if isinstance(v, float) else v)
                                              for k, v in e[key].items()}))
    write_json(out, entries, seconds, case_list, HARD_NOTE if args.hard else None)
    print("wrote %s (%d cases) in %.1f s" % (out, len(entries), seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
