"""near_interface_accel against the raw extension: the same bits.

six_batch is one call of near_interface_six_batch over the broadcast points;
six_columns with an integer p is one call of near_interface_six_columns with
the grouping one column per distinct rho, members in the caller's order.  The
grouping here is built independently (a dict in plain Python).  Chunks, the
progress bar and "auto" do not change a bit of any row (the rows of "auto"
against raw calls: tests/test_package_engines.py)."""

from __future__ import annotations

import math

import numpy as np
import pytest

import near_interface_accel as nia_module

# The scattered points hold NaN rho on purpose; the warning they draw is
# tested in test_package_validation.py.
pytestmark = pytest.mark.filterwarnings(
    "ignore:.*rho that is not finite:near_interface_accel.AccuracyWarning")

K = 2 * math.pi
METAL = K * np.sqrt(-10 - 1j)


def scattered_points(seed=5):
    """Points in a 2-D shape: rho drawn from a few values (repeats in
    random order, 0.0 and -0.0, one NaN), heights from a small set."""
    rng = np.random.default_rng(seed)
    rho = rng.choice([0.0, -0.0, 0.25, 1.0, 1.0 + 2**-50, 2.5], size=(6, 7))
    rho[2, 3] = np.nan
    rho[4, 0] = np.nan
    z = rng.choice([0.0, 0.05, 0.3, 1.0], size=(6, 7))
    zp = rng.choice([0.0, -0.1], size=(6, 7))
    zp[rho == 0] = -0.2           # keep R > 0 on the axis
    return rho, z, zp


def grouped_by_hand(rho):
    """Column order: first appearance is irrelevant; the extension gets the
    columns in any order, so sort distinct values (NaNs: one column last)."""
    flat = rho.ravel()
    keys = {}
    for i, r in enumerate(flat):
        key = "nan" if math.isnan(r) else float(r) + 0.0      # -0.0 joins 0.0
        keys.setdefault(key, []).append(i)
    ordered = sorted((k for k in keys if k != "nan")) + (["nan"] if "nan" in keys else [])
    members = [keys[k] for k in ordered]
    col_rho = np.array([math.nan if k == "nan" else k for k in ordered])
    offsets = np.cumsum([0] + [len(m) for m in members])
    order = np.concatenate(members)
    return col_rho, offsets, order


@pytest.fixture
def small_chunks(monkeypatch):
    monkeypatch.setattr(nia_module, "POINTS_PER_TASK", 5)
    monkeypatch.setattr(nia_module, "COLUMN_TASK_WEIGHT", 20)


@pytest.mark.parametrize("k_m", [1.5 * K + 0j, METAL], ids=["glass", "metal"])
def test_batch_rows_are_raw_rows(nia, accel, calls, small_chunks, k_m):
    """Every row is the raw extension's row at rtol, or -- for a point whose
    summed error estimate was above rtol -- its second evaluation's, at a
    tenth of rtol with a rule of four more points; its estimate is then
    within rtol."""
    rho, z, _ = scattered_points()
    zp = -0.01 * np.arange(1, 8)          # broadcast along the last axis
    got, error = nia.six_batch(K, k_m, rho, z, zp, rtol=1e-9, lam_mult=10.0, depth=16,
                               detour=0.5, order=12, full_output=True)
    assert got.shape == rho.shape + (6,) and error.shape == rho.shape
    first = [c for c in calls if c["rtol"] == 1e-9]
    assert len(first) == math.ceil(rho.size / 5)             # it was cut into chunks
    assert {c["rtol"] for c in calls} <= {1e-9, 1e-9 * 0.1}
    zb = np.broadcast_to(zp, rho.shape)
    rows = got.reshape(-1, 6)
    matched = []
    for rtol, order in ((1e-9, 12), (1e-9 * 0.1, 16)):
        gx, gw = nia.gauss_rule(order)
        want = accel.near_interface_six_batch(K, k_m, rho.ravel(), z.ravel(), zb.ravel(), rtol,
                                              10.0, 16, 0.5, gx, gw)
        matched.append((rows.view(np.uint64) == want.view(np.uint64)).all(axis=1))
    nan_rows = np.isnan(rows).all(axis=1)
    assert (matched[0] | matched[1] | nan_rows).all(), "a row matches no raw row"
    finite = np.isfinite(error.ravel())
    assert (error.ravel()[finite] <= 1e-9).all()
    assert matched[0][finite].sum() > finite.sum() // 2      # most points need no second pass


@pytest.mark.parametrize("p", [0, 3, 6])
@pytest.mark.parametrize("n_threads", [0, 1])
def test_columns_with_integer_p_is_one_raw_call_with_that_grouping(nia, accel, calls, small_chunks,
                                                                    p, n_threads):
    rho, z, zp = scattered_points()
    got = nia.six_columns(K, METAL, rho, z, zp, p=p, n_threads=n_threads, lam_mult=4.0, order=6)
    assert len(calls) > 3                                    # several chunks of whole columns
    gx, gw = nia.gauss_rule(6)
    col_rho, offsets, order = grouped_by_hand(rho)
    raw = accel.near_interface_six_columns(K, METAL, col_rho, offsets, z.ravel()[order],
                                           zp.ravel()[order], 4.0, p, 0.3, n_threads, gx, gw)
    want = np.empty_like(raw)
    want[order] = raw
    assert got.reshape(-1, 6).tobytes() == want.tobytes()
    nan_rows = np.isnan(rho.ravel())
    assert np.isnan(want[nan_rows]).all() and np.isfinite(want[~nan_rows]).all()
    values, error, p_used, order_used = nia.six_columns(K, METAL, rho, z, zp, p=p,
                                                        n_threads=n_threads, lam_mult=4.0, order=6,
                                                        full_output=True)
    assert values.tobytes() == got.tobytes()
    assert np.isnan(error).all() and (p_used == p).all() and (order_used == 6).all()
    assert error.shape == p_used.shape == order_used.shape == rho.shape


def test_n_threads_reaches_every_call_and_changes_no_bit(nia, monkeypatch):
    """Both functions hand n_threads to each call of the extension, on both
    engines (six_columns sends lone points to the batch path)."""
    import _near_interface_accel_diag as diag
    import _near_interface_accel_sse2 as accel
    from near_interface_accel import _cost

    seen = []
    for module, name in ((diag, "six_batch_diagnostics"), (accel, "near_interface_six_columns")):
        def record(*args, _real=getattr(module, name), _name=name):
            seen.append((_name, args[-1] if _name == "six_batch_diagnostics" else args[9]))
            return _real(*args)
        monkeypatch.setattr(module, name, record)
    rho, z, zp = scattered_points(seed=4)
    rho = np.concatenate([rho.ravel(), [40.0]])   # a lone far point: the batch path
    z, zp = np.append(z.ravel(), 0.0), np.append(zp.ravel(), 0.0)
    got = {}
    for n_threads in (1, 2, 0):
        seen.clear()
        got[n_threads] = (nia.six_batch(K, METAL, rho, z, zp, n_threads=n_threads).tobytes(),
                          nia.six_columns(K, METAL, rho, z, zp, n_threads=n_threads).tobytes())
        assert {name for name, _ in seen} == {"six_batch_diagnostics", "near_interface_six_columns"}
        assert {t for name, t in seen if name == "six_batch_diagnostics"} == {n_threads}
        # a column call of fewer units than threads asks for one thread a
        # unit (the others would only wait): fewer than the runtime would
        # give, which with n_threads=0 is the CPUs this process may use
        fewer = set(range(1, _cost.runtime_threads(n_threads)))
        assert {t for name, t in seen if name != "six_batch_diagnostics"} <= {n_threads} | fewer
    assert got[1] == got[2] == got[0]


def test_progress_bar_changes_no_bit(nia, capsys, small_chunks):
    rho, z, zp = scattered_points(seed=9)
    quiet = nia.six_columns(K, 1.5 * K, rho, z, zp)
    batch_quiet = nia.six_batch(K, 1.5 * K, rho, z, zp)
    capsys.readouterr()
    shown = nia.six_columns(K, 1.5 * K, rho, z, zp, progress=True)
    batch_shown = nia.six_batch(K, 1.5 * K, rho, z, zp, progress=True)
    err = capsys.readouterr().err
    assert "six_columns" in err and "six_batch" in err and f"{rho.size}/{rho.size}" in err
    assert shown.tobytes() == quiet.tobytes() and batch_shown.tobytes() == batch_quiet.tobytes()


def test_chunks_do_not_change_auto(nia, monkeypatch):
    rho, z, zp = scattered_points(seed=3)
    whole = nia.six_columns(K, METAL, rho, z, zp, full_output=True)
    monkeypatch.setattr(nia_module, "COLUMN_TASK_WEIGHT", 1)
    parts = nia.six_columns(K, METAL, rho, z, zp, full_output=True)
    for a, b in zip(whole, parts):
        assert a.tobytes() == b.tobytes()


def test_misaligned_arrays_reach_the_extension_aligned(nia, calls):
    """Arrays at odd addresses (as unpickled on a Dask worker) are copied
    before the extension reads them as doubles; the bits do not change."""
    rho, z, zp = (a.ravel() for a in scattered_points(seed=8))

    def misaligned(a):
        raw = np.frombuffer(b"\0" + a.tobytes(), dtype=np.uint8)[1:]
        out = raw.view(np.float64)
        assert not out.flags.aligned and out.flags.c_contiguous
        return out

    want = (nia.six_batch(K, METAL, rho, z, zp), nia.six_columns(K, METAL, rho, z, zp, p=3))
    calls.clear()
    got = (nia.six_batch(K, METAL, misaligned(rho), misaligned(z), misaligned(zp)),
           nia.six_columns(K, METAL, misaligned(rho), misaligned(z), misaligned(zp), p=3))
    assert got[0].tobytes() == want[0].tobytes() and got[1].tobytes() == want[1].tobytes()
    assert calls


def test_gauss_rules_are_correctly_rounded_and_machine_independent(nia):
    """The package's rules come from its own table, correctly rounded from
    50 digits (so the rows do not depend on the LAPACK beneath NumPy): exact
    symmetry, weights summing to 2, nodes within an ulp of NumPy's."""
    import mpmath

    for order in range(4, 33):
        gx, gw = nia.gauss_rule(order)
        assert not gx.flags.writeable and not gw.flags.writeable
        assert np.array_equal(gx, -gx[::-1]) and np.array_equal(gw, gw[::-1])
        assert abs(gw.sum() - 2.0) < 4e-16 * order
        nx, nw = np.polynomial.legendre.leggauss(order)
        assert np.abs(gx - nx).max() <= 2.3e-16 and np.abs(gw - nw).max() < 1e-14
    # one node against mpmath's own rule at 50 digits
    mpmath.mp.dps = 50
    x = mpmath.findroot(lambda t: mpmath.legendre(8, t), 0.96)
    assert nia.gauss_rule(8)[0][-1] == float(x)
