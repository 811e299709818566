"""Side by side, in one run and on the same inputs: the extension and the
package against the array and adaptive implementations a host package or a
new user would otherwise use, and against an older build of the package.

Sections (`--only` picks some):

- columns: near_interface_six_columns against benchmarks/numpy_columns.py
  (the same fixed rule in NumPy and SciPy, member sums as matrix products)
  at 1, 3, 10, 50 and 200 members per column and p = 3 and 5, the column
  counts chosen so that every case has a similar member total;
- fieldmap: the package's six_columns(rtol=1e-8) with the automatic
  resolution on a field map (glass, k_m = 1.5 k_p, k_p = 2 pi, rho 0..5 x
  z 0..2, zp = -0.5) against a new user's fixed-rule NumPy code
  (benchmarks/newcomer_fieldmap.py), with the achieved errors of each on a
  sample of 16 points against six_batch at rtol 1e-13 (checked in turn
  against the new user's rule made much finer);
- batch: near_interface_six_batch against benchmarks/quadvec_point.py
  (SciPy's quad_vec along the same contour, to the same rtol), on a subset of
  the points because quad_vec is slow.
- With 2 in --threads, the 2-thread speed-up (1-thread time over 2-thread
  time) of the column path, the batch path and the package's field map, from
  the same workers, 1 and 2 threads in turn.  --cpus 0,1 pins every worker
  to those CPUs: on a shared host a worker's cores can run a third slower
  than another's, and unpinned the two calls of a speed-up may land on
  different ones.

With --baseline-python (the interpreter of an environment holding an older
build, e.g. one made from another commit), every extension and package figure
is also taken with that build, and the tables show how many times faster the
build under test is ("today" is the baseline).  With --numpy-before FILE, an
older numpy_columns.py runs beside the current one.

Every side runs in a worker interpreter of its own, started once: the OpenMP
runtime reads OMP_NUM_THREADS once, and the extension reads
NEAR_INTERFACE_SIMD (its vector path: scalar, sse2, avx, avx512) once, so
`--simd default scalar avx512` starts one column worker per value ("default"
leaves the variable unset).  The workers take turns call by call -- every
repeat times each side once, one after the other -- and the best of --repeat
is kept, so a change in the machine's load hits all sides alike.  The tables
come twice (--clock both, the default): with wall-clock times, and with the
workers' CPU times of the one-thread calls, which other jobs on the same cores
disturb much less (on a busy machine the CPU-time ratios are the ones to
trust; the speed-ups need the wall clock and two idle cores).  Thread
counts change per call inside a worker: n_threads for the columns and the
package, the OpenMP limit (threadpoolctl) for the batch.  NumPy's BLAS runs
on one thread (threadpoolctl) and is otherwise left alone, except for the new
user's code: OpenBLAS's SkylakeX complex-matrix kernels (what it picks on an
AVX-512 machine) return with the upper halves of the vector registers in use,
and glibc's exp, sin and cos that NumPy's complex exp calls next then run
about twelve times slower; that worker gets OPENBLAS_CORETYPE=Haswell unless
--newcomer-blas default (numpy_columns.py uses real products only, which do
not do this).

    .venv/bin/python -m pip install -r benchmarks/requirements.txt
    .venv/bin/python benchmarks/bench_peers.py [--quick] [--only columns fieldmap batch]
        [--baseline-python OLD/.venv/bin/python] [--numpy-before OLD_numpy_columns.py]
        [--simd default scalar avx512] [--cases 1:1000 3:300 10:120 50:40 200:10]
        [--p 3 5] [--threads 1 2] [--repeat 3] [--clock wall|cpu|both]
        [--fieldmap-size 200] [--batch-points 1000] [--quad-points 100]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
REFERENCE = HERE.parent / "tests" / "reference" / "two_media.json"

# Controls shared by both sides of the column and batch comparisons.
K_P, K_M = 1.0, 1.5 - 0.01j
LAM_MULT, DETOUR, DEPTH, ORDER = 10.0, 0.3, 50, 8
SLOW_BLAS_VARIABLES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")

# The field map: glass under air, wavelength 1.
FIELD_K_P = 2 * np.pi
FIELD_K_M = 1.5 * FIELD_K_P
FIELD_RHO, FIELD_Z, FIELD_ZP = (0.0, 5.0), (0.0, 2.0), -0.5
FIELD_RTOL, REFERENCE_RTOL, FIELD_SAMPLE = 1e-8, 1e-13, 16

SECTIONS = ("columns", "fieldmap", "batch")
CLOCKS = {"wall": "best wall-clock times",
          "cpu": "best CPU times of the worker process (one-thread figures only)"}


def workload(columns: int, members: int, seed: int = 2024):
    """A grid of columns, one rho each, spread evenly over 0.1 .. 6 (one at
    a seeded place in each of `columns` equal strata, so a handful of columns
    covers the range as well as many); each member its own z in 0 .. 1 and
    zp in -1 .. 0 (seeded)."""
    rng = np.random.default_rng(seed)
    rho = 0.1 + 5.9 * (np.arange(columns) + rng.uniform(0.0, 1.0, columns)) / columns
    z = rng.uniform(0.0, 1.0, columns * members)
    zp = -rng.uniform(0.0, 1.0, columns * members)
    offsets = np.arange(0, columns * members + 1, members, dtype=np.int64)
    return rho, offsets, z, zp


def column_cases(args):
    """(p, members, columns) of every column workload."""
    return [(p, m, c) for p in args.p for m, c in args.cases]


def batch_points(args):
    """A seeded sample of points, (rho, z, zp): rho in 0.1 .. 6, z in 0 .. 1,
    zp in -1 .. 0, in random order; the quad_vec subset is its first
    --quad-points points."""
    rng = np.random.default_rng(7)
    n = args.batch_points
    return rng.uniform(0.1, 6.0, n), rng.uniform(0.0, 1.0, n), -rng.uniform(0.0, 1.0, n)


def field_grid(n: int):
    return np.linspace(*FIELD_RHO, n), np.linspace(*FIELD_Z, n)


def field_sample(n: int):
    """Grid indices (i_rho, i_z) of the error sample: both corners and
    seeded points."""
    rng = np.random.default_rng(2024)
    ir, iz = rng.integers(0, n, FIELD_SAMPLE), rng.integers(0, n, FIELD_SAMPLE)
    ir[:2], iz[:2] = (0, n - 1), (0, n - 1)
    return ir, iz


def reference_errors(six_point):
    """Worst over the reference cases of max_k |I_k - ref_k| / max_k |ref_k|,
    for six_point(case, k_m) -> six values."""
    worst = 0.0
    for c in json.loads(REFERENCE.read_text())["cases"]:
        want = np.array([complex(*v) for v in c["values"]])
        got = six_point(c, complex(*c["k_m"]))
        worst = max(worst, float(np.abs(got - want).max() / np.abs(want).max()))
    return worst


def row_errors(got, want):
    """max_k |got - want| / max_k |want| of every row."""
    return np.abs(got - want).max(axis=1) / np.abs(want).max(axis=1)


def worst_row_error(got, want):
    return float(row_errors(got, want).max())


def timed(fn):
    """({"wall": seconds, "cpu": seconds of this process's CPU}, fn())."""
    w0, c0 = time.perf_counter(), time.process_time()
    out = fn()
    return {"wall": time.perf_counter() - w0, "cpu": time.process_time() - c0}, out


# ----------------------------------------------------------------- workers
#
# A worker answers one JSON line per request on stdout: the wall and CPU
# seconds of a timed call, or its final report for "finish".  Arrays go
# through files in the worker's own directory.

class ExtColumns:
    """near_interface_six_columns; threads per call through n_threads."""

    def __init__(self, args, out_dir, config):
        import _near_interface_accel_sse2 as accel

        self.accel, self.out_dir = accel, out_dir
        self.gx, self.gw = np.polynomial.legendre.leggauss(ORDER)
        self.loads = {(p, m): workload(c, m) for p, m, c in column_cases(args)}
        self.rows = {}
        self.call(args.p[0], *workload(4, 4), 0)   # start the thread team

    def call(self, p, rho, offsets, z, zp, threads):
        return self.accel.near_interface_six_columns(K_P, K_M, rho, offsets, z, zp, LAM_MULT, p,
                                                     DETOUR, threads, self.gx, self.gw)

    def columns(self, p, members, threads, how=None):
        seconds, self.rows[(p, members)] = timed(
            lambda: self.call(p, *self.loads[(p, members)], threads))
        return seconds

    def save_rows(self):
        for (p, m), rows in self.rows.items():
            np.save(self.out_dir / f"columns_{p}_{m}.npy", rows)

    def finish(self):
        self.save_rows()
        return {p: reference_errors(lambda c, k_m: self.accel.near_interface_six_columns(
                    c["k_p"], k_m, [c["rho"]], [0, 1], [c["z"]], [c["zp"]], LAM_MULT, p, DETOUR, 1,
                    self.gx, self.gw)[0])
                for p in sorted({p for p, _ in self.loads})}


class NumpyColumns(ExtColumns):
    """T threads either as BLAS threads under one Python thread, or as T
    Python threads over the columns with one BLAS thread each (NumPy and
    SciPy release the interpreter lock inside their loops).  config
    "module": the path of the numpy_columns.py to run (default: this one)."""

    def __init__(self, args, out_dir, config):
        import importlib.util

        from threadpoolctl import threadpool_limits

        path = config.get("module") or str(HERE / "numpy_columns.py")
        found = importlib.util.spec_from_file_location("numpy_columns_under_test", path)
        self.nc = importlib.util.module_from_spec(found)
        found.loader.exec_module(self.nc)
        self.limits, self.out_dir = threadpool_limits, out_dir
        self.gx, self.gw = np.polynomial.legendre.leggauss(ORDER)
        self.loads = {(p, m): workload(c, m) for p, m, c in column_cases(args)}
        self.rows = {}
        self.columns(args.p[0], 4, 2, "threads", load=workload(4, 4))

    def columns(self, p, members, threads, how="BLAS", load=None):
        blas, workers = (threads, 1) if how == "BLAS" else (1, threads)
        rho, offsets, z, zp = load or self.loads[(p, members)]
        with self.limits(blas):
            seconds, rows = timed(lambda: self.nc.six_columns(
                K_P, K_M, rho, offsets, z, zp, LAM_MULT, p, DETOUR, self.gx, self.gw,
                workers=workers))
        if load is None:
            self.rows[(p, members)] = rows
        return seconds

    def finish(self):
        self.save_rows()
        with self.limits(1):
            return {p: reference_errors(lambda c, k_m: self.nc.six_columns(
                        c["k_p"], k_m, [c["rho"]], [0, 1], [c["z"]], [c["zp"]], LAM_MULT, p,
                        DETOUR, self.gx, self.gw)[0])
                    for p in sorted({p for p, _ in self.loads})}


class ExtBatch:
    """near_interface_six_batch; threads per call through the OpenMP limit
    (at most OMP_NUM_THREADS).  config "tight": also compute the quad_vec
    subset at rtol 1e-13, as the reference of the subset."""

    def __init__(self, args, out_dir, config):
        from threadpoolctl import threadpool_limits

        import _near_interface_accel_sse2 as accel

        self.accel, self.args, self.out_dir, self.config = accel, args, out_dir, config
        self.limits = threadpool_limits
        self.gx, self.gw = np.polynomial.legendre.leggauss(ORDER)
        self.points = batch_points(args)
        self.call(*(a[:4] for a in self.points))   # start the thread team

    def call(self, rho, z, zp, rtol=None):
        return self.accel.near_interface_six_batch(K_P, K_M, rho, z, zp, rtol or self.args.rtol,
                                                   LAM_MULT, DEPTH, DETOUR, self.gx, self.gw)

    def batch(self, n, threads):
        with self.limits(threads, user_api="openmp"):
            seconds, _ = timed(lambda: self.call(*(a[:n] for a in self.points)))
        return seconds

    def finish(self):
        subset = [a[:self.args.quad_points] for a in self.points]
        np.save(self.out_dir / "batch_subset.npy", self.call(*subset))
        if self.config.get("tight"):
            np.save(self.out_dir / "batch_subset_tight.npy", self.call(*subset, REFERENCE_RTOL))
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

    def __init__(self, args, out_dir, config):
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
        if threads == 1:
            seconds, self.rows = timed(lambda: self.qp.six_batch(K_P, K_M, rho, z, zp,
                                                                 self.args.rtol, LAM_MULT, DETOUR))
        else:
            parts = np.array_split(np.arange(rho.size), 4 * threads)
            chunks = [(self.args.rtol, rho[i], z[i], zp[i]) for i in parts]
            seconds, self.rows = timed(lambda: np.concatenate(
                list(self.pools[threads].map(_quad_chunk, chunks))))
        return seconds

    def finish(self):
        for pool in self.pools.values():
            pool.shutdown()
        np.save(self.out_dir / "batch_subset.npy", self.rows)
        return reference_errors(lambda c, k_m: self.qp.six_point(
            c["k_p"], k_m, c["rho"], c["z"], c["zp"], self.args.rtol, LAM_MULT, DETOUR))


class PackageFieldMap:
    """near_interface_accel.six_columns on the field map, as a user calls it;
    threads per call through n_threads.  config "reference": also compute the
    sample with six_batch at rtol 1e-13."""

    def __init__(self, args, out_dir, config):
        import near_interface_accel as nia

        self.nia, self.args, self.out_dir, self.config = nia, args, out_dir, config
        self.rho, self.z = field_grid(args.fieldmap_size)
        self.call(1, self.rho[:3], self.z[:3])   # imports, thread team

    def call(self, threads, rho=None, z=None, **kw):
        rho = self.rho if rho is None else rho
        z = self.z if z is None else z
        return self.nia.six_columns(FIELD_K_P, FIELD_K_M, rho[:, None], z[None, :], FIELD_ZP,
                                    rtol=FIELD_RTOL, n_threads=threads, **kw)

    def fieldmap(self, threads):
        seconds, self.values = timed(lambda: self.call(threads))
        return seconds

    def finish(self):
        ir, iz = field_sample(self.args.fieldmap_size)
        np.save(self.out_dir / "sample.npy", self.values[ir, iz])
        report = {"module": self.nia.__file__}
        # what the automatic resolution chose, from whatever full_output gives
        try:
            extra = self.call(1, full_output=True)[1:]
            report["full_output"] = [
                (f"values {', '.join(str(v) for v in np.unique(a))}"
                 if np.issubdtype(np.asarray(a).dtype, np.integer)
                 else f"largest {np.nanmax(a):.1e}") for a in extra]
        except Exception as exc:   # an API that changed must not stop the benchmark
            report["full_output"] = [f"not available ({exc})"]
        if self.config.get("reference"):
            np.save(self.out_dir / "reference.npy", self.nia.six_batch(
                FIELD_K_P, FIELD_K_M, self.rho[ir], self.z[iz], FIELD_ZP, rtol=REFERENCE_RTOL))
        return report


class NewcomerFieldMap:
    """benchmarks/newcomer_fieldmap.py on the field map, BLAS on 1 thread;
    at finish also the sample with a much finer rule of the same kind, as an
    independent check of the reference."""

    def __init__(self, args, out_dir, config):
        from threadpoolctl import threadpool_limits

        import newcomer_fieldmap

        self.nf, self.limits, self.args, self.out_dir = newcomer_fieldmap, threadpool_limits, \
            args, out_dir
        self.rho, self.z = field_grid(args.fieldmap_size)
        with self.limits(1):
            self.nf.six_field_map(FIELD_K_P, FIELD_K_M, self.rho[:2], self.z[:2], FIELD_ZP)

    def fieldmap(self, threads=1):
        with self.limits(1):
            seconds, self.values = timed(lambda: self.nf.six_field_map(
                FIELD_K_P, FIELD_K_M, self.rho, self.z, FIELD_ZP))
        return seconds

    def finish(self):
        ir, iz = field_sample(self.args.fieldmap_size)
        np.save(self.out_dir / "sample.npy", self.values[ir, iz])
        fine = dict(GAUSS=24, SIGMA=0.2, LEVELS=22, RAY_TURNS=1.0, RAY_DECAY=42.0)
        for name, value in fine.items():
            setattr(self.nf, name, value)
        with self.limits(1):
            rows = [self.nf.six_field_map(FIELD_K_P, FIELD_K_M, [self.rho[i]], [self.z[j]],
                                          FIELD_ZP)[0, 0] for i, j in zip(ir, iz)]
        np.save(self.out_dir / "fine.npy", np.array(rows))
        return {"fine rule": fine}


WORKERS = {"ext_columns": ExtColumns, "numpy_columns": NumpyColumns, "ext_batch": ExtBatch,
           "quad_vec": QuadVec, "package_fieldmap": PackageFieldMap,
           "newcomer_fieldmap": NewcomerFieldMap}


def serve(kind, args, out_dir, config):
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    worker = WORKERS[kind](args, out_dir, config)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        op = request.pop("op")
        print(json.dumps(getattr(worker, op)(**request)), flush=True)
        if op == "finish":
            return


class Worker:
    """A worker interpreter seen from the parent."""

    def __init__(self, kind, args, out_dir, python=None, config=None, **env):
        full = dict(os.environ)
        for key, value in env.items():
            if value is None:
                full.pop(key, None)
            else:
                full[key] = str(value)
        full["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE), full.get("PYTHONPATH")) if p)
        out_dir.mkdir(parents=True, exist_ok=True)
        self.name, self.out_dir = kind, out_dir
        self.proc = subprocess.Popen(
            [python or sys.executable, str(pathlib.Path(__file__).resolve()), "--serve", kind,
             "--out-dir", str(out_dir), "--config", json.dumps(config or {})] + args.argv,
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

def start_workers(args, out):
    """The workers of the chosen sections: {(section, side): Worker}."""
    top = max(args.threads)
    builds = {"new": None}
    if args.baseline_python:
        builds["today"] = args.baseline_python
    w = {}
    if "columns" in args.only:
        for s in args.simd:
            w[("columns", "ext", s)] = Worker(
                "ext_columns", args, out / f"ext_{s}", OMP_NUM_THREADS=top,
                NEAR_INTERFACE_SIMD=None if s == "default" else s)
        if "today" in builds:
            w[("columns", "today")] = Worker("ext_columns", args, out / "ext_today",
                                             python=builds["today"], OMP_NUM_THREADS=top)
        w[("columns", "numpy")] = Worker("numpy_columns", args, out / "numpy", OMP_NUM_THREADS=top)
        if args.numpy_before:
            w[("columns", "numpy_before")] = Worker(
                "numpy_columns", args, out / "numpy_before", OMP_NUM_THREADS=top,
                config={"module": str(pathlib.Path(args.numpy_before).resolve())})
    if "fieldmap" in args.only:
        for build, python in builds.items():
            w[("fieldmap", build)] = Worker("package_fieldmap", args, out / f"field_{build}",
                                            python=python, OMP_NUM_THREADS=top,
                                            config={"reference": build == "new"})
        blas = {} if args.newcomer_blas == "default" else {"OPENBLAS_CORETYPE": "Haswell"}
        w[("fieldmap", "newcomer")] = Worker("newcomer_fieldmap", args, out / "field_newcomer",
                                             OMP_NUM_THREADS=1, **blas)
    if "batch" in args.only:
        for build, python in builds.items():
            w[("batch", build)] = Worker("ext_batch", args, out / f"batch_{build}", python=python,
                                         OMP_NUM_THREADS=top, config={"tight": build == "new"})
        w[("batch", "quad")] = Worker("quad_vec", args, out / "quad", OMP_NUM_THREADS=1)
    return w


def measure(args, out):
    """Start every worker, time every call --repeat times with the workers
    taking turns, keep the best of each; returns the best times and the
    workers' reports."""
    w = start_workers(args, out)
    T = args.threads
    best = {"wall": {}, "cpu": {}}

    def keep(key, seconds):
        # the last item of a key is the thread count; CPU time means
        # something for one thread only
        for clock in ("wall",) + (("cpu",) if key[-1] == 1 else ()):
            best[clock][key] = min(best[clock].get(key, float("inf")), seconds[clock])

    for r in range(args.repeat):
        print(f"repeat {r + 1} of {args.repeat}, load average {os.getloadavg()[0]:.2f}",
              file=sys.stderr, flush=True)
        if "columns" in args.only:
            for p, members, _ in column_cases(args):
                for t in T:
                    for s in args.simd:
                        keep(("ext", s, p, members, t),
                             w[("columns", "ext", s)].ask("columns", p=p, members=members,
                                                          threads=t))
                    if ("columns", "today") in w:
                        keep(("today", p, members, t),
                             w[("columns", "today")].ask("columns", p=p, members=members,
                                                         threads=t))
                    for how in ["BLAS"] + (["threads"] if t > 1 else []):
                        if t > 1 and not args.numpy_threads:
                            continue
                        keep(("numpy", how, p, members, t),
                             w[("columns", "numpy")].ask("columns", p=p, members=members,
                                                         threads=t, how=how))
                    if ("columns", "numpy_before") in w and t == 1:
                        keep(("numpy_before", p, members, t),
                             w[("columns", "numpy_before")].ask("columns", p=p, members=members,
                                                                threads=t, how="BLAS"))
        if "fieldmap" in args.only:
            for t in T:
                for side in ("new", "today"):
                    if ("fieldmap", side) in w:
                        keep(("field", side, t), w[("fieldmap", side)].ask("fieldmap", threads=t))
                if t == 1:
                    keep(("field", "newcomer", 1), w[("fieldmap", "newcomer")].ask("fieldmap"))
        if "batch" in args.only:
            for t in T:
                for side in ("new", "today"):
                    if ("batch", side) in w:
                        keep(("batch", side, "all", t),
                             w[("batch", side)].ask("batch", n=args.batch_points, threads=t))
                        keep(("batch", side, "subset", t),
                             w[("batch", side)].ask("batch", n=args.quad_points, threads=t))
                keep(("quad", t), w[("batch", "quad")].ask("batch", threads=t))
    reports = {key: worker.finish() for key, worker in w.items()}
    return best, reports


def environment_line(args):
    load = os.getloadavg()
    blas = ""
    try:
        from threadpoolctl import threadpool_info

        blas = ", ".join(f"{i['internal_api']} {i.get('version')} {i.get('architecture', '')}"
                         for i in threadpool_info())
    except Exception:
        pass
    return (f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; {os.cpu_count()} CPUs;"
            f" {platform.processor() or platform.machine()}; Python {platform.python_version()},"
            f" NumPy {np.__version__}; {blas}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="+", choices=SECTIONS, default=list(SECTIONS))
    parser.add_argument("--quick", action="store_true",
                        help="one repeat, a quarter of the columns, a 100 x 100 field map,"
                             " 200 batch points and 20 for quad_vec")
    parser.add_argument("--baseline-python",
                        help="interpreter of an environment with an older build, timed beside")
    parser.add_argument("--numpy-before", help="an older numpy_columns.py, timed beside")
    parser.add_argument("--simd", nargs="+", default=["default"],
                        help="NEAR_INTERFACE_SIMD values for the column rows (default: unset)")
    parser.add_argument("--cases", nargs="+", default=["1:1000", "3:300", "10:120", "50:40",
                                                       "200:10"],
                        help="members:columns of every column case")
    parser.add_argument("--p", type=int, nargs="+", default=[3, 5])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--numpy-threads", action="store_true",
                        help="also time NumPy with more than one thread")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cpus", help="pin every worker to these CPUs (e.g. 0,1): on a shared"
                        " host the cores run at different speeds, which a speed-up would"
                        " otherwise measure")
    parser.add_argument("--rtol", type=float, default=1e-8)
    parser.add_argument("--fieldmap-size", type=int, default=200)
    parser.add_argument("--newcomer-blas", choices=["haswell", "default"], default="haswell")
    parser.add_argument("--clock", choices=["wall", "cpu", "both"], default="both",
                        help="times in the tables: wall clock, or the worker's CPU time"
                             " (one-thread figures only; steadier when other jobs share the"
                             " cores), or both")
    parser.add_argument("--batch-points", type=int, default=1000)
    parser.add_argument("--quad-points", type=int, default=100)
    parser.add_argument("--serve", choices=sorted(WORKERS), help=argparse.SUPPRESS)
    parser.add_argument("--out-dir", help=argparse.SUPPRESS)
    parser.add_argument("--config", default="{}", help=argparse.SUPPRESS)
    raw = sys.argv[1:]
    args = parser.parse_args(raw)
    args.cases = [tuple(int(v) for v in case.split(":")) for case in args.cases]
    if args.quick:   # smaller figures, where the caller left the defaults
        quick = dict(repeat=1, fieldmap_size=100, batch_points=200, quad_points=20,
                     cases=[(m, max(1, c // 4)) for m, c in args.cases])
        for name, value in quick.items():
            if getattr(args, name) == parser.get_default(name) or name == "cases":
                setattr(args, name, value)
    args.quad_points = min(args.quad_points, args.batch_points)
    args.threads = sorted(set(args.threads))
    if args.serve:
        serve(args.serve, args, pathlib.Path(args.out_dir), json.loads(args.config))
        return
    args.argv = raw   # what a worker needs to rebuild the same inputs

    start = time.perf_counter()
    import numpy_columns  # noqa: F401  (fail here, not in a worker, without SciPy)
    import threadpoolctl  # noqa: F401
    del numpy_columns, threadpoolctl

    print(f"bench_peers at start: {environment_line(args)}")
    for name in SLOW_BLAS_VARIABLES:
        if name in os.environ:
            print(f"WARNING: {name}={os.environ[name]} is set; it can slow NumPy's BLAS,"
                  " which makes the NumPy figures below too pessimistic")
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp)
        bests, reports = measure(args, out)
        for clock in ("wall", "cpu") if args.clock == "both" else (args.clock,):
            best = bests[clock]
            print()
            print(f"=== {CLOCKS[clock]} ===")
            if "columns" in args.only:
                report_columns(args, out, best, reports)
            if "fieldmap" in args.only:
                report_fieldmap(args, out, best, reports)
            if "batch" in args.only:
                report_batch(args, out, best, reports)
            if len(args.threads) > 1 and clock == "wall":
                report_speedup(args, best)
    load = os.getloadavg()
    print(f"(total {time.perf_counter() - start:.0f} s; load average at the end"
          f" {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})")


def _ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def report_columns(args, out, best, reports):
    today = ("columns", "today") in reports
    before = ("columns", "numpy_before") in reports
    print(f"COLUMNS: near_interface_six_columns vs NumPy (benchmarks/numpy_columns.py), 1 thread;"
          f" columns of one rho each, spread over 0.1..6, members' own z in 0..1 and zp in -1..0"
          f" (seeded); k_p = {K_P:g}, k_m = {K_M.real:g}{K_M.imag:+g}i, {ORDER}-point"
          f" Gauss-Legendre, lam_mult {LAM_MULT:g}, detour {DETOUR:g}; best of {args.repeat},"
          f" sides taking turns")
    head = (f"{'p':>2} {'members':>7} {'columns':>7} {'path':<8} {'ext us/pt':>10}"
            f" {'numpy us/pt':>12} {'numpy/ext':>10}")
    if today:
        head += f" {'today us/pt':>12} {'today/ext':>10}"
    if before:
        head += f" {'numpy before':>13} {'before/now':>10}"
    print(head + f" {'agree':>8} {'bits=1st':>8}")
    grid = {}
    for p, members, cols in column_cases(args):
        n = cols * members
        numpy_rows = np.load(out / "numpy" / f"columns_{p}_{members}.npy")
        first = None
        tn = best[("numpy", "BLAS", p, members, 1)]
        for s in args.simd:
            rows = np.load(out / f"ext_{s}" / f"columns_{p}_{members}.npy")
            first = rows if first is None else first
            same = np.array_equal(rows.view(np.uint64), first.view(np.uint64))
            te = best[("ext", s, p, members, 1)]
            grid.setdefault(s, {})[(p, members)] = tn / te
            line = (f"{p:>2} {members:>7} {cols:>7} {s:<8} {te / n * 1e6:>10.2f}"
                    f" {tn / n * 1e6:>12.2f} {tn / te:>10.2f}")
            if today:
                tt = best[("today", p, members, 1)]
                line += f" {tt / n * 1e6:>12.2f} {tt / te:>10.2f}"
            if before:
                tb = best[("numpy_before", p, members, 1)]
                line += f" {tb / n * 1e6:>13.2f} {tb / tn:>10.2f}"
            print(line + f" {worst_row_error(numpy_rows, rows):>8.1e} {'yes' if same else 'NO':>8}")
    members = [m for m, _ in args.cases]
    for s in args.simd:
        print(f"numpy/ext, path {s}:  " + "  ".join(f"{m:>5} members" for m in members))
        for p in args.p:
            print(f"  p = {p:<2}          "
                  + "  ".join(f"{grid[s][(p, m)]:>12.2f}" for m in members))
    t = max(args.threads)
    if args.numpy_threads and ("numpy", "threads", args.p[0], args.cases[0][0], t) in best:
        for p, members, cols in column_cases(args):
            how, tn = min(((h, best[("numpy", h, p, members, t)]) for h in ("BLAS", "threads")),
                          key=lambda x: x[1])
            te = best[("ext", args.simd[0], p, members, t)]
            n = cols * members
            print(f"  {t} threads, p = {p}, {members} members: ext {te / n * 1e6:.2f} us/pt,"
                  f" numpy {tn / n * 1e6:.2f} us/pt ({how}), ratio {tn / te:.2f}")
    ps = args.p
    for s in args.simd:
        errs = ", ".join(f"p = {p}: {reports[('columns', 'ext', s)][str(p)]:.1e}" for p in ps)
        print(f"error against the reference, extension ({s}): {errs}")
    if today:
        errs = ", ".join(f"p = {p}: {reports[('columns', 'today')][str(p)]:.1e}" for p in ps)
        print(f"error against the reference, today's extension: {errs}")
    errs = ", ".join(f"p = {p}: {reports[('columns', 'numpy')][str(p)]:.1e}" for p in ps)
    print(f"error against the reference, NumPy: {errs}")
    if before:
        errs = ", ".join(f"p = {p}: {reports[('columns', 'numpy_before')][str(p)]:.1e}"
                         for p in ps)
        print(f"error against the reference, NumPy before ({args.numpy_before}): {errs}")
    print("(agree: worst over the rows of max_k |numpy - ext| / max_k |ext|;"
          " bits=1st: the rows are bit for bit those of the first --simd path;"
          " error: worst over the 28 mpmath reference cases of"
          " max_k |I_k - ref_k| / max_k |ref_k|)")
    print()


def report_fieldmap(args, out, best, reports):
    n = args.fieldmap_size
    ref = np.load(out / "field_new" / "reference.npy")
    fine = np.load(out / "field_newcomer" / "fine.npy")
    print(f"FIELD MAP: {n} x {n} points, glass (k_m = 1.5 k_p, k_p = 2 pi), rho 0..5, z 0..2,"
          f" zp = {FIELD_ZP:g}, 1 thread; best of {args.repeat}, sides taking turns")
    print(f"{'method':<48} {'time s':>8} {'/ package':>10} {'worst error':>12} {'median':>9}")
    rows = [("new", f"package six_columns(rtol={FIELD_RTOL:g}), auto"),
            ("today", f"today's package, six_columns(rtol={FIELD_RTOL:g})"),
            ("newcomer", "newcomer's NumPy (benchmarks/newcomer_fieldmap.py)")]
    t_new = best[("field", "new", 1)]
    for side, label in rows:
        if ("field", side, 1) not in best:
            continue
        t = best[("field", side, 1)]
        e = row_errors(np.load(out / f"field_{side}" / "sample.npy"), ref)
        print(f"{label:<48} {t:>8.3f} {t / t_new:>10.2f} {e.max():>12.1e}"
              f" {np.median(e):>9.1e}")
    for side in ("new", "today"):
        if ("fieldmap", side) in reports:
            r = reports[("fieldmap", side)]
            print(f"  {side}: {r['module']}; full_output beyond the values: "
                  + "; ".join(r["full_output"]))
    print(f"(error: max_k |I_k - ref_k| / max_k |ref_k| on {FIELD_SAMPLE} grid points, both corners"
          f" and seeded ones; ref = six_batch at rtol {REFERENCE_RTOL:g} of the build under test;"
          f" ref against the newcomer's rule made finer"
          f" ({reports[('fieldmap', 'newcomer')]['fine rule']}): worst"
          f" {worst_row_error(fine, ref):.1e}; newcomer BLAS: {args.newcomer_blas})")
    print()


def report_batch(args, out, best, reports):
    q, T = args.quad_points, args.threads
    today = ("batch", "today") in reports
    ext_sub = np.load(out / "batch_new" / "batch_subset.npy")
    tight = np.load(out / "batch_new" / "batch_subset_tight.npy")
    quad_rows = np.load(out / "quad" / "batch_subset.npy")
    print(f"BATCH: near_interface_six_batch vs SciPy quad_vec (benchmarks/quadvec_point.py),"
          f" rtol {args.rtol:g}, depth {DEPTH}; {args.batch_points} seeded points"
          f" (rho 0.1..6, z 0..1, zp -1..0), quad_vec on the first {q}; best of {args.repeat},"
          f" sides taking turns")
    head = f"{'thr':>3} {f'ext us/pt ({args.batch_points})':>18} {f'ext us/pt ({q})':>16}" \
           f" {f'quad_vec us/pt ({q})':>21} {'quad/ext':>9}"
    if today:
        head += f" {f'today us/pt ({args.batch_points})':>20} {'today/ext':>10}"
    print(head)
    for t in (t for t in T if ("quad", t) in best):
        tq, ts = best[("quad", t)], best[("batch", "new", "subset", t)]
        ta = best[("batch", "new", "all", t)]
        line = (f"{t:>3} {ta / args.batch_points * 1e6:>18.1f} {ts / q * 1e6:>16.1f}"
                f" {tq / q * 1e6:>21.1f} {tq / ts:>9.1f}")
        if today:
            tt = best[("batch", "today", "all", t)]
            line += f" {tt / args.batch_points * 1e6:>20.1f} {tt / ta:>10.2f}"
        print(line)
    errs = f"extension {reports[('batch', 'new')]:.1e}, quad_vec {reports[('batch', 'quad')]:.1e}"
    if today:
        errs += f", today's extension {reports[('batch', 'today')]:.1e}"
    print(f"error against the 28 mpmath reference cases at rtol {args.rtol:g}: {errs}")
    print(f"on the {q}-point subset, against the extension at rtol {REFERENCE_RTOL:g}:"
          f" extension {worst_row_error(ext_sub, tight):.1e},"
          f" quad_vec {worst_row_error(quad_rows, tight):.1e};"
          f" the two agree to {worst_row_error(quad_rows, ext_sub):.1e}")
    if any(t > 1 and ("quad", t) in best for t in T):
        print("(quad_vec with 2 threads: two worker processes over the points)")
    print()


def report_speedup(args, best):
    t1, t2 = min(args.threads), max(args.threads)
    print(f"SPEED-UP: time with {t1} thread over time with {t2}, the same worker, calls in turn"
          f" (best of {args.repeat} each)")
    print(f"{'path':<52} {f'{t1} thr s':>9} {f'{t2} thr s':>9} {'speed-up':>9}")

    def line(label, key1, key2):
        if key1 in best and key2 in best:
            a, b = best[key1], best[key2]
            print(f"{label:<52} {a:>9.4f} {b:>9.4f} {a / b:>9.2f}")

    if "columns" in args.only:
        s, p = args.simd[0], args.p[0]
        for members, cols in args.cases:
            line(f"columns p = {p}, {cols} x {members} ({s})", ("ext", s, p, members, t1),
                 ("ext", s, p, members, t2))
            line("  today's", ("today", p, members, t1), ("today", p, members, t2))
    if "batch" in args.only:
        for side, label in (("new", "batch"), ("today", "  today's")):
            line(f"{label}, {args.batch_points} points", ("batch", side, "all", t1),
                 ("batch", side, "all", t2))
    if "fieldmap" in args.only:
        n = args.fieldmap_size
        for side, label in (("new", "package field map"), ("today", "  today's")):
            line(f"{label}, {n} x {n}", ("field", side, t1), ("field", side, t2))
    print()


if __name__ == "__main__":
    main()
