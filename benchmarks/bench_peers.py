"""Side by side, in one run and on the same inputs: the extension against the
array and adaptive implementations a host package would otherwise use.

- near_interface_six_columns against benchmarks/numpy_columns.py (the same
  fixed rule in NumPy and SciPy, member sums as matrix products);
- near_interface_six_batch against benchmarks/quadvec_point.py (SciPy's
  quad_vec along the same contour, to the same rtol), on a subset of the
  points because quad_vec is slow.

For each: time per point with 1 and 2 threads (best of --repeat), the ratio,
the worst error against the committed mpmath reference
(tests/reference/two_media.json, every case one point, both sides at the
same controls) and how closely the two sides agree on the workload.

Every measurement runs in a child interpreter of its own: the OpenMP runtime
reads OMP_NUM_THREADS once, and the extension reads NEAR_INTERFACE_SIMD (its
vector path: scalar, sse2, avx, avx512) once; `--simd default scalar avx512`
measures the column path once per value, one row each ("default" leaves the
variable unset).  NumPy's BLAS threads are limited with threadpoolctl.

    .venv/bin/python -m pip install -r benchmarks/requirements.txt
    .venv/bin/python benchmarks/bench_peers.py [--simd default scalar avx512]
        [--columns 200] [--members 50] [--repeat 3] [--batch-points 2000] [--quad-points 100]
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


def batch_points(args):
    """A seeded sample of the main workload's points: (rho, z, zp)."""
    rho, offsets, z, zp = workload(args.columns, args.members)
    r = np.repeat(rho, np.diff(offsets))
    pick = np.random.default_rng(7).permutation(z.size)[:args.batch_points]
    return r[pick], z[pick], zp[pick]


def workloads(args):
    """(label, p, columns, members) of every column workload."""
    return [(f"p = {args.p}, {args.members} members", args.p, args.columns, args.members),
            (f"p = {args.p + 1}, {args.members} members", args.p + 1, args.columns, args.members),
            (f"p = {args.p}, {args.big_members} members", args.p, args.columns, args.big_members)]


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def warm_up(call):
    """One small call before any clock runs: imports, thread teams, caches."""
    rho, offsets, z, zp = workload(4, 4)
    call(rho, offsets, z, zp)


def reference_cases():
    cases = json.loads(REFERENCE.read_text())["cases"]
    for c in cases:
        want = np.array([complex(*v) for v in c["values"]])
        yield c, complex(*c["k_m"]), want, np.abs(want).max()


def worst_row_error(got, want):
    """max over rows of max_k |got - want| / max_k |want|."""
    return float((np.abs(got - want).max(axis=1) / np.abs(want).max(axis=1)).max())


# ---------------------------------------------------------------- children

def child_ext_columns(args, out_dir):
    import _near_interface_accel_sse2 as accel

    gx, gw = np.polynomial.legendre.leggauss(ORDER)
    warm_up(lambda rho, offsets, z, zp: accel.near_interface_six_columns(
        K_P, K_M, rho, offsets, z, zp, LAM_MULT, args.p, DETOUR, 0, gx, gw))
    report = {"time": {}, "ref_error": {}}
    for label, p, cols, members in workloads(args):
        rho, offsets, z, zp = workload(cols, members)
        for threads in args.threads:
            t, rows = best_of(args.repeat, lambda: accel.near_interface_six_columns(
                K_P, K_M, rho, offsets, z, zp, LAM_MULT, p, DETOUR, threads, gx, gw))
            report["time"][f"{label}|{threads}"] = t
        np.save(out_dir / f"ext_{p}_{members}.npy", rows)
    for p in sorted({w[1] for w in workloads(args)}):
        worst = 0.0
        for c, k_m, want, scale in reference_cases():
            got = accel.near_interface_six_columns(c["k_p"], k_m, [c["rho"]], [0, 1], [c["z"]],
                                                   [c["zp"]], LAM_MULT, p, DETOUR, 1, gx, gw)[0]
            worst = max(worst, float(np.abs(got - want).max() / scale))
        report["ref_error"][str(p)] = worst
    return report


def child_numpy_columns(args, out_dir):
    from threadpoolctl import threadpool_limits

    import numpy_columns as nc

    gx, gw = np.polynomial.legendre.leggauss(ORDER)
    warm_up(lambda rho, offsets, z, zp: nc.six_columns(
        K_P, K_M, rho, offsets, z, zp, LAM_MULT, args.p, DETOUR, gx, gw, workers=2))
    report = {"time": {}, "how": {}, "ref_error": {}}
    for label, p, cols, members in workloads(args):
        rho, offsets, z, zp = workload(cols, members)
        for threads in args.threads:
            # T threads either as BLAS threads under one Python thread, or as
            # T Python threads over the columns with one BLAS thread each
            ways = {f"BLAS {threads}": (threads, 1)}
            if threads > 1:
                ways[f"{threads} column threads"] = (1, threads)
            best = (float("inf"), None)
            for how, (blas, workers) in ways.items():
                with threadpool_limits(blas):
                    t, rows = best_of(args.repeat, lambda: nc.six_columns(
                        K_P, K_M, rho, offsets, z, zp, LAM_MULT, p, DETOUR, gx, gw, workers=workers))
                best = min(best, (t, how), key=lambda x: x[0])
            report["time"][f"{label}|{threads}"], report["how"][f"{label}|{threads}"] = best
        np.save(out_dir / f"numpy_{p}_{members}.npy", rows)
    with threadpool_limits(1):
        for p in sorted({w[1] for w in workloads(args)}):
            worst = 0.0
            for c, k_m, want, scale in reference_cases():
                got = nc.six_columns(c["k_p"], k_m, [c["rho"]], [0, 1], [c["z"]], [c["zp"]],
                                     LAM_MULT, p, DETOUR, gx, gw)[0]
                worst = max(worst, float(np.abs(got - want).max() / scale))
            report["ref_error"][str(p)] = worst
    return report


def child_ext_batch(args, out_dir):
    import _near_interface_accel_sse2 as accel

    gx, gw = np.polynomial.legendre.leggauss(ORDER)
    rho, z, zp = batch_points(args)
    q = args.quad_points

    def call(r, a, b):
        return accel.near_interface_six_batch(K_P, K_M, r, a, b, args.rtol, LAM_MULT, DEPTH,
                                              DETOUR, gx, gw)

    call(rho[:4], z[:4], zp[:4])   # start the thread team

    t_all, _ = best_of(args.repeat, lambda: call(rho, z, zp))
    t_sub, rows = best_of(args.repeat, lambda: call(rho[:q], z[:q], zp[:q]))
    np.save(out_dir / "batch_ext.npy", rows)
    worst = 0.0
    for c, k_m, want, scale in reference_cases():
        got = accel.near_interface_six_batch(c["k_p"], k_m, [c["rho"]], [c["z"]], [c["zp"]],
                                             args.rtol, LAM_MULT, DEPTH, DETOUR, gx, gw)[0]
        worst = max(worst, float(np.abs(got - want).max() / scale))
    return {"time_all": t_all, "time_sub": t_sub, "ref_error": worst}


def _quad_chunk(chunk):
    import quadvec_point as qp

    rtol, rho, z, zp = chunk
    return qp.six_batch(K_P, K_M, rho, z, zp, rtol, LAM_MULT, DETOUR)


def child_quad_vec(args, out_dir):
    from concurrent.futures import ProcessPoolExecutor

    import quadvec_point as qp

    rho, z, zp = (a[:args.quad_points] for a in batch_points(args))
    qp.six_batch(K_P, K_M, rho[:1], z[:1], zp[:1], args.rtol, LAM_MULT, DETOUR)   # imports
    report = {"time": {}}
    for threads in args.threads:
        if threads == 1:
            t, rows = best_of(args.repeat, lambda: qp.six_batch(K_P, K_M, rho, z, zp, args.rtol,
                                                                LAM_MULT, DETOUR))
        else:
            # one process per thread (the interpreter lock serialises Python
            # threads), started before the clock
            with ProcessPoolExecutor(threads) as pool:
                list(pool.map(_quad_chunk, [(args.rtol, rho[:1], z[:1], zp[:1])] * threads))
                parts = np.array_split(np.arange(rho.size), 4 * threads)
                chunks = [(args.rtol, rho[i], z[i], zp[i]) for i in parts]
                t, rows = best_of(args.repeat, lambda: np.concatenate(
                    list(pool.map(_quad_chunk, chunks))))
        report["time"][str(threads)] = t
    np.save(out_dir / "batch_quad.npy", rows)
    worst = 0.0
    for c, k_m, want, scale in reference_cases():
        got = qp.six_point(c["k_p"], k_m, c["rho"], c["z"], c["zp"], args.rtol, LAM_MULT, DETOUR)
        worst = max(worst, float(np.abs(got - want).max() / scale))
    report["ref_error"] = worst
    return report


CHILDREN = {"ext_columns": child_ext_columns, "numpy_columns": child_numpy_columns,
            "ext_batch": child_ext_batch, "quad_vec": child_quad_vec}


def run_child(task, args, out_dir, **env):
    """Run one task in a fresh interpreter with `env` on top of ours (None
    removes a variable); returns its JSON report."""
    full = dict(os.environ)
    for key, value in env.items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = str(value)
    full["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE), full.get("PYTHONPATH")) if p)
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--child", task,
           "--out-dir", str(out_dir)] + args.argv
    res = subprocess.run(cmd, capture_output=True, text=True, env=full, check=False)
    if res.returncode != 0:
        sys.exit(f"child {task} failed:\n{res.stderr[-4000:]}")
    return json.loads(res.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------ parent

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
    parser.add_argument("--batch-points", type=int, default=2000)
    parser.add_argument("--quad-points", type=int, default=100)
    parser.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    parser.add_argument("--out-dir", help=argparse.SUPPRESS)
    raw = sys.argv[1:]
    args = parser.parse_args(raw)
    # what a child needs to rebuild the same workloads
    args.argv = [a for a in raw if a not in ("--child", "--out-dir", args.child, args.out_dir)]
    args.quad_points = min(args.quad_points, args.batch_points)
    if args.child:
        print(json.dumps(CHILDREN[args.child](args, pathlib.Path(args.out_dir))))
        return

    start = time.perf_counter()
    import numpy_columns  # noqa: F401  (fail early without SciPy)
    import threadpoolctl  # noqa: F401

    for name in SLOW_BLAS_VARIABLES:
        if name in os.environ:
            print(f"WARNING: {name}={os.environ[name]} is set; it can slow NumPy's BLAS"
                  " (the NumPy figures below are then too pessimistic)")
    max_threads = max(args.threads)
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp)
        ext = {}
        for simd in args.simd:
            d = out / simd
            d.mkdir()
            ext[simd] = run_child("ext_columns", args, d, OMP_NUM_THREADS=max_threads,
                                  NEAR_INTERFACE_SIMD=None if simd == "default" else simd)
        npy = run_child("numpy_columns", args, out, OMP_NUM_THREADS=max_threads)
        batch = {t: run_child("ext_batch", args, out, OMP_NUM_THREADS=t) for t in args.threads}
        quad = run_child("quad_vec", args, out, OMP_NUM_THREADS=1)

        print(f"near_interface_six_columns vs NumPy/SciPy (benchmarks/numpy_columns.py):"
              f" {args.columns} columns, rho 0.1..6, z 0..1, zp -1..0,"
              f" k_p = {K_P:g}, k_m = {K_M}, {ORDER}-point Gauss-Legendre, lam_mult {LAM_MULT:g},"
              f" detour {DETOUR:g}; best of {args.repeat}")
        print(f"{'workload':<22} {'path':<8} {'thr':>3} {'ext us/pt':>10} {'numpy us/pt':>12}"
              f" {'numpy/ext':>10} {'agree':>8} {'bits=default':>12}  numpy threads as")
        for label, p, cols, members in workloads(args):
            n = cols * members
            numpy_rows = np.load(out / f"numpy_{p}_{members}.npy")
            default_rows = None
            for simd in args.simd:
                rows = np.load(out / simd / f"ext_{p}_{members}.npy")
                if default_rows is None:
                    default_rows = rows
                same = np.array_equal(rows.view(np.uint64), default_rows.view(np.uint64))
                agree = worst_row_error(numpy_rows, rows)
                for threads in args.threads:
                    key = f"{label}|{threads}"
                    te, tn = ext[simd]["time"][key], npy["time"][key]
                    print(f"{label:<22} {simd:<8} {threads:>3} {te / n * 1e6:>10.2f}"
                          f" {tn / n * 1e6:>12.2f} {tn / te:>10.2f} {agree:>8.1e}"
                          f" {'yes' if same else 'NO':>12}  {npy['how'][key]}")
        for simd in args.simd:
            errs = ", ".join(f"p = {p}: {e:.1e}" for p, e in ext[simd]["ref_error"].items())
            print(f"error against the reference, extension ({simd}): {errs}")
        errs = ", ".join(f"p = {p}: {e:.1e}" for p, e in npy["ref_error"].items())
        print(f"error against the reference, NumPy/SciPy:        {errs}")
        print("(agree: worst over rows of max_k |numpy - ext| / max_k |ext|; error: worst over"
              " the 28 reference cases of max_k |I_k - ref_k| / max_k |ref_k|)")
        print()

        q = args.quad_points
        ext_sub = np.load(out / "batch_ext.npy")
        quad_rows = np.load(out / "batch_quad.npy")
        print(f"near_interface_six_batch vs SciPy quad_vec (benchmarks/quadvec_point.py),"
              f" rtol {args.rtol:g}, depth {DEPTH}: quad_vec on a subset of {q} points"
              f" (of a {args.batch_points}-point sample of the workload above; it is slow)")
        print(f"{'thr':>3} {'ext us/pt':>10} {'ext us/pt':>10} {'quad_vec us/pt':>15} {'quad/ext':>9}")
        print(f"{'':>3} {f'({args.batch_points})':>10} {f'({q})':>10} {f'({q})':>15}")
        for threads in args.threads:
            b = batch[threads]
            tq = quad["time"][str(threads)]
            print(f"{threads:>3} {b['time_all'] / args.batch_points * 1e6:>10.1f}"
                  f" {b['time_sub'] / q * 1e6:>10.1f} {tq / q * 1e6:>15.1f}"
                  f" {tq / b['time_sub']:>9.1f}")
        print(f"error against the reference at rtol {args.rtol:g}: extension"
              f" {batch[args.threads[0]]['ref_error']:.1e}, quad_vec {quad['ref_error']:.1e};"
              f" the two agree on the subset to {worst_row_error(quad_rows, ext_sub):.1e}")
        print("(quad_vec with 2 threads: two worker processes over the points; Python threads"
              " would share one interpreter lock)")
    print(f"(total {time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
