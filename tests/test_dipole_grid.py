"""The fields of a dipole on the grid engine.

The compiled sum (_near_interface_accel_fields.dipole_grid: three Bessel
weights per node and the grid kernels' products) against NumPy/SciPy's J0,
J1 and Hankel functions; dipole_field on maps against the batch field
engine, the committed mpmath references laid as grids and the free-space
dyadic in closed form, each point's estimate at least its error; the bits
independent of the vector path, the thread count and how a grid is cut
into calls; bad input; Ctrl-C inside a long grid."""

from __future__ import annotations

import json
import os
import pathlib
import warnings

import mpmath as mp
import numpy as np
import pytest
import scipy.special as sp

from helpers import (PATHS, child_env, interrupt_child, interrupted, map_scratch_child, run_python,
                     same_bits)
from test_dipole_field import free_dyadic, rel
from test_grid_engine import gamma, hostile_nodes, nodes

import _near_interface_accel_fields as fields

TWO_PI = 2 * np.pi
K_P = TWO_PI
K_M = 1.5 * K_P + 0.02j     # lossy glass
C45 = np.exp(1j * np.pi / 4)
REFERENCE = pathlib.Path(__file__).parent / "reference" / "dipole_fields.json"


def reference(k_p, k_m, lam, w, kind, rho, z, zp):
    """The five sums in the field kernel's own form (A_c J0 + B_c J1(x)/x,
    rho J1(x)/x for rz and zr), and the sums of the terms' moduli (the
    scale of their rounding)."""
    gp, gm = gamma(lam, k_p), gamma(lam, k_m)
    P1 = 2 * lam / (k_m ** 2 * gp + k_p ** 2 * gm)
    P0 = 2 * lam / (gp + gm)
    P4 = -gp * gm * P1
    U = lam * lam * P1
    x = np.outer(rho, lam)
    with np.errstate(all="ignore"):
        H0 = np.where(kind == 1, sp.hankel1(0, x), sp.hankel2(0, x)) / 2
        H1 = np.where(kind == 1, sp.hankel1(1, x), sp.hankel2(1, x)) / 2
        B0 = np.where(kind == 0, sp.jv(0, x), H0)
        B1 = np.where(x == 0, 0.5, np.where(kind == 0, sp.jv(1, x), H1) / x)
    zero = 0 * P0
    A = w * np.array([P4, P0, zero, zero, U])
    B = w * np.array([P0 - P4, P4 - P0, gp * U, gm * U, zero])
    E = np.exp(zp[None, :, None] * gm - z[:, None, None] * gp)       # (b, c, m)
    out = np.einsum("iq,nq,jlq->ijln", B0, A, E) + np.einsum("iq,nq,jlq->ijln", B1, B, E)
    scale = (np.einsum("iq,nq,jlq->ijln", abs(B0), abs(A), abs(E))
             + np.einsum("iq,nq,jlq->ijln", abs(B1), abs(B), abs(E)))
    out[..., 2:4] *= rho[:, None, None, None]
    scale[..., 2:4] *= rho[:, None, None, None]
    return out, scale


CASES = ["real axis", "bowed head", "rays"]


# --- the compiled sum ---------------------------------------------------------

@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("zp", [[-0.5], [-0.1, 0.0, -1.0]])
def test_sum_against_scipy(case, zp):
    lam, w, kind = nodes(case, 97, seed=len(case))
    rho = np.array([0.0, 1e-3, 0.3, 1.0, 2.7, 5.0])
    if case == "rays":
        rho = rho[1:]                      # the Hankel functions are singular at 0
    z = np.array([0.0, 0.05, 0.4, 2.0])
    zp = np.array(zp)
    got = fields.dipole_grid(K_P, K_M, lam, w, kind, rho, z, zp, 1)
    want, scale = reference(K_P, K_M, lam, w, kind, rho, z, zp)
    assert got.shape == (len(rho), len(z), len(zp), 5) and got.dtype == np.complex128
    assert np.all(np.abs(got - want) <= 1e-13 * scale + 1e-300)


def test_on_the_axis_the_limits_make_the_tensor_symmetric_exactly():
    """rho = 0: J1(x)/x = 1/2 and J2 = 0 exactly, so rz = zr = 0 and
    rr = phph to the bit (the field of a dipole on the axis has no
    preferred horizontal direction)."""
    lam, w, kind = nodes("bowed head", 64, seed=3)
    out = fields.dipole_grid(K_P, K_M, lam, w, kind, [0.0, 1.0], [0.0, 0.3], [-0.2], 2)
    axis = out[0]
    assert (axis[..., 2] == 0).all() and (axis[..., 3] == 0).all()
    assert same_bits(axis[..., 0], axis[..., 1])
    assert (out[1, ..., 2] != 0).all()


@pytest.mark.parametrize("case", CASES)
def test_split_grids_give_the_same_rows(case):
    """rho, z or zp cut into two calls: the same bits as one call."""
    lam, w, kind = nodes(case, 150, seed=7)
    rho = np.linspace(0.05, 5.0, 31)
    z = np.linspace(0.0, 2.0, 9)
    zp = np.array([-0.5, -0.1, 0.0])
    whole = fields.dipole_grid(K_P, K_M, lam, w, kind, rho, z, zp, 2)
    for axis, cut in [(0, 13), (1, 4), (2, 1)]:
        axes = [rho, z, zp]
        parts = []
        for sl in (slice(0, cut), slice(cut, None)):
            a = list(axes)
            a[axis] = axes[axis][sl]
            parts.append(fields.dipole_grid(K_P, K_M, lam, w, kind, *a, 1))
        assert same_bits(np.concatenate(parts, axis=axis), whole), axis


@pytest.mark.parametrize("case", ["real axis", "rays"])
def test_each_pair_sums_to_the_deepest_of_its_run_of_pairs(case):
    """Per-pair depths (the nodes before each pair's truncation): a pair's
    five sums are those of the rule's first d nodes, bit for bit, d the
    largest depth of its aligned run of pairs (runs of 12 pairs here, their
    largest depth in both halves, so the groups' runs of 6 agree); a run of
    no nodes gives zeros.  26 pairs: runs of 12, 12 and 2."""
    lam, w, kind = nodes(case, 300, seed=13)
    rho = np.array([0.3, 1.0, 2.7, 5.0]) if case == "rays" else np.array([0.0, 0.3, 2.7, 5.0])
    z = np.linspace(0.0, 2.0, 13)
    zp = np.array([-0.5, -0.1])
    rng = np.random.default_rng(2)
    deepest = [250, 0, 97]
    depth = np.empty(26, dtype=np.int64)
    for run, d in enumerate(deepest):
        pairs = np.arange(12 * run, min(26, 12 * run + 12))
        depth[pairs] = rng.integers(0, d + 1, pairs.size)
        depth[pairs[0]] = depth[pairs[-1]] = d
    got = fields.dipole_grid(K_P, K_M, lam, w, kind, rho, z, zp, 2, depth)
    flat = got.reshape(rho.size, 26, 5)
    for run, d in enumerate(deepest):
        pairs = slice(12 * run, 12 * run + 12)
        if d == 0:
            assert (flat[:, pairs] == 0).all()
            continue
        want = fields.dipole_grid(K_P, K_M, lam[:d], w[:d], kind[:d], rho, z, zp, 1)
        assert same_bits(flat[:, pairs], want.reshape(rho.size, 26, 5)[:, pairs]), run
    # no depths: every pair sums every node
    assert same_bits(fields.dipole_grid(K_P, K_M, lam, w, kind, rho, z, zp, 1, None),
                     fields.dipole_grid(K_P, K_M, lam, w, kind, rho, z, zp, 1))


def test_blocks_of_a_grid_too_large_for_one_pass():
    """Operands beyond the scratch budget (three weights a node): the grid is
    done in blocks of rho and of heights, the rows those of small calls."""
    lam, w, kind = nodes("rays", 2000, seed=11)
    rho = np.linspace(0.1, 5.0, 300)
    z = np.linspace(0.0, 2.0, 40)
    zp = np.array([-0.5])
    whole = fields.dipole_grid(K_P, K_M, lam, w, kind, rho, z, zp, 2)
    for i in (0, 137, 299):
        row = fields.dipole_grid(K_P, K_M, lam, w, kind, rho[i:i + 1], z, zp, 1)
        assert same_bits(row[0], whole[i])
    want, scale = reference(K_P, K_M, lam, w, kind, rho[::60], z[::13], zp)
    assert np.all(np.abs(whole[::60, ::13] - want) <= 1e-13 * scale)


def test_no_nodes_give_zeros_and_empty_axes_give_empty_results():
    e = np.zeros(0)
    out = fields.dipole_grid(K_P, K_M, e.astype(complex), e.astype(complex),
                             e.astype(np.int64), [1.0, 2.0], [0.5], [-0.5], 1)
    assert out.shape == (2, 1, 1, 5) and same_bits(out, np.zeros_like(out))
    lam, w, kind = nodes("real axis", 10, seed=1)
    for rho, z, zp in [(e, [1.0], [-1.0]), ([1.0], e, [-1.0]), ([1.0], [1.0], e), (e, e, e)]:
        out = fields.dipole_grid(K_P, K_M, lam, w, kind, rho, z, zp, 1)
        assert out.shape == (len(rho), len(z), len(zp), 5)


NAN, INF = float("nan"), float("inf")


def test_nan_and_infinity_flow_to_what_they_touch():
    lam, w, kind = nodes("bowed head", 50, seed=13)
    rho = np.array([0.5, NAN, 2.0, INF, 1e300])
    z = np.array([0.0, NAN, 1.0, INF, 1e300])
    zp = np.array([-0.2, NAN, -INF])
    out = fields.dipole_grid(K_P, K_M, lam, w, kind, rho, z, zp, 2)
    nan = np.isnan(out)
    assert nan[1].all() and nan[:, 1].all() and nan[:, :, 1].all()
    assert np.isfinite(out[np.ix_([0, 2], [0, 2], [0])]).all()
    # an infinite height leaves nothing of the decaying factors
    assert (out[np.ix_([0, 2], [3, 4], [0])] == 0).all()
    # the finite columns do not see the others
    same = fields.dipole_grid(K_P, K_M, lam, w, kind, rho, z, zp[:1], 1)
    assert same_bits(same[:, :, 0], out[:, :, 0])
    # a NaN node poisons the whole grid
    lam2 = lam.copy()
    lam2[7] = complex(NAN, 0.0)
    assert np.isnan(fields.dipole_grid(K_P, K_M, lam2, w, kind, [1.0], [0.5], [-0.5], 1)).all()


def grid_args(**kw):
    lam, w, kind = nodes("real axis", 8, seed=1)
    base = dict(k_p=K_P, k_m=K_M, lam=lam, w=w, kind=kind, rho=np.array([1.0]),
                z=np.array([0.5]), zp=np.array([-0.5]), n_threads=1)
    base.update(kw)
    return base


@pytest.mark.parametrize("kw, message", [
    (dict(k_m=complex(1.0, INF)), "k_m must be finite"),
    (dict(w=np.ones(7, complex)), "w must have the length of lam"),
    (dict(kind=np.zeros(8)), "kind must be an integer array"),
    (dict(kind=np.array([0, 0, 0, 0, 0, 0, 0, 3])), "kind must hold 0, 1 or 2 (entry 7)"),
    (dict(z=5.0), "z must be 1-D"),
    (dict(rho=np.array([1.0, -1.0])), "rho must be >= 0 (entry 1)"),
    (dict(zp=np.array([0.0, 0.5])), "zp must be <= 0 (entry 1)"),
    (dict(depth=np.array([3, 4])), "depth must hold one entry per pair (z[j], zp[l]): 1"),
    (dict(depth=np.array([-1])), "depth must be >= 0 (entry 0)"),
    (dict(depth=np.array([1.5])), "depth must be None or an integer array"),
])
def test_bad_input_names_the_argument(kw, message):
    with pytest.raises(ValueError) as err:
        fields.dipole_grid(**grid_args(**kw))
    assert str(err.value) == message


# The bits of one set of calls, printed as hex, for the vector paths and
# thread counts (thread counts beyond the CPU's need a fresh OpenMP runtime).
CHILD = """
    import json, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    from test_dipole_grid import nodes, hostile_nodes, K_P, K_M
    import _near_interface_accel_fields as fields
    out = {{}}
    rho = np.array([0.0, 1e-3, 0.4, 1.3, 2.0, 3.3, 5.0, 7.5, 11.0, 19.0, 25.0])
    z = np.array([0.0, 0.01, 0.3, 1.0, 2.0])
    zp = np.array([-0.5, -0.1, 0.0])
    for case in ["real axis", "bowed head", "rays", "hostile"]:
        # the grid engine's hostile weights: the emulated fused multiply-adds
        # off their fast path (zero, subnormal, huge, infinite, NaN)
        lam, w, kind = hostile_nodes(83) if case == "hostile" else nodes(case, 83, seed=5)
        r = rho[1:] if case == "rays" else rho
        # each pair to a depth of its own (the runs of coupled pairs on
        # every path's panels)
        depth = np.random.default_rng(4).integers(0, 84, z.size * zp.size)
        for threads in (1, 2, 4):
            res = fields.dipole_grid(K_P, K_M, lam, w, kind, r, z, zp, threads)
            out[case + " " + str(threads)] = res.tobytes().hex()
            res = fields.dipole_grid(K_P, K_M, lam, w, kind, r, z, zp, threads, depth)
            out[case + " depth " + str(threads)] = res.tobytes().hex()
    print(json.dumps(out))
"""


@pytest.mark.slow
def test_every_path_and_thread_count_gives_the_same_bits():
    code = CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)))
    results = {}
    for path in PATHS:
        got = run_python(code, env=child_env(fields, NEAR_INTERFACE_SIMD=path,
                                             OMP_NUM_THREADS=4))
        assert got.returncode == 0, got.stderr
        results[path] = {k: np.frombuffer(bytes.fromhex(v), np.complex128)
                         for k, v in json.loads(got.stdout).items()}
    base = results["scalar"]
    for key, value in base.items():
        for path in PATHS:
            assert same_bits(results[path][key], value), (path, key)
        assert same_bits(base[key.rsplit(" ", 1)[0] + " 1"], value), key
    assert np.isnan(base["hostile 1"]).all()
    assert all(np.isfinite(base[c + " 1"]).all() for c in CASES)


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("NEAR_INTERFACE_SANITIZED") == "1",
                    reason="the sanitizers' shadow memory needs terabytes of address space")
def test_a_million_point_map_holds_no_more_than_its_result_in_scratch():
    got = run_python(map_scratch_child("_near_interface_accel_fields", "dipole_grid", 80),
                     env=child_env(fields, OMP_NUM_THREADS=2))
    assert got.returncode == 0, got.stderr[-3000:]
    assert got.stdout.strip() == "done (1000, 1000, 1, 5)"


INTERRUPT_CHILD = interrupt_child(
    """
    import _near_interface_accel_fields as fields
    m = 4000
    t = np.linspace(0, 40, m)
    lam = 10 + t * np.exp(1j * np.pi / 4)
    w = np.full(m, 0.01 * np.exp(1j * np.pi / 4))
    kind = np.ones(m, np.int64)
    """,
    "fields.dipole_grid(6.28, 9.42, lam[:50], w[:50], kind[:50], [1.0], [0.5], [-0.5], 1)",
    """
    # one band of 2000 x 2000 points on 4000 nodes: minutes of work
    fields.dipole_grid(6.28, 9.42, lam, w, kind, np.linspace(0.1, 5, 2000),
                       np.linspace(0, 2, 2000), np.array([-0.5]), 0)
    """)


@pytest.mark.slow
def test_sigint_stops_a_long_band():
    code, lines, err = interrupted(INTERRUPT_CHILD, child_env(fields, OMP_NUM_THREADS=2))
    assert code == 0, err
    assert lines == ["started", "interrupted", "same bits"], lines


# --- dipole_field on maps -----------------------------------------------------

def batch_reference(nia, k_p, k_m, x, y, z, zp, rtol=1e-12):
    """dipole_field on the batch path alone (an explicit cut, the automatic
    one, keeps maps off the grid engine)."""
    from near_interface_accel import _checks

    return nia.dipole_field(k_p, k_m, x, y, z, zp, rtol=rtol,
                            lam_mult=_checks.auto_lam_mult(k_p, k_m))


GOLD = complex(mp.sqrt(mp.mpc(-11.7, -1.26))) * TWO_PI
GROUND = complex(0.20714743961767348, -0.19058124830659026)     # 1 MHz, k_p below
MAPS = {
    # medium: k_p, k_m, rho max, z max, zp, azimuth of the map's line
    "glass, zp = -0.5": (TWO_PI, 1.5 * TWO_PI, 5.0, 2.0, -0.5, 0.0),
    "glass, zp = 0": (TWO_PI, 1.5 * TWO_PI, 5.0, 2.0, 0.0, 0.9),
    "silicon, deep": (TWO_PI, (3.9 - 0.02j) * TWO_PI, 10.0, 2.0, -2.0, 2.0),
    "gold, plasmon": (TWO_PI, GOLD, 20.0, 1.0, -0.02, -0.4),
    "ground, 1 MHz": (0.020958450219516818, GROUND, 300.0, 20.0, -3.0, 0.3),
}


@pytest.mark.parametrize("name", sorted(MAPS))
def test_maps_agree_with_the_batch_path_and_their_estimates_bound_the_error(nia, field_engines,
                                                                            name):
    k_p, k_m, rho_max, z_max, zp, phi = MAPS[name]
    rho = np.linspace(0.0, rho_max, 40)
    x, y = (rho * np.cos(phi))[:, None], (rho * np.sin(phi))[:, None]
    z = np.linspace(0.0, z_max, 30)[None, :]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nia.SourcePointWarning)     # glass, zp = 0
        G, est = nia.dipole_field(k_p, k_m, x, y, z, zp, full_output=True)
    assert field_engines["grid"] > 0 and field_engines["batch"] == 0
    pick = np.random.default_rng(len(name)).integers(0, [40, 30], size=(48, 2))
    pick = pick[~((pick[:, 0] == 0) & (pick[:, 1] == 0) & (zp == 0))]   # not the source
    i, j = pick.T
    want = batch_reference(nia, k_p, k_m, x[i, 0], y[i, 0], z[0, j], zp)
    err = rel(G[i, j], want)
    assert err.max() < 1e-11, err.max()
    assert (err <= est[i, j]).all(), (err / est[i, j]).max()
    assert (est[i, j] <= 1e-8).all()


@pytest.mark.parametrize("case", json.loads(REFERENCE.read_text())["cases"],
                         ids=lambda c: c["name"])
def test_references_laid_as_grids(nia, field_engines, case):
    """Each committed mpmath reference point as a cell of a map around it
    (x = rho, y = 0: the Cartesian tensor is the cylindrical one)."""
    k_p, k_m, rho, z, zp = case["k_p"], complex(*case["k_m"]), case["rho"], case["z"], case["zp"]
    want = np.array([complex(*v) for v in case["values"]]) * k_m * k_m
    R = np.linspace(0.0, 2 * rho, 33) if rho > 0 else np.linspace(0.0, 1.0, 32)
    i = 16 if rho > 0 else 0                  # R[i] == rho exactly
    Z = np.linspace(0.0, 2 * z, 9)            # Z[4] == z exactly
    G, est = nia.dipole_field(k_p, k_m, R[:, None], 0.0, Z[None, :], zp, full_output=True)
    assert field_engines["grid"] > 0 and field_engines["batch"] == 0
    got = G[i, 4][[0, 1, 0, 2, 2], [0, 1, 2, 0, 2]]       # rr, phph, rz, zr, zz
    err = np.abs(got - want).max() / np.abs(want).max()
    assert err < 1e-11
    assert err <= est[i, 4]


@pytest.mark.parametrize("wavelengths", [0.01, 0.1, 1.0, 10.0, 100.0])
def test_equal_media_maps_are_the_free_space_dyadic(nia, field_engines, wavelengths):
    """A map of 12 x 8 points out to `wavelengths`, along a line at 37
    degrees, at rtol 1e-12: within 1e-12 of the closed form wherever the
    grid's estimate says so, and the points it cannot promise (far out, the
    rounding of nodes beside the branch point) on the batch path, which
    can."""
    k = TWO_PI
    rho = np.linspace(0.0, 2.0 * wavelengths, 12)
    phi = np.radians(37.0)
    x, y = (rho * np.cos(phi))[:, None], (rho * np.sin(phi))[:, None]
    z = np.linspace(0.0, wavelengths, 8)[None, :]
    zp = -0.3 * wavelengths
    with warnings.catch_warnings():
        # a few batch points' estimates at 1.1e-12 (0.01 wavelengths)
        warnings.simplefilter("ignore", nia.AccuracyWarning)
        G, est = nia.dipole_field(k, k, x, y, z, zp, rtol=1e-12, full_output=True)
    assert field_engines["grid"] > 0
    want = np.array([[free_dyadic(k, x[i, 0], y[i, 0], z[0, j] - zp) for j in range(8)]
                     for i in range(12)])
    err = rel(G, want).reshape(12, 8)
    # the batch path's floor far out (test_dipole_field): the rounding of
    # the nodes' phases
    assert err.max() < 1e-12 + 2e-16 * k * wavelengths, err.max()
    on_grid = field_engines["served"].reshape(12, 8)
    assert (err[on_grid] <= est[on_grid]).all()


def test_points_the_grid_cannot_promise_go_to_the_other_paths(nia, field_engines):
    """At rtol 2e-13 the grid's estimates on a glass map (9e-14 .. 5e-13 of
    the largest component) leave some points to the column path (they share
    their rho) and the batch path, and every point is within 2e-13 of a
    tighter batch reference, the grid's within their estimates."""
    x, z = np.linspace(0.1, 5.0, 8)[:, None], np.linspace(0.0, 2.0, 6)[None, :]
    G, est = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, x, 0.0, z, -0.5, rtol=2e-13,
                              full_output=True)
    on_grid = field_engines["served"].reshape(8, 6)
    assert 0 < np.count_nonzero(on_grid) < 48
    assert field_engines["columns"] > 0 and field_engines["batch"] <= np.count_nonzero(~on_grid)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nia.AccuracyWarning)    # estimates of 1.6e-14
        want = batch_reference(nia, TWO_PI, 1.5 * TWO_PI, np.broadcast_to(x, (8, 6)), 0.0,
                               np.broadcast_to(z, (8, 6)), -0.5, rtol=1e-14)
    err = rel(G, want).reshape(8, 6)
    assert (err < 2e-13).all()
    assert (err[on_grid] <= est[on_grid]).all()


def test_maps_and_single_points_agree_and_rotate_as_tensors(nia, field_engines):
    """A map's point equals the batch path's to 1e-12; the same map turned
    by an angle is the first one rotated as a tensor."""
    k_m = K_M.conjugate()                     # lossy glass, Im k_m <= 0
    rho = np.linspace(0.0, 3.0, 8)
    z = np.linspace(0.0, 1.0, 5)[None, :]
    G0 = nia.dipole_field(TWO_PI, k_m, rho[:, None], 0.0, z, -0.2)
    a = 0.7
    G1 = nia.dipole_field(TWO_PI, k_m, rho[:, None] * np.cos(a), rho[:, None] * np.sin(a), z,
                          -0.2)
    assert field_engines["grid"] > 0 and field_engines["batch"] == 0
    Q = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    rotated = np.einsum("ik,...kl,jl->...ij", Q, G0, Q)
    assert rel(G1, rotated).max() < 1e-14
    one = batch_reference(nia, TWO_PI, k_m, rho[5], 0.0, z[0, 3], -0.2)
    assert rel(G0[5, 3], one).max() < 1e-12


def test_bad_points_in_a_map(nia, field_engines):
    """NaN, infinite and huge positions inside a map, and the dipole at the
    observer: NaN tensors (with their warnings), the rest of the map from
    the grid engine as without them."""
    x = np.linspace(0.0, 5.0, 10)[:, None] + np.zeros((1, 6))
    z = np.linspace(0.0, 2.0, 6)[None, :] + np.zeros((10, 1))
    clean = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, x, 0.0, z, 0.0 * z - 0.3)
    x[2, 3], x[4, 1], z[7, 5] = np.nan, np.inf, 1e300
    zp = 0.0 * z - 0.3
    zp[0, 0] = 0.0                           # x = y = z = zp = 0: the source
    with pytest.warns(nia.SourcePointWarning), pytest.warns(nia.AccuracyWarning):
        G, est = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, x, 0.0, z, zp, full_output=True)
    bad = np.zeros((10, 6), bool)
    bad[2, 3] = bad[4, 1] = bad[7, 5] = bad[0, 0] = True
    assert np.isnan(G[bad]).all() and np.isnan(est[bad]).all()
    assert field_engines["grid"] > 0 and field_engines["batch"] == 0
    assert same_bits(G[~bad], clean[~bad])


def test_empty_and_single_point_maps(nia, field_engines):
    assert nia.dipole_field(TWO_PI, 1.5 * TWO_PI, np.zeros((0, 3)), 0.0, 0.5, -0.5).shape == \
        (0, 3, 3, 3)
    one = nia.dipole_field(TWO_PI, 1.5 * TWO_PI, 0.4, 0.0, 0.5, -0.5)
    assert one.shape == (3, 3) and field_engines["grid"] == 0 and field_engines["batch"] == 1


PACKAGE_CHILD = """
import hashlib, sys
import numpy as np
import near_interface_accel as nia
sys.path.insert(0, {tests!r})
from test_dipole_columns import cloud
k = 2 * np.pi
rho, z = np.linspace(0.0, 5.0, 40), np.linspace(0.0, 2.0, 30)
G, e = nia.dipole_field(k, 1.5 * k - 0.01j, rho[:, None] * 0.8, rho[:, None] * 0.6, z[None, :],
                        -0.3, full_output=True)
C, f = nia.dipole_field(k, 1.5 * k, *cloud(3, [0.0, 0.7, 3.0], 20), full_output=True)
print(*(hashlib.sha256(a.tobytes()).hexdigest() for a in (G, e, C, f)))
"""


@pytest.mark.slow
def test_dipole_field_keeps_its_bits_on_maps_and_columns_at_any_path_and_thread_count():
    code = PACKAGE_CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)))
    runs = []
    for env in ({"OMP_NUM_THREADS": "1"}, {"OMP_NUM_THREADS": "2"}, {"OMP_NUM_THREADS": "4"},
                *({"NEAR_INTERFACE_SIMD": p, "OMP_NUM_THREADS": "2"} for p in PATHS)):
        res = run_python(code, env=child_env(fields, NEAR_INTERFACE_SHARE_BELOW=0, **env))
        assert res.returncode == 0, res.stderr[-2000:]
        runs.append(res.stdout)
    assert all(r == runs[0] for r in runs), runs
