"""The same bits whatever vector code NumPy and BLAS chose on this CPU.

NumPy picks its loops when it is imported, from what the CPU offers (AVX2
with FMA, AVX-512): its complex abs, complex product, exp, log and power
round differently on each.  A child interpreter with those loops switched
off stands for an older CPU; every value and every estimate must come out
bit for bit as here.  The elementwise functions the estimates take instead
are checked against independent forms."""

from __future__ import annotations

import json
import math

import numpy as np
import pytest

import near_interface_accel as nia
from near_interface_accel import _grid, _portable

from helpers import child_env, run_python

# Every public entry on inputs that reach its engines: maps (the grid
# engine), scattered points (the batch path), columns, a far point and the
# dipole's field, on glass, a lossy medium, gold and a lossless metal.
CHILD = r"""
import hashlib, json, math, warnings
import numpy as np
import near_interface_accel as nia
warnings.simplefilter("ignore")
K = 2 * math.pi
media = {"glass": 1.5 * K + 0j, "lossy": K * np.sqrt(15 - 1.5j + 0j),
         "gold": K * np.sqrt(-11.7 - 1.26j + 0j), "metal": K * np.sqrt(complex(-4.0, -0.0))}
rng = np.random.default_rng(11)
out = {}
def put(name, *arrays):
    for n, a in enumerate(arrays):
        out[f"{name}{n}"] = hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()
for name, km in media.items():
    rho, z = np.linspace(0, 4, 24), np.linspace(0, 1, 24)
    r = nia.six_batch(K, km, rho[:, None], z[None, :], -0.3, rtol=1e-8, full_output=True)
    put(name + "_map", r[0], r[1], r.component_error)
    p = rng.uniform(0, 1, (3, 40)) * np.array([[5.0], [1.5], [-1.0]])
    r = nia.six_batch(K, km, p[0], p[1], p[2], rtol=1e-8, full_output=True)
    put(name + "_points", r[0], r[1], r.component_error)
    r = nia.six_columns(K, km, np.repeat([0.3, 2.0], 4), np.tile([0.0, 0.2, 0.5, 1.0], 2),
                        -0.1, rtol=1e-8, full_output=True)
    put(name + "_columns", *[a for a in r if isinstance(a, np.ndarray)])
    put(name + "_far", *nia.six_batch(K, km, 40.0, 6.0, -0.5, rtol=1e-8, full_output=True)[:2])
    put(name + "_dipole", *nia.dipole_field(K, km, p[0] - 2.5, p[0][::-1] - 2.5, p[1], -0.3,
                                            rtol=1e-8, full_output=True))
    x = np.linspace(-2, 2, 17)
    put(name + "_dipole_map", *nia.dipole_field(K, km, x[:, None, None], x[None, :, None],
                                                np.array([0.0, 0.4])[None, None, :], -0.3,
                                                rtol=1e-8, full_output=True))
print(json.dumps(out))
"""


def _numpy_dispatch() -> list:
    """The features NumPy dispatches to on this CPU beyond its baseline."""
    from numpy._core import _multiarray_umath as umath
    found = getattr(umath, "__cpu_features__", {})
    return [f for f in getattr(umath, "__cpu_dispatch__", []) if found.get(f)]


def _run(**env) -> dict:
    res = run_python(CHILD, env=child_env(nia, **env))
    assert res.returncode == 0, res.stderr[-3000:]
    out: dict = json.loads(res.stdout.strip().splitlines()[-1])
    return out


def test_values_and_estimates_do_not_follow_numpys_vector_code():
    features = _numpy_dispatch()
    if not features:
        pytest.skip("NumPy runs only its baseline code on this CPU: nothing to switch off")
    here = _run()
    # the baseline loops, and the generic BLAS kernels where OpenBLAS has several
    older = _run(NPY_DISABLE_CPU_FEATURES=" ".join(features), OPENBLAS_CORETYPE="Prescott")
    assert here.keys() == older.keys()
    differ = sorted(k for k in here if here[k] != older[k])
    assert not differ, f"differ with {features} off: {differ}"


def _ulps(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return np.abs(a - b) / np.spacing(np.maximum(np.abs(a), np.abs(b)))


def _edge_complex() -> np.ndarray:
    big, tiny, sub = 1e300, 1e-300, 5e-324
    parts = [0.0, -0.0, 1.0, -2.5, tiny, sub, big, math.inf, -math.inf, math.nan, 3e-160]
    return np.array([complex(x, y) for x in parts for y in parts])


def test_magnitude_against_independent_forms():
    rng = np.random.default_rng(3)
    z = (rng.standard_normal(4000) + 1j * rng.standard_normal(4000)) * \
        10.0 ** rng.uniform(-200, 200, 4000)
    got = _portable.magnitude(z)
    assert np.all(_ulps(got, np.abs(z)) <= 2)
    e = _edge_complex()
    got_e, want_e = _portable.magnitude(e), np.array([math.hypot(v.real, v.imag) for v in e])
    same = np.isnan(got_e) == np.isnan(want_e)
    assert same.all()
    fin = np.isfinite(want_e) & (want_e > 0)
    assert np.array_equal(np.isinf(got_e), np.isinf(want_e))
    assert np.all(_ulps(got_e[fin], want_e[fin]) <= 2)
    assert np.all(got_e[want_e == 0] == 0)
    # where Re^2 + Im^2 is in range it is exactly its square root
    plain = z[(np.abs(z) > 1e-140) & (np.abs(z) < 1e150)]
    assert np.array_equal(_portable.magnitude(plain),
                          np.array([math.sqrt(v.real * v.real + v.imag * v.imag) for v in plain]))
    assert _portable.magnitude(np.array(3 + 4j)).shape == ()
    assert np.array_equal(_portable.magnitude(np.array([-2.0, 1.0])), [2.0, 1.0])


def test_magnitude_compiled_and_numpy_forms_agree_bit_for_bit(monkeypatch):
    """The compiled loop and the NumPy form it stands in for: the same bits
    on random, edge and subnormal operands, in any shape or layout."""
    rng = np.random.default_rng(5)
    z = (rng.standard_normal(3000) + 1j * rng.standard_normal(3000)) * \
        10.0 ** rng.uniform(-320, 308, 3000)
    cases = [z, _edge_complex(), z[:1200].reshape(30, 40)[:, ::3], np.array(3 + 4j),
             np.zeros((0, 3), complex)]
    got = [_portable.magnitude(c) for c in cases]
    monkeypatch.setattr(_portable, "_magnitude", None)
    for c, g in zip(cases, got):
        want = _portable.magnitude(c)
        assert g.shape == want.shape == c.shape and g.dtype == np.float64
        assert np.array_equal(g.view(np.uint64), want.view(np.uint64))


def test_cmul_rounds_each_product_alone():
    rng = np.random.default_rng(4)
    a = rng.standard_normal(500) + 1j * rng.standard_normal(500)
    b = rng.standard_normal(500) + 1j * rng.standard_normal(500)
    want = np.array([complex(x.real * y.real - x.imag * y.imag, x.real * y.imag + x.imag * y.real)
                     for x, y in zip(a, b)])
    got = _portable.cmul(a, b)
    assert np.array_equal(got.view(np.float64), want.view(np.float64))
    # a conjugate pair's product is real, exactly
    assert np.all(_portable.cmul(a, np.conj(a)).imag == 0)
    assert _portable.cmul(a[:, None], b[None, :3]).shape == (500, 3)


@pytest.mark.parametrize("name, f, ref, points", [
    ("exp", _portable.exp, math.exp, np.concatenate([np.linspace(-745, 709, 3001), [0.0, -0.0]])),
    ("log", _portable.log, math.log, np.concatenate([10.0 ** np.linspace(-307, 307, 3001),
                                                    [5e-324, 1.0]])),
])
def test_exp_and_log_within_an_ulp(name, f, ref, points):
    got = f(points)
    want = np.array([ref(x) for x in points])
    fin = np.isfinite(want) & (want != 0)
    assert np.all(_ulps(got[fin], want[fin]) <= 1), name
    assert np.array_equal(got[~fin], want[~fin]), name


@pytest.mark.parametrize("name, x, want", [
    ("exp", [math.nan, math.inf, -math.inf, 710.0, -746.0], [math.nan, math.inf, 0.0, math.inf, 0.0]),
    ("log", [math.nan, math.inf, 0.0, -1.0], [math.nan, math.inf, -math.inf, math.nan]),
])
def test_exp_and_log_special_values(name, x, want):
    got = getattr(_portable, name)(np.array(x))
    np.testing.assert_array_equal(got, want)
    assert getattr(_portable, name)(np.zeros((2, 3))).shape == (2, 3)


def test_axis_differences_compiled_against_numpy(monkeypatch):
    """The check's spread differences, compiled, are the NumPy form's bits,
    NaN, infinite and subnormal entries included."""
    if _grid._axis_differences_compiled is None:
        pytest.skip("the grid module is not built")
    rng = np.random.default_rng(5)
    vals = rng.standard_normal((23, 9, 2, 6)) + 1j * rng.standard_normal((23, 9, 2, 6))
    vals[3, 1, 0, 2] = complex(math.nan, 0.0)
    vals[7, 0, 1, :] = complex(math.inf, 1.0)
    vals[0, 0, 0, :] = 1e-170
    cases = [(_grid._stride(23), np.arange(2), 1, 23),          # the lowest heights
             (np.arange(21, 23), _grid._stride(9), 0, 9),        # the top rows
             (np.array([5]), np.array([4]), 1, 1)]
    for i_idx, j_idx, across, n in cases:
        check = vals[np.ix_(i_idx, j_idx)] * (1 + 1e-9) + 1e-12
        check[0, 0, 0, 0] = complex(math.nan, math.nan)
        got = _grid._axis_differences(check, vals, i_idx, j_idx, across, n)
        with monkeypatch.context() as m:
            m.setattr(_grid, "_axis_differences_compiled", None)
            want = _grid._axis_differences(check, vals, i_idx, j_idx, across, n)
        assert got.shape == want.shape == (n, 2)
        assert np.array_equal(got.view(np.uint64), want.view(np.uint64)), (across, n)


@pytest.mark.parametrize("kwargs, message", [
    (dict(i_idx=np.array([0, 30])), "i_idx must index values"),
    (dict(j_idx=np.array([-1, 0])), "j_idx must index values"),
    (dict(across=2), "across must be 0 or 1"),
    (dict(i_idx=np.array([2, 1])), "the kept indices must increase"),
    (dict(n=-1), "n must not be negative"),
    (dict(check=np.zeros((2, 2, 1, 6), complex)), "check must have the shape"),
])
def test_axis_differences_refuses_bad_arguments(kwargs, message):
    if _grid._axis_differences_compiled is None:
        pytest.skip("the grid module is not built")
    args = dict(check=np.zeros((2, 2, 2, 6), complex), values=np.zeros((10, 4, 2, 6), complex),
                i_idx=np.array([0, 3]), j_idx=np.array([0, 1]), across=1, n=10)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        _grid._axis_differences_compiled(**args)


def test_envelope_sum_compiled_against_numpy(monkeypatch):
    """The field grid's rounding floor summed over its nodes, compiled, has
    the bits of the NumPy form (node by node), rho = 0, NaN and inf
    included; a bad shape is refused."""
    from near_interface_accel import _field_grid
    if _field_grid._envelope_sum_compiled is None:
        pytest.skip("the grid module is not built")
    rng = np.random.default_rng(6)
    rho = np.concatenate([rng.uniform(0, 30, 40), [0.0, math.nan, math.inf, 1e-300]])
    lam_abs = np.concatenate([rng.uniform(0, 40, 25), [0.0]])
    weighted = rng.uniform(0, 1, (lam_abs.size, 3)) * 10.0 ** rng.uniform(-20, 5, (lam_abs.size, 1))
    for lam in (lam_abs, np.append(lam_abs, math.nan)):       # a NaN node: every sum NaN
        w = weighted if lam.size == lam_abs.size else np.vstack([weighted, weighted[:1]])
        got = _field_grid.envelope_sum(rho, lam, w)
        with monkeypatch.context() as m:
            m.setattr(_field_grid, "_envelope_sum_compiled", None)
            want = _field_grid.envelope_sum(rho, lam, w)
        assert got.shape == (rho.size, 3)
        nan = np.isnan(want)                # NaN payloads are no part of the result
        assert np.array_equal(nan, np.isnan(got))
        assert np.array_equal(got[~nan].view(np.uint64), want[~nan].view(np.uint64))
        if lam.size == lam_abs.size:        # NaN rho, and inf rho at lam = 0 (0 inf)
            assert np.flatnonzero(nan.any(axis=1)).tolist() == [41, 42]
        else:
            assert nan.all()
    with pytest.raises(ValueError, match="one row per node"):
        _field_grid._envelope_sum_compiled(rho, lam_abs, weighted[:-1])
