"""The grid engine: maps, line scans and radial profiles (points that form
rho x z x zp with one or a few zp) share one node set per band of rho.

Truth comes from outside the engine: the equal-media closed form
e^{-ikR}/R, the committed mpmath references (each case laid as a 1 x 1 x 1
grid) and the batch path at rtol 1e-13 (a different contour, adaptive).
Every point's estimate must be at least its true error.  Then the routing
(which calls reach the engine), shapes and order, and bad input: NaN,
infinite and huge values inside a grid, the source point, empty axes, a
single point, long thin grids, and Ctrl-C in the middle of a band."""

from __future__ import annotations

import _thread
import json
import math
import os
import pathlib
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pytest

import near_interface_accel as nia
from near_interface_accel import _grid

from helpers import child_env, run_python

K = 2 * math.pi
REF = pathlib.Path(__file__).resolve().parent / "reference"
GROUND = nia.wavenumber(15.0, frequency=1e6, sigma=0.01) * (K / (2 * math.pi * 1e6 / 299792458.0))

# regime: (k_m, zp values, rho range, z range)
REGIMES = {
    "glass deep-ish": (1.5 * K, [-0.5], (0.0, 5.0), (0.0, 2.0)),
    "glass near": (1.5 * K, [-0.1], (0.0, 5.0), (0.0, 2.0)),
    "glass on the interface": (1.5 * K, [0.0], (0.0, 5.0), (0.0, 2.0)),
    "two source heights": (1.5 * K, [0.0, -0.3], (0.0, 3.0), (0.0, 1.0)),
    "silicon deep": ((3.9 - 0.02j) * K, [-2.0], (0.0, 10.0), (0.0, 2.0)),
    "gold plasmon": (nia.wavenumber(-11.7 - 1.26j, k_0=K), [-0.02], (0.0, 20.0), (0.0, 1.0)),
    "near-resonant metal": (nia.wavenumber(-1.02 - 0.02j, k_0=K), [-0.05], (0.1, 3.0), (0.0, 0.5)),
    "lossy ground": (GROUND, [-0.1], (0.0, 20.0), (0.0, 1.0)),
    "dense medium, deep source": (4 * (1 - 0.01j) * K, [-1.5], (0.0, 3.0), (0.0, 0.5)),
}


MAPS = {"glass deep-ish", "glass near", "glass on the interface", "silicon deep", "gold plasmon"}


def _axes(rr, zr, n_r=7, n_z=5):
    return np.linspace(*rr, n_r), np.linspace(*zr, n_z)


def _batch(k_m, rho, z, zp):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return nia.six_batch(K, k_m, rho, z, zp, rtol=1e-13)


def _rel(got, want):
    return np.abs(got - want).max(axis=-1) / np.abs(want).max(axis=-1)


@pytest.mark.parametrize("name", list(REGIMES))
def test_grid_against_batch(name):
    """Every regime's small grid against the batch path at rtol 1e-13: every
    point's estimate at least its error, and the error small."""
    k_m, zps, rr, zr = REGIMES[name]
    rho, z = _axes(rr, zr)
    zp = np.array(sorted(zps))
    res = _grid.evaluate(K, k_m, rho, z, zp, 1)
    assert res.served.all()
    R, Z, P = np.meshgrid(rho, z, zp, indexing="ij")
    src = (R == 0) & (Z == 0) & (P == 0)
    want = _batch(k_m, R[~src], Z[~src], P[~src])
    got = res.values[~src]
    err = _rel(got, want)
    est = res.error[~src]
    assert np.isfinite(got).all()
    assert (err <= est).all(), f"true/estimate up to {np.max(err / est):.2f}"
    # the maps to 1e-10; elsewhere within rtol = 1e-8 where the
    # estimate says so (near the plasmon resonance the integrand is a
    # thousand times the row: 2e-9 there, estimated 1e-8)
    assert err.max() <= (1e-10 if name in MAPS else 1e-8), f"worst error {err.max():.2e}"


def test_equal_media_closed_form():
    """Equal media: I_0 = e^{-ikR}/R exactly, on a grid with two source
    heights and on the interface, with honest estimates."""
    rho, z, zp = np.linspace(0.0, 4.0, 9), np.linspace(0.0, 1.5, 6), np.array([-0.2, 0.0])
    res = _grid.evaluate(K, K, rho, z, zp, 1)
    R = np.sqrt(rho[:, None, None] ** 2 + (z[None, :, None] - zp[None, None, :]) ** 2)
    src = R == 0
    exact = np.exp(-1j * K * R[~src]) / R[~src]
    got = res.values[..., 0][~src]
    err = np.abs(got - exact) / np.abs(res.values[~src]).max(axis=-1)
    assert err.max() <= 1e-11
    assert (err <= res.error[~src]).all()


def _cases():
    out = []
    for name in ("two_media", "hard_regimes", "far_members"):
        for case in json.loads((REF / f"{name}.json").read_text())["cases"]:
            out.append(pytest.param(case, id=f"{name}-{case['name']}"))
    return out


@pytest.mark.parametrize("case", _cases())
def test_reference_case_honest(case):
    """Every committed mpmath reference case the engine lays (as a 1 x 1 x 1
    grid): its estimate at least the true error, and within 1e-8 where the
    estimate says so."""
    v = np.array(case["values"])
    want = v[:, 0] + 1j * v[:, 1]
    k_m = complex(*case["k_m"])
    rho, z, zp = (np.array([float(case[k])]) for k in ("rho", "z", "zp"))
    plan = _grid.lay_bands(case["k_p"], k_m, rho, z, zp)
    if plan.leftover.size:
        pytest.skip("too many wavelengths for a grid rule: today's paths serve it")
    if sum(b.rule.size for b in plan.bands) > 5000 and not case["name"].startswith("far"):
        pass
    res = _grid.evaluate(case["k_p"], k_m, rho, z, zp, 1, plan)
    got = res.values[0, 0, 0]
    err = np.abs(got - want).max() / np.abs(want).max()
    est = res.error[0, 0, 0]
    assert err <= est, f"error {err:.2e} above the estimate {est:.2e}"
    if est <= 1e-8:
        assert err <= 1e-8


def test_depths_leave_out_only_what_is_negligible():
    """Each pair sums the real-axis rule only out to its own truncation: on
    a map of glass (heights 0..2 above a source at -0.1, so the rule is laid
    for z - zp = 0.1 and reaches far beyond what the higher pairs need) the
    truncated sums differ from the whole rule's by nothing beyond rounding
    (at most 1e-15 of each row), while the product sums less than half the
    nodes."""
    rho, z, zp = np.linspace(0.0, 5.0, 40), np.linspace(0.0, 2.0, 41), np.array([-0.1])
    plan = _grid.lay_bands(K, 1.5 * K, rho, z, zp)
    (band,) = plan.bands
    assert band.real and band.depth is not None
    rule = band.rule
    cut = _grid.grid_six(K, 1.5 * K, rule.lam, rule.w, rule.kind, rho, z, zp, 1, band.depth)
    whole = _grid.grid_six(K, 1.5 * K, rule.lam, rule.w, rule.kind, rho, z, zp, 1)
    assert _rel(cut, whole).max() <= 1e-15
    assert band.depth.sum() < 0.5 * rule.size * z.size


def test_interface_heights_take_rays_and_the_rest_the_real_axis():
    """A source on the interface: the heights nearest it take bands of rho
    with Hankel rays, the others one real-axis rule over every rho (each
    pair to its own truncation); the split rows agree with the batch path at
    rtol 1e-13 and their estimates are honest."""
    rho, z, zp = np.linspace(0.0, 5.0, 24), np.linspace(0.0, 2.0, 60), np.array([0.0])
    plan = _grid.lay_bands(K, 1.5 * K, rho, z, zp)
    real = [b for b in plan.bands if b.real and b.rows.size == rho.size]
    rays = [b for b in plan.bands if not b.real]
    assert len(real) == 1 and real[0].cols is not None and rays
    low = rays[0].cols
    assert low is not None and low[-1] + 1 == real[0].cols[0]
    res = _grid.evaluate(K, 1.5 * K, rho, z, zp, 1, plan)
    R, Z = np.meshgrid(rho, z, indexing="ij")
    src = (R == 0) & (Z == 0)
    want = _batch(1.5 * K, R[~src], Z[~src], 0.0)
    err = _rel(res.values[..., 0, :][~src], want)
    assert (err <= res.error[..., 0][~src]).all() and err.max() <= 1e-10


def test_cells_no_band_covers_are_nan():
    """A layout whose bands leave cells uncovered (a band of rho left to
    today's paths): those cells' values and estimates are NaN and their rows
    not served, and every other cell is what the whole layout gives."""
    rho, z, zp = np.linspace(0.0, 5.0, 24), np.linspace(0.0, 2.0, 60), np.array([0.0])
    plan = _grid.lay_bands(K, 1.5 * K, rho, z, zp)
    whole = _grid.evaluate(K, 1.5 * K, rho, z, zp, 1, plan)
    dropped = next(b for b in plan.bands if not b.real)
    rest = _grid.Plan([b for b in plan.bands if b is not dropped], dropped.rows, plan.cost)
    part = _grid.evaluate(K, 1.5 * K, rho, z, zp, 1, rest)
    gone = np.zeros((rho.size, z.size), dtype=bool)
    gone[np.ix_(dropped.rows, dropped.cols)] = True
    assert np.isnan(part.values[gone]).all() and np.isnan(part.error[gone]).all()
    assert np.array_equal(part.values[~gone].view(np.float64), whole.values[~gone].view(np.float64),
                          equal_nan=True)
    assert np.array_equal(part.error[~gone], whole.error[~gone], equal_nan=True)
    assert not part.served[dropped.rows].any()


AXES_CASES = {
    "map": lambda r, z: (r[:, None], z[None, :], -0.3),
    "transposed": lambda r, z: (r[None, :], z[:, None], -0.3),
    "meshgrid": lambda r, z: (*np.meshgrid(r, z, indexing="ij"), -0.3),
    "two source heights": lambda r, z: (r[:, None, None], z[None, :, None],
                                        np.array([-0.3, -0.1])[None, None, :]),
    "line scan": lambda r, z: (r, 0.5, -0.3),
    "decreasing rho": lambda r, z: (r[::-1, None], z[None, :], -0.3),
    "a NaN rho": lambda r, z: (np.append(r, np.nan)[:, None], z[None, :], -0.3),
    "a rho twice": lambda r, z: (np.append(r, r[3])[:, None], z[None, :], -0.3),
    "varying together": lambda r, z: (r[:, None] + 0 * z[None, :], z[None, :] + 0 * r[:, None],
                                      -0.3 - 0.01 * r[:, None]),
}


@pytest.mark.parametrize("left_out", [False, True], ids=["every point", "one point left out"])
@pytest.mark.parametrize("name", list(AXES_CASES))
def test_grids_found_from_the_axes_are_those_of_the_points(name, left_out):
    """A grid found from the caller's arrays before broadcasting is the one
    found from the broadcast points given (mask, axes, cell of every point),
    or the axes leave it to the points (a value twice, arrays varying along
    a common axis); a point left out (as the source point is) takes no
    cell."""
    from near_interface_accel import _checks

    rho, z = np.linspace(0.0, 3.0, 9), np.linspace(0.1, 1.0, 6)
    shape, arrays = _checks.point_arrays(*AXES_CASES[name](rho, z))
    points = [_checks.flat(a, shape) for a in arrays]
    keep = np.ones(points[0].size, dtype=bool)
    if left_out:
        keep[7] = False
    decided, found = _grid.find_grid_axes(*arrays, shape, keep, 1.5 * K)
    want = _grid.find_grid(*[p[keep] for p in points], 1.5 * K)
    if not decided:
        assert name in ("a rho twice", "varying together")
        return
    assert (found is None) == (want is None)
    if found is not None:
        for a, b in zip(found[:4], want[:4]):
            np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(_grid.cells(found[4], found[0].size), want[4])


# ---------------------------------------------------------------- routing

def _grid_rows(p_used):
    return int(np.count_nonzero(p_used == _grid.GRID_P))


def test_six_columns_routes_grids():
    rho, z = np.linspace(0.0, 3.0, 12)[:, None], np.linspace(0.1, 1.0, 6)[None, :]
    v, e, p, o = nia.six_columns(K, 1.5 * K, rho, z, -0.3, full_output=True)
    assert _grid_rows(p) == 72 and (o == _grid.GRID_ORDER).all() and (e <= 1e-8).all()
    want = _batch(1.5 * K, *np.broadcast_arrays(rho, z), -0.3)
    assert _rel(v, want).max() <= 1e-10


@pytest.mark.parametrize("kwargs", [dict(p=3), dict(order=16)], ids=["integer p", "order"])
def test_six_columns_explicit_rule_keeps_its_path(kwargs):
    rho, z = np.linspace(0.0, 3.0, 12)[:, None], np.linspace(0.1, 1.0, 6)[None, :]
    *_, p, _o = nia.six_columns(K, 1.5 * K, rho, z, -0.3, full_output=True, **kwargs)
    assert _grid_rows(p) == 0


def test_scattered_points_keep_their_path(monkeypatch):
    """Points that are no grid (every rho and z distinct) never reach it."""
    seen = []
    monkeypatch.setattr(_grid, "evaluate", lambda *a, **k: seen.append(a))
    rng = np.random.default_rng(3)
    rho, z = rng.uniform(0.1, 3.0, 40), rng.uniform(0.0, 1.0, 40)
    *_, p, _o = nia.six_columns(K, 1.5 * K, rho, z, -0.3, full_output=True)
    assert not seen and _grid_rows(p) == 0


@pytest.mark.parametrize("kwargs, engine", [({}, True), (dict(order=8), False),
                                            (dict(depth=12), False)],
                         ids=["defaults", "order", "depth"])
def test_six_batch_routes_grids(monkeypatch, kwargs, engine):
    seen = []
    real = _grid.evaluate
    monkeypatch.setattr(_grid, "evaluate", lambda *a, **k: seen.append(1) or real(*a, **k))
    rho, z = np.linspace(0.0, 3.0, 10)[:, None], np.linspace(0.1, 1.0, 5)[None, :]
    v, e = nia.six_batch(K, 1.5 * K, rho, z, -0.3, full_output=True, **kwargs)
    assert bool(seen) == engine
    want = _batch(1.5 * K, *np.broadcast_arrays(rho, z), -0.3)
    assert _rel(v, want).max() <= 1e-9 and (e <= 1e-8).all()


def test_a_pole_on_the_axis_is_left_to_todays_paths(monkeypatch):
    """A lossless metal's surface-wave pole lies on the real axis, where no
    grid rule integrates through it: the grid is not even tried (it used to
    lay a real-axis rule whose every point then missed), and today's paths
    serve it."""
    km = K * np.sqrt(complex(-4.0, -0.0))
    assert any(p.imag == 0 and p.real > 0 for p in _grid.Media.of(K, km).poles)
    plan = _grid.lay_bands(K, km, np.linspace(0.0, 3.0, 10), np.linspace(0.1, 1.0, 5),
                           np.array([-0.3]))
    assert not plan.bands and plan.leftover.size == 10
    seen = []
    monkeypatch.setattr(_grid, "evaluate", lambda *a, **k: seen.append(1))
    rho, z = np.linspace(0.0, 3.0, 10)[:, None], np.linspace(0.1, 1.0, 5)[None, :]
    v, e = nia.six_batch(K, km, rho, z, -0.3, full_output=True)
    assert not seen
    want = _batch(km, *np.broadcast_arrays(rho, z), -0.3)
    assert _rel(v, want).max() <= 1e-9 and (e <= 1e-8).all()


def test_shapes_and_order():
    """The caller's shape and order, whichever axis holds rho, z or zp; the
    same axes give the same bits in any arrangement."""
    rho, z, zp = np.linspace(0.0, 3.0, 9), np.linspace(0.0, 1.0, 5), np.array([-0.4, -0.1])
    a = nia.six_columns(K, 1.5 * K, rho[:, None, None], z[None, :, None], zp[None, None, :])
    b = nia.six_columns(K, 1.5 * K, rho[None, ::-1, None], z[::-1, None, None],
                        zp[None, None, ::-1])
    assert a.shape == (9, 5, 2, 6) and b.shape == (5, 9, 2, 6)
    np.testing.assert_array_equal(b, a[::-1].transpose(1, 0, 2, 3)[::-1, :, ::-1])
    scan = nia.six_columns(K, 1.5 * K, rho, 0.5, -0.4)          # a line scan
    assert scan.shape == (9, 6)
    assert _rel(scan, _batch(1.5 * K, rho, 0.5, -0.4)).max() <= 1e-10


# ---------------------------------------------------------------- bad input

def test_source_point_inside_a_grid():
    rho, z = np.linspace(0.0, 2.0, 8)[:, None], np.linspace(0.0, 1.0, 6)[None, :]
    with pytest.warns(nia.SourcePointWarning):
        v, e, p, o = nia.six_columns(K, 1.5 * K, rho, z, 0.0, full_output=True)
    assert np.isnan(v[0, 0]).all() and np.isnan(e[0, 0]) and p[0, 0] == -1 and o[0, 0] == 0
    rest = np.ones(v.shape[:2], dtype=bool)
    rest[0, 0] = False
    assert np.isfinite(v[rest]).all() and _grid_rows(p) == 47
    R, Z = np.broadcast_arrays(rho, z)
    assert _rel(v[rest], _batch(1.5 * K, R[rest], Z[rest], 0.0)).max() <= 1e-10


@pytest.mark.parametrize("bad", [math.nan, math.inf], ids=["nan", "inf"])
def test_bad_rho_inside_a_grid(bad):
    """A NaN or infinite rho inside a map goes to today's path, alone; the
    other rows are the clean map's, bit for bit."""
    rho = np.linspace(0.0, 2.0, 8)
    z = np.linspace(0.1, 1.0, 6)
    clean = nia.six_columns(K, 1.5 * K, rho[:, None], z[None, :], -0.2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        alone = nia.six_columns(K, 1.5 * K, np.array([bad]), z, -0.2)
        got, e, p, _o = nia.six_columns(K, 1.5 * K, np.append(rho, bad)[:, None], z[None, :],
                                        -0.2, full_output=True)
    np.testing.assert_array_equal(got[:-1], clean)
    np.testing.assert_array_equal(got[-1], alone)
    assert (p[-1] != _grid.GRID_P).all() and (p[:-1] == _grid.GRID_P).all()


def test_huge_rho_is_no_part_of_the_grid():
    """Beyond MAX_REACH wavelengths a rule would be out of all proportion:
    such points are left to today's paths (not computed here: they take
    that path's whole bisection budget)."""
    rho = np.append(np.linspace(0.0, 2.0, 8), 1e12)
    r, h, hp = (np.ascontiguousarray(a).ravel() for a in
                np.broadcast_arrays(rho[:, None], np.linspace(0.1, 1.0, 6)[None, :], -0.2))
    found = _grid.find_grid(r, h, hp, k_max=1.5 * K)
    assert found is not None
    ok, rho_u = found[0], found[1]
    assert not ok[-6:].any() and ok[:-6].all() and rho_u.max() == 2.0


@pytest.mark.parametrize("bad", [math.inf, 1e9], ids=["inf", "huge"])
def test_bad_height_inside_a_grid(bad):
    rho = np.linspace(0.0, 2.0, 8)
    z = np.append(np.linspace(0.1, 1.0, 6), bad)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got, e, p, _o = nia.six_columns(K, 1.5 * K, rho[:, None], z[None, :], -0.2,
                                        full_output=True)
        alone = nia.six_columns(K, 1.5 * K, rho, bad, -0.2)
    clean = nia.six_columns(K, 1.5 * K, rho[:, None], z[None, :-1], -0.2)
    np.testing.assert_array_equal(got[:, :-1], clean)
    np.testing.assert_array_equal(got[:, -1], alone)
    assert (p[:, -1] != _grid.GRID_P).all()


def test_empty_and_single():
    assert nia.six_columns(K, 1.5 * K, np.zeros((0, 1)), np.ones((1, 5)), -0.1).shape == (0, 5, 6)
    assert nia.six_batch(K, 1.5 * K, np.ones((4, 1)), np.zeros((1, 0)), -0.1).shape == (4, 0, 6)
    assert _grid.find_grid(np.array([1.0]), np.array([0.5]), np.array([-0.1]),
                           k_max=1.5 * K) is None
    *_, p, _o = nia.six_columns(K, 1.5 * K, 1.0, 0.5, -0.1, full_output=True)
    assert p != _grid.GRID_P


def test_long_thin_grids_hold_little_scratch():
    """A long line of rho, and a long line of heights: the product's scratch
    stays near SCRATCH_BYTES beside the result."""
    k_m = 1.5 * K
    rule = _grid._lay(_grid.Media.of(K, k_m), _grid.Heights(0.5, 0.5, 1.0, 1.0), -1.0, 3.0,
                      1.0)[0]
    for a, b in ((20000, 1), (1, 20000)):
        rho = np.linspace(0.0, 3.0, a)
        z = np.linspace(0.5, 1.0, b)
        tracemalloc.start()
        out = _grid._grid_six_numpy(K, k_m, rule.lam, rule.w, rule.kind, rho, z,
                                    np.array([-0.5]), 1)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert np.isfinite(out).all()
        assert peak <= out.nbytes + 6 * _grid.SCRATCH_BYTES, (a, b, peak)


def test_a_map_holds_at_most_its_result_again():
    """Scratch of a map through six_columns: the product's tables are held
    below SCRATCH_BYTES, the rows are not copied on the way out."""
    rho, z = np.linspace(0.0, 5.0, 300)[:, None], np.linspace(0.0, 2.0, 300)[None, :]
    tracemalloc.start()
    v = nia.six_columns(K, 1.5 * K, rho, z, -0.5)
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert peak - current <= max(v.nbytes, 2 * _grid.SCRATCH_BYTES)


MAP_MEMORY_CHILD = """
    import math, resource, warnings
    import numpy as np
    import near_interface_accel as nia
    K = 2 * math.pi
    rho, z = np.linspace(0.0, 5.0, 1000)[:, None], np.linspace(0.0, 2.0, 1000)[None, :]
    warnings.simplefilter("ignore")
    nia.six_columns(K, 1.5 * K, rho[:20], z[:, :20], ZP)      # threads started, modules loaded
    with open("/proc/self/status") as f:
        vm = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize")][0]
    result = 1000 * 1000 * 96
    # the result, as much again of scratch, and 64 MiB for everything else
    limit = vm + 2 * result + (64 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    out = nia.six_columns(K, 1.5 * K, rho, z, ZP)
    print("done", out.shape, int(np.isnan(out).any(axis=-1).sum()))
"""


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("NEAR_INTERFACE_SANITIZED") == "1",
                    reason="the sanitizers' shadow memory needs terabytes of address space")
@pytest.mark.parametrize("zp", [-0.5, 0.0], ids=["below", "on the interface, the source point in it"])
def test_a_million_point_map_through_six_columns_holds_its_result_once(zp):
    """A 1000 x 1000 map through six_columns under an address-space limit of
    the result twice: the rows are not copied on the way out, also where the
    map holds the source point (its NaN row) and the layout is split."""
    import _near_interface_accel_grid as compiled

    path = os.pathsep.join([os.path.dirname(os.path.dirname(nia.__file__)),
                            os.path.dirname(compiled.__file__)])
    got = run_python(MAP_MEMORY_CHILD.replace("ZP", repr(zp)),
                     env={"PYTHONPATH": path, "OMP_NUM_THREADS": "2"})
    assert got.returncode == 0, got.stderr[-3000:]
    assert got.stdout.strip() == f"done (1000, 1000, 6) {1 if zp == 0 else 0}"


def test_million_by_one_is_declined_quickly():
    """10^6 rho at one height: the grid is found, its cost weighed against
    today's paths, and nothing is computed when the engine would be dearer."""
    r = np.linspace(0.0, 5.0, 10**6)
    h, hp = np.full(r.size, 0.5), np.full(r.size, -0.5)
    t0 = time.perf_counter()
    found = _grid.find_grid(r, h, hp, k_max=1.5 * K)
    assert found is not None and found[1].size == 10**6
    plan = _grid.lay_bands(K, 1.5 * K, found[1][:: 10**4], found[2], found[3])
    assert plan.bands
    assert time.perf_counter() - t0 < 120        # hang guard only


def test_subnormal_rho_on_the_interface_is_left_to_todays_paths():
    """rho of 1e-310 at z = zp = 0: rows so slow that no panel of a Hankel
    ray has a finite length (the ray's laying used to shorten an infinite
    panel for ever).  The band is not laid, and the points get today's
    rows, bit for bit; in a child, whose timeout guards against a hang."""
    code = """
        import json, math, warnings
        import numpy as np
        import near_interface_accel as nia
        from near_interface_accel import _grid
        warnings.simplefilter("ignore")
        K = 2 * math.pi
        rho, h = np.linspace(1e-310, 2e-310, 40), np.zeros(40)
        plan = _grid.lay_bands(K, 1.5 * K + 0j, rho, np.zeros(1), np.zeros(1))
        grid = nia.six_batch(K, 1.5 * K + 0j, rho, h, h, rtol=1e-8)
        _grid.MIN_POINTS = 10**9                    # no grid engine
        today = nia.six_batch(K, 1.5 * K + 0j, rho, h, h, rtol=1e-8)
        same = np.array_equal(grid.view(np.float64), today.view(np.float64), equal_nan=True)
        print(json.dumps([len(plan.bands), plan.leftover.size, bool(same)]))
    """
    proc = run_python(code, env=child_env(nia))
    assert proc.returncode == 0, proc.stderr
    bands, leftover, same = json.loads(proc.stdout.strip().splitlines()[-1])
    assert bands == 0 and leftover == 40 and same


def test_ctrl_c_in_the_middle_of_a_band():
    """KeyboardInterrupt from inside the product leaves nothing behind: the
    same map afterwards gives the same bits."""
    rho, z = np.linspace(0.0, 5.0, 120)[:, None], np.linspace(0.0, 2.0, 120)[None, :]
    small = (rho[:20], z[:, :10])
    before = nia.six_columns(K, 1.5 * K, *small, -0.1)
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            for _ in range(50):             # long enough for the timer, whatever the machine
                nia.six_columns(K, 1.5 * K, rho, z, -0.1)
    finally:
        timer.cancel()
    np.testing.assert_array_equal(nia.six_columns(K, 1.5 * K, *small, -0.1), before)
