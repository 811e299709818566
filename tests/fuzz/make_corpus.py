"""Writes the seed corpus of the numerics fuzzer (tests/fuzz/corpus/).

Each seed is one input of tests/fuzz/fuzz_numerics.cpp: a mode byte (0: one
point, 1: one column, 2: the node kernels on a few arguments, 4: the grid
kernels on a small product, 8: laying a grid's rules), then the values in the order the harness reads
them.  Every double is written as tag 255 and its eight raw bytes, so the
seeds hold exactly the values below; the fuzzer's mutations then reach the
table and scaled forms of the other tags.

    python3 tests/fuzz/make_corpus.py [output directory]
"""

from __future__ import annotations

import cmath
import math
import os
import struct
import sys

import numpy as np

NAN = float("nan")
INF = float("inf")
GLASS = 1.5 + 0j
METAL = cmath.sqrt(-2 - 0.2j)  # eps = -2 - 0.2i, a lossy plasmonic medium


def real(x: float) -> bytes:
    return b"\xff" + struct.pack("<d", x)


def rule(n: int) -> tuple[list[float], list[float]]:
    gx, gw = np.polynomial.legendre.leggauss(n)
    return [float(v) for v in gx], [float(v) for v in gw]


def point(k_p, k_m, rho, z, zp, *, rtol=1e-8, lam_mult=10.0, depth=5, detour=0.3, n=4,
          rho_lo=None) -> bytes:
    """One point; rho_lo (the field integrals' low part of rho) is read as 0
    when left out."""
    gx, gw = rule(n)
    out = bytearray(b"\x00")
    for v in (k_p, k_m.real, k_m.imag, rho, z, zp, rtol, lam_mult, detour):
        out += real(v)
    out += bytes([depth, n - 1])
    for v in gx + gw:
        out += real(v)
    if rho_lo is not None:
        out += real(rho_lo)
    return bytes(out)


def column(k_p, k_m, rho, members, *, lam_mult=10.0, detour=0.3, p=1, m=4) -> bytes:
    gx, gw = rule(m)
    out = bytearray(b"\x01")
    for v in (k_p, k_m.real, k_m.imag, lam_mult, detour):
        out += real(v)
    out += bytes([p, m - 1])
    for v in gx + gw:
        out += real(v)
    out += real(rho)
    out += bytes([len(members) - 1])
    for z, zp in members:
        out += real(z) + real(zp)
    return bytes(out)


def nodes(args) -> bytes:
    """Node kernels on arguments (a, b, c, d): sqrt(a + ib), products and
    quotients by c + id, exp, cos/sin, J0, H0^(1), and the column factors of
    nodes a + ib with weights c + id (media from the first argument)."""
    out = bytearray(b"\x02")
    out += bytes([len(args) - 1])
    for quad in args:
        for v in quad:
            out += real(v)
    return bytes(out)


def grid(W, H, complex_w=False, depths=None, height_depths=None) -> bytes:
    """Grid kernels: the product W H (rows x nodes, nodes x columns; with
    complex weights W holds (Re, Im) per node and the columns (Re, Im)
    pairs), the emulated fused multiply-add on triples of the values, the
    heights of nodes made of them, and the grid's J0 of all the values as
    arguments.  With `depths` (one per 24 columns: a whole number of panels
    on every path; the columns then a multiple of 3 of the count) each
    column sums its group's first nodes only, and `height_depths` (one per
    two pairs of heights) cut the heights likewise."""
    rows, K = len(W), len(H)
    cols = len(H[0])
    per = (2 if complex_w else 1) * (3 if depths is not None else 1)
    out = bytearray(b"\x04")
    out += bytes([int(complex_w) | (2 if depths is not None else 0), rows - 1, K - 1,
                  cols // per - 1])
    for row in W + H:
        for v in row:
            out += real(v)
    if depths is not None:
        out += bytes(depths) + bytes(height_depths or [])
    return bytes(out)


def laying(k_p, k_m, *, z_max, zp_max, rho_max, end, slow, fast, up=True, scale=1.0) -> bytes:
    """The panels of a real-axis rule on [0, end] and of a Hankel ray from
    past the singularities of the medium k_m (branch points, the zeros of
    the denominator on any sheet as ghosts, the surface pole on the sheet
    where there is one), 16 nodes a panel, a budget of 128 panels."""
    kp, km = complex(k_p), complex(k_m)
    singular = [kp, -kp, km, -km]
    lam_b = kp * km / cmath.sqrt(kp * kp + km * km)
    poles = [lam_b] if km.real < 0 else []
    on_axis = sorted({x.real for x in (kp, km) if x.imag == 0 and x.real > 0})
    reach = max(x.real for x in singular + poles)
    efolds = 42.0
    ray_end = math.sqrt(2) * (efolds + 2 * math.log(max(2.0, efolds / slow))) / slow
    direction = cmath.exp((1j if up else -1j) * math.pi / 4)
    out = bytearray(b"\x08")
    out += real(kp.real) + real(kp.imag) + real(km.real) + real(km.imag)
    for group in (singular, [lam_b, -lam_b], poles):
        out += bytes([len(group)])
        for x in group:
            out += real(x.real) + real(x.imag)
    out += bytes([len(on_axis)]) + b"".join(real(x) for x in on_axis)
    for v in (reach, z_max, zp_max, rho_max, 0.0, end, scale):
        out += real(v)
    out += bytes([15, 127])
    for v in (slow, fast, ray_end, efolds, 1.25 * reach, direction.real, direction.imag):
        out += real(v)
    return bytes(out)


_rng = np.random.default_rng(17)
# values that leave the emulation's fast path: zeros of both signs,
# subnormals, products near the overflow and underflow thresholds,
# infinities, NaN; and the round-to-odd cases, where c + a b sits half an
# ulp from a double
_EDGES = [0.0, -0.0, 5e-324, -2.2e-308, 1e-200, 3e-160, 1e160, 1e300, -1.7e308, INF, -INF, NAN,
          1.0 + 2.0 ** -52, 1.0 - 2.0 ** -53, 2.0 ** -27 + 2.0 ** -80, 134217729.0, -0.5, 3.0]


SEEDS = {
    # points
    "point_glass": point(1.0, GLASS, 1.0, 0.5, -0.2),
    "point_metal": point(1.0, METAL, 0.3, 0.1, 0.0),
    "point_axis_rho0": point(1.0, GLASS, 0.0, 0.4, -0.1),
    "point_interface_h0": point(1.0, METAL, 0.8, 0.0, 0.0, n=2),
    "point_rtol_nan": point(1.0, GLASS, 2.0, 0.2, 0.0, rtol=NAN, depth=2, n=3),
    "point_lam_mult_inf_k_m_nan": point(1.0, complex(NAN, 0.0), 0.5, 1.0, -1.0, lam_mult=INF),
    # far out (k_max rho > 100): the phases lambda rho in double-double, and
    # a rho whose phase splits overflow
    "point_far_interface": point(1.0, GLASS, 2e3, 0.0, 0.0, depth=2, n=4),
    "point_far_overflowing_phase": point(1.0, GLASS, 1e299, 0.0, 0.0, depth=1, n=2),
    # far above or below the interface (k_max (z - zp) > 1000): the height
    # factor's exponent in double-double, on the axis and off it; heights
    # whose products overflow; the field integrals with low parts of rho,
    # ordinary and hostile
    "point_far_above_axis": point(1.0, GLASS, 0.0, 700.0, -400.0, depth=2, n=4),
    "point_far_above_offset": point(1.0, METAL, 3.0, 2000.0, -0.5, depth=1, n=3),
    "point_huge_heights": point(1.0, GLASS, 1.0, 1e300, -1e300, depth=1, n=2),
    "point_infinite_height": point(1.0, GLASS, 0.5, INF, -0.1, depth=1, n=2),
    "point_far_rho_lo": point(1.0, GLASS, 2e3, 0.5, -0.5, depth=2, n=4, rho_lo=1.1e-13),
    "point_far_rho_lo_nan": point(1.0, GLASS, 2e3, 900.0, -300.0, depth=1, n=2, rho_lo=NAN),
    # rays whose values are subnormal (e^(-lam_c (z - zp)) ~ 1e-318), equal media
    "point_subnormal_rays": point(2 * math.pi, 2 * math.pi + 0j, 16.45867970710549,
                                  20.50182654066205, -16.42936539441748, depth=2, n=4),
    # columns
    "column_glass": column(1.0, GLASS, 1.0, [(0.5, -0.2), (0.1, 0.0), (2.0, -1.0)], p=2),
    "column_metal_rho0": column(
        1.0, METAL, 0.0, [(0.3, 0.0), (0.2, -0.1), (1.0, 0.0), (0.05, -0.05), (0.6, -0.3)]),
    "column_interface_h0": column(1.0, GLASS, 0.5, [(0.0, 0.0), (0.0, 0.0), (0.1, 0.0)], p=0),
    "column_k_m_nan": column(1.0, complex(NAN, 1.0), 1.0, [(0.2, -0.1)]),
    "column_rho_nan_z_inf": column(1.0, METAL, NAN, [(INF, 0.0), (0.2, -INF)]),
    "column_over_budget": column(1.0, GLASS, 1e6, [(0.0, 0.0)], p=3, m=8),
    "column_far": column(1.0, GLASS, 70.0, [(0.0, 0.0), (0.1, 0.0)], p=0, m=2),
    "column_nine_members": column(
        2.0, METAL, 0.25, [(0.1 * j, -0.05 * j) for j in range(1, 10)], p=1, m=3),
    # node kernels: the cuts with signed zeros, infinities, NaN, subnormals,
    # huge values, the J0 method borders and the Hankel threshold
    "nodes_cuts_nan_inf": nodes([
        (1.0, 0.0, 1.5, -0.01), (-2.0, 0.0, 0.0, 0.0), (-2.0, -0.0, -0.0, 1.0),
        (0.0, -0.0, INF, 0.0), (-INF, NAN, 1.0, INF), (NAN, 0.0, -INF, -INF),
        (5e-324, -5e-324, 1e-310, 2.2e-308), (1.7e308, -1.7e308, 1e300, 1e-300),
        (8.0, 0.0, 25.0, 1e-16), (7.999999999999999, 3.0, 24.0, 7.0), (30.0, 1e-16, 0.5, 0.5),
        (20.0, 0.0, 1.0, 1.0), (14.142135623730951, 14.142135623730951, 2.0, 0.0),
        (1e4, 3e3, 0.0, -0.0), (0.0, 800.0, 1.0, 0.0), (1e-7, 2e-7, 1.0, -1.0),
        (1e6, 1e6, 3.0, 4.0)]),
    # double-double phases: far nodes with low parts within an ulp (c), rho
    # 1e4 (d[0]), head end 16.5 (d[1]) and bow 3e-5 (c[0]); NaN, infinite
    # and huge low parts; a phase whose splits overflow
    "nodes_far_phases": nodes([
        (1.2, 1e-5, 3e-5, 1e4), (14.9, 0.0, 1e-16, 16.5), (1.5e5, 0.3, 7e-12, 2.0),
        (1e5, 30.0, -3e-12, 1.0), (7.3, 0.0, NAN, 0.5), (3.0, 0.0, INF, 0.0),
        (1e299, 0.0, 1e-284, 1.0), (2.0, 0.0, 1e300, 1.0), (25.0, 0.0, 1e-15, 0.25)]),
    # the height factor in double-double: z = c[0] = 1.5 (also Re k_m),
    # zp = -d[n-1] = -3e3, rho = d[0] = 0; nodes on and off the real axis
    # with low parts within an ulp, NaN, infinite and huge ones, a node on
    # the branch point (gamma = 0) and one whose products overflow
    "nodes_far_heights": nodes([
        (0.3, 0.0, 1.5, 0.0), (0.9, 1e-3, 1e-17, 1.0), (1.2, 0.0, -2e-16, 0.0),
        (1.0, 0.0, 1e-16, 0.5), (1.5, 0.0, 2e-16, 0.0), (1.7, 1e-6, NAN, 0.0),
        (2.2, 0.0, INF, 0.0), (0.5, 0.2, 1e300, 0.0), (1e200, 1e200, 1e-180, 0.0),
        (1.4, 0.0, 5e-324, 3e3)]),
    "nodes_metal_media": nodes([
        (1.0, 0.0, METAL.real, METAL.imag), (1.3, 0.2, 1.0, 0.0), (0.9, -0.0, 2.0, -0.0),
        (METAL.real, 0.0, 0.1, 0.1), (40.0, 40.0, 0.25, 0.0)]),
    # grid kernels: an ordinary product of mixed signs and scales, and one
    # made of the emulated fma's edge values
    "grid_product_mixed": grid(
        (_rng.standard_normal((7, 13)) * np.exp(_rng.uniform(-5, 5, (7, 13)))).tolist(),
        (_rng.standard_normal((13, 19)) * np.exp(_rng.uniform(-5, 5, (13, 19)))).tolist()),
    "grid_product_complex": grid(
        (_rng.standard_normal((5, 2 * 11)) * np.exp(_rng.uniform(-5, 5, (5, 22)))).tolist(),
        (_rng.standard_normal((11, 2 * 7)) * np.exp(_rng.uniform(-5, 5, (11, 14)))).tolist(),
        complex_w=True),
    "grid_fma_edges": grid(
        [[_EDGES[(i + k) % len(_EDGES)] for k in range(18)] for i in range(3)],
        [[_EDGES[(3 * k + c) % len(_EDGES)] for c in range(9)] for k in range(18)]),
    # the member kernel's 2^g (of a, in octaves) and phasor (of b, in
    # quarter turns) at the ends of their ranges and just outside (the clamp
    # of g, the phase taken at fmod(y, 4)), subnormal results, whole and
    # nearly whole quarter turns, signed zeros, NaN and infinities
    "nodes_phase_range_ends": nodes([
        (-1075.0, 2.0 ** 50, 1.0, 0.0), (math.nextafter(-1075.0, -INF), math.nextafter(2.0 ** 50, INF), 1.0, 0.0),
        (-1074.5, -(2.0 ** 50), 1.0, 0.0), (-1022.0, -(2.0 ** 51) - 2.0, 1.0, 0.0),
        (1023.99, 0.5, 1.0, 0.0), (1024.0, 1.5, 1.0, 0.0),
        (1100.5, 1e300, 1.0, 0.0), (-0.0, -0.0, 1.0, 0.0), (0.0, 0.0, 1.0, 0.0),
        (-1100.5, 5e-324, 1.0, 0.0), (NAN, NAN, 1.0, 0.0), (INF, INF, 1.0, 0.0),
        (-INF, -INF, 1.0, 0.0), (-1e300, math.nextafter(8.0, 0.0), 1.0, 0.0),
        (1e-310, 355.0, 1.0, 0.0), (-1e-310, -103993.0, 1.0, 0.0),
        (-745.1332191019411, 1.5707963267948966, 1.0, 0.0),
        (-1074.0, math.nextafter(2.0, INF), 1.0, 0.0),
        # beyond SLEEF's sincospi range (|y| / 2 > 2.5e8), where only the
        # long double oracle can judge the phasor
        (0.0, float.fromhex("-0x1.999999999999ap+29"), 1.0, 0.0),
        # a subnormal phase, whose halving for SLEEF's sincospi rounds
        (0.0, float.fromhex("0x0.000ff01f9ffffp-1022"), 1.0, 0.0)]),
    # the grid J0 at arguments where the long double oracle is good (below
    # 250, from 1000 on) and where it is not (907.53125: its error 1.1e-15 of
    # the envelope)
    "grid_j0_arguments": grid([[907.53125, 240.4, 1149.0, 7.99]],
                              [[8.01, 0.0], [1e3, 2000.0], [250.0, 999.9], [-3.5, 1.5e3]]),
    # columns of three panel groups summing 0, 5 and all 13 nodes; heights
    # cut after 2, 9 and 19 nodes
    "grid_product_depths": grid(
        (_rng.standard_normal((9, 13)) * np.exp(_rng.uniform(-5, 5, (9, 13)))).tolist(),
        (_rng.standard_normal((13, 54)) * np.exp(_rng.uniform(-5, 5, (13, 54)))).tolist(),
        depths=[0, 5, 13], height_depths=[2, 9, 19, 19, 19]),
    # a glass map's rules, and gold's (its plasmon pole just below the axis)
    "laying_glass": laying(2 * math.pi, 3 * math.pi, z_max=2.0, zp_max=0.5, rho_max=5.0,
                           end=60.0, slow=1.0, fast=4.0),
    "laying_gold": laying(2 * math.pi, 2 * math.pi * cmath.sqrt(-11.7 - 1.26j), z_max=1.0,
                          zp_max=0.02, rho_max=20.0, end=40.0, slow=0.5, fast=21.0, up=False),
}


def main() -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    os.makedirs(target, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
