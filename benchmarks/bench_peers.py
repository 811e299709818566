"""Side by side, in one run and on the same inputs: the extension against the
array and adaptive implementations a host package would otherwise use.

- near_interface_six_columns against benchmarks/numpy_columns.py (the same
  fixed rule in NumPy and SciPy, member sums as matrix products);
- near_interface_six_batch against benchmarks/quadvec_point.py (SciPy's
  quad_vec along the same contour, to the same rtol), on a subset of the
  points because quad_vec is slow.

For each: time per point with 1 and 2 threads (best of --repeat), the ratio,
how closely the two sides agree on the workload, and the worst error against
the committed mpmath reference (tests/reference/two_media.json, every case
one point, both sides at the same controls).

Every side runs in a worker interpreter of its own, started once: the OpenMP
runtime reads OMP_NUM_THREADS once, and the extension reads
NEAR_INTERFACE_SIMD (its vector path: scalar, sse2, avx, avx512) once, so
`--simd default scalar avx512` starts one extension worker per value and
prints one column row each ("default" leaves the variable unset).  The
workers take turns call by call -- every repeat times each side once, one
after the other -- so a change in the machine's load hits all sides alike.
NumPy's BLAS threads are limited with threadpoolctl.

    .venv/bin/python -m pip install -r benchmarks/requirements.txt
    .venv/bin/python benchmarks/bench_peers.py [--simd default scalar avx512]
        [--columns 200] [--members 50] [--big-members 200] [--p 3] [--repeat 3]
        [--batch-points 1000] [--quad-points 100]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
REFERENCE = HERE.parent / "tests" / "reference" / "two_media.json"

# Controls shared by both sides of every comparison.
K_P, K_M = 1.0, 1.5 - 0.01j
LAM_MULT, DETOUR, DEPTH, ORDER = 10.0, 0.3, 50, 8
SLOW_BLAS_VARIABLES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def workload(columns: int, members: int, seed: int = 2024):
    """A grid of columns: each one rho in 0.1 .. 6, each member its own
    z in 0 .. 1 and zp in -1 .. 0 (seeded)."""
    rng = np.random.default_rng(seed)
    rho = np.sort(rng.uniform(0.1, 6.0, columns))
    z = rng.uniform(0.0, 1.0, columns * members)
    zp = -rng.uniform(0.0, 1.0, columns * members)
    offsets = np.arange(0, columns * members + 1, members, dtype=np.int64)
    return rho, offsets, z, zp


def workloads(args):
    """(label, p, columns, members) of every column workload."""
    return [(f"p = {args.p}, {args.members} members", args.p, args.columns, args.members),
            (f"p = {args.p + 1}, {args.members} members", args.p + 1, args.columns, args.members),
            (f"p = {args.p}, {args.big_members} members", args.p, args.columns, args.big_members)]


def batch_points(args):
    """A seeded sample of the main workload's points, (rho, z, zp); the
    quad_vec subset is its first --quad-points points."""
    rho, offsets, z, zp = workload(args.columns, args.members)
    r = np.repeat(rho, np.diff(offsets))
    pick = np.random.default_rng(7).permutation(z.size)[:args.batch_points]
    return r[pick], z[pick], zp[pick]


def reference_errors(six_point):
    """Worst over the reference cases of max_k |I_k - ref_k| / max_k |ref_k|,
    for six_point(case, k_m) -> six values."""
    worst = 0.0
    for c in json.loads(REFERENCE.read_text())["cases"]:
        want = np.array([complex(*v) for v in c["values"]])
        got = six_point(c, complex(*c["k_m"]))
        worst = max(worst, float(np.abs(got - want).max() / np.abs(want).max()))
    return worst


def worst_row_error(got, want):
    """max over rows of max_k |got - want| / max_k |want|."""
    return float((np.abs(got - want).max(axis=1) / np.abs(want).max(axis=1)).max())


# ----------------------------------------------------------------- workers
#
# A worker answers one JSON line per request on stdout: {"seconds": ...} for
# a timed call, or its final report for "finish".

class ExtColumns:
    def __init__(self, args, out_dir):
        import _near_interface_accel_sse2 as accel

        self.accel, self.args, self.out_dir = accel, args, out_dir
        self.gx, self.gw = np.polynomial.legendre.leggauss(ORDER)
        self.loads = {(p, m): workload(c, m) for _, p, c, m in workloads(args)}
        self.rows = {}
        self.call(args.p, *workload(4, 4), 0)   # start the thread team

    def call(self, p, rho, offsets, z, zp, threads):
        return self.accel.near_interface_six_columns(K_P, K_M, rho, offsets, z, zp, LAM_MULT, p,
                                                     DETOUR, threads, self.gx, self.gw)

    def columns(self, p, members, threads, how=None):
        t0 = time.perf_counter()
        self.rows[(p, members)] = self.call(p, *self.loads[(p, members)], threads)
        return time.perf_counter() - t0

    def finish(self):
        for (p, m), rows in self.rows.items():
            np.save(self.out_dir / f"columns_{p}_{m}.npy", rows)
        return {p: reference_errors(lambda c, k_m: self.accel.near_interface_six_columns(
                    c["k_p"], k_m, [c["rho"]], [0, 1], [c["z"]], [c["zp"]], LAM_MULT, p, DETOUR, 1,
                    self.gx, self.gw)[0])
                for p in sorted({p for p, _ in self.loads})}


class NumpyColumns(ExtColumns):
    """T threads either as BLAS threads under one Python thread, or as T
    Python threads over the columns with one BLAS thread each (NumPy and
    SciPy release the interpreter lock inside their loops)."""

    def __init__(self, args, out_dir):
        from threadpoolctl import threadpool_limits

        import numpy_columns

        self.nc, self.limits = numpy_columns, threadpool_limits
        self.args, self.out_dir = args, out_dir
        self.gx, self.gw = np.polynomial.legendre.leggauss(ORDER)
        self.loads = {(p, m): workload(c, m) for _, p, c, m in workloads(args)}
        self.rows = {}
        self.columns(args.p, 4, 2, "threads", load=workload(4, 4))

    def columns(self, p, members, threads, how, load=None):
        blas, workers = (threads, 1) if how == "BLAS" else (1, threads)
        rho, offsets, z, zp = load or self.loads[(p, members)]
        with self.limits(blas):
            t0 = time.perf_counter()
            rows = self.nc.six_columns(K_P, K_M, rho, offsets, z, zp, LAM_MULT, p, DETOUR,
                                       self.gx, self.gw, workers=workers)
            seconds = time.perf_counter() - t0
        if load is None:
            self.rows[(p, members)] = rows
        return seconds

    def finish(self):
        for (p, m), rows in self.rows.items():
            np.save(self.out_dir / f"columns_{p}_{m}.npy", rows)
        with self.limits(1):
            return {p: reference_errors(lambda c, k_m: self.nc.six_columns(
                        c["k_p"], k_m, [c["rho"]], [0, 1], [c["z"]], [c["zp"]], LAM_MULT, p,
                        DETOUR, self.gx, self.gw)[0])
                    for p in sorted({p for p, _ in self.loads})}


class ExtBatch:
    """The batch with the thread count its OMP_NUM_THREADS gives it."""

    def __init__(self, args, out_dir):
        import _near_interface_accel_sse2 as accel

        self.accel, self.args, self.out_dir = accel, args, out_dir
        self.gx, self.gw = np.polynomial.legendre.leggauss(ORDER)
        self.points = batch_points(args)
        self.call(*(a[:4] for a in self.points))   # start the thread team

    def call(self, rho, z, zp):
        return self.accel.near_interface_six_batch(K_P, K_M, rho, z, zp, self.args.rtol, LAM_MULT,
                                                   DEPTH, DETOUR, self.gx, self.gw)

    def batch(self, n):
        t0 = time.perf_counter()
        self.rows = self.call(*(a[:n] for a in self.points))
        return time.perf_counter() - t0

    def finish(self):
        np.save(self.out_dir / "batch_subset.npy", self.call(*(a[:self.args.quad_points]
                                                              for a in self.points)))
        return reference_errors(lambda c, k_m: self.accel.near_interface_six_batch(
            c["k_p"], k_m, [c["rho"]], [c["z"]], [c["zp"]], self.args.rtol, LAM_MULT, DEPTH,
            DETOUR, self.gx, self.gw)[0])


def _quad_chunk(chunk):
    import quadvec_point

    rtol, rho, z, zp = chunk
    return quadvec_point.six_batch(K_P, K_M, rho, z, zp, rtol, LAM_MULT, DETOUR)


class QuadVec:
    """quad_vec point by point; T > 1 threads as T worker processes over the
    points (Python threads would share one interpreter lock), started once."""

    def __init__(self, args, out_dir):
        from concurrent.futures import ProcessPoolExecutor

        import quadvec_point

        self.qp, self.args, self.out_dir = quadvec_point, args, out_dir
        self.points = [a[:args.quad_points] for a in batch_points(args)]
        self.pools = {t: ProcessPoolExecutor(t) for t in args.threads if t > 1}
        self.batch(1, n=1)
        for t, pool in self.pools.items():
            list(pool.map(_quad_chunk, [(args.rtol, *(a[:1] for a in self.points))] * t))

    def batch(self, threads, n=None):
        rho, z, zp = (a[:n] for a in self.points)
        t0 = time.perf_counter()
        if threads == 1:
            self.rows = self.qp.six_batch(K_P, K_M, rho, z, zp, self.args.rtol, LAM_MULT, DETOUR)
        else:
            parts = np.array_split(np.arange(rho.size), 4 * threads)
            chunks = [(self.args.rtol, rho[i], z[i], zp[i]) for i in parts]
            self.rows = np.concatenate(list(self.pools[threads].map(_quad_chunk, chunks)))
        return time.perf_counter() - t0

    def finish(self):
        for pool in self.pools.values():
            pool.shutdown()
        np.save(self.out_dir / "batch_subset.npy", self.rows)
        return reference_errors(lambda c, k_m: self.qp.six_point(
            c["k_p"], k_m, c["rho"], c["z"], c["zp"], self.args.rtol, LAM_MULT, DETOUR))


WORKERS = {"ext_columns": ExtColumns, "numpy_columns": NumpyColumns, "ext_batch": ExtBatch,
           "quad_vec": QuadVec}


def serve(kind, args, out_dir):
    worker = WORKERS[kind](args, out_dir)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        op = request.pop("op")
        print(json.dumps(getattr(worker, op)(**request)), flush=True)
        if op == "finish":
            return


class Worker:
    """A worker interpreter seen from the parent."""

    def __init__(self, kind, args, out_dir, **env):
        full = dict(os.environ)
        for key, value in env.items():
            if value is None:
                full.pop(key, None)
            else:
                full[key] = str(value)
        full["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE), full.get("PYTHONPATH")) if p)
        out_dir.mkdir(parents=True, exist_ok=True)
        self.name = kind
        self.proc = subprocess.Popen(
            [sys.executable, str(pathlib.Path(__file__).resolve()), "--serve", kind,
             "--out-dir", str(out_dir)] + args.argv,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=full)
        self.reply()

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            sys.exit(f"worker {self.name} ended (exit status {self.proc.wait()})")
        return json.loads(line)

    def ask(self, op, **kw):
        self.proc.stdin.write(json.dumps(dict(op=op, **kw)) + "\n")
        self.proc.stdin.flush()
        return self.reply()

    def finish(self):
        report = self.ask("finish")
        self.proc.wait()
        return report


# ------------------------------------------------------------------ parent

def measure(args, out):
    """Start every worker, time every call --repeat times with the workers
    taking turns, keep the best of each; returns times, choices and reports."""
    T = args.threads
    ext = {s: Worker("ext_columns", args, out / f"ext_{s}", OMP_NUM_THREADS=max(T),
                     NEAR_INTERFACE_SIMD=None if s == "default" else s) for s in args.simd}
    npy = Worker("numpy_columns", args, out / "numpy", OMP_NUM_THREADS=max(T))
    batch = {t: Worker("ext_batch", args, out / f"batch_{t}", OMP_NUM_THREADS=t) for t in T}
    quad = Worker("quad_vec", args, out / "quad", OMP_NUM_THREADS=1)

    best = {}

    def keep(key, seconds):
        best[key] = min(best.get(key, float("inf")), seconds)

    for _ in range(args.repeat):
        for label, p, _, members in workloads(args):
            for t in T:
                for s, w in ext.items():
                    keep(("ext", s, label, t), w.ask("columns", p=p, members=members, threads=t))
                for how in ["BLAS"] + (["threads"] if t > 1 else []):
                    keep(("numpy", how, label, t),
                         npy.ask("columns", p=p, members=members, threads=t, how=how))
        for t in T:
            keep(("batch", "all", t), batch[t].ask("batch", n=args.batch_points))
            keep(("batch", "subset", t), batch[t].ask("batch", n=args.quad_points))
            keep(("quad", t), quad.ask("batch", threads=t))
    reports = {("ext", s): w.finish() for s, w in ext.items()}
    reports["numpy"] = npy.finish()
    reports["batch"] = {t: w.finish() for t, w in batch.items()}
    reports["quad"] = quad.finish()
    return best, reports


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--simd", nargs="+", default=["default"],
                        help="NEAR_INTERFACE_SIMD values for the column rows (default: unset)")
    parser.add_argument("--columns", type=int, default=200)
    parser.add_argument("--members", type=int, default=50)
    parser.add_argument("--big-members", type=int, default=200)
    parser.add_argument("--p", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rtol", type=float, default=1e-8)
    parser.add_argument("--batch-points", type=int, default=1000)
    parser.add_argument("--quad-points", type=int, default=100)
    parser.add_argument("--serve", choices=sorted(WORKERS), help=argparse.SUPPRESS)
    parser.add_argument("--out-dir", help=argparse.SUPPRESS)
    raw = sys.argv[1:]
    args = parser.parse_args(raw)
    args.quad_points = min(args.quad_points, args.batch_points)
    if args.serve:
        serve(args.serve, args, pathlib.Path(args.out_dir))
        return
    args.argv = raw   # what a worker needs to rebuild the same inputs

    start = time.perf_counter()
    import numpy_columns  # noqa: F401  (fail here, not in a worker, without SciPy)
    import threadpoolctl  # noqa: F401

    for name in SLOW_BLAS_VARIABLES:
        if name in os.environ:
            print(f"WARNING: {name}={os.environ[name]} is set; it can slow NumPy's BLAS,"
                  " which makes the NumPy figures below too pessimistic")
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp)
        best, reports = measure(args, out)
        report(args, out, best, reports)
    print(f"(total {time.perf_counter() - start:.0f} s)")


def report(args, out, best, reports):
    T = args.threads
    print(f"near_interface_six_columns vs NumPy/SciPy (benchmarks/numpy_columns.py):"
          f" {args.columns} columns, each one rho in 0.1..6 and its members' own z in 0..1"
          f" and zp in -1..0 (seeded); k_p = {K_P:g}, k_m = {K_M.real:g}{K_M.imag:+g}i,"
          f" {ORDER}-point Gauss-Legendre, lam_mult {LAM_MULT:g}, detour {DETOUR:g};"
          f" best of {args.repeat}, sides taking turns")
    print(f"{'workload':<21} {'path':<8} {'thr':>3} {'ext us/pt':>10} {'numpy us/pt':>12}"
          f" {'numpy/ext':>10} {'agree':>8} {'bits=1st':>8}  numpy threads as")
    for label, p, cols, members in workloads(args):
        n = cols * members
        numpy_rows = np.load(out / "numpy" / f"columns_{p}_{members}.npy")
        first = None
        for s in args.simd:
            rows = np.load(out / f"ext_{s}" / f"columns_{p}_{members}.npy")
            first = rows if first is None else first
            same = np.array_equal(rows.view(np.uint64), first.view(np.uint64))
            agree = worst_row_error(numpy_rows, rows)
            for t in T:
                te = best[("ext", s, label, t)]
                how, tn = min(((how, best[("numpy", how, label, t)]) for how in ("BLAS", "threads")
                               if ("numpy", how, label, t) in best), key=lambda x: x[1])
                how = f"BLAS {t}" if how == "BLAS" else f"{t} column threads, BLAS 1"
                print(f"{label:<21} {s:<8} {t:>3} {te / n * 1e6:>10.2f} {tn / n * 1e6:>12.2f}"
                      f" {tn / te:>10.2f} {agree:>8.1e} {'yes' if same else 'NO':>8}  {how}")
    ps = sorted(reports["numpy"])
    for s in args.simd:
        errs = ", ".join(f"p = {p}: {reports[('ext', s)][p]:.1e}" for p in ps)
        print(f"error against the reference, extension ({s}): {errs}")
    errs = ", ".join(f"p = {p}: {reports['numpy'][p]:.1e}" for p in ps)
    print(f"error against the reference, NumPy/SciPy: {errs}")
    print("(agree: worst over the rows of max_k |numpy - ext| / max_k |ext|;"
          " bits=1st: the rows are bit for bit those of the first --simd path;"
          " error: worst over the 28 reference cases of max_k |I_k - ref_k| / max_k |ref_k|)")
    print()

    q = args.quad_points
    ext_sub = np.load(out / f"batch_{T[0]}" / "batch_subset.npy")
    quad_rows = np.load(out / "quad" / "batch_subset.npy")
    print(f"near_interface_six_batch vs SciPy quad_vec (benchmarks/quadvec_point.py),"
          f" rtol {args.rtol:g}, depth {DEPTH}; quad_vec is slow, so both run on a subset of {q}"
          f" points (the first of a {args.batch_points}-point sample of the workload above,"
          f" on which the extension also runs)")
    print(f"{'thr':>3} {f'ext us/pt ({args.batch_points})':>18} {f'ext us/pt ({q})':>16}"
          f" {f'quad_vec us/pt ({q})':>21} {'quad/ext':>9}")
    for t in T:
        tq, ts = best[("quad", t)], best[("batch", "subset", t)]
        print(f"{t:>3} {best[('batch', 'all', t)] / args.batch_points * 1e6:>18.1f}"
              f" {ts / q * 1e6:>16.1f} {tq / q * 1e6:>21.1f} {tq / ts:>9.1f}")
    print(f"error against the reference at rtol {args.rtol:g}: extension"
          f" {reports['batch'][T[0]]:.1e}, quad_vec {reports['quad']:.1e};"
          f" on the subset they agree to {worst_row_error(quad_rows, ext_sub):.1e}")
    print("(quad_vec with 2 threads: two worker processes over the points)")


if __name__ == "__main__":
    main()
