#!/usr/bin/env python3
"""High-precision reference values for the transmitted dyadic of a point
dipole below the interface (near_interface_accel.dipole_field).

In the frame of the horizontal offset (rho-hat, phi-hat, z-hat) the dyadic
over k_m^2 has five components, integrals along a path above every
singularity (the branch points k_p, k_m and the surface-wave pole):

    G_rr   / k_m^2 = int [P0 J1x + P4 (J0 - J1x)] dlam
    G_phph / k_m^2 = int [P0 (J0 - J1x) + P4 J1x] dlam
    G_rz   / k_m^2 = int gp lam^2 P1 rho J1x dlam
    G_zr   / k_m^2 = int gm lam^2 P1 rho J1x dlam
    G_zz   / k_m^2 = int lam^2 P1 J0 dlam

with J0 = J0(lam rho), J1x = J1(lam rho)/(lam rho), N = 2 lam exp(zp gm - z gp),
P0 = N/(gp + gm), P1 = N/D, D = k_m^2 gp + k_p^2 gm, P4 = -gp gm P1
(README, "Fields of a dipole", derives them).

The contour is make_reference.py's, not the package's: a polygon head at a
constant height H above the real axis that never returns to it, and rays
from its end c = a1 + iH at angles other than +-45 degrees (J0 and J1 split
into their Hankel halves there, each turned into the half plane where it
decays); two variants A and B of heights, head ends, angles and working
precision, whose difference (plus each piece's quadrature error) is the
stored error estimate.  make_reference.py argues why the contour equals the
definition; the order-1 weight changes nothing in that argument (H1^(1,2)
decay in the same half planes as H0^(1,2)).  H_nu^(1,2) of order 1 come from
Hankel's expansion where |w| is large and from mpmath's besselj and bessely
at raised precision elsewhere.

Usage (all nine cases took 7.5 minutes with two processes on a crowded
two-core machine):
    python tests/reference/make_dipole_reference.py            # all cases, 2 processes
    python tests/reference/make_dipole_reference.py --only gold_plasmon_r1
"""
import argparse
import json
import math
import multiprocessing
import os
import sys
import time

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_reference as mr  # noqa: E402

OUT = os.path.join(HERE, "dipole_fields.json")
NC = 5
NAMES = ["rr", "phph", "rz", "zr", "zz"]
TWO_PI = 2.0 * math.pi


def _case(name, medium, k_p, k_m, rho, z, zp):
    c = mr._case(name, k_p, k_m, rho, z, zp)
    c["medium"] = medium
    return c


GLASS = 1.5 * TWO_PI
SILICON = mr.K_SILICON * TWO_PI
GOLD = mr.K_GOLD * TWO_PI
GROUND = mr.K0_1MHZ * complex(mp.sqrt(mp.mpc(mr.EPS_GROUND)))
CASES = [
    _case("glass_r05", "glass", TWO_PI, GLASS, 0.5, 0.2, -0.1),
    _case("glass_axis", "glass", TWO_PI, GLASS, 0.0, 0.3, -0.1),
    _case("glass_r2_near", "glass", TWO_PI, GLASS, 2.0, 0.02, -0.05),
    _case("silicon_deep_r1", "silicon", TWO_PI, SILICON, 1.0, 0.3, -3.0),
    _case("silicon_deep_r3", "silicon", TWO_PI, SILICON, 3.0, 1.0, -5.0),
    _case("gold_plasmon_r1", "gold", TWO_PI, GOLD, 1.0, 0.05, -0.02),
    _case("gold_plasmon_r3", "gold", TWO_PI, GOLD, 3.0, 0.02, -0.01),
    _case("ground_1mhz_r50", "ground", mr.K0_1MHZ, GROUND, 50.0, 2.0, -1.0),
    _case("ground_1mhz_r300", "ground", mr.K0_1MHZ, GROUND, 300.0, 10.0, -3.0),
]


def components(lam, m, j0, j1x):
    gp = mr.gamma(lam, m.kp)
    gm = mr.gamma(lam, m.km)
    n = 2 * lam * mp.exp(m.zp * gm - m.z * gp)
    p0 = n / (gp + gm)
    p1 = n / (m.km2 * gp + m.kp2 * gm)
    p4 = -gp * gm * p1
    u = lam * lam * p1
    rw1 = m.rho * j1x
    return [p0 * j1x + p4 * (j0 - j1x), p0 * (j0 - j1x) + p4 * j1x, gp * u * rw1,
            gm * u * rw1, u * j0]


def hankel1_order1(kind, w, eps):
    """H1^(kind)(w): Hankel's expansion sqrt(2/(pi w)) e^{+-i(w - 3 pi/4)}
    sum_k (+-i)^k a_k / w^k, a_k = a_{k-1} (4 - (2k-1)^2)/(8k), where its
    terms fall below eps before they grow; J1 +- i Y1 otherwise, with
    2 |Im w| / ln 10 extra digits against their cancellation."""
    if abs(w) > 1.1 * math.log10(1 / eps) + 6:
        sign = 1j if kind == 1 else -1j
        term = mp.mpc(1)
        acc = mp.mpc(1)
        k = 0
        ok = True
        while True:
            k += 1
            nxt = term * sign * (4 - (2 * k - 1) ** 2) / (8 * k * w)
            if abs(nxt) >= abs(term) and k > 2:
                ok = False
                break
            term = nxt
            if 100 * abs(term) < eps:
                break
            acc += term
        if ok:
            phase = w - 3 * mp.pi / 4
            e = mp.expj(phase) if kind == 1 else mp.expj(-phase)
            return mp.sqrt(2 / (mp.pi * w)) * e * acc
    extra = int(2 * abs(float(mp.im(w))) / mr.LN10) + 10
    with mp.workdps(mp.mp.dps + extra):
        w = mp.mpc(w)
        j, y = mp.besselj(1, w), mp.bessely(1, w)
        h = j + 1j * y if kind == 1 else j - 1j * y
    return +h


def _gl_apply(f, a, b, degree):
    half = (b - a) / 2
    mid = (b + a) / 2
    acc = [mp.mpc(0)] * NC
    l1 = [mp.mpf(0)] * NC
    for x, w in mr._gl_nodes(degree):
        vals = f(mid + half * x)
        for n in range(NC):
            acc[n] += w * vals[n]
            l1[n] += w * abs(vals[n])
    ah = abs(half)
    return [v * half for v in acc], [v * ah for v in l1]


def segment(f, a, b, tol, depth=0, d0=3, dmax=6):
    """make_reference.segment for five components: nested Gauss-Legendre
    rules until two agree to tol of the piece's L1 norm, else bisection."""
    prev, _ = _gl_apply(f, a, b, d0)
    for d in range(d0 + 1, dmax + 1):
        cur, l1 = _gl_apply(f, a, b, d)
        err = [abs(cur[n] - prev[n]) for n in range(NC)]
        if all(err[n] <= tol * l1[n] for n in range(NC)):
            return cur, err, l1
        prev = cur
    if depth >= 14:
        return cur, err, l1
    mid = (a + b) / 2
    v1, e1, n1 = segment(f, a, mid, tol, depth + 1, d0, dmax)
    v2, e2, n2 = segment(f, mid, b, tol, depth + 1, d0, dmax)
    return ([v1[n] + v2[n] for n in range(NC)], [e1[n] + e2[n] for n in range(NC)],
            [n1[n] + n2[n] for n in range(NC)])


# make_reference.py's contour variants at a precision that suits checks to
# 1e-11 (its own 1e-22 and 1e-24 cost an hour here): the stored values are
# good to about 1e-15, and the estimate says so case by case.
CONTOURS = {v: dict(mr.CONTOURS[v]) for v in ("A", "B")}
CONTOURS["A"].update(dps=22, tol=1e-17)
CONTOURS["B"].update(dps=26, tol=1e-18)


def integrate_case(case, variant):
    cfg = CONTOURS[variant]
    with mp.workdps(cfg["dps"]):
        m = mr.Media(case)
        ct = mr.Contour(m, cfg)
        tol = mp.mpf(cfg["tol"])
        heps = max(cfg["tol"] * 1e-4, 10.0 ** (-cfg["dps"]))
        total = [mp.mpc(0)] * NC
        error = [mp.mpf(0)] * NC

        with mp.workdps(cfg["dps"] + ct.head_extra):
            mh = mr.Media(case)

            def head_f(lam):
                if mh.rho == 0:
                    return components(lam, mh, mp.mpf(1), mp.mpf("0.5"))
                w = lam * mh.rho
                return components(lam, mh, mp.besselj(0, w), mp.besselj(1, w) / w)

            nodes = ct.head_nodes(mh)
            for a, b in zip(nodes[:-1], nodes[1:]):
                v, e, _ = segment(head_f, a, b, tol)
                for n in range(NC):
                    total[n] += v[n]
                    error[n] += e[n]

        h = float(m.z - m.zp)
        rho = float(m.rho)
        rays = [("single", 0)] if rho == 0 else [("up", 1), ("down", 2)]
        dist_c = min(float(abs(ct.c - s)) for s in ct.sing)
        for key, kind in rays:
            d = ct.dirs[key]
            th = float(mp.arg(d))
            rate = rho * abs(math.sin(th)) + h * math.cos(th)
            ell = 1.0 / rate

            def ray_f(lam, kind=kind):
                if kind == 0:
                    return components(lam, m, mp.mpf(1), mp.mpf("0.5"))
                w = lam * m.rho
                h0 = mr.hankel0(kind, w, heps) / 2
                h1x = hankel1_order1(kind, w, heps) / (2 * w)
                return components(lam, m, h0, h1x)

            t = 0.0
            step = min(0.5 * ell, 0.25 * dist_c)
            t_min = (math.log10(1 / cfg["tol"]) + 4) * mr.LN10 * ell
            quiet = 0
            run_l1 = [mp.mpf(0)] * NC
            last = [mp.mpf(0)] * NC
            while True:
                a = ct.c + t * d
                b = ct.c + (t + step) * d
                v, e, l1 = segment(ray_f, a, b, tol)
                for n in range(NC):
                    total[n] += v[n]
                    error[n] += e[n]
                    run_l1[n] += l1[n]
                t += step
                small = all(l1[n] <= tol * run_l1[n] for n in range(NC))
                quiet = quiet + 1 if small else 0
                last = [abs(x) for x in v]
                if t >= t_min and quiet >= 2:
                    break
                if t > 1e4 * ell + 1e3 * t_min:
                    raise RuntimeError("ray did not decay: %s %s" % (case["name"], key))
                step = min(2 * step, 3.0 * ell)
            for n in range(NC):
                error[n] += last[n]
        return dict(values=[complex(v) for v in total], err=[float(e) for e in error])


def _task(args):
    case, variant = args
    t0 = time.time()
    out = integrate_case(case, variant)
    out["seconds"] = time.time() - t0
    return case["name"], variant, out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", nargs="*", help="case names (merged into the existing file)")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args(argv)
    cases = [c for c in CASES if not args.only or c["name"] in args.only]
    # the slowest first, so that two processes finish together
    tasks = [(c, v) for c in reversed(cases) for v in ("A", "B")]
    t0 = time.time()
    entries = {}
    if os.path.exists(OUT):
        with open(OUT) as f:
            entries = {e["name"]: e for e in json.load(f)["cases"]}
    results = {}
    with multiprocessing.Pool(args.jobs) as pool:
        for name, variant, out in pool.imap_unordered(_task, tasks):
            results[(name, variant)] = out
            print(f"{name} {variant}: {out['seconds']:.1f} s", flush=True)
            # each case is written as soon as both its variants are in
            done = [c for c in cases if (c["name"], "A") in results and (c["name"], "B") in results]
            _write(done, results, entries, t0, args.jobs)


def _write(cases, results, entries, t0, jobs):
    for c in cases:
        a, b = results[(c["name"], "A")], results[(c["name"], "B")]
        est = [abs(complex(x) - complex(y)) + e for x, y, e in zip(a["values"], b["values"],
                                                                    a["err"])]
        scale = max(abs(complex(v)) for v in a["values"])
        e = dict(c)
        e["components"] = NAMES
        e["values"] = [[v.real, v.imag] for v in a["values"]]
        e["rel_err_est"] = max(est) / scale
        e["seconds"] = a["seconds"] + b["seconds"]
        entries[c["name"]] = e
    doc = dict(
        note=("Transmitted dyadic of a point dipole over k_m^2 in the frame of the horizontal "
              "offset, components rr, phph, rz, zr, zz; mpmath along make_reference.py's "
              "contour variants A (stored, 22 digits, tol 1e-17) and B (26 digits, 1e-18), "
              "rel_err_est = max |A - B| + quadrature "
              "error over the largest component. Made by make_dipole_reference.py in "
              f"{time.time() - t0:.0f} s with {jobs} processes."),
        cases=[entries[k] for k in [c["name"] for c in CASES] if k in entries])
    with open(OUT, "w") as f:
        json.dump(doc, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
