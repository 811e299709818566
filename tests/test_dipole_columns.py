"""The fields of a dipole on the column path.

The compiled entry (_near_interface_accel_fields.dipole_columns: the six
integrals' fixed rule per column, each node's five field coefficients, the
member kernel) against the batch field engine, with the six integrals'
column entry's validation and its bits independent of the vector path, the
thread count and the phase a column goes to; and dipole_field's points that
share a rho but are no grid, on the column path's ladder, against the batch
path and the committed mpmath references, each point's estimate at least its
error."""

from __future__ import annotations

import json
import os
import pathlib
import warnings

import mpmath as mp
import numpy as np
import pytest

from helpers import PATHS, child_env, interrupt_child, interrupted, run_python, same_bits
from test_dipole_field import rel
from test_columns_validation import CASES, GOOD

import _near_interface_accel_fields as fields
import _near_interface_accel_sse2 as accel

TWO_PI = 2 * np.pi
GLASS = 1.5 * TWO_PI
REFERENCE = pathlib.Path(__file__).parent / "reference" / "dipole_fields.json"


def gauss(order):
    from near_interface_accel import _tasks

    return _tasks.gauss(order)


def batch(k_p, k_m, rho, z, zp, rtol=1e-13):
    from near_interface_accel import _checks

    gx, gw = gauss(16)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        v, _, _ = fields.dipole_batch(k_p, k_m, rho, z, zp, rtol, _checks.auto_lam_mult(k_p, k_m),
                                      22, 0.3, gx, gw)
    return v


def columns(k_p, k_m, rho, offsets, z, zp, p, n_threads=1, order=32):
    from near_interface_accel import _checks

    gx, gw = gauss(order)
    return fields.dipole_columns(k_p, k_m, rho, offsets, z, zp, _checks.auto_lam_mult(k_p, k_m),
                                 p, 0.3, n_threads, gx, gw)


def scattered(seed, rho, m):
    """Columns at `rho` of m members each at random heights."""
    rng = np.random.default_rng(seed)
    n = len(rho) * m
    return (np.asarray(rho, float), np.arange(0, n + 1, m), rng.uniform(0.0, 1.0, n),
            -rng.uniform(0.005, 0.5, n))


MEDIA = {
    "glass": GLASS,
    "silicon": (3.9 - 0.02j) * TWO_PI,
    "gold": complex(mp.sqrt(mp.mpc(-11.7, -1.26))) * TWO_PI,
    "equal": TWO_PI + 0j,
}


# --- the compiled entry -------------------------------------------------------

@pytest.mark.parametrize("medium", sorted(MEDIA))
def test_a_fine_rule_is_the_batch_path(medium):
    """At p = 4 (order 32) the rows are the batch path's at rtol 1e-13 to
    round-off, on the axis, near it and 30 wavelengths out."""
    rho, off, z, zp = scattered(1, [0.0, 0.05, 0.7, 3.0, 30.0], 12)
    got = columns(TWO_PI, MEDIA[medium], rho, off, z, zp, 4)
    want = batch(TWO_PI, MEDIA[medium], np.repeat(rho, 12), z, zp)
    err = np.abs(got - want).max(axis=1) / np.abs(want).max(axis=1)
    assert got.shape == (60, 5) and err.max() < 1e-12, err.max()


def test_on_the_axis_the_limits_make_the_tensor_symmetric_exactly():
    rho, off, z, zp = scattered(2, [0.0, 1.0], 8)
    out = columns(TWO_PI, GLASS - 0.1j, rho, off, z, zp, 2)
    axis = out[:8]
    assert (axis[:, 2] == 0).all() and (axis[:, 3] == 0).all()
    assert same_bits(axis[:, 0].copy(), axis[:, 1].copy())
    assert (out[8:, 2] != 0).all()


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_validation_is_the_six_integrals_column_entry(rule8, case):
    """Every refusal of near_interface_six_columns, in its order and with
    its message, is dipole_columns' too."""
    _, replaced, message = case
    args = dict(k_p=1.0, k_m=1.5 + 0j, **GOOD, lam_mult=10.0, p=2, detour=0.3, n_threads=0,
                gx=rule8[0], gw=rule8[1])
    args.update(replaced)
    if "gx" in replaced and "gw" not in replaced:
        args["gw"] = rule8[1]
    for entry in (accel.near_interface_six_columns, fields.dipole_columns):
        with pytest.raises(ValueError) as info:
            entry(**args)
        assert str(info.value) == message


def test_no_members_and_empty_columns():
    out = columns(TWO_PI, GLASS, np.array([]), np.array([0]), np.array([]), np.array([]), 2)
    assert out.shape == (0, 5) and out.dtype == np.complex128
    z, zp = np.array([0.3, 0.0, 0.2]), np.array([-0.1, -0.2, -0.05])
    alone = columns(TWO_PI, GLASS, np.array([0.5, 2.0]), np.array([0, 1, 3]), z, zp, 2)
    padded = columns(TWO_PI, GLASS, np.array([-1.0, 0.5, np.nan, 2.0]),
                     np.array([0, 0, 1, 1, 3]), z, zp, 2)
    assert same_bits(padded, alone)


def test_nan_rho_poisons_only_its_column():
    z, zp = np.array([0.3, 0.1, 0.2, 0.0]), np.array([-0.1, -0.2, -0.1, -0.3])
    out = columns(TWO_PI, GLASS, np.array([0.5, np.nan, 2.0]), np.array([0, 1, 3, 4]), z, zp, 2)
    assert np.isnan(out[1:3]).all() and np.isfinite(out[[0, 3]]).all()


# The bits of one set of calls, as hex, for the vector paths and thread
# counts: columns that are units, a column split among the threads (more
# members than a thread's share), and one far out (phases in double-double).
CHILD = """
    import json, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    from test_dipole_columns import columns, scattered, GLASS
    out = {{}}
    rho, off, z, zp = scattered(3, [0.0, 0.4, 2.0, 25.0], 10)
    big = scattered(4, [1.3], 300)
    far = scattered(5, [400.0], 6)
    for threads in (1, 2, 4):
        for name, (r, o, h, hp) in (("units", (rho, off, z, zp)), ("split", big), ("far", far)):
            res = columns(6.283185307179586, GLASS - 0.05j, r, o, h, hp, 1, threads)
            out[name + " " + str(threads)] = res.tobytes().hex()
    print(json.dumps(out))
"""


@pytest.mark.slow
def test_every_path_thread_count_and_phase_gives_the_same_bits():
    code = CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)))
    results = {}
    for path in PATHS:
        got = run_python(code, env=child_env(fields, NEAR_INTERFACE_SIMD=path,
                                             OMP_NUM_THREADS=4, NEAR_INTERFACE_SHARE_BELOW=0))
        assert got.returncode == 0, got.stderr
        results[path] = json.loads(got.stdout)
    base = results["scalar"]
    for key, value in base.items():
        assert all(results[path][key] == value for path in PATHS), key
        # one thread: every column a unit; four: the big one split
        assert base[key.rsplit(" ", 1)[0] + " 1"] == value, key


INTERRUPT_CHILD = interrupt_child(
    """
    import _near_interface_accel_fields as fields
    gx, gw = np.polynomial.legendre.leggauss(8)
    rng = np.random.default_rng(0)
    """,
    "fields.dipole_columns(1.0, 1.5 - 0.01j, [0.5], [0, 2], [0.1, 0.2], [-0.1, 0.0], 10.0, 2,"
    " 0.3, 1, gx, gw)",
    """
    # one column a thousand wavelengths out: some 10^6 nodes and 8000
    # members, minutes of work
    m = 8000
    fields.dipole_columns(1.0, 1.5 - 0.01j, [1000.0], [0, m], rng.uniform(0, 1, m),
                          np.zeros(m), 10.0, 6, 0.3, 0, gx, gw)
    """)


@pytest.mark.slow
def test_sigint_stops_a_long_column():
    code, lines, err = interrupted(INTERRUPT_CHILD, child_env(fields, OMP_NUM_THREADS=2))
    assert code == 0, err
    assert lines == ["started", "interrupted", "same bits"], lines


# --- dipole_field's columns ---------------------------------------------------

def cloud(seed, rho, m):
    """m points at each rho in random directions and at random heights of
    observer and dipole: columns, no grid (too many source heights)."""
    r, _, z, zp = scattered(seed, rho, m)
    rr = np.repeat(r, m)
    phi = np.random.default_rng(seed + 100).uniform(0.0, 2 * np.pi, rr.size)
    return rr * np.cos(phi), rr * np.sin(phi), z, zp


# a lossless Si-like medium beside them: its branch points lie on the axis,
# where the first ladder step (16 -> 32 points) gains only ~5e-3 (the rows'
# errors were up to 2.5 times an estimate from 2 d^1.5)
FIELD_MEDIA = {**MEDIA, "lossless silicon": 3.9 * TWO_PI + 0j}


@pytest.mark.parametrize("medium", sorted(FIELD_MEDIA))
def test_columns_agree_with_the_batch_path_and_their_estimates_bound_the_error(nia,
                                                                               field_engines,
                                                                               medium):
    from near_interface_accel import _checks

    k_m = FIELD_MEDIA[medium]
    x, y, z, zp = cloud(7, [0.0, 0.7, 3.0, 12.0], 30)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nia.AccuracyWarning)    # equal media: a few at 1.1e-8
        G, est = nia.dipole_field(TWO_PI, k_m, x, y, z, zp, full_output=True)
        want = nia.dipole_field(TWO_PI, k_m, x, y, z, zp, rtol=1e-12,
                                lam_mult=_checks.auto_lam_mult(TWO_PI, k_m))
    assert field_engines["columns"] > 0
    err = rel(G, want)
    assert err.max() < 1e-8
    assert (err <= est).all(), (err / est).max()


@pytest.mark.parametrize("case", json.loads(REFERENCE.read_text())["cases"],
                         ids=lambda c: c["name"])
def test_references_in_columns(nia, field_engines, case):
    """Each committed mpmath reference point as a member of a column of
    twenty at its rho (x = rho, y = 0), at rtol 1e-11."""
    k_p, k_m, rho, z, zp = case["k_p"], complex(*case["k_m"]), case["rho"], case["z"], case["zp"]
    want = np.array([complex(*v) for v in case["values"]]) * k_m * k_m
    rng = np.random.default_rng(11)
    zs = np.append(z, z * rng.uniform(0.2, 3.0, 19))
    zps = np.append(zp, zp * rng.uniform(0.2, 3.0, 19))
    G, est = nia.dipole_field(k_p, k_m, rho, 0.0, zs, zps, rtol=1e-11, full_output=True)
    assert field_engines["columns"] > 0
    got = G[0][[0, 1, 0, 2, 2], [0, 1, 2, 0, 2]]       # rr, phph, rz, zr, zz
    err = np.abs(got - want).max() / np.abs(want).max()
    assert err < 1e-11 and err <= est[0]


def test_lone_points_stay_on_the_batch_path_bit_for_bit(nia, field_engines):
    """Points of distinct rho are no columns: the batch path as before, each
    point on its own."""
    x = np.array([0.3, 1.1, 2.0, 4.0])
    G = nia.dipole_field(TWO_PI, GLASS, x, 0.0, 0.4, -0.2)
    assert field_engines["columns"] == 0 and field_engines["batch"] == 4
    for i in range(4):
        assert same_bits(nia.dipole_field(TWO_PI, GLASS, x[i], 0.0, 0.4, -0.2), G[i])
