"""near_interface_accel refuses what the extension would quietly get wrong,
before the extension is called at all: a value out of range is a ValueError
naming the argument (and for arrays the first bad index), its value and the
valid range; an argument of the wrong kind is a TypeError naming it and the
type it got.  Inputs the layer lets through reach the extension's own
documented outcomes (NaN rows), the source point itself becomes a NaN row
with a warning, and empty inputs give empty results of the right shape."""

from __future__ import annotations

import decimal
import fractions
import math
import re

import warnings

import numpy as np
import pytest

K = 2 * math.pi
GEOMETRY = dict(rho=np.array([0.0, 1.0, 3.0]), z=np.array([0.5, 0.0, 0.2]),
                zp=np.array([-0.1, 0.0, -0.3]))

# (name, function, overrides, (argument shown, value shown, range fragment)).
# The first group are inputs with which the raw extension returns wrong
# numbers or does not return (measured against the reference cases: README,
# "The raw extension").
REFUSED = [
    ("depth 0 (error up to 100)", "batch", dict(depth=0), ("depth", "0", "[8, 24]")),
    ("lam_mult 0.5 (cut inside the branch points)", "both", dict(lam_mult=0.5),
     ("lam_mult", "0.5", "[1.25, 1000]")),
    ("rtol and lam_mult swapped", "batch", dict(rtol=10.0, lam_mult=1e-8), ("rtol", "10.0", "[1e-14, 1)")),
    ("negative k_p", "both", dict(k_p=-K), ("k_p", repr(-K), "> 0")),
    ("k_p zero", "both", dict(k_p=0.0), ("k_p", "0.0", "> 0")),
    ("k_p infinite", "both", dict(k_p=math.inf), ("k_p", "inf", "finite")),
    ("k_p NaN", "both", dict(k_p=math.nan), ("k_p", "nan", "finite")),
    ("k_m with gain (Im > 0)", "both", dict(k_m=1.5 * K + 0.1j), ("k_m", "(9.42477796076938+0.1j)", "Im k_m <= 0")),
    ("k_m negated", "both", dict(k_m=-1.5 * K + 0.1j), ("k_m", "(-9.42477796076938+0.1j)", "Re k_m >= 0")),
    ("k_m negative real part", "both", dict(k_m=-1.5 * K - 0.1j), ("k_m", "(-9.42477796076938-0.1j)", "Re k_m >= 0")),
    ("k_m infinite", "both", dict(k_m=complex(math.inf, 0.0)), ("k_m", "(inf+0j)", "finite")),
    ("k_m NaN", "both", dict(k_m=complex(1.0, math.nan)), ("k_m", "(1+nanj)", "finite")),
    ("rtol zero (never met)", "both", dict(rtol=0.0), ("rtol", "0.0", "[1e-14, 1)")),
    ("rtol negative", "both", dict(rtol=-1e-8), ("rtol", "-1e-08", "[1e-14, 1)")),
    ("rtol 1e-16 (never met)", "both", dict(rtol=1e-16, depth=40), ("rtol", "1e-16", "[1e-14, 1)")),
    ("rtol NaN", "both", dict(rtol=math.nan), ("rtol", "nan", "[1e-14, 1)")),
    ("depth 40 (hours per point at an unmet rtol)", "batch", dict(depth=40), ("depth", "40", "[8, 24]")),
    ("lam_mult NaN", "both", dict(lam_mult=math.nan), ("lam_mult", "nan", "[1.25, 1000]")),
    ("lam_mult huge", "both", dict(lam_mult=1e300), ("lam_mult", "1e+300", "[1.25, 1000]")),
    ("detour zero", "both", dict(detour=0.0), ("detour", "0.0", "[0.01, 5]")),
    ("detour huge (J0 grows like e^detour)", "both", dict(detour=50.0), ("detour", "50.0", "[0.01, 5]")),
    ("order 1", "both", dict(order=1), ("order", "1", "[4, 32]")),
    ("order 100", "both", dict(order=100), ("order", "100", "[4, 32]")),
    ("p 13", "columns", dict(p=13), ("p", "13", "[0, 12]")),
    ("p negative", "columns", dict(p=-1), ("p", "-1", "[0, 12]")),
    ("p unknown word", "columns", dict(p="fast"), ("p", "'fast'", '"auto"')),
    ("n_threads negative", "both", dict(n_threads=-1), ("n_threads", "-1", "[0, 2147483647]")),
    ("complex k_p with loss", "both", dict(k_p=complex(K, -0.1)), ("k_p", f"({K}-0.1j)", "real")),
    ("complex k_p with a NaN imaginary part", "both", dict(k_p=complex(K, math.nan)),
     ("k_p", "nanj", "imaginary part is 0")),
    # geometry
    ("z below the interface", "both", dict(z=np.array([0.5, -0.25, 0.2])), ("z[1]", "-0.25", ">= 0")),
    ("zp above the interface", "both", dict(zp=np.array([[-0.1, 0.0, 0.5]])), ("zp[0, 2]", "0.5", "<= 0")),
    ("scalar zp above", "both", dict(zp=0.5), ("zp", "0.5", "<= 0")),
    ("NaN z (the extension would not say where)", "both", dict(z=np.array([[0.5], [np.nan]])),
     ("z[1, 0]", "nan", ">= 0 (and not NaN)")),
    ("NaN zp", "both", dict(zp=np.array([0.0, -0.1, np.nan])), ("zp[2]", "nan", "<= 0 (and not NaN)")),
    ("scalar NaN z", "both", dict(z=np.nan), ("z =", "nan", ">= 0")),
    ("z -inf", "both", dict(z=np.array([0.5, -np.inf, 0.2])), ("z[1]", "-inf", ">= 0")),
    ("negative rho", "both", dict(rho=np.array([0.0, -1.0, 3.0])), ("rho[1]", "-1.0", ">= 0")),
    ("rho -inf", "both", dict(rho=-np.inf), ("rho", "-inf", ">= 0")),
]

# (name, function, overrides, (argument shown, type shown)): arguments of the
# wrong kind.  float("1.5") would have taken the strings.
WRONG_TYPE = [
    ("k_p a string", "both", dict(k_p="6.28"), ("k_p must be a number", "str '6.28'")),
    ("k_p a bool", "both", dict(k_p=True), ("k_p must be a number", "bool True")),
    ("k_p None", "both", dict(k_p=None), ("k_p must be a number", "NoneType None")),
    ("k_p a one-element array", "both", dict(k_p=np.array([K])), ("k_p must be a number", "ndarray")),
    ("k_m a string", "both", dict(k_m="9.4-0.1j"), ("k_m must be a number", "str '9.4-0.1j'")),
    ("k_m a NumPy bool", "both", dict(k_m=np.bool_(True)), ("k_m must be a number", "bool")),
    ("rtol a string", "both", dict(rtol="1e-8"), ("rtol must be a real number", "str '1e-8'")),
    ("rtol a Decimal", "both", dict(rtol=decimal.Decimal("1e-8")), ("rtol must be a real number", "Decimal")),
    ("rtol complex", "both", dict(rtol=1e-8 + 0j), ("rtol must be a real number", "complex")),
    ("rtol a bool", "both", dict(rtol=True), ("rtol must be a real number", "bool True")),
    ("lam_mult a string", "both", dict(lam_mult="10"), ("lam_mult must be a real number", "str '10'")),
    ("detour a string", "both", dict(detour="0.3"), ("detour must be a real number", "str '0.3'")),
    ("depth a float", "batch", dict(depth=20.0), ("depth must be an integer", "float 20.0")),
    ("depth a string", "batch", dict(depth="20"), ("depth must be an integer", "str '20'")),
    ("order a float", "batch", dict(order=8.0), ("order must be an integer", "float 8.0")),
    ("order a bool", "batch", dict(order=True), ("order must be an integer", "bool True")),
    ("columns' order a float", "columns", dict(order=8.0), ("order must be None or an integer", "float 8.0")),
    ("columns' order a bool", "columns", dict(order=True), ("order must be None or an integer", "bool True")),
    ("p a float", "columns", dict(p=5.0), ('p must be "auto" or an integer', "float 5.0")),
    ("p None", "columns", dict(p=None), ('p must be "auto" or an integer', "NoneType None")),
    ("n_threads a string", "both", dict(n_threads="2"), ("n_threads must be an integer", "str '2'")),
    ("n_threads a float", "batch", dict(n_threads=2.0), ("n_threads must be an integer", "float 2.0")),
    ("full_output not a flag", "columns", dict(full_output="yes"), ("full_output must be True or False", "str 'yes'")),
    ("progress not a flag", "both", dict(progress=1), ("progress must be True or False", "int 1")),
    ("client not a Client", "both", dict(client="tcp://127.0.0.1:8786"),
     ("client must be None or a dask.distributed.Client", "str 'tcp://127.0.0.1:8786'")),
    ("complex rho", "both", dict(rho=np.array([1 + 1j])), ("rho must hold real numbers", "dtype complex128")),
    ("bool z", "both", dict(z=np.array([True, False, True])), ("z must hold real numbers", "dtype bool")),
    ("strings for zp", "both", dict(zp=["-0.1", "0", "0"]), ("zp must hold real numbers", "dtype <U4")),
    ("None in rho", "both", dict(rho=[1.0, None, 2.0]), ("rho must hold real numbers", "dtype object")),
]


def call(nia, which, **over):
    kw = dict(k_p=K, k_m=1.5 * K + 0j, **GEOMETRY)
    kw.update(over)
    if which == "columns":
        return nia.six_columns(**kw)
    return nia.six_batch(**kw)


def functions(which):
    return ["batch", "columns"] if which == "both" else [which]


@pytest.mark.parametrize("name, which, over, shown", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals_name_argument_value_and_range(nia, calls, name, which, over, shown):
    arg, value, valid = shown
    for fn in functions(which):
        if fn == "columns":
            over = {k: v for k, v in over.items() if k != "depth"}
        with pytest.raises(ValueError) as err:
            call(nia, fn, **over)
        msg = str(err.value)
        assert msg.startswith(arg) and value in msg and valid in msg, msg
    assert calls == []          # nothing reached the extension


@pytest.mark.parametrize("name, which, over, shown", WRONG_TYPE, ids=[c[0] for c in WRONG_TYPE])
def test_arguments_of_the_wrong_kind_are_type_errors(nia, calls, name, which, over, shown):
    start, got = shown
    for fn in functions(which):
        with pytest.raises(TypeError) as err:
            call(nia, fn, **over)
        msg = str(err.value)
        assert msg.startswith(start) and got in msg, msg
    assert calls == []


NUMERIC_FORMS = [
    ("k_p", complex(K, 0.0)), ("k_p", complex(K, -0.0)), ("k_p", np.complex128(K)), ("k_p", np.array(K)),
    ("k_m", np.complex128(1.5 * K - 0.1j)), ("k_m", np.array(1.5 * K - 0.1j)),
    ("rtol", np.array(1e-9)), ("lam_mult", np.int32(4)), ("lam_mult", fractions.Fraction(4)),
    ("detour", fractions.Fraction(3, 10)), ("depth", np.uint8(16)), ("order", np.array(8)),
    ("p", np.int16(4)), ("n_threads", np.array(1)),
]


def test_numbers_in_any_numeric_form_give_the_same_bits(nia):
    """NumPy scalars, 0-d arrays, fractions, and a complex k_p whose
    imaginary part is 0 (of either sign) are the numbers they hold."""
    rho, z = np.array([0.0, 1.0]), np.array([0.3, 0.1])

    def both(**over):
        media = dict(k_p=K, k_m=1.5 * K - 0.1j)
        batch = dict(rtol=1e-9, lam_mult=4.0, depth=16, detour=0.3, order=8, n_threads=1)
        cols = dict(p=4, lam_mult=4.0, detour=0.3, order=8, n_threads=1)
        for kw in (media, batch, cols):
            kw.update((k, v) for k, v in over.items() if k in kw)
        return (nia.six_batch(media["k_p"], media["k_m"], rho, z, -0.1, **batch).tobytes(),
                nia.six_columns(media["k_p"], media["k_m"], rho, z, -0.1, **cols).tobytes())

    want = both()
    for name, value in NUMERIC_FORMS:
        assert both(**{name: value}) == want, (name, value)
    assert nia.lam_mult_bound(complex(K, 0.0), np.array(10 * K)) == nia.lam_mult_bound(K, 10 * K)


def test_lam_mult_bound_follows_a_plasmon_pole(nia):
    # Dielectrics: 1.25 (the branch points are at most k_max); a metal whose
    # |k_m| is far beyond its singularities: the head end 1.1.
    assert nia.lam_mult_bound(K, 1.5 * K) == pytest.approx(1.25)
    assert nia.lam_mult_bound(K, 10 * K) == pytest.approx(1.25)
    assert nia.lam_mult_bound(K, K * np.sqrt(-10 - 1j)) == pytest.approx(1.1)
    # Near the plasmon resonance eps = -1 the pole lam_sp = k_p sqrt(eps/(1 + eps))
    # moves out beyond k_max, and the cut must follow it.
    eps = -1.02 - 0.02j
    k_m = K * np.sqrt(eps)
    lam_sp = K * np.sqrt(eps / (1 + eps))
    assert nia.lam_mult_bound(K, k_m) == pytest.approx(1.25 * lam_sp.real / abs(k_m))
    assert nia.lam_mult_bound(K, k_m) > 5
    with pytest.raises(ValueError, match=rf"lam_mult = 5\.0 is out of range.*Re lam_sp = {lam_sp.real:.6g}"):
        nia.six_batch(K, k_m, 1.0, 0.1, 0.0, lam_mult=5.0)
    # at eps = -1 exactly D = k_p^2 (gamma_m - gamma_p) never vanishes: no pole
    assert nia.lam_mult_bound(K, -1j * K) == 1.25


@pytest.mark.parametrize("bound_media", [(K, 1.5 * K + 0j), (K, K * np.sqrt(-2 - 0.2j)), (1.0, 10 - 0.1j)])
def test_the_smallest_accepted_cut_is_accurate(nia, rule8, accel, bound_media):
    """At the bound itself both paths agree with a cut ten times further out."""
    k_p, k_m = bound_media
    low = nia.lam_mult_bound(k_p, k_m)
    rho, z, zp = np.array([0.0, 1.0, 3.0]), np.array([0.3, 0.0, 0.2]), np.array([-0.2, 0.0, 0.0])
    far = nia.six_batch(k_p, k_m, rho, z, zp, rtol=1e-11, lam_mult=10.0)
    scale = np.abs(far).max(axis=1)
    for got in (nia.six_batch(k_p, k_m, rho, z, zp, rtol=1e-10, lam_mult=low),
                nia.six_columns(k_p, k_m, rho, z, zp, p=7, lam_mult=low)):
        assert np.all(np.abs(got - far).max(axis=1) <= 1e-10 * scale)


def test_shapes_that_do_not_broadcast(nia, calls):
    for fn in ("batch", "columns"):
        with pytest.raises(ValueError, match=re.escape("rho, z and zp do not broadcast together: "
                                                       "shapes (3,), (2,) and (3,)")):
            call(nia, fn, z=np.array([0.1, 0.2]))
    with pytest.raises(ValueError, match=r"^z cannot be made into an array: "):
        call(nia, "batch", z=[[0.1], [0.2, 0.3]])
    assert calls == []


@pytest.mark.parametrize("shape_in, shape_out", [
    (dict(rho=np.zeros(0)), (0,)),
    (dict(rho=np.zeros((3, 0)), z=0.1, zp=0.0), (3, 0)),
    (dict(rho=np.zeros(0), z=np.zeros((2, 1)), zp=0.0), (2, 0)),
])
def test_empty_inputs_give_empty_results(nia, calls, shape_in, shape_out):
    kw = dict(z=np.zeros(0), zp=np.zeros(0), **shape_in) if "z" not in shape_in else shape_in
    batch = nia.six_batch(K, 1.5 * K, **kw)
    values, error, p_used, order_used = nia.six_columns(K, 1.5 * K, **kw, full_output=True)
    assert batch.shape == values.shape == shape_out + (6,)
    assert batch.dtype == values.dtype == np.complex128
    assert error.shape == p_used.shape == order_used.shape == shape_out
    assert error.dtype == np.float64 and p_used.dtype.kind == order_used.dtype.kind == "i"
    assert calls == []


def test_nan_height_is_refused_by_name_and_index_before_any_work(nia, calls):
    z = np.full(2000, 0.5)
    z[1500] = np.nan
    for fn in ("batch", "columns"):
        with pytest.raises(ValueError, match=r"^z\[1500\] = nan is out of range: z \(observation height\) "
                                             r"must be >= 0 \(and not NaN\)"):
            call(nia, fn, rho=1.0, z=z, zp=0.0)
    assert calls == []


def test_nan_and_infinite_geometry_reach_the_extension(nia, accel):
    """A NaN rho gives a NaN row on both paths (the extension's outcome), an
    infinite height or rho whatever the extension gives for that point; a
    rho that is not finite is warned about, as the source point is."""
    gx, gw = nia.gauss_rule(8)
    rho = np.array([1.0, np.nan, np.inf, 2.0, 1.0])
    z = np.array([0.2, 0.2, 0.2, np.inf, 0.0])
    zp = np.array([0.0, 0.0, 0.0, 0.0, -np.inf])
    k_m = 1.5 * K + 0j
    want_b = accel.near_interface_six_batch(K, k_m, rho, z, zp, 1e-8, 10.0, 20, 0.3,
                                            *nia.gauss_rule(nia.BATCH_ORDER))
    not_finite = r"2 of 5 points have a rho that is not finite .* \(the first at index \(1,\)"
    with pytest.warns(nia.AccuracyWarning, match=not_finite):
        got_b = nia.six_batch(K, k_m, rho, z, zp, lam_mult=10.0)
    # the same bits, NaN payloads aside
    assert np.array_equal(got_b, want_b, equal_nan=True)
    finite = np.isfinite(want_b)
    assert np.array_equal(got_b[finite].view(np.uint64), want_b[finite].view(np.uint64))
    assert np.isnan(got_b[1]).all()
    for i in range(5):
        alone = accel.near_interface_six_columns(K, k_m, rho[i:i + 1], [0, 1], z[i:i + 1], zp[i:i + 1],
                                                 10.0, 4, 0.3, 0, gx, gw)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = nia.six_columns(K, k_m, rho[i:i + 1], z[i:i + 1], zp[i:i + 1], p=4)
        assert np.array_equal(np.isnan(got), np.isnan(alone)), i
        assert [str(w.message).split(":")[0] for w in caught] == (
            ["1 of 1 points have a rho that is not finite (NaN or infinite)"]
            if i in (1, 2) else []), i
    with pytest.warns(nia.AccuracyWarning, match=not_finite):
        values, error, p_used, order_used = nia.six_columns(K, k_m, rho, z, zp, full_output=True)
    # the NaN row stops at the first rung of the ladder
    assert np.isnan(values[1]).all() and np.isnan(error[1])
    assert (order_used[1], p_used[1]) == nia._ladder.LADDER[0]


def test_source_point_is_a_nan_row_and_the_rest_of_the_map_is_computed(nia):
    """A grid over rho and z with the source on the interface holds the
    source point itself twice (rho = 0, z = 0 in both rows of zp = 0).  Those
    rows are NaN, the warning says how many and where the first is, and the
    other points get the bits they get without the source points, on both
    paths; the extension never sees R = 0 (it would refuse the whole call)."""
    rho = np.array([[0.0, 1.0, 0.0, 2.5], [1.0, 0.0, -0.0, 0.0]])
    z = np.array([[0.0, 0.0, 0.2, 0.0], [0.3, 0.1, 0.0, 0.2]])
    zp = np.array([[0.0], [-0.0]])
    source = np.zeros(rho.shape, dtype=bool)
    source[0, 0] = source[1, 2] = True
    off = ~source
    k_m = 1.5 * K - 0.2j
    message = (r"^2 of 8 points put the observer on the source \(rho = 0, z = zp = 0: R = 0\), where the "
               r"integrals diverge; their rows are NaN \(the first at index \(0, 0\) of the broadcast "
               r"shape \(2, 4\)\)$")
    zp_b = np.broadcast_to(zp, rho.shape)
    for fn, kw in ((nia.six_batch, {}), (nia.six_columns, dict(full_output=True))):
        with pytest.warns(nia.SourcePointWarning, match=message) as rec:
            got = fn(K, k_m, rho, z, zp, **kw)
        assert len(rec) == 1 and rec[0].filename == __file__
        assert issubclass(nia.SourcePointWarning, RuntimeWarning)
        alone = fn(K, k_m, rho[off], z[off], zp_b[off], **kw)
        if kw:
            (got, error, p_used, order_used), (alone, error_alone, p_alone, o_alone) = got, alone
            assert error.shape == p_used.shape == order_used.shape == rho.shape
            assert np.isnan(error[source]).all() and (p_used[source] == -1).all()
            assert (order_used[source] == 0).all() and (o_alone > 0).all()
            assert error[off].tobytes() == error_alone.tobytes()
            assert p_used[off].tobytes() == p_alone.tobytes()
            assert order_used[off].tobytes() == o_alone.tobytes()
        assert got.shape == rho.shape + (6,)
        assert np.isnan(got[source].real).all() and np.isnan(got[source].imag).all()
        assert got[off].tobytes() == alone.tobytes() and np.isfinite(alone).all()


def test_a_map_of_source_points_only_makes_no_call(nia, calls):
    for fn in (nia.six_batch, nia.six_columns):
        with pytest.warns(nia.SourcePointWarning, match=r"^3 of 3 points .* index \(0,\) of the "):
            got = fn(K, K, np.zeros(3), 0.0, 0.0)
        assert got.shape == (3, 6) and np.isnan(got).all()
    for p in ("auto", 5):
        with pytest.warns(nia.SourcePointWarning, match=r"^1 of 1 points .* index \(\) of the "):
            values, error, p_used, order_used = nia.six_columns(K, K, 0.0, 0.0, 0.0, p=p,
                                                                full_output=True)
        assert values.shape == (6,) and np.isnan(values).all()
        assert np.isnan(error) and p_used == -1 and order_used == 0
        assert error.shape == p_used.shape == order_used.shape == ()
    assert calls == []


def test_the_source_point_warning_can_refuse_the_map_before_any_work(nia, calls):
    # this suite turns warnings into errors, as a caller may
    for fn in (nia.six_batch, nia.six_columns):
        with pytest.raises(nia.SourcePointWarning):
            fn(K, K, np.array([1.0, 0.0]), 0.0, 0.0)
    assert calls == []
