"""The engine choice of six_columns(p="auto"): its cost model, fitted here, and
the workloads where the choice matters, measured side by side.

    .venv/bin/python -m pip install -r benchmarks/requirements.txt
    .venv/bin/python benchmarks/bench_engines.py fit [--write]
    .venv/bin/python benchmarks/bench_engines.py cases [--repeat 3] [--today main]
        [--only headline ground metal far scan demo columns] [--threads 1 2] [--calls 1]

fit -- times, at one thread, one rung of the column path over columns of
  1 to 64 members in glass, a Si-like medium, gold and lossy ground at rho
  0.3 to 30, and the batch path per point over the same media, heights from
  on the interface to 100 wavelengths, and rtol 1e-6 to 1e-10, the two
  kinds of sample in turns within every repeat (so that a change of the
  machine's load hits both engines alike), each keeping its fastest; fits the
  constants of near_interface_accel/_cost.py by non-negative least squares
  on relative residuals, prints the fit's spread (predicted/measured), and
  with --write rewrites near_interface_accel/_cost_constants.py.  Run it
  again whenever the kernels change: only the ratio of the two engines'
  costs matters, so the machine's speed cancels.

cases -- each workload in a fresh interpreter per side and repeat (its
  first call, or the fastest of --calls), sides
  taking turns (a change of the machine's load hits all alike), at each
  thread count of --threads (default 1; the engine choice is the same at
  every count, so "--threads 1 2" shows that it holds at both):

  headline  the field map: glass (k_m = 1.5 k_p, k_p = 2 pi), rho 0..5 and
            z 0..2 on a 200 x 200 grid, zp = -0.5: six_columns(rtol=1e-8) of
            today's package (--today, a git revision; its
            near_interface_accel is unpacked to a temporary directory and run
            on this build of the extension) and of this one, and this one at
            rtol 1e-10; worst error against the batch path at rtol 1e-13 on
            16 seeded points.
  ground    lossy ground (eps_r = 15, sigma = 0.01 S/m at 1 MHz, lengths in
            free-space wavelengths, k_p = 2 pi): rho 0..20 (21) x z 0..1 (11),
            zp = -0.1; and the same ground as a map of 200 x 21 (most of its
            points go to the batch path), once more as flat arrays in a
            scrambled order.
  metal     the demo's table: a lossy metal (eps = -10 - 1i), rho 0..3 (121)
            x z in {0.02, 0.05, 0.1, 0.2, 0.5, 1}, zp = 0.
  far       single far points, glass: rho = 1000, z = zp = 0; rho = 300,
            z = 0.5, zp = -0.5; rho = 3, z = 2000, zp = 0.
  scan      a line scan of 2,000 points at one height, glass: rho 0.005..10,
            z = 0.5, zp = -0.5.
  demo      the maps of examples/demo.py: its table (rho 0..3 (121) x z in
            {0.02 .. 1}) and its field map (rho 0..3 (181) x z 0.02..1.5
            (120)), zp = 0, glass and the metal: six_columns of today's
            package and of this one at rtol 1e-8.
  columns   columns that are no grid (benchmarks/bench_ladder_honesty.py):
            24 members at random heights at each of 8 rho, 0.5 .. 40, over
            glass, a lossless and a lossy Si-like medium (3.9 k_p, 3.9 - 0.02i)
            and gold: six_columns of today's package and of this one at rtol
            1e-6, 1e-8 and 1e-10.

  For ground, metal, far and scan: six_columns of today's package and of this one
  against six_batch, all at rtol 1e-8, with the worst difference between
  this six_columns and six_batch relative to each row.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CONSTANTS = ROOT / "near_interface_accel" / "_cost_constants.py"
K = 2 * math.pi
C0 = 299792458.0
LAM_MULT, DETOUR = 10.0, 0.3


def media():
    import near_interface_accel as nia

    return {
        "glass": 1.5 * K + 0j,
        "si": (3.9 - 0.02j) * K,
        "gold": nia.wavenumber(-11.7 - 1.26j, k_0=K),
        "ground": nia.wavenumber(15.0, frequency=1e6, sigma=0.01) * (K / (2 * math.pi * 1e6 / C0)),
    }


# ------------------------------------------------------------------ fit

def column_samples():
    """(I_ht, I_ray, nodes per interval, members, copies) and a call each."""
    import _near_interface_accel_sse2 as accel

    import near_interface_accel as nia
    from near_interface_accel import _rule_size

    out = []
    copies = 4
    for name, k_m in media().items():
        for rho in (0.3, 2.0, 8.0, 30.0):
            for members in (1, 8, 64):
                r = rho * (1 + 0.01 * np.arange(copies))
                z = np.tile(np.linspace(0.0, 1.0, members), copies)
                zp = np.full(z.size, -0.1)
                offsets = np.arange(0, z.size + 1, members, dtype=np.int64)
                ht, ray = _rule_size.column_intervals(K, k_m, r, offsets, z, zp, LAM_MULT)
                for order, p in ((16, 0), (32, 0), (32, 2)):
                    gx, gw = nia.gauss_rule(order)

                    def call(k_m=k_m, r=r, offsets=offsets, z=z, zp=zp, p=p, gx=gx, gw=gw):
                        accel.near_interface_six_columns(K, k_m, r, offsets, z, zp, LAM_MULT, p,
                                                         DETOUR, 1, gx, gw)

                    out.append(((float(ht.mean()), float(ray.mean()), order << p, members),
                                copies, call))
    return out


def batch_samples():
    """(periods T, phase periods P, rtol), copies and a call each."""
    import _near_interface_accel_diag as diag

    import near_interface_accel as nia
    from near_interface_accel import _rule_size

    gx, gw = nia.gauss_rule(nia.BATCH_ORDER)
    out = []
    copies = 6
    for name, k_m in media().items():
        for rho in (0.0, 0.5, 2.0, 8.0, 30.0, 100.0):
            for z, zp in ((0.0, 0.0), (0.3, -0.1), (2.0, 0.0), (0.0, -2.0), (100.0, 0.0)):
                if rho == 0.0 and z == zp == 0.0:
                    continue
                r = rho * (1 + 0.01 * np.arange(copies)) + 1e-3 * (rho == 0.0)
                zz, zzp = np.full(copies, z), np.full(copies, zp)
                T, P = _rule_size.point_periods(K, k_m, r, zz, zzp, LAM_MULT)
                for rtol in (1e-6, 1e-8, 1e-10):

                    def call(k_m=k_m, r=r, zz=zz, zzp=zzp, rtol=rtol):
                        diag.six_batch_diagnostics(K, k_m, r, zz, zzp, rtol, LAM_MULT, 20, DETOUR,
                                                   gx, gw)

                    out.append(((float(T.mean()), float(P.mean()), rtol), copies, call))
    return out


def sample_both(repeat):
    """Both engines' samples, timed in turns: every repeat runs every column
    sample and every batch sample once, the two kinds interleaved, so that a
    change of the machine's load over the run hits both alike (the fit's two
    halves are compared with each other; only their ratio matters); each
    sample keeps its fastest run."""
    cols, batch = column_samples(), batch_samples()
    best = {id(c): math.inf for _, _, c in cols + batch}
    for rep in range(repeat):
        order = [x for pair in zip(cols, batch) for x in pair]
        longer = cols if len(cols) > len(batch) else batch
        order += longer[min(len(cols), len(batch)):]
        for _, _, call in (order if rep % 2 == 0 else order[::-1]):
            t0 = time.perf_counter()
            call()
            best[id(call)] = min(best[id(call)], time.perf_counter() - t0)
        print(f"  repeat {rep + 1} of {repeat} done", file=sys.stderr, flush=True)
    return (np.array([(*key, best[id(c)] / n) for key, n, c in cols]),
            np.array([(*key, best[id(c)] / n) for key, n, c in batch]))


def fit_columns(s):
    from scipy.optimize import nnls

    from near_interface_accel._cost import COLUMN_LARGE_NODES

    ht, ray, n, m, t = s.T
    nodes = n * (ht + ray)
    A = np.stack([np.ones_like(t), n * ht, n * ray, nodes * m,
                  np.maximum(nodes - COLUMN_LARGE_NODES, 0.0)], axis=1)
    coef, _ = nnls(A / t[:, None], np.ones_like(t))
    return dict(COLUMN_CALL=coef[0], COLUMN_HT=coef[1], COLUMN_RAY=coef[2],
                COLUMN_MEMBER=coef[3], COLUMN_LARGE=coef[4]), A @ coef / t


def fit_batch(s):
    from scipy.optimize import nnls

    T, P, rtol, t = s.T
    best = None
    for power in np.linspace(0.0, 0.4, 41):
        scale = (rtol / 1e-8) ** -power
        A = np.stack([np.ones_like(t), T, P], axis=1) * scale[:, None]
        coef, _ = nnls(A / t[:, None], np.ones_like(t))
        ratio = A @ coef / t
        spread = float(np.mean(np.log(ratio) ** 2))
        if best is None or spread < best[0]:
            best = (spread, power, coef, ratio)
    _, power, coef, ratio = best
    return dict(BATCH_POINT=coef[0], BATCH_PERIOD=coef[1], BATCH_PHASE=coef[2],
                BATCH_RTOL_POWER=power), ratio


def spread(ratio):
    q = np.quantile(ratio, [0.0, 0.1, 0.5, 0.9, 1.0])
    return " / ".join(f"{v:.2f}" for v in q)


def write_constants(values, note):
    lines = ['"""Constants of the cost model (_cost.py), in seconds at one thread.',
             'Written by benchmarks/bench_engines.py fit --write; do not edit by hand.',
             '', note, '"""', '']
    for key in ("COLUMN_CALL", "COLUMN_HT", "COLUMN_RAY", "COLUMN_MEMBER", "COLUMN_LARGE", "BATCH_POINT",
                "BATCH_PERIOD", "BATCH_PHASE", "BATCH_RTOL_POWER"):
        lines.append(f"{key} = {float(values[key]):.4g}")
    CONSTANTS.write_text("\n".join(lines) + "\n")


def run_fit(args):
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    if args.samples and args.samples.exists():
        saved = json.loads(args.samples.read_text())
        cols, batch = np.array(saved["columns"]), np.array(saved["batch"])
    else:
        cols, batch = sample_both(args.repeat)
        if args.samples:
            args.samples.write_text(json.dumps(dict(columns=cols.tolist(), batch=batch.tolist())))
    cv, cr = fit_columns(cols)
    bv, br = fit_batch(batch)
    print("Column rung:  t = COLUMN_CALL + n (COLUMN_HT I_ht + COLUMN_RAY I_ray) "
          "+ COLUMN_MEMBER n I M + COLUMN_LARGE max(n I - COLUMN_LARGE_NODES, 0)")
    for k, v in cv.items():
        print(f"  {k} = {v:.4g}")
    print(f"  predicted / measured over {len(cr)} samples (min / 10% / median / 90% / max): "
          f"{spread(cr)}")
    print("Batch point:  t = (BATCH_POINT + BATCH_PERIOD T + BATCH_PHASE P) (rtol/1e-8)^-power")
    for k, v in bv.items():
        print(f"  {k} = {v:.4g}")
    print(f"  predicted / measured over {len(br)} samples (min / 10% / median / 90% / max): "
          f"{spread(br)}")
    if args.write:
        note = (f"Fitted over {len(cr)} column rungs (spread of predicted/measured "
                f"{spread(cr)}) and\n{len(br)} batch calls (spread {spread(br)}), "
                f"min / 10% / median / 90% / max.")
        write_constants({**cv, **bv}, note)
        print(f"wrote {CONSTANTS.relative_to(ROOT)}")


# ---------------------------------------------------------------- cases

WORKER = r"""
import json, math, sys, time, warnings
import numpy as np
import near_interface_accel as nia
warnings.simplefilter("ignore")
job = json.loads(open(sys.argv[1]).read())
K = 2 * math.pi
k_m = complex(*job["k_m"])
rho, z, zp = (np.array(job[k]) for k in ("rho", "z", "zp"))
fn = getattr(nia, job["fn"])
kw = dict(rtol=job["rtol"])
if job["fn"] == "six_columns":
    kw["n_threads"] = job["threads"]
took = math.inf
for _ in range(job["calls"]):
    t0 = time.perf_counter()
    out = fn(K, k_m, rho, z, zp, **kw)
    took = min(took, time.perf_counter() - t0)
np.save(job["save"], out)
print(json.dumps(dict(seconds=took)))
"""


def today_package(rev, where):
    """The package as of git revision `rev`, unpacked under `where`."""
    where.mkdir(parents=True, exist_ok=True)
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", rev, "near_interface_accel"],
                             check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(where)], input=archive, check=True)
    return where


def workloads(only):
    from bench_ladder_honesty import columns

    m = media()
    rho_h, z_h = np.meshgrid(np.linspace(0, 5, 200), np.linspace(0, 2, 200), indexing="ij")
    rho_g, z_g = np.meshgrid(np.linspace(0, 20, 21), np.linspace(0, 1, 11), indexing="ij")
    rho_m, z_m = np.meshgrid(np.linspace(0, 20, 200), np.linspace(0, 1, 21), indexing="ij")
    mix = np.random.default_rng(0).permutation(rho_m.size)
    rho_d, z_d = np.meshgrid(np.linspace(0, 3, 121), [0.02, 0.05, 0.1, 0.2, 0.5, 1.0],
                             indexing="ij")
    scan = np.linspace(0.005, 10.0, 2000)
    rho_f, z_f = np.meshgrid(np.linspace(0.0, 3.0, 181), np.linspace(0.02, 1.5, 120))
    metal = complex(K * np.sqrt(-10.0 - 1.0j))
    out = {
        "headline": [("field map", m["glass"], rho_h, z_h, np.full(rho_h.shape, -0.5))],
        "ground": [("21 x 11 grid", m["ground"], rho_g, z_g, np.full(rho_g.shape, -0.1)),
                   ("200 x 21 map", m["ground"], rho_m, z_m, np.full(rho_m.shape, -0.1)),
                   ("200 x 21 map, flat and scrambled", m["ground"], rho_m.ravel()[mix],
                    z_m.ravel()[mix], np.full(mix.size, -0.1))],
        "metal": [("the demo's table", metal, rho_d, z_d, np.zeros(rho_d.shape))],
        "far": [(f"rho = {r:g}, z = {h:g}, zp = {hp:g}", m["glass"], np.array([r]),
                 np.array([h]), np.array([hp]))
                for r, h, hp in ((1000.0, 0.0, 0.0), (300.0, 0.5, -0.5), (3.0, 2000.0, 0.0))],
        "scan": [("2000 points", m["glass"], scan, np.full(scan.shape, 0.5),
                  np.full(scan.shape, -0.5))],
        "demo": [(f"the demo's {what}, {name}", k_m, r, h, np.zeros(r.shape))
                 for what, (r, h) in (("table", (rho_d, z_d)), ("field map", (rho_f, z_f)))
                 for name, k_m in (("glass", m["glass"]), ("metal", metal))],
        "columns": [(f"{name}, 8 columns of 24 at random heights", k_m, *columns(24))
                    for name, k_m in (("glass", m["glass"]), ("k_m = 3.9 k_p", 3.9 * K + 0j),
                                      ("si", m["si"]), ("gold", m["gold"]))],
    }
    return {k: v for k, v in out.items() if k in only}


# groups of six_columns alone, today's package against this one, at these rtol
TODAY_AND_NOW = {"demo": (1e-8,), "columns": (1e-6, 1e-8, 1e-10)}


def run_side(pythonpath, fn, rtol, k_m, rho, z, zp, save, timeout, threads, calls=1):
    job = dict(fn=fn, rtol=rtol, k_m=[k_m.real, k_m.imag], rho=rho.ravel().tolist(),
               z=z.ravel().tolist(), zp=zp.ravel().tolist(), save=str(save), threads=threads,
               calls=calls)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=pythonpath)
    job_file = pathlib.Path(str(save) + ".json")
    job_file.write_text(json.dumps(job))
    try:
        # run from the scratch directory: `python -c` puts the working
        # directory first on the path, ahead of PYTHONPATH
        res = subprocess.run([sys.executable, "-c", WORKER, str(job_file)], capture_output=True,
                             text=True, env=env, timeout=timeout, check=False,
                             cwd=job_file.parent)
    except subprocess.TimeoutExpired:
        return math.inf
    if res.returncode != 0:
        print(res.stderr[-2000:], file=sys.stderr)
        return math.nan
    return json.loads(res.stdout.strip().splitlines()[-1])["seconds"]


def paired(a, b):
    """Median over repeats of a / b, each repeat's two sides side by side
    (a side that ran once is paired with every repeat of the other)."""
    n = max(len(a), len(b))
    return statistics.median((a[i] if i < len(a) else a[0]) / (b[i] if i < len(b) else b[0])
                             for i in range(n))


def worst(got, want):
    got, want = got.reshape(-1, 6), want.reshape(-1, 6)
    return float((np.abs(got - want).max(axis=1) / np.abs(want).max(axis=1)).max())


def run_cases(args):
    import _near_interface_accel_diag as diag

    import near_interface_accel as nia

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench_engines_"))
    today = str(today_package(args.today, tmp / "today"))
    now = str(ROOT)
    for group, loads in workloads(args.only).items():
        for (label, k_m, rho, z, zp), threads in [(w, t) for w in loads for t in args.threads]:
            if group == "headline":
                sides = [("today six_columns 1e-8", today, "six_columns", 1e-8),
                         ("now six_columns 1e-8", now, "six_columns", 1e-8),
                         ("now six_columns 1e-10", now, "six_columns", 1e-10)]
            elif group in TODAY_AND_NOW:
                sides = [(f"{who} six_columns {rtol:g}", path, "six_columns", rtol)
                         for rtol in TODAY_AND_NOW[group]
                         for who, path in (("today", today), ("now", now))]
            else:
                sides = [("today six_columns", today, "six_columns", 1e-8),
                         ("now six_columns", now, "six_columns", 1e-8),
                         ("now six_batch", now, "six_batch", 1e-8)]
            runs = {name: [] for name, *_ in sides}
            for rep in range(args.repeat):
                for name, path, fn, rtol in (sides if rep % 2 == 0 else sides[::-1]):
                    if rep and name.startswith("today") and min(runs[name]) > args.slow:
                        continue                  # once is enough for the slow old path
                    runs[name].append(run_side(path, fn, rtol, k_m, rho, z, zp,
                                               tmp / f"{name}.npy", args.timeout, threads,
                                               args.calls))
            times = {name: statistics.median(t) for name, t in runs.items()}
            rows = {name: np.load(tmp / f"{name}.npy") for name, *_ in sides
                    if (tmp / f"{name}.npy").exists()}
            print(f"\n{group}: {label}, {rho.size} points, {threads} thread(s); median of "
                  f"{args.repeat}, ratios the median of each repeat's")
            if group == "headline":
                rng = np.random.default_rng(0)
                pick = rng.choice(rho.size, 16, replace=False)
                gx, gw = nia.gauss_rule(8)
                truth, _, _, _ = diag.six_batch_diagnostics(K, k_m, rho.ravel()[pick], z.ravel()[pick],
                                                         zp.ravel()[pick], 1e-13, LAM_MULT, 24,
                                                         DETOUR, gx, gw)
                base = sides[0][0]
                for name, *_ in sides:
                    err = worst(rows[name].reshape(-1, 6)[pick], truth)
                    print(f"  {name:26s} {times[name]:8.3f} s  "
                          f"({paired(runs[base], runs[name]):5.2f}x today)  "
                          f"worst error on 16 points {err:.1e}")
            elif group in TODAY_AND_NOW:
                for rtol in TODAY_AND_NOW[group]:
                    a, b = f"today six_columns {rtol:g}", f"now six_columns {rtol:g}"
                    print(f"  rtol {rtol:g}: today {times[a]:7.3f} s, now {times[b]:7.3f} s  "
                          f"({paired(runs[b], runs[a]):5.2f}x today)")
            else:
                batch = "now six_batch"
                for name, *_ in sides:
                    extra = ""
                    if name == "now six_columns" and name in rows and batch in rows:
                        extra = (f"  worst difference from six_batch "
                                 f"{worst(rows[name], rows[batch]):.1e}")
                    print(f"  {name:26s} {times[name]:8.3f} s  "
                          f"({paired(runs[name], runs[batch]):6.2f}x six_batch){extra}")
            for f in list(tmp.glob("*.npy")) + list(tmp.glob("*.json")):
                f.unlink()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    f = sub.add_parser("fit")
    f.add_argument("--repeat", type=int, default=3)
    f.add_argument("--write", action="store_true")
    f.add_argument("--samples", type=pathlib.Path, default=None,
                   help="keep the timings in this JSON file, or refit from it when it exists")
    c = sub.add_parser("cases")
    c.add_argument("--repeat", type=int, default=3)
    c.add_argument("--today", default="main", help="git revision of today's package")
    c.add_argument("--only", nargs="+",
                   default=["headline", "ground", "metal", "far", "scan", "demo", "columns"])
    c.add_argument("--threads", nargs="+", type=int, default=[1],
                   help="thread counts to run every workload at (default 1)")
    c.add_argument("--calls", type=int, default=1,
                   help="calls per interpreter, the fastest kept (default 1: the first call)")
    c.add_argument("--timeout", type=float, default=900.0)
    c.add_argument("--slow", type=float, default=20.0,
                   help="a side slower than this many seconds runs once")
    args = ap.parse_args()
    sys.path.insert(0, str(ROOT))
    run_fit(args) if args.what == "fit" else run_cases(args)


if __name__ == "__main__":
    main()
