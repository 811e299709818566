"""Error against truth and cost of the column path's fixed rules, per
(Gauss order, p), and the ladder of successive rules that six_columns(p="auto")
climbs, chosen from these measurements.

Every case is one member alone in its column (its own rule), evaluated by the
raw column entry at every (order, p) with order in 8, 12, 16, 24, 32 and
p = 0, 1, ... up to MAX_NODES_PER_INTERVAL nodes per interval.  Truth:

- the committed mpmath references (tests/reference/two_media.json,
  far_members.json);
- equal media at k = 2 pi, closed forms: I_0 = e^{-ikR}/R, I_1 = I_0/k^2,
  I_4 = -(1/k^2) d^2 g/dh^2, I_2 = I_3 = I_5 = 0 (z up to 2000 wavelengths);
- glass (k_m = 1.5 k_p), a Si-like medium (n = 3.9 - 0.02i), gold
  (eps = -11.7 - 1.26i) and lossy ground (eps_r = 15, sigma = 0.01 S/m at
  1 MHz, lengths in free-space wavelengths), k_p = 2 pi, at rho, z, zp over
  the regimes (on the interface, near it, high, deep, far members): the
  batch path at rtol 1e-13.

Cost: a rule has intervals * 2^p * order nodes, the interval count fixed by
the column (near_interface_accel._rule_size), so nodes per interval,
order * 2^p, is the cost of a rung relative to any other; time per node is
the cost model's business (benchmarks/bench_engines.py).

    .venv/bin/python benchmarks/bench_ladder.py [--cache FILE] [--only GROUP]

prints, per group of cases: the worst and the median error of every
(order, p) with its nodes per interval; then, for every candidate ladder and
rtol, what p="auto" would pay (nodes per interval, summed over the rungs it
climbs) with the estimate rule of near_interface_accel._ladder (with the
contraction its panels beside a singularity predict), its worst
true error, the honesty (worst true error / estimate) and the cautiousness
(median estimate / true error).  --cache keeps the measured values between
runs (they depend only on the build).
"""

from __future__ import annotations

import argparse
import json
import math
import pathlib
import sys
import time
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import _near_interface_accel_diag as diag  # noqa: E402
import _near_interface_accel_sse2 as accel  # noqa: E402

import near_interface_accel as nia  # noqa: E402
from near_interface_accel import _ladder  # noqa: E402
from near_interface_accel._ladder import nodes_per_interval  # noqa: E402

REF = HERE.parent / "tests" / "reference"
K = 2 * math.pi
ORDERS = (8, 12, 16, 24, 32)
MAX_NODES_PER_INTERVAL = 4096
TRUTH_RTOL, TRUTH_DEPTH = 1e-13, 16
LAM_MULT, DETOUR = 10.0, 0.3

# lengths in free-space wavelengths: k_0 = 2 pi
C0 = 299792458.0
MEDIA = {
    "glass": 1.5 * K + 0j,
    "si": (3.9 - 0.02j) * K,
    "gold": nia.wavenumber(-11.7 - 1.26j, k_0=K),
    "ground": nia.wavenumber(15.0, frequency=1e6, sigma=0.01) * (K / (2 * math.pi * 1e6 / C0)),
}
# (rho, z, zp) of the media cases: on the interface, just above or below it,
# in the bulk, high above, deep below, and far members.
MEDIA_POINTS = [(r, z, zp) for r in (0.0, 0.3, 1.0, 3.0, 10.0)
                for z, zp in ((0.0, 0.0), (0.05, 0.0), (0.0, -0.05), (0.3, -0.2), (1.0, -0.5),
                              (2.0, 0.0), (0.1, -2.0))
                if not (r == 0.0 and z == zp == 0.0)]
FAR_POINTS = [(r, z, 0.0) for r in (1.0, 10.0) for z in (100.0, 2000.0)]
EQUAL_POINTS = [(r, z, zp) for r in (0.0, 0.5, 3.0, 20.0)
                for z, zp in ((0.0, 0.0), (0.5, 0.0), (10.0, 0.0), (100.0, 0.0), (1000.0, 0.0),
                              (2000.0, 0.0), (0.2, -0.3))
                if not (r == 0.0 and z == zp == 0.0)]


def equal_media(k, rho, z, zp):
    """I_0 = g = e^{-ikR}/R, I_1 = g/k^2, I_4 = -(1/k^2) d^2g/dh^2 (h = z - zp)."""
    h = z - zp
    R = math.hypot(rho, h)
    g = np.exp(-1j * k * R) / R
    g1 = -(1j * k + 1 / R) * g                      # dg/dR
    g2 = ((1j * k + 1 / R) ** 2 + 1 / R ** 2) * g   # d2g/dR2
    d2 = g2 * (h / R) ** 2 + g1 * rho * rho / R ** 3
    return np.array([g, g / k ** 2, 0, 0, -d2 / k ** 2, 0], dtype=complex)


def cases():
    out = []
    for f, group in (("two_media", "reference"), ("far_members", "reference far")):
        for c in json.loads((REF / f"{f}.json").read_text())["cases"]:
            out.append(dict(name=c["name"], group=group, k_p=c["k_p"], k_m=complex(*c["k_m"]),
                            rho=c["rho"], z=c["z"], zp=c["zp"],
                            truth=[complex(*v) for v in c["values"]]))
    for r, z, zp in EQUAL_POINTS:
        out.append(dict(name=f"equal r={r:g} z={z:g} zp={zp:g}",
                        group="equal far" if z - zp >= 100 else "equal", k_p=K, k_m=K + 0j,
                        rho=r, z=z, zp=zp, truth=list(equal_media(K, r, z, zp))))
    gx, gw = nia.gauss_rule(8)
    for medium, k_m in MEDIA.items():
        for points, group in ((MEDIA_POINTS, medium), (FAR_POINTS, medium + " far")):
            rho, z, zp = (np.array(a, dtype=float) for a in zip(*points))
            # depth 16 bounds the work where 1e-13 is out of reach (far members)
            truth, _, met, _ = diag.six_batch_diagnostics(K, k_m, rho, z, zp, TRUTH_RTOL, LAM_MULT,
                                                       TRUTH_DEPTH, DETOUR, gx, gw)
            for i, (r, h, hp) in enumerate(points):
                out.append(dict(name=f"{medium} r={r:g} z={h:g} zp={hp:g}", group=group, k_p=K,
                                k_m=k_m, rho=r, z=h, zp=hp, truth=list(truth[i])))
    return out


def rules():
    return [(o, p) for o in ORDERS for p in range(0, 12) if o * 2 ** p <= MAX_NODES_PER_INTERVAL]


def measure(all_cases, cache):
    """values[name][f"{order},{p}"]: the six values at that rule."""
    have = json.loads(cache.read_text()) if cache and cache.exists() else {}
    gauss = {o: nia.gauss_rule(o) for o in ORDERS}
    t0 = time.perf_counter()
    for i, c in enumerate(all_cases):
        got = have.setdefault(c["name"], {})
        for o, p in rules():
            key = f"{o},{p}"
            if key in got:
                continue
            v = accel.near_interface_six_columns(c["k_p"], c["k_m"], [c["rho"]], [0, 1], [c["z"]],
                                                 [c["zp"]], LAM_MULT, p, DETOUR, 1, *gauss[o])[0]
            got[key] = [[x.real, x.imag] for x in v]
        print(f"\r{i + 1}/{len(all_cases)} cases, {time.perf_counter() - t0:.0f} s", end="",
              file=sys.stderr, flush=True)
    print(file=sys.stderr)
    if cache:
        cache.write_text(json.dumps(have))
    return {name: {k: np.array([complex(*x) for x in v]) for k, v in rows.items()}
            for name, rows in have.items()}


def rel(a, b):
    scale = np.abs(b).max()
    return float(np.abs(a - b).max() / scale)


def error_tables(all_cases, values):
    groups = sorted({c["group"] for c in all_cases}, key=lambda g: [c["group"] for c in all_cases].index(g))
    lines = []
    for g in groups:
        members = [c for c in all_cases if c["group"] == g]
        lines.append(f"\n### {g} ({len(members)} cases): worst / median error per (order, p); "
                     f"nodes per interval in brackets\n")
        ps = range(0, 10)
        lines.append("| order | " + " | ".join(f"p = {p}" for p in ps) + " |")
        lines.append("|---|" + "---|" * len(ps))
        for o in ORDERS:
            cells = []
            for p in ps:
                if o * 2 ** p > MAX_NODES_PER_INTERVAL:
                    cells.append("")
                    continue
                errs = [rel(values[c["name"]][f"{o},{p}"], np.array(c["truth"])) for c in members]
                cells.append(f"{max(errs):.0e} / {float(np.median(errs)):.0e} [{o * 2 ** p}]")
            lines.append(f"| {o} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def contraction(c, lower, upper):
    """The step's contraction that the case's panels beside a singularity
    predict (its own column: one member)."""
    one = (np.array([c["rho"]]), np.array([0, 1]), np.array([c["z"]]), np.array([c["zp"]]))
    r = _ladder.ellipse(c["k_p"], c["k_m"], *one, LAM_MULT, DETOUR, [lower[1], upper[1]])
    return _ladder.ellipse_contraction(lower, upper, r[:, 0], r[:, 1])


def simulate(all_cases, values, ladder, rtol, plain=False):
    """What the automatic choice does on each case alone: rung by rung until
    the estimate meets rtol, or only its floor is left, or the ladder ends.
    Returns rows (case, paid nodes per interval, rung index, true error,
    estimate).  plain: today's estimate, the difference of the last two rungs
    (and no floor)."""
    out = []
    for c in all_cases:
        truth = np.array(c["truth"])
        args = (c["k_p"], c["k_m"], np.array([c["rho"]]), np.array([c["z"]]), np.array([c["zp"]]),
                LAM_MULT)
        paid = nodes_per_interval(ladder[0])
        prev = values[c["name"]][f"{ladder[0][0]},{ladder[0][1]}"][None, :]
        est = math.inf
        for i in range(1, len(ladder)):
            paid += nodes_per_interval(ladder[i])
            fine = values[c["name"]][f"{ladder[i][0]},{ladder[i][1]}"][None, :]
            if plain:
                est, final = float(_ladder.row_difference(prev, fine)[0]), False
            else:
                e = _ladder.estimate(*args, ladder[i - 1], ladder[i], prev, fine, DETOUR,
                                     contraction(c, ladder[i - 1], ladder[i]))
                est, final = float(e.value[0]), bool(e.final[0])
            prev = fine
            if not est > rtol or final:
                break
        out.append((c, paid, i, rel(prev[0], truth), est))
    return out


def ladder_report(all_cases, values, ladders, rtols):
    lines = ["\n### Ladders: nodes per interval paid (mean, max), rung reached, worst true error, "
             "honesty (worst true/estimate) and cautiousness (median estimate/true, true above "
             "1e-16)\n",
             "| ladder | rtol | mean paid | max paid | misses (true > rtol) | worst true | "
             "worst true/est | median est/true |", "|---|---|---|---|---|---|---|---|"]
    for name, ladder in ladders.items():
        plain = name.startswith("today")
        ladder = [r for r in ladder if f"{r[0]},{r[1]}" in values[all_cases[0]["name"]]]
        for rtol in rtols:
            rows = simulate(all_cases, values, ladder, rtol, plain)
            paid = [r[1] for r in rows]
            true = np.array([r[3] for r in rows])
            est = np.array([r[4] for r in rows])
            miss = int(np.count_nonzero(true > rtol))
            ratio = true / est
            cautious = est[true > 1e-16] / true[true > 1e-16]
            lines.append(f"| {name} | {rtol:g} | {np.mean(paid):.0f} | {max(paid)} | {miss} | "
                         f"{true.max():.1e} | {ratio.max():.2g} | {np.median(cautious):.2g} |")
    return "\n".join(lines)


def dishonest(all_cases, values, ladder, rtols):
    """Cases whose estimate is below the true error, and cases that miss rtol
    (estimate above it: warned)."""
    lines, misses = [], []
    for rtol in rtols:
        for c, paid, i, true, est in simulate(all_cases, values, ladder, rtol):
            what = f"  rtol {rtol:g}: {c['name']}: rung {ladder[i]}, true {true:.2e}, estimate {est:.2e}"
            if true > est:
                lines.append(what)
            elif est > rtol:
                misses.append(what)
    return "\n".join(lines), "\n".join(misses)


FLAT_FAR = [(m, r) for m in ("glass", "si", "gold") for r in (3.0, 10.0, 30.0, 100.0, 300.0, 1000.0)]


def flat_far_floor():
    """Members on the interface (z = zp = 0) far out, where no truth is at
    hand: every path shares the kernel's rounding, which the integrand,
    undamped along the tail, multiplies.  The spread of the converged rungs
    (32, 1..3) and of the batch path at rtol 1e-12 about (32, 3) is a lower
    bound of the error; the floor of the estimate should exceed it."""
    gx8, gw8 = nia.gauss_rule(8)
    lines = ["\n### Members on the interface far out: spread of converged rules against the "
             "estimate's floor\n", "| medium | rho | spread | floor | auto estimate | floor/spread |",
             "|---|---|---|---|---|---|"]
    for medium, rho in FLAT_FAR:
        k_m = MEDIA[medium]
        one = (np.array([rho]), np.array([0, 1]), np.array([0.0]), np.array([0.0]))
        rungs = [accel.near_interface_six_columns(K, k_m, one[0], one[1], one[2], one[3], LAM_MULT,
                                                  p, DETOUR, 1, *nia.gauss_rule(32))[0]
                 for p in (1, 2, 3)]
        batch, _, _, _ = diag.six_batch_diagnostics(K, k_m, one[0], one[2], one[3], 1e-12, LAM_MULT,
                                                 TRUTH_DEPTH, DETOUR, gx8, gw8)
        ref = rungs[-1]
        spread = max(rel(v, ref) for v in rungs[:-1] + [batch[0]])
        fl = sum(_ladder.floors(K, k_m, one[0], one[2], one[3], LAM_MULT,
                                np.abs(ref)[None, :].max(axis=1)))[0]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _, est, _, _ = nia.six_columns(K, k_m, rho, 0.0, 0.0, full_output=True)
        lines.append(f"| {medium} | {rho:g} | {spread:.1e} | {fl:.1e} | {float(est):.1e} | "
                     f"{fl / spread:.2g} |")
    return "\n".join(lines)


def batch_orders(all_cases, rtols, orders=ORDERS, repeat=3):
    """six_batch's Gauss order: time over all cases (best of `repeat`, the
    orders taking turns), worst true error and worst true/estimate, per
    order and rtol (each case alone, one thread)."""
    import near_interface_accel._tasks as tasks

    best = {(o, r): math.inf for o in orders for r in rtols}
    rows = {}
    for _ in range(repeat):
        for order in orders:
            gx, gw = nia.gauss_rule(order)
            for rtol in rtols:
                t0 = time.perf_counter()
                got = []
                for c in all_cases:
                    ctl = tasks.BatchControls(k_p=c["k_p"], k_m=c["k_m"], rtol=rtol,
                                              lam_mult=LAM_MULT, depth=20, detour=DETOUR, gx=gx,
                                              gw=gw)
                    res = tasks.batch_task(ctl, np.array([c["rho"]]), np.array([c["z"]]),
                                           np.array([c["zp"]]))
                    got.append((c, res.values[0], float(res.error[0])))
                best[order, rtol] = min(best[order, rtol], time.perf_counter() - t0)
                rows[order, rtol] = got
    lines = [f"\n### six_batch by Gauss order: time over all cases (best of {repeat}), worst true "
             "error, worst true/estimate\n",
             "| order | " + " | ".join(f"rtol {r:g}" for r in rtols) + " |",
             "|---|" + "---|" * len(rtols)]
    for order in orders:
        cells = []
        for rtol in rtols:
            true = [rel(v, np.array(c["truth"])) for c, v, _ in rows[order, rtol]]
            ratio = [t / e if e > 0 else math.inf for t, (_, _, e) in zip(true, rows[order, rtol])]
            cells.append(f"{best[order, rtol]:.2f} s, {max(true):.1e}, {max(ratio):.2g}")
        lines.append(f"| {order} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cache", type=pathlib.Path, default=None)
    ap.add_argument("--only", default=None, help="a group of cases (e.g. glass)")
    ap.add_argument("--rtols", type=float, nargs="+", default=[1e-6, 1e-8, 1e-10, 1e-12])
    ap.add_argument("--batch-orders", action="store_true",
                    help="also time six_batch's Gauss orders over the cases")
    args = ap.parse_args()
    all_cases = cases()
    if args.only:
        all_cases = [c for c in all_cases if c["group"].startswith(args.only)]
    values = measure(all_cases, args.cache)
    print(error_tables(all_cases, values))
    ladders = {
        "today: 8:3.., difference": [(8, p) for p in range(3, 10)],
        "8:3.., this estimate": [(8, p) for p in range(3, 10)],
        "16,0 32,0 32:p": list(_ladder.LADDER),
        "32,0 32:p": list(_ladder.LADDER[1:]),
        "8,0 16,0 32,0 32:p": [(8, 0), (16, 0)] + [(32, p) for p in range(0, 8)],
        "8,0 32,0 32:p": [(8, 0)] + [(32, p) for p in range(0, 8)],
        "12,0 24,0 24:p": [(12, 0)] + [(24, p) for p in range(0, 8)],
        "16,0 24,0 32,0 32:p": [(16, 0), (24, 0)] + [(32, p) for p in range(0, 8)],
        "16:p": [(16, p) for p in range(0, 9)],
    }
    print(ladder_report(all_cases, values, ladders, args.rtols))
    ladder = [r for r in _ladder.LADDER if f"{r[0]},{r[1]}" in values[all_cases[0]["name"]]]
    bad, missed = dishonest(all_cases, values, ladder, args.rtols)
    print("\nEstimate below the true error with the chosen ladder:\n" + (bad or "  none"))
    print("\nEstimate above rtol (warned) with the chosen ladder, up to "
          f"{MAX_NODES_PER_INTERVAL} nodes per interval:\n" + (missed or "  none"))
    print(flat_far_floor())
    if args.batch_orders:
        print(batch_orders(all_cases, [1e-6, 1e-8, 1e-10]))


if __name__ == "__main__":
    main()
