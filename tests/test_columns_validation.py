"""near_interface_six_columns: argument conversion of the column-only
parameters, the fixed order of its input checks with their exact messages,
and what is (not) looked at or touched while checking."""

from __future__ import annotations

import numpy as np
import pytest

from helpers import (
    COLUMNS_1D as DIMS,
    DIST,
    HEIGHT,
    MONOTONE,
    OFFSETS_LEN,
    P_RANGE,
    RULE,
    SPAN,
    Z_ZP_SAME as SAME,
)

NAN = float("nan")
INF = float("inf")


def call(accel, rule, rho, offsets, z, zp, **over):
    gx, gw = rule
    kw = dict(k_p=1.0, k_m=1.5 + 0j, rho=rho, offsets=offsets, z=z, zp=zp, lam_mult=10.0, p=2,
              detour=0.3, n_threads=0, gx=gx, gw=gw)
    kw.update(over)
    return accel.near_interface_six_columns(**kw)


def f(values):
    return np.array(values, dtype=float)


def i(values):
    return np.array(values, dtype=np.int64)


# One good column of two members, used as the base that each case spoils.
GOOD = dict(rho=f([1.0]), offsets=i([0, 2]), z=f([0.5, 0.0]), zp=f([-0.5, 0.0]))
M2 = np.ones((1, 1))

CASES = [
    # name, replacements of GOOD (plus call overrides), expected message
    # -- dimensions of the four geometry arrays come first, before any length
    ("rho 2-D", dict(rho=M2), DIMS),
    ("rho scalar", dict(rho=1.0), DIMS),
    ("offsets 2-D", dict(offsets=np.zeros((1, 2), np.int64)), DIMS),
    ("offsets scalar", dict(offsets=np.int64(0)), DIMS),
    ("z 2-D", dict(z=np.ones((2, 1))), DIMS),
    ("zp 3-D", dict(zp=np.zeros((2, 1, 1))), DIMS),
    ("zp 2-D beats a bad offsets length", dict(zp=np.zeros((2, 1)), offsets=i([0, 1, 2])), DIMS),
    # -- then len(offsets) = len(rho) + 1
    ("offsets one short", dict(offsets=i([2])), OFFSETS_LEN),
    ("offsets one long", dict(offsets=i([0, 1, 2])), OFFSETS_LEN),
    ("offsets length beats z/zp lengths", dict(offsets=i([0, 2, 2]), zp=f([0.0])), OFFSETS_LEN),
    # -- then len(z) = len(zp)
    ("zp short", dict(zp=f([0.0])), SAME),
    ("z/zp lengths beat the span", dict(zp=f([0.0]), offsets=i([1, 2])), SAME),
    # -- then the span, before monotonicity is looked at
    ("first offset not 0", dict(offsets=i([1, 2])), SPAN),
    ("last offset short of n", dict(offsets=i([0, 1])), SPAN),
    ("last offset beyond n", dict(offsets=i([0, 3])), SPAN),
    ("span before monotonicity", dict(rho=f([1.0, 1.0]), offsets=i([1, 0, 5])), SPAN),
    # -- then monotonicity, every step
    ("a step down", dict(rho=f([1, 1, 1]), offsets=i([0, 3, 2, 5]), z=f([1.0] * 5), zp=f([0.0] * 5)),
     MONOTONE),
    ("a negative interior offset", dict(rho=f([1, 1]), offsets=i([0, -1, 2])), MONOTONE),
    ("an interior offset far beyond n", dict(rho=f([1, 1]), offsets=i([0, 2**62, 2])), MONOTONE),
    # -- then the Gauss rule (the wrong number of dimensions included)
    ("gx and gw of different lengths", dict(gx=f([0.0, 0.5]), gw=f([2.0])), RULE),
    ("empty rule", dict(gx=f([]), gw=f([])), RULE),
    ("gx 2-D", dict(gx=np.zeros((1, 1)), gw=f([2.0])), RULE),
    ("gw scalar", dict(gx=f([0.0]), gw=2.0), RULE),
    ("monotonicity before the rule", dict(rho=f([1, 1]), offsets=i([0, 3, 2]), gx=f([])), MONOTONE),
    # -- then p, the whole range 0..20
    ("p = -1", dict(p=-1), P_RANGE),
    ("p = 21", dict(p=21), P_RANGE),
    ("p = -2**31", dict(p=-(2**31)), P_RANGE),
    ("p = 2**31 - 1", dict(p=2**31 - 1), P_RANGE),
    ("rule before p", dict(p=21, gw=f([1.0, 1.0])), RULE),
    ("p before the members", dict(p=21, z=f([-1.0, 0.0])), P_RANGE),
    # -- then member by member in column order: heights, then distance
    ("z below the interface", dict(z=f([0.5, -1e-300])), HEIGHT),
    ("zp above the interface", dict(zp=f([1e-300, 0.0])), HEIGHT),
    ("NaN z", dict(z=f([NAN, 0.5])), HEIGHT),
    ("NaN zp", dict(zp=f([-0.5, NAN])), HEIGHT),
    ("R = 0 on the axis", dict(rho=f([0.0])), DIST),
    ("negative rho although z - zp + rho > 0", dict(rho=f([-1.0]), z=f([5.0, 5.0]), zp=f([-5.0, -5.0])),
     DIST),
    ("-0.0 counts as on the interface", dict(rho=f([0.0]), z=f([-0.0, 1.0]), zp=f([0.0, 0.0])), DIST),
    ("heights before distance at one member", dict(rho=f([-1.0]), z=f([-1.0, 1.0])), HEIGHT),
    ("an earlier distance beats a later height",
     dict(rho=f([0.0, 1.0]), offsets=i([0, 1, 2]), z=f([0.0, -1.0]), zp=f([0.0, 0.0])), DIST),
    ("an earlier height beats a later distance",
     dict(rho=f([1.0, 0.0]), offsets=i([0, 1, 2]), z=f([-1.0, 0.0]), zp=f([0.0, 0.0])), HEIGHT),
    ("last member of the last column",
     dict(rho=f([1.0, 2.0, 0.0]), offsets=i([0, 2, 4, 5]), z=f([1, 1, 1, 1, 0]), zp=f([0] * 5)), DIST),
    ("a column after empty ones",
     dict(rho=f([NAN, -5.0, -1.0]), offsets=i([0, 0, 0, 2])), DIST),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_first_violation_in_fixed_order(accel, rule8, case):
    _, replaced, message = case
    args = dict(GOOD)
    over = {}
    for key, value in replaced.items():
        (args if key in GOOD else over)[key] = value
    if "gx" in over and "gw" not in over:
        over["gw"] = rule8[1]
    snapshot = {k: np.array(v, copy=True) for k, v in {**args, **over}.items()
                if isinstance(v, np.ndarray)}
    with pytest.raises(ValueError) as info:
        call(accel, rule8, **args, **over)
    assert str(info.value) == message
    # the caller's arrays (used by the entry without a copy) are untouched
    for key, before in snapshot.items():
        after = {**args, **over}[key]
        np.testing.assert_array_equal(after, before, strict=True)


@pytest.mark.parametrize("p", [0, 20])
def test_both_ends_of_the_p_range_pass_validation(accel, rule8, p):
    # with p accepted the checks go on to the members: the member error shows
    # that p itself was fine
    with pytest.raises(ValueError, match=f"^{HEIGHT}$"):
        call(accel, rule8, f([1.0]), i([0, 1]), f([-1.0]), f([0.0]), p=p)
    # and a call with no members at all succeeds at either end
    out = call(accel, rule8, f([]), i([0]), f([]), f([]), p=p)
    assert out.shape == (0, 6)


@pytest.mark.parametrize(
    "rho, offsets",
    [
        ([], [0]),                        # no columns at all
        ([5.0, NAN, -1.0], [0, 0, 0, 0]),  # only empty columns, any rho
        ([-INF, INF], [0, 0, 0]),
    ],
)
def test_no_members_returns_an_empty_result(accel, rule8, rho, offsets):
    out = call(accel, rule8, f(rho), i(offsets), f([]), f([]))
    assert out.shape == (0, 6) and out.dtype == np.complex128


def test_rho_of_an_empty_column_is_never_examined(accel, rule8):
    """Negative, NaN or infinite distances on columns that own no member are
    accepted and leave the other columns' rows exactly as they are alone."""
    z, zp = f([0.3, 0.0, 0.2]), f([-0.1, 0.0, 0.0])
    alone = call(accel, rule8, f([0.5, 2.0]), i([0, 1, 3]), z, zp)
    padded = call(accel, rule8, f([-1.0, 0.5, NAN, -INF, 2.0, -0.0]), i([0, 0, 1, 1, 1, 3, 3]), z, zp)
    np.testing.assert_array_equal(padded, alone, strict=True)


def test_nan_rho_passes_and_poisons_only_its_column(accel, rule8):
    z, zp = f([0.3, 0.1, 0.2, 0.0]), f([-0.1, -0.2, 0.0, 0.0])
    out = call(accel, rule8, f([0.5, NAN, 2.0]), i([0, 1, 3, 4]), z, zp)
    assert not np.isfinite(out[1:3]).any()
    others = call(accel, rule8, f([0.5, 2.0]), i([0, 1, 2]), z[[0, 3]], zp[[0, 3]])
    np.testing.assert_array_equal(out[[0, 3]], others, strict=True)


@pytest.mark.parametrize(
    "rho, z, zp",
    [
        ([0.0], [1e-300], [0.0]),   # on the axis just above the source
        ([1e-300], [0.0], [0.0]),   # on the interface just off the axis
        ([1.0], [-0.0], [-0.0]),    # signed zeros pass the height test
        ([0.0], [0.0], [-1e-300]),
    ],
)
def test_accepted_edge_members(accel, rule8, rho, z, zp):
    out = call(accel, rule8, f(rho), i([0, 1]), f(z), f(zp), p=0)
    assert out.shape == (1, 6) and out.dtype == np.complex128


def test_inputs_are_not_written_by_a_successful_call(accel, rule8):
    gx, gw = rule8
    args = dict(rho=f([0.0, 1.5]), offsets=i([0, 2, 3]), z=f([0.5, 0.1, 0.0]), zp=f([-0.1, 0.0, 0.0]))
    rule = dict(gx=np.array(gx), gw=np.array(gw))
    snapshot = {k: v.copy() for k, v in {**args, **rule}.items()}
    call(accel, rule8, **args, **rule)
    for key, before in snapshot.items():
        np.testing.assert_array_equal({**args, **rule}[key], before, strict=True)


# -- conversion of the column-only arguments (offsets: int64 array; p and
#    n_threads: 32-bit integers that refuse floats)

@pytest.mark.parametrize(
    "name, value, ok",
    [
        ("p", 2.0, False),                # a float is not an int, even when integral
        ("p", np.float64(2.0), False),
        ("p", np.int64(2), True),         # __index__ is enough
        ("p", True, True),                # bool is an int: p = 1
        ("p", 2**31, False),              # outside 32 bits: a conversion error, not "out of range"
        ("n_threads", 1.0, False),
        ("n_threads", np.int32(1), True),
        ("n_threads", -(2**31) - 1, False),
        ("offsets", [0.0, 1.0, 3.0], True),            # float values are cast to int64
        ("offsets", (0, 1, 3), True),
        ("offsets", np.array([0, 1, 3], np.int32), True),
        ("offsets", np.array([0, 1, 3], ">i8"), True),  # byte-swapped
        ("offsets", "abc", False),
        ("lam_mult", "10", False),
    ],
)
def test_column_argument_conversion(accel, rule8, name, value, ok):
    args = dict(rho=f([0.5, 2.0]), offsets=i([0, 1, 3]), z=f([0.2, 0.0, 0.3]), zp=f([-0.1, 0.0, -0.2]))
    over = {name: value}
    if name in args:
        args[name] = value
        over = {}
    if ok:
        out = call(accel, rule8, **args, **over)
        ref = call(accel, rule8, f([0.5, 2.0]), i([0, 1, 3]), f([0.2, 0.0, 0.3]), f([-0.1, 0.0, -0.2]),
                   **({"p": int(value)} if name == "p" else {}))
        np.testing.assert_array_equal(out, ref, strict=True)
    else:
        with pytest.raises(TypeError):
            call(accel, rule8, **args, **over)


def test_offsets_cast_from_floats_truncate(accel, rule8):
    """Forced casting to int64 truncates: 2.9 becomes 2 and decides where
    the column boundary falls."""
    args = dict(rho=f([0.5, 2.0]), z=f([0.2, 0.0, 0.3]), zp=f([-0.1, 0.0, -0.2]))
    cast = call(accel, rule8, offsets=np.array([0.0, 2.9, 3.0]), **args)
    exact = call(accel, rule8, offsets=i([0, 2, 3]), **args)
    np.testing.assert_array_equal(cast, exact, strict=True)


def test_errors_leave_no_partial_state(accel, rule8):
    args = dict(rho=f([0.5, 2.0]), offsets=i([0, 1, 3]), z=f([0.2, 0.0, 0.3]), zp=f([-0.1, 0.0, -0.2]))
    good = call(accel, rule8, **args)
    with pytest.raises(ValueError, match=f"^{HEIGHT}$"):
        call(accel, rule8, **dict(args, z=f([0.2, 0.0, -0.3])))
    np.testing.assert_array_equal(call(accel, rule8, **args), good, strict=True)
