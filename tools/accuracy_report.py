#!/usr/bin/env python3
"""Write docs/accuracy.md: the worst error of each path on each reference case.

The reference values (tests/reference/two_media.json) come from mpmath at 30
digits along a contour of their own; see tests/reference/make_reference.py.
The error of a case is max_n |I_n - ref_n| / max_n |ref_n|.  The section on
hard regimes (tests/reference/hard_regimes.json: deep sources under a much
denser medium, gold, metals near the plasmon resonance, lossy ground, large
k R) measures the four ways in -- both raw entries and both package
functions -- with `hard_ways` and `run_way`, which tests/test_reference_hard.py
shares.

    python tools/accuracy_report.py            # rewrite docs/accuracy.md
    python tools/accuracy_report.py --stdout   # print instead
    python tools/accuracy_report.py --hard-only --stdout   # the hard regimes alone
"""

from __future__ import annotations

import argparse
import json
import math
import pathlib
import platform
import sys
import warnings
from typing import Any, Dict, List, Optional

import numpy as np

import _near_interface_accel_sse2 as accel

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "reference" / "two_media.json"
HARD_DATA = ROOT / "tests" / "reference" / "hard_regimes.json"
OUT = ROOT / "docs" / "accuracy.md"

LAM_MULT, DETOUR, DEPTH, ORDER = 10.0, 0.3, 50, 8
BATCH_RTOL = [1e-6, 1e-8, 1e-10, 1e-12]
COLUMN_P = [2, 3, 4, 5, 6]
# other controls: (Gauss order, lam_mult, detour, depth)
CONTROLS = [(4, 10.0, 0.3, 50), (12, 10.0, 0.3, 50), (8, 5.0, 0.3, 50), (8, 20.0, 0.3, 50),
            (8, 10.0, 0.1, 50), (8, 10.0, 1.0, 50), (8, 10.0, 0.3, 30)]


def errors(cases):
    gx, gw = np.polynomial.legendre.leggauss(ORDER)
    table = []
    for c in cases:
        k_m = complex(*c["k_m"])
        want = np.array([complex(*v) for v in c["values"]])
        scale = np.abs(want).max()
        row = {"case": c}
        for rtol in BATCH_RTOL:
            got = accel.near_interface_six_batch(c["k_p"], k_m, [c["rho"]], [c["z"]], [c["zp"]],
                                                 rtol, LAM_MULT, DEPTH, DETOUR, gx, gw)[0]
            row[("batch", rtol)] = np.abs(got - want).max() / scale
        for p in COLUMN_P:
            got = accel.near_interface_six_columns(c["k_p"], k_m, [c["rho"]], [0, 1], [c["z"]],
                                                   [c["zp"]], LAM_MULT, p, DETOUR, 1, gx, gw)[0]
            row[("columns", p)] = np.abs(got - want).max() / scale
        table.append(row)
    return table


def control_errors(cases):
    """Worst error over all cases for each row of CONTROLS: batch at rtol
    1e-10, columns at p = 5 and p = 7."""
    rows = []
    for order, lam_mult, detour, depth in CONTROLS:
        gx, gw = np.polynomial.legendre.leggauss(order)
        worst = {"batch": 0.0, 5: 0.0, 7: 0.0}
        for c in cases:
            k_m = complex(*c["k_m"])
            want = np.array([complex(*v) for v in c["values"]])
            scale = np.abs(want).max()
            got = accel.near_interface_six_batch(c["k_p"], k_m, [c["rho"]], [c["z"]], [c["zp"]],
                                                 1e-10, lam_mult, depth, detour, gx, gw)[0]
            worst["batch"] = max(worst["batch"], np.abs(got - want).max() / scale)
            for p in (5, 7):
                got = accel.near_interface_six_columns(c["k_p"], k_m, [c["rho"]], [0, 1], [c["z"]],
                                                       [c["zp"]], lam_mult, p, detour, 1, gx, gw)[0]
                worst[p] = max(worst[p], np.abs(got - want).max() / scale)
        rows.append(((order, lam_mult, detour, depth), worst))
    return rows


# ----------------------------------------------------------------------------
# Hard regimes: the four ways in
# ----------------------------------------------------------------------------

HARD_RTOL = 1e-10       # raw batch and both package functions
HARD_P = 6              # raw columns
RAW_TARGET = 1e-12      # what the raw entries must meet at those controls
# ... except where round-off limits it far out.  Above k_max rho = 100 both
# paths carry the phase lambda rho of a node in double-double, which took
# away the floor of the rounded node positions (up to 4e-16 (k_max rho)^2,
# 8.4e-8 on glass at k R = 1e4).  What remains is the rounding of each
# node's value (about 1e-16 of its size, at random), summed over the
# lam_mult k_max rho / (2 pi) periods of a tail that barely decays on the
# interface: it grows like k_max rho.  Measured up to 1.1e-15 k_max rho on
# the batch path and 3e-16 k_max rho at p = 6 (glass at k R = 1.5e4 on the
# interface, whose row is 1e4 times smaller than equal media's: 1.6e-11 and
# 4.7e-12), and 1.75e-11 on equal media at k R = 1e6.
ROUND_OFF = 2e-15
# Where the raw columns at p = 6 miss RAW_TARGET for want of resolution, not
# round-off (the same with and without the double-double phase): the
# 8-point rule at p = 6 does not resolve the branch point at k_p = k_m under
# the head's bow of height detour/rho = 3e-4 (5.5e-12; detour 1 gives
# 1.1e-14, p = 7 2.4e-12, order 12 1.6e-14).
COLUMN_RESOLUTION = {"equal_kR1e3_flat": 1e-11}


def raw_target(case: Dict[str, Any], way: str = "batch") -> float:
    """The raw entries' target for a case: RAW_TARGET, or the round-off
    floor of a point far out (k_max rho in the thousands), or for the
    columns a resolution recorded in COLUMN_RESOLUTION."""
    target = max(RAW_TARGET, ROUND_OFF * k_max(case) * case["rho"])
    if way == "columns":
        target = max(target, COLUMN_RESOLUTION.get(case["name"], 0.0))
    return target


def way_missed(case: Dict[str, Any], way: str, r: Dict[str, Any]) -> bool:
    """Whether a way missed its target: a raw entry its error target; the
    package its rtol, unless it said so (an AccuracyWarning with an estimate
    at least the true error), or an estimate below the true error (except
    below RAW_TARGET, where no difference of two rules sees round-off)."""
    err = r["error"]
    if way in ("batch", "columns"):
        return not err <= raw_target(case, way)
    honest = r["estimate"] is None or err <= max(r["estimate"], RAW_TARGET)
    return not honest or not (err <= HARD_RTOL or r["warned"])
WAYS = ("batch", "columns", "six_columns", "six_batch")
# The column rule is refined to the Bessel period 2 pi / rho over the whole
# real-axis part up to the cut lam_mult k_max: about lam_mult k_max rho / (2 pi)
# intervals of 2^p panels of ORDER nodes.  Above this many nodes at p = 6
# (k_max rho beyond about 2.5e4) a rule costs minutes and gigabytes, and the
# automatic p climbs higher still: such cases skip both column ways.
COLUMN_NODE_BUDGET = 2.0e7
# With the nodes' phases rounded to doubles the raw batch at depth 50 did
# not finish within 15 minutes at k R = 1e5 (equal media, z = zp = 0): its
# pieces could not meet rtol, and a bisection budget of 2^51 rule
# applications is unbounded in practice.  With the phases in double-double
# it takes 0.6 s there and 5 s at k R = 1e6 (one thread); every case goes
# through it.
BATCH_KR_LIMIT = 1.0e7


def k_max(case: Dict[str, Any]) -> float:
    return max(case["k_p"], abs(complex(*case["k_m"])))


def column_nodes(case: Dict[str, Any], p: int) -> float:
    return LAM_MULT * k_max(case) * case["rho"] / (2 * math.pi) * 2 ** p * ORDER


def k_r(case: Dict[str, Any]) -> float:
    return k_max(case) * math.hypot(case["rho"], case["z"] - case["zp"])


def hard_ways(case: Dict[str, Any]) -> List[str]:
    """The ways a hard case goes through: column ways only where the rule is
    affordable (COLUMN_NODE_BUDGET), the raw batch only below BATCH_KR_LIMIT."""
    ways = list(WAYS)
    if column_nodes(case, HARD_P) > COLUMN_NODE_BUDGET:
        ways = [w for w in ways if w not in ("columns", "six_columns")]
    if k_r(case) >= BATCH_KR_LIMIT:
        ways.remove("batch")
    return ways


def reference(case: Dict[str, Any]) -> np.ndarray:
    return np.array([complex(*v) for v in case["values"]])


def case_error(got: np.ndarray, want: np.ndarray) -> float:
    """max_n |I_n - ref_n| / max_n |ref_n| (NaN when a value is not finite)."""
    if not np.all(np.isfinite(got)):
        return math.nan
    return float(np.abs(got - want).max() / np.abs(want).max())


def _six_batch(nia: Any, case: Dict[str, Any], k_m: complex):
    """six_batch with its per-point error estimate where the package has one
    (full_output=True gives (values, error, ...)); None while it does not."""
    args = (case["k_p"], k_m, case["rho"], case["z"], case["zp"])
    try:
        out = nia.six_batch(*args, rtol=HARD_RTOL, full_output=True)
    except TypeError as exc:
        if "full_output" not in str(exc):
            raise
        return nia.six_batch(*args, rtol=HARD_RTOL), None
    return out[0], float(out[1])


def run_way(case: Dict[str, Any], way: str) -> Dict[str, Any]:
    """One hard case through one way in: its values, the case error against
    the reference, the package's own estimate and p where it gives them, and
    the outcome ("ok", "refused: ..." for a ValueError of the package, or the
    exception raised), plus whether an AccuracyWarning was issued."""
    import near_interface_accel as nia

    k_m = complex(*case["k_m"])
    gx, gw = np.polynomial.legendre.leggauss(ORDER)
    res: Dict[str, Any] = dict(values=None, error=math.nan, estimate=None, p=None,
                               outcome="ok", warned=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if way == "batch":
                res["values"] = accel.near_interface_six_batch(
                    case["k_p"], k_m, [case["rho"]], [case["z"]], [case["zp"]], HARD_RTOL,
                    LAM_MULT, DEPTH, DETOUR, gx, gw)[0]
            elif way == "columns":
                res["values"] = accel.near_interface_six_columns(
                    case["k_p"], k_m, [case["rho"]], [0, 1], [case["z"]], [case["zp"]], LAM_MULT,
                    HARD_P, DETOUR, 1, gx, gw)[0]
            elif way == "six_columns":
                out = nia.six_columns(case["k_p"], k_m, case["rho"], case["z"], case["zp"],
                                      rtol=HARD_RTOL, full_output=True)
                res["values"], res["estimate"] = out[0], float(out[1])
                # the rule kept (order, p), or the batch path (p_used -1)
                res["p"] = "batch" if int(out[2]) < 0 else f"{int(out[3])}, {int(out[2])}"
            elif way == "six_batch":
                res["values"], res["estimate"] = _six_batch(nia, case, k_m)
            else:
                raise ValueError(f"unknown way {way!r}")
        except ValueError as exc:
            if way in ("batch", "columns"):
                raise
            res["outcome"] = f"refused: {exc}"
        except (RuntimeError, MemoryError) as exc:
            res["outcome"] = f"{type(exc).__name__}: {exc}"
    res["warned"] = any(issubclass(w.category, nia.AccuracyWarning) for w in caught)
    if res["values"] is not None:
        res["error"] = case_error(np.asarray(res["values"]), reference(case))
    return res


def hard_errors(cases: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    return [dict(case=c, ways={w: run_way(c, w) for w in hard_ways(c)}) for c in cases]


def _cell(case: Dict[str, Any], way: str, r: Optional[Dict[str, Any]]) -> str:
    if r is None:
        return "skipped"
    if r["outcome"].startswith("refused"):
        return "refused"
    if r["outcome"] != "ok":
        return r["outcome"].split(":")[0]
    err = r["error"]
    miss = way_missed(case, way, r)
    text = "NaN" if math.isnan(err) else f"{err:.1e}"
    if r["estimate"] is not None:
        text += f" / {r['estimate']:.0e}"
    if r["p"] is not None:
        text += f" ({r['p']})"
    if r["warned"]:
        text += " W"
    return f"**{text}**" if miss else text


def render_hard(rows: List[Dict[str, Any]], generator: Dict[str, Any]) -> List[str]:
    lines = [
        "",
        "## Hard regimes",
        "",
        "Reference: `tests/reference/hard_regimes.json`, made by",
        "`tests/reference/make_reference.py --hard` (the same two contours, or the closed form",
        "for equal media; `ref err` is the reference's own error estimate).  Regimes: a source",
        "several wavelengths deep under a medium 4 to 10 times denser with the observer on or just",
        "above the interface; gold at visible wavelengths (eps = -11.7 - 1.26i) with the surface",
        "plasmon followed 10 to 25 wavelengths; metals near the plasmon resonance (eps = -1.2 -",
        "0.01i and -1.05 - 0.002i, pole at 2.45 and 4.58 k_p); ground at 1 MHz (eps_r = 15,",
        "sigma = 0.01 S/m, lengths in metres); large k R in two media and, from the closed form,",
        "in equal media.  k_p = 2 pi (wavelength 1) where the table says 2pi, else as given.",
        "",
        f"Ways in: raw `near_interface_six_batch` at rtol {HARD_RTOL:g} (depth {DEPTH}) and raw",
        f"`near_interface_six_columns` at p = {HARD_P} (one member per column), both with",
        f"`lam_mult` = {LAM_MULT:g}, `detour` = {DETOUR:g} and the {ORDER}-point rule;",
        f"`six_columns(..., rtol={HARD_RTOL:g}, full_output=True)` and `six_batch(..., rtol={HARD_RTOL:g})`",
        "with their other defaults.  A cell is the case error; after a slash the package's own",
        "estimate, in parentheses the rule six_columns kept (order, p), or batch where it handed the",
        "point to the batch path, W an AccuracyWarning.  Bold: the target is missed",
        f"(raw entries: error <= {RAW_TARGET:g}, or {ROUND_OFF:g} k_max rho far out, where the",
        "rounding of the nodes' values sets the floor (the nodes' phases are double-double above",
        "k_max rho = 100), or at p = 6 the resolution noted below; package: error <= rtol, or an",
        "AccuracyWarning, and error <= its estimate, or below",
        f"{RAW_TARGET:g} where no difference of two rules can see round-off).  `refused`: the",
        "package refused the point; `skipped`: a column rule would exceed",
        f"{COLUMN_NODE_BUDGET:.0e} nodes at p = {HARD_P} (k_max rho beyond about 2.5e4).  Resolution at",
        f"p = {HARD_P}: " + "; ".join(f"{k} {v:g}" for k, v in COLUMN_RESOLUTION.items()) +
        " (the branch point at k_p = k_m under a bow of height 3e-4; detour 1 or order 12 resolve it).",
        "",
        "| case | regime | k_p | k_m | rho | z | zp | ref err | batch | columns | six_columns | six_batch |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        c = row["case"]
        k_m = complex(*c["k_m"])
        k_p = "2pi" if c["k_p"] == 2 * math.pi else f"{c['k_p']:.5g}"
        cells = [c["name"], c["regime"], k_p, f"{k_m.real:.4g}{k_m.imag:+.4g}j", f"{c['rho']:g}",
                 f"{c['z']:g}", f"{c['zp']:g}", f"{c['rel_err_est']:.0e}"]
        cells += [_cell(c, w, row["ways"].get(w)) for w in WAYS]
        lines.append("| " + " | ".join(cells) + " |")
    checks = []
    for row in rows:
        c = row["case"]
        for key, what in (("quoted", "against a value quoted from an independent quadrature"),
                          ("real_axis", "against tanh-sinh along the real axis"),
                          ("contour_check", "the contour against the closed form")):
            if key in c:
                dev = c[key].get("rel_dev", c[key].get("rel_dev_A"))
                checks.append(f"{c['name']}: {what}, {dev:.1e}")
    if checks:
        lines += ["", "Cross-checks of the reference: " + "; ".join(checks) + "."]
    lines += ["", f"Reference generated in {generator.get('run_seconds')} s (two processes)."]
    return lines


def render(table, controls, hard_lines) -> str:
    keys = [("batch", r) for r in BATCH_RTOL] + [("columns", p) for p in COLUMN_P]
    head = ["case", "k_m", "rho", "z", "zp"] + [f"rtol {r:g}" for r in BATCH_RTOL] + [f"p = {p}" for p in COLUMN_P]
    lines = [
        "# Accuracy of both paths against an independent reference",
        "",
        "Generated by `python tools/accuracy_report.py`; do not edit by hand.",
        "",
        "Reference: `tests/reference/two_media.json`, made by `tests/reference/make_reference.py`",
        "(mpmath, 30 and 36 digits, along a polygonal head that never returns to the real axis",
        "and rays at +60/-30 and +75/-55 degrees from a complex split point; its own error",
        "estimate is below 1e-21 on every case).  Error of a case: max_n |I_n - ref_n| / max_n |ref_n|.",
        "",
        f"Controls: `lam_mult` = {LAM_MULT:g}, `detour` = {DETOUR:g}, {ORDER}-point Gauss-Legendre rule;",
        f"batch path with `depth` = {DEPTH} at the `rtol` shown; column path (one member per column)",
        "at the resolution `p` shown.  All cases have k_p = 1 except those marked 2pi (k_p = 2 pi).",
        "",
        "| " + " | ".join(head) + " |",
        "|" + "---|" * len(head),
    ]
    worst = {k: 0.0 for k in keys}
    for row in table:
        c = row["case"]
        k_m = complex(*c["k_m"])
        cells = [c["name"], f"{k_m.real:.4g}{k_m.imag:+.4g}j", f"{c['rho']:g}", f"{c['z']:g}", f"{c['zp']:g}"]
        for k in keys:
            worst[k] = max(worst[k], row[k])
            cells.append(f"{row[k]:.1e}")
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("| **worst** | | | | | " + " | ".join(f"**{worst[k]:.1e}**" for k in keys) + " |")
    lines += [
        "",
        "## Other controls",
        "",
        "Worst error over all cases; batch path at `rtol` = 1e-10, column path at `p` = 5 and 7.",
        "",
        "| Gauss order | lam_mult | detour | depth | batch | columns p = 5 | columns p = 7 |",
        "|---|---|---|---|---|---|---|",
    ]
    for (order, lam_mult, detour, depth), worst in controls:
        lines.append(f"| {order} | {lam_mult:g} | {detour:g} | {depth} | {worst['batch']:.1e} |"
                     f" {worst[5]:.1e} | {worst[7]:.1e} |")
    lines += [
        "",
        "Reading the tables: the batch path's error follows `rtol` down to about 1e-13, where",
        "round-off in the sums of oscillating contributions (z = zp = 0, the cases marked flat)",
        "sets the floor; the column path reaches the same floor from `p` = 5 with an 8-point rule.",
        "The head's bow height is detour/rho (at most 0.35 L): a small detour at large rho",
        "(0.1/20 = 0.005 in the case equal_far_flat) runs the head close to the branch point",
        "at k, which the adaptive rule resolves by bisection but a fixed rule only with a",
        "larger `p` or Gauss order.",
        "Time per point at each setting: `python benchmarks/bench_accuracy.py`.",
    ]
    lines += hard_lines
    lines += [
        "",
        f"Machine: {platform.machine()}, Python {platform.python_version()}, NumPy {np.__version__}.",
        "",
    ]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stdout", action="store_true")
    parser.add_argument("--hard-only", action="store_true",
                        help="measure and print only the hard regimes")
    args = parser.parse_args()
    hard = json.loads(HARD_DATA.read_text())
    hard_lines = render_hard(hard_errors(hard["cases"]), hard["generator"])
    if args.hard_only:
        sys.stdout.write("\n".join(hard_lines) + "\n")
        return 0
    cases = json.loads(DATA.read_text())["cases"]
    text = render(errors(cases), control_errors(cases), hard_lines)
    if args.stdout:
        sys.stdout.write(text)
    else:
        OUT.parent.mkdir(exist_ok=True)
        OUT.write_text(text)
        print(f"wrote {OUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
