"""The column member sums on every vector path this CPU has: the same bits
as the scalar path, member by member, for real column tables and for tables
with NaN, infinities, huge phases and exponents in the subnormal range; and
the same rows from the whole entry whatever path NEAR_INTERFACE_SIMD picks,
whatever the thread count."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import PATHS, SANITIZED, child_env, run_python, same_bits

NAN, INF = float("nan"), float("inf")



def column_tables(probe, n_nodes_hint, seed):
    """Decay constants and coefficients of a real column rule (k_m lossy)."""
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0.1, 6.0)
    gx, gw = np.polynomial.legendre.leggauss(int(rng.integers(1, 9)))
    nodes, weights = probe.column_rule(rho, 1.0, 1.5 - 0.01j, 0.05, 10.0, n_nodes_hint, 0.3, gx, gw)
    return probe.column_factors(1.0, 1.5 - 0.01j, nodes, weights)


def hostile_tables(n, seed):
    """Random tables with poison sprinkled in: NaN and infinite decay
    constants and coefficients, phases near 1e300, exponents that land in
    the subnormal range of exp, and whole dead stretches."""
    rng = np.random.default_rng(seed)
    gp = rng.uniform(0.0, 3.0, n) + 1j * rng.uniform(-8, 8, n)
    gm = rng.uniform(0.0, 3.0, n) + 1j * rng.uniform(-8, 8, n)
    coef = rng.standard_normal((6, n)) + 1j * rng.standard_normal((6, n))
    kinds = rng.integers(0, 8, n)
    gp[kinds == 1] = complex(NAN, 1.0)
    gm[kinds == 2] = complex(1.0, INF)
    gp[kinds == 3] = complex(0.5, 1e300)                 # phase of order 1e300
    gp[kinds == 4] = complex(740.0, 3.0)                 # exp(-740 z): subnormal at z = 1
    gp[kinds == 5] = complex(1e6, 0.0)                   # dead
    coef[:, kinds == 6] = complex(INF, -INF)
    gm[kinds == 7] = complex(-INF, 0.0)
    return gp, gm, coef


HEIGHTS = [(0.0, 0.0), (1.0, 0.0), (0.3, -0.2), (1.0, -1e-3), (2.5, -0.5), (1e3, 0.0),
           (INF, 0.0), (0.0, -INF), (1e-310, -5e-324), (1.0000001, 0.0)]


@pytest.mark.parametrize("n", [1, 3, 7, 63, 64, 65, 130, 200])
@pytest.mark.parametrize("kind", ["column", "hostile"])
def test_every_path_gives_the_scalar_bits(probe, paths, n, kind):
    if kind == "column":
        gp, gm, coef = column_tables(probe, 0, seed=n)
    else:
        gp, gm, coef = hostile_tables(n, seed=n)
    z = np.array([h[0] for h in HEIGHTS])
    zp = np.array([h[1] for h in HEIGHTS])
    scalar = probe.column_members(gp, gm, coef, z, zp, "scalar")
    for path in paths[1:]:
        assert same_bits(probe.column_members(gp, gm, coef, z, zp, path), scalar), path
    # members evaluated together give the bits of each member alone
    for j in range(len(z)):
        assert same_bits(probe.column_member(gp, gm, coef, z[j], zp[j]), scalar[j])


def test_hostile_tables_give_nan_rows_not_zeros(probe, paths):
    """A live block with a NaN or infinite exponent or coefficient poisons
    the member's sums; it is never silently dropped."""
    gp, gm, coef = column_tables(probe, 0, seed=3)
    gp = gp.copy()
    gp[5] = complex(NAN, 0.0)
    for path in paths:
        out = probe.column_members(gp, gm, coef, np.array([0.1]), np.array([-0.1]), path)
        assert np.isnan(out).all(), path


def test_unknown_or_missing_paths_fall_back(probe, accel):
    """NEAR_INTERFACE_SIMD picks a path; a name the CPU cannot run, or no
    name at all, gives the widest path the CPU has.  The choice is made once
    per process."""
    widest = [p for p in PATHS if probe.simd_available(p)][-1]
    code = """
        import _near_interface_probe as probe
        print(probe.simd_path())
    """
    probe_env = child_env(probe)
    probe_env["PYTHONPATH"] = probe_env["PYTHONPATH"] + ":" + child_env(accel)["PYTHONPATH"]
    for want in PATHS + ["", "AVX512", "neon"]:
        got = run_python(code, env={**probe_env, "NEAR_INTERFACE_SIMD": want}, timeout=120)
        assert got.returncode == 0, got.stderr
        expected = want if want in PATHS and probe.simd_available(want) else widest
        assert got.stdout.strip() == expected


ENTRY = """
    import json, sys
    import numpy as np
    import _near_interface_accel_sse2 as accel
    gx, gw = np.polynomial.legendre.leggauss(5)
    rng = np.random.default_rng(5)
    out = []
    # unit columns, one big split column, an empty column, a NaN rho, and
    # media that give NaN rows
    sizes = [3, 1, 9, 0, 70, 4, 2]
    rho = np.array([0.0, 0.4, 2.0, -1.0, 3.5, np.nan, 1e-3])
    n = sum(sizes)
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    z = rng.uniform(0, 1.5, n); zp = -rng.uniform(0, 1, n)
    z[[0, 5, 20]] = [0.0, 1e4, np.inf]
    zp[[1, 6]] = [-0.0, -np.inf]
    for k_m in (1.5 - 0.01j, np.sqrt(-10 - 1j), 1.0 + 0j, complex(np.nan, 0), complex(0, -np.inf)):
        for threads in (1, 2, 3):
            r = accel.near_interface_six_columns(1.0, k_m, rho, offsets, z, zp, 10.0, 2, 0.3,
                                                 threads, gx, gw)
            out.append(r.view(np.float64).tolist())
    print(json.dumps(out))
"""


def test_entry_rows_are_the_same_on_every_path(accel, paths):
    results = {}
    for path in paths:
        got = run_python(ENTRY, env=child_env(accel, NEAR_INTERFACE_SIMD=path,
                                              OMP_NUM_THREADS=3), timeout=600)
        assert got.returncode == 0, got.stderr
        results[path] = [np.array(r).view(np.complex128) for r in json.loads(got.stdout)]
    base = results["scalar"]
    # every thread count of one path gives one set of rows ...
    for i in range(0, len(base), 3):
        assert same_bits(base[i], base[i + 1]) and same_bits(base[i], base[i + 2])
    # ... and every path the same rows as the scalar one
    for path in paths[1:]:
        for a, b in zip(results[path], base):
            assert same_bits(a, b), path
    # NaN and infinite wavenumbers reach the vector code as NaN rows
    assert np.isnan(base[9]).all() and np.isnan(base[12]).all()


EMULATED = """
    import json
    import numpy as np
    import _near_interface_accel_sse2 as accel
    import _near_interface_probe as probe
    gx, gw = np.polynomial.legendre.leggauss(5)
    rows = accel.near_interface_six_columns(
        1.0, 1.5 - 0.01j, [0.5, 2.0, 7.0], [0, 3, 5, 40], np.linspace(0, 1, 40),
        -np.linspace(0, 0.5, 40), 10.0, 2, 0.3, 1, gx, gw)
    # the batch path's one-lane node arithmetic on the same CPU
    points = accel.near_interface_six_batch(
        1.0, 1.5 - 0.01j, np.array([0.0, 0.7, 9.0]), np.array([0.3, 0.0, 0.1]),
        np.array([-0.1, 0.0, -0.2]), 1e-8, 10.0, 20, 0.3, gx, gw)
    print(json.dumps([probe.simd_path(), rows.view(np.float64).tolist(),
                      points.view(np.float64).tolist()]))
"""


@pytest.mark.skipif(shutil.which("qemu-x86_64") is None, reason="needs qemu-user")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime does not run under qemu-user")
def test_forced_paths_on_a_cpu_that_lacks_them(accel, probe):
    """On an emulated CPU without AVX (qemu-user, Nehalem model) every
    forced path runs the widest one that CPU has -- never an instruction it
    lacks -- and gives the rows of the native scalar path; so does the batch
    path."""
    env = child_env(accel)
    env["PYTHONPATH"] += ":" + child_env(probe)["PYTHONPATH"]
    native = run_python(EMULATED, env={**env, "NEAR_INTERFACE_SIMD": "scalar"}, timeout=300)
    assert native.returncode == 0, native.stderr
    want = np.array(json.loads(native.stdout)[1]).view(np.complex128)
    want_points = np.array(json.loads(native.stdout)[2]).view(np.complex128)
    for path in ["avx512", "avx", "sse2", "scalar"]:
        got = subprocess.run(["qemu-x86_64", "-cpu", "Nehalem", sys.executable, "-c",
                              textwrap.dedent(EMULATED)],
                             env={**os.environ, **env, "NEAR_INTERFACE_SIMD": path},
                             capture_output=True, text=True, timeout=900)
        assert got.returncode == 0, got.stderr
        chosen, rows, points = json.loads(got.stdout)
        assert chosen == (path if path in ("scalar", "sse2") else "sse2")
        assert same_bits(np.array(rows).view(np.complex128), want)
        assert same_bits(np.array(points).view(np.complex128), want_points)
