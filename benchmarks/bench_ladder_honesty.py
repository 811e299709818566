"""Whether the estimates of six_columns(p="auto") bound the true error on the
column ladder, where the branch points lie on the real axis (lossless
dielectrics) and the columns' members sit at random heights, so that the grid
engine does not take them.

Cases: glass (k_m = 1.5 k_p), a lossless Si-like medium (k_m = 3.9 k_p) and a
medium barely denser than the upper one (k_m = 1.05 k_p), with a lossy Si-like
medium (3.9 - 0.02i) and gold (eps = -11.7 - 1.26i) beside them; k_p = 2 pi,
lengths in free-space wavelengths.  Every medium has one column at each rho
of RHOS, --members members each: three on or next to the interface, the rest at
random heights z in [0, 1.5], zp in [-1, 0] (seeded).  Truth: the batch path
at rtol 1e-13 (six_batch), itself checked first against the committed mpmath
references in lossless dielectrics (tests/reference/two_media.json,
far_members.json, hard_regimes.json).

    .venv/bin/python benchmarks/bench_ladder_honesty.py [--package REV] [--members 24]
        [--detour 0.3]

prints, per medium and rho, the worst true error / estimate of the rows that
six_columns(p="auto", full_output=True) returns from its ladder (p_used >= 0)
at rtol 1e-6 ... 1e-12, and the rungs those rows kept; then the raw steps of
the ladder: each rung evaluated whole by the raw column entry, and the worst
true error / estimate of the finer rung of each step (16 -> 32 points on the
same panels; halving the panels at order 32) where the step's g d, not the
floor, sets the estimate, with the contraction c that the panels beside a
singularity predict (near_interface_accel._ladder.ellipse) and with g from d
alone, and the worst true contraction (true / d) over c.  A ratio above 1 is
an estimate below the true error.  --package REV runs the package as of a
git revision (unpacked to a temporary directory, on this build of the
extension) to compare before and after; --detour sets the bow's detour of
every path (truth included).
"""

from __future__ import annotations

import argparse
import collections
import json
import math
import pathlib
import sys
import tempfile
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
K = 2 * math.pi
RHOS = (0.5, 1.0, 2.0, 3.0, 5.0, 10.0, 20.0, 40.0)
RTOLS = (1e-6, 1e-8, 1e-10, 1e-12)
TRUTH_RTOL = 1e-13
STEPS = [(16, 0), (32, 0), (32, 1), (32, 2), (32, 3)]


def media(nia):
    return {"glass": 1.5 * K + 0j, "si 3.9": 3.9 * K + 0j, "k_m 1.05": 1.05 * K + 0j,
            "si lossy": (3.9 - 0.02j) * K, "gold": nia.wavenumber(-11.7 - 1.26j, k_0=K)}


def columns(members, seed=11, rhos=RHOS):
    """rho, z, zp of one column per rho, `members` each, flat: three members
    on or next to the interface, the rest at random heights."""
    rng = np.random.default_rng(seed)
    z = rng.uniform(0.0, 1.5, (len(rhos), members))
    zp = rng.uniform(-1.0, 0.0, (len(rhos), members))
    z[:, :3], zp[:, :3] = (0.0, 0.02, 0.1), (0.0, -0.01, -0.05)
    rho = np.repeat(np.array(rhos, dtype=float), members)
    return rho, z.ravel(), zp.ravel()


def row_error(got, want):
    return np.abs(got - want).max(axis=1) / np.abs(want).max(axis=1)


def check_truth(nia, detour):
    """The batch path at TRUTH_RTOL against the committed references whose
    lower medium is a lossless dielectric other than the upper one."""
    lines = []
    ref = ROOT / "tests" / "reference"
    for name in ("two_media", "far_members", "hard_regimes"):
        for c in json.loads((ref / f"{name}.json").read_text())["cases"]:
            k_m = complex(*c["k_m"])
            if k_m.imag != 0.0 or k_m.real == c["k_p"]:
                continue
            want = np.array([complex(*v) for v in c["values"]])[None, :]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                got, est = nia.six_batch(c["k_p"], k_m, c["rho"], c["z"], c["zp"],
                                         rtol=TRUTH_RTOL, detour=detour, full_output=True)
            lines.append((c["name"], float(row_error(got.reshape(1, 6), want)[0]), float(est)))
    worst = max(lines, key=lambda t: t[1])
    print(f"truth: six_batch at rtol {TRUTH_RTOL:g} on {len(lines)} mpmath references in "
          f"lossless dielectrics: worst true error {worst[1]:.1e} ({worst[0]}), worst "
          f"true/estimate {max(t[1] / t[2] for t in lines):.2f}")


def final_estimates(nia, cases, truth, rtols, detour):
    """Worst true/estimate of six_columns' ladder rows per medium and rho."""
    print("\nsix_columns(p=\"auto\"): worst true error / estimate of the ladder's rows "
          "(rows above 1: estimate below the true error), rungs kept\n")
    print("| medium | rtol | " + " | ".join(f"rho {r:g}" for r in RHOS) + " | worst | rows > 1 "
          "| batch rows | rungs kept |")
    print("|---|---|" + "---|" * (len(RHOS) + 4))
    worst_all = 0.0
    for medium, (k_m, rho, z, zp) in cases.items():
        want, want_est = truth[medium]
        for rtol in rtols:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                got, est, p_used, order_used = nia.six_columns(K, k_m, rho, z, zp, rtol=rtol,
                                                               detour=detour, full_output=True)
            if (p_used == -2).any():
                raise SystemExit(f"{medium}: the grid engine took {(p_used == -2).sum()} rows")
            ratio = row_error(got, want) / est
            ladder = p_used >= 0
            cells = []
            for r in RHOS:
                pick = ladder & (rho == r)
                cells.append(f"{ratio[pick].max():.2g}" if pick.any() else "batch")
            worst = float(ratio[ladder].max()) if ladder.any() else 0.0
            worst_all = max(worst_all, worst)
            kept = collections.Counter(zip(order_used[ladder].tolist(), p_used[ladder].tolist()))
            rungs = " ".join(f"({o},{p}):{n}" for (o, p), n in sorted(kept.items()))
            print(f"| {medium} | {rtol:g} | " + " | ".join(cells) + f" | {worst:.2g} | "
                  f"{int((ratio[ladder] > 1).sum())} | {int((~ladder).sum())} | {rungs} |")
    print(f"\nworst true/estimate over the ladder's rows: {worst_all:.2g}")


def raw_steps(nia, cases, truth, detour):
    """Each step of the ladder on the raw column entry, its estimate from
    _ladder.estimate with the contraction the panels beside a singularity
    predict (as six_columns takes it) and without (g of the step from d
    alone): worst true/estimate where g d exceeds the floor."""
    import _near_interface_accel_sse2 as accel

    from near_interface_accel import _checks, _ladder

    geometry = hasattr(_ladder, "ellipse")
    print("\nraw ladder steps: worst true error / estimate of the finer rung where the "
          "step's g d (not the floor) sets the estimate, with the panels' predicted "
          "contraction c and with g from d alone; the worst true / d, the largest c and "
          "the worst (true / d) / c\n")
    print("| medium | step | rows | worst true/estimate | from d alone | worst true/d | "
          "largest c | worst (true/d)/c |")
    print("|---|---|---|---|---|---|---|---|")
    for medium, (k_m, rho, z, zp) in cases.items():
        want, want_est = truth[medium]
        cut = _checks.auto_lam_mult(K, k_m)
        offsets = np.flatnonzero(np.r_[True, np.diff(rho) != 0, True])
        owner = np.repeat(np.arange(offsets.size - 1), np.diff(offsets))
        column_rho = rho[offsets[:-1]]
        vals = {rung: accel.near_interface_six_columns(K, k_m, column_rho, offsets, z, zp,
                                                       cut, rung[1], detour, 0,
                                                       *nia.gauss_rule(rung[0]))
                for rung in STEPS}
        for lower, upper in zip(STEPS[:-1], STEPS[1:]):
            c = None
            if geometry:
                r = _ladder.ellipse(K, k_m, column_rho, offsets, z, zp, cut, detour,
                                    [lower[1], upper[1]])
                c = _ladder.ellipse_contraction(lower, upper, r[:, 0], r[:, 1])[owner]
            true = row_error(vals[upper], want)
            plain = _ladder.estimate(K, k_m, rho, z, zp, cut, lower, upper, vals[lower],
                                     vals[upper], detour)
            # the step binds, and the truth's own error is well below the true error
            bound = ~plain.final & (true > 3.0 * want_est)
            cells = []
            for e in ([_ladder.estimate(K, k_m, rho, z, zp, cut, lower, upper, vals[lower],
                                        vals[upper], detour, c)] if geometry else []) + [plain]:
                ratio = true[bound] / e.value[bound]
                cells.append(f"{ratio.max():.2g}" if ratio.size else "-")
            if not geometry:
                cells.insert(0, "-")
            per_d = true[bound] / plain.difference[bound]
            worst = f"{per_d.max():.2g}" if per_d.size else "-"
            largest = f"{c.max():.2g}" if c is not None else "-"
            over_c = f"{(per_d / c[bound]).max():.2g}" if c is not None and per_d.size else "-"
            print(f"| {medium} | {lower} -> {upper} | {int(bound.sum())} | {cells[0]} | "
                  f"{cells[1]} | {worst} | {largest} | {over_c} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--package", default=None,
                    help="git revision of the package to measure (default: this worktree's)")
    ap.add_argument("--members", type=int, default=24)
    ap.add_argument("--detour", type=float, default=0.3)
    args = ap.parse_args()
    if args.package:
        from bench_engines import today_package

        where = today_package(args.package, pathlib.Path(tempfile.mkdtemp(prefix="honesty_")))
        sys.path.insert(0, str(where))
    else:
        sys.path.insert(0, str(ROOT))
    import near_interface_accel as nia

    print(f"package: {pathlib.Path(nia.__file__).parent}; ladder {nia._ladder.LADDER[:3]} ...")
    check_truth(nia, args.detour)
    rho, z, zp = columns(args.members)
    cases = {m: (k_m, rho, z, zp) for m, k_m in media(nia).items()}
    truth = {}
    for medium, (k_m, *_) in cases.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            truth[medium] = nia.six_batch(K, k_m, rho, z, zp, rtol=TRUTH_RTOL, detour=args.detour,
                                          full_output=True)
    final_estimates(nia, cases, truth, RTOLS, args.detour)
    raw_steps(nia, cases, truth, args.detour)


if __name__ == "__main__":
    main()
