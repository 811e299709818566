"""The module's Python-visible surface: initialisation, attributes, argument
names and conversions, and how errors reach Python."""

from __future__ import annotations

import importlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

from helpers import run_python

MODULE_DOC = (
    "kestova#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
    "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks "
    "without it."
)
BATCH_DOC = (
    "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
    "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE "
    "triples only."
)
COLUMNS_DOC = (
    "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
    "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel "
    "over columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's "
    "grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never "
    "raised above it. No rtol: the fixed rule's resolution is `p` and its extents the "
    "e^{-60} dead range."
)
BATCH_PARAMS = ["k_p", "k_m", "rho", "z", "zp", "rtol", "lam_mult", "depth", "detour", "gx", "gw"]
COLUMN_PARAMS = ["k_p", "k_m", "rho", "offsets", "z", "zp", "lam_mult", "p", "detour",
                 "n_threads", "gx", "gw"]


def batch_kwargs(rule, **over):
    gx, gw = rule
    kw = dict(k_p=1.0, k_m=1.5 + 0j, rho=np.array([0.5, 2.0]), z=np.array([0.2, 0.0]),
              zp=np.array([-0.1, 0.0]), rtol=1e-8, lam_mult=10.0, depth=30, detour=0.3,
              gx=gx, gw=gw)
    kw.update(over)
    return kw


def column_kwargs(rule, **over):
    gx, gw = rule
    kw = dict(k_p=1.0, k_m=1.5 + 0j, rho=np.array([0.5, 2.0]), offsets=np.array([0, 1, 3]),
              z=np.array([0.2, 0.0, 0.3]), zp=np.array([-0.1, 0.0, -0.2]), lam_mult=10.0, p=2,
              detour=0.3, n_threads=0, gx=gx, gw=gw)
    kw.update(over)
    return kw


def test_attributes_and_docstrings(accel):
    assert accel.__doc__ == MODULE_DOC and len(MODULE_DOC) == 175
    assert accel.near_interface_680 is True
    assert accel.near_interface_columns_899 is True
    for fn, doc, params, length in [
        (accel.near_interface_six_batch, BATCH_DOC, BATCH_PARAMS, 181),
        (accel.near_interface_six_columns, COLUMNS_DOC, COLUMN_PARAMS, 440),
    ]:
        assert len(doc) == length
        signature, _, rest = fn.__doc__.partition("\n")
        assert signature.startswith(fn.__name__ + "(")
        # parameters named, in order, in the generated signature line
        names = re.findall(r"[(,] ?(\w+):", signature)
        assert names == params
        assert rest.strip() == doc


def test_reimport_reuses_the_completed_module(accel):
    name = accel.__name__
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = accel
    assert again is accel
    assert again.near_interface_six_batch is accel.near_interface_six_batch


@pytest.mark.skipif(sys.version_info < (3, 12), reason="subinterpreter API needs Python 3.12+")
def test_subinterpreters_are_refused(accel):
    code = f"""
        import _interpreters as interp
        i = interp.create()
        try:
            interp.run_string(i, "import {accel.__name__}")
        except Exception as exc:
            print("refused:", exc)
        else:
            print("loaded")
    """
    res = run_python(code)
    assert "refused" in res.stdout and "subinterpreter" in res.stdout.lower(), res.stdout + res.stderr


@pytest.mark.skipif(shutil.which("cc") is None and shutil.which("gcc") is None, reason="needs a C compiler")
@pytest.mark.parametrize("fake", ["3.14.0 (fake build)", "3.110.2 (fake)"])
def test_interpreter_version_mismatch(accel, tmp_path, fake):
    """The module checks the interpreter it is loaded into: with Py_GetVersion
    overridden to report another minor version the import must fail."""
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("interpreter links libpython statically; Py_GetVersion cannot be interposed")
    shim = tmp_path / "fakever.c"
    shim.write_text(f'const char *Py_GetVersion(void) {{ return "{fake}"; }}\n')
    lib = tmp_path / "libfakever.so"
    subprocess.run([shutil.which("cc") or "gcc", "-shared", "-fPIC", str(shim), "-o", str(lib)], check=True)
    compiled = f"{sys.version_info.major}.{sys.version_info.minor}"
    code = f"""
        try:
            import {accel.__name__}
        except ImportError as exc:
            print("IMPORTERROR:" + str(exc))
    """
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)]))
    res = run_python(code, env={"LD_PRELOAD": preload})
    expected = (f"Python version mismatch: module was compiled for Python {compiled}, but the "
                f"interpreter version is incompatible: {fake}.")
    assert "IMPORTERROR:" + expected in res.stdout, res.stdout + res.stderr


@pytest.mark.parametrize("which", ["batch", "columns"])
def test_keywords_in_any_order_and_every_parameter_required(accel, rule8, which):
    fn, kwargs = ((accel.near_interface_six_batch, batch_kwargs(rule8)) if which == "batch"
                  else (accel.near_interface_six_columns, column_kwargs(rule8)))
    reference = fn(**kwargs)
    shuffled = dict(reversed(list(kwargs.items())))
    np.testing.assert_array_equal(fn(**shuffled), reference)
    np.testing.assert_array_equal(fn(*kwargs.values()), reference)
    assert reference.dtype == np.complex128 and reference.shape == (len(kwargs["z"]), 6)
    for name in kwargs:
        partial = {k: v for k, v in kwargs.items() if k != name}
        with pytest.raises(TypeError):
            fn(**partial)
    with pytest.raises(TypeError):
        fn(**kwargs, extra=1)


@pytest.mark.parametrize(
    "name, value, ok",
    [
        ("depth", 3.0, False),                 # a float, even integral, is not an int
        ("depth", np.float64(3.0), False),     # nor a float subclass
        ("depth", np.int64(3), True),          # __index__ is enough
        ("depth", 2**31, False),               # outside 32 bits
        ("depth", -(2**31), True),
        ("k_m", 2, True),
        ("k_m", 1.5, True),
        ("k_m", "1.5", False),
        ("rtol", np.float32(1e-6), True),
        ("rtol", 1, True),
        ("rtol", "x", False),
        ("rho", "abc", False),
        ("gx", [[1.0, "a"]], False),
    ],
)
def test_scalar_and_array_conversions(accel, rule8, name, value, ok):
    kwargs = batch_kwargs(rule8, **{name: value})
    if ok:
        out = accel.near_interface_six_batch(**kwargs)
        assert out.shape == (2, 6)
    else:
        with pytest.raises(TypeError):
            accel.near_interface_six_batch(**kwargs)


def test_numeric_kinds_convert_to_the_same_values(accel, rule8):
    ref = accel.near_interface_six_batch(**batch_kwargs(rule8, k_m=2.0 + 0j))
    np.testing.assert_array_equal(accel.near_interface_six_batch(**batch_kwargs(rule8, k_m=2)), ref)
    ref = accel.near_interface_six_batch(**batch_kwargs(rule8, k_m=1.5 + 0j))
    np.testing.assert_array_equal(accel.near_interface_six_batch(**batch_kwargs(rule8, k_m=1.5)), ref)


def test_array_likes_are_converted_and_never_written(accel, rule8):
    base = batch_kwargs(rule8)
    ref = accel.near_interface_six_batch(**base)
    wide = np.zeros(4)
    wide[::2] = base["rho"]
    variants = [
        {"rho": base["rho"].tolist()},
        {"rho": wide[::2]},                               # non-contiguous view
        {"z": tuple(base["z"]), "zp": base["zp"].astype(">f8")},  # byte-swapped dtype
        {"rho": np.array([0.5, 2.0], dtype=np.float32)},  # both exactly representable
        {"gx": tuple(base["gx"])},
    ]
    for v in variants:
        kwargs = dict(base, **v)
        snapshot = {k: np.array(a, copy=True) for k, a in kwargs.items() if isinstance(a, np.ndarray)}
        np.testing.assert_array_equal(accel.near_interface_six_batch(**kwargs), ref)
        for k, a in snapshot.items():
            np.testing.assert_array_equal(kwargs[k], a)
    as_int = accel.near_interface_six_batch(**dict(base, rho=np.array([1, 2], dtype=np.int64)))
    np.testing.assert_array_equal(
        as_int, accel.near_interface_six_batch(**dict(base, rho=np.array([1.0, 2.0]))))


def misaligned(a):
    """The same values in an array one byte off alignment, as NumPy makes
    over a byte buffer (unpickling, for example): contiguous, not aligned."""
    a = np.ascontiguousarray(a)
    out = np.frombuffer(b"\0" + a.tobytes(), dtype=a.dtype, offset=1)
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


def test_misaligned_arrays_are_copied_not_read_in_place(accel, rule8):
    """Every array argument may arrive misaligned; the entries see aligned
    copies (the sanitizer run would stop on a misaligned read) and give the
    same bits."""
    gx, gw = rule8
    rho, z, zp = np.array([0.5, 2.0]), np.array([0.1, 0.0]), np.array([-0.2, 0.0])
    want = accel.near_interface_six_batch(1.0, 1.5 - 0.01j, rho, z, zp, 1e-8, 10.0, 40, 0.3, gx, gw)
    got = accel.near_interface_six_batch(1.0, 1.5 - 0.01j, misaligned(rho), misaligned(z),
                                         misaligned(zp), 1e-8, 10.0, 40, 0.3, misaligned(gx),
                                         misaligned(gw))
    assert np.array_equal(got.view(np.uint64), want.view(np.uint64))
    off = np.array([0, 1, 2], dtype=np.int64)
    want = accel.near_interface_six_columns(1.0, 1.5 - 0.01j, rho, off, z, zp, 10.0, 3, 0.3, 0, gx, gw)
    got = accel.near_interface_six_columns(1.0, 1.5 - 0.01j, misaligned(rho), misaligned(off),
                                           misaligned(z), misaligned(zp), 10.0, 3, 0.3, 0,
                                           misaligned(gx), misaligned(gw))
    assert np.array_equal(got.view(np.uint64), want.view(np.uint64))


def test_scalar_rho_fails_in_the_entry_not_in_conversion(accel, rule8):
    with pytest.raises(ValueError, match=r"^array has incorrect number of dimensions: 0; expected 1$"):
        accel.near_interface_six_batch(**batch_kwargs(rule8, rho=2.0))


def test_errors_leave_no_partial_state(accel, rule8):
    # a failing call followed by a good one gives exactly the good result
    good = accel.near_interface_six_batch(**batch_kwargs(rule8))
    with pytest.raises(ValueError):
        accel.near_interface_six_batch(**batch_kwargs(rule8, z=np.array([0.2, -1.0])))
    np.testing.assert_array_equal(accel.near_interface_six_batch(**batch_kwargs(rule8)), good)
