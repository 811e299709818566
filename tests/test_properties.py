"""Properties of both entry points under random media, geometry and controls.

Every row is the contour integral of the six spectral components of its own
observation/source pair, so the rows must be independent of one another:
reordering or splitting the pairs may only move rows, never change a bit.
A column's rule depends on the column's distance and on the smallest
separation min(z - zp) of its members, not on their order, and every member
sum has a fixed order, so the same holds for whole columns, for members
inside a column, and for the thread count.  Valid media and geometry must give
finite integrals.  Invalid input is rejected before any work with the message
of the first broken check, in a fixed order; the expected message is modelled
here from that order and compared with what the module raises for calls
spoiled by randomly injected faults.

Random inputs are kept cheap: a 4-point Gauss-Legendre rule, rtol 1e-6, a
bisection budget of at most 20, lam_mult in 5..20, heights within 2 of the
interface, distances up to 5, and (z - zp) + rho >= 0.2 so that the decay
length of the rotated rays stays short."""

from __future__ import annotations

import cmath

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from helpers import (
    COLUMNS_1D as DIMS_COLS,
    DIMS as DIMS_BATCH,
    DIST,
    HEIGHT,
    MONOTONE,
    OFFSETS_LEN,
    P_RANGE,
    RULE,
    SAME as SAME_BATCH,
    SPAN,
    Z_ZP_SAME as SAME_COLS,
)

GX, GW = (np.ascontiguousarray(a) for a in np.polynomial.legendre.leggauss(4))
RTOL = 1e-6
NAN = float("nan")
INF = float("inf")

# Reproducible in CI, nothing written next to the sources.
COMPUTE = settings(max_examples=60, deadline=None, derandomize=True, database=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                                          HealthCheck.data_too_large])
CHECKS = settings(COMPUTE, max_examples=400)

# Messages of the input checks.


def bits(a):
    """Raw 64-bit patterns, so that NaNs and signed zeros compare exactly."""
    return np.ascontiguousarray(a).view(np.uint64)


def assert_same_bits(got, want):
    assert got.shape == want.shape
    np.testing.assert_array_equal(bits(got), bits(want))


# ------------------------------------------------------------------ strategies

def open_interval(lo, hi):
    return st.floats(lo, hi, exclude_min=True, exclude_max=True)


@st.composite
def media(draw):
    """k_p real; k_m a lossy dielectric, the same medium, or a lossy metal
    k_m = k_p sqrt(eps) with Re eps < -1, whose surface-plasmon pole of
    D = k_m^2 gamma_p + k_p^2 gamma_m lies just off the real axis."""
    k_p = draw(open_interval(0.5, 3.0))
    kind = draw(st.sampled_from(["dielectric", "same", "metal"]))
    if kind == "dielectric":
        k_m = complex(draw(open_interval(0.3, 5.0)),
                      draw(st.floats(-0.5, 0.0, exclude_min=True)))
    elif kind == "same":
        k_m = complex(k_p, 0.0)
    else:
        eps = complex(draw(open_interval(-10.0, -1.5)), draw(open_interval(-1.0, -0.01)))
        k_m = k_p * cmath.sqrt(eps)
    return k_p, k_m


above = st.one_of(st.sampled_from([0.0, -0.0]), st.floats(0.0, 2.0))   # z, on or above
below = st.one_of(st.just(0.0), st.floats(-2.0, 0.0))                  # zp, on or below
# On the axis, just off it, or at a modest distance.  Below about 1e-305 the
# Hankel weights of the rays are out of the special-function library's range
# (|lambda rho| under its underflow limit) and come back as NaN by design.
distances = st.one_of(st.just(0.0), st.sampled_from([1e-300, 1e-12]), st.floats(1e-3, 5.0))


def far_enough(rho, z, zp):
    return (z - zp) + rho >= 0.2


points = st.tuples(distances, above, below).filter(lambda t: far_enough(*t))


def members(rho):
    return st.tuples(above, below).filter(lambda m: far_enough(rho, *m))


@st.composite
def columns(draw, max_columns=5, max_size=6, min_columns=0):
    """A list of (rho, [(z, zp), ...]).  An empty column's distance is never
    looked at, so it may be anything, even one a member would be refused for."""
    out = []
    for _ in range(draw(st.integers(min_columns, max_columns))):
        size = draw(st.integers(0, max_size))
        if size == 0:
            out.append((draw(st.sampled_from([NAN, -1.0, -INF, 0.0, 2.5])), []))
        else:
            rho = draw(distances)
            out.append((rho, draw(st.lists(members(rho), min_size=size, max_size=size))))
    return out


batch_controls = st.fixed_dictionaries(dict(
    lam_mult=st.floats(5.0, 20.0), depth=st.integers(0, 20), detour=st.floats(0.0, 1.0)))
column_controls = st.fixed_dictionaries(dict(
    lam_mult=st.floats(5.0, 20.0), p=st.integers(0, 3), detour=st.floats(0.0, 1.0)))


# ------------------------------------------------------------------ callers

def batch(accel, medium, pts, controls):
    k_p, k_m = medium
    pts = list(pts)
    rho, z, zp = (np.array([t[i] for t in pts], dtype=float) for i in range(3))
    return accel.near_interface_six_batch(k_p=k_p, k_m=k_m, rho=rho, z=z, zp=zp, rtol=RTOL,
                                          gx=GX, gw=GW, **controls)


def pack(cols):
    rho = np.array([c[0] for c in cols], dtype=float)
    sizes = [len(c[1]) for c in cols]
    offsets = np.concatenate([[0], np.cumsum(sizes, dtype=np.int64)]).astype(np.int64)
    flat = [m for c in cols for m in c[1]]
    z = np.array([m[0] for m in flat], dtype=float)
    zp = np.array([m[1] for m in flat], dtype=float)
    return rho, offsets, z, zp


def starts(cols):
    return np.concatenate([[0], np.cumsum([len(c[1]) for c in cols])]).astype(int)


def column_call(accel, medium, cols, controls, n_threads=0):
    k_p, k_m = medium
    rho, offsets, z, zp = pack(cols)
    return accel.near_interface_six_columns(k_p=k_p, k_m=k_m, rho=rho, offsets=offsets, z=z, zp=zp,
                                            n_threads=n_threads, gx=GX, gw=GW, **controls)


# ------------------------------------------------- rows belong to their pairs

@COMPUTE
@given(medium=media(), controls=batch_controls,
       pts=st.lists(points, max_size=6), data=st.data())
def test_batch_rows_follow_any_permutation_of_the_points(accel, medium, controls, pts, data):
    order = data.draw(st.permutations(range(len(pts))), label="order")
    whole = batch(accel, medium, pts, controls)
    shuffled = batch(accel, medium, [pts[i] for i in order], controls)
    assert_same_bits(shuffled, whole[np.array(order, dtype=int)])


@COMPUTE
@given(medium=media(), controls=batch_controls,
       pts=st.lists(points, max_size=6), data=st.data())
def test_batch_split_in_two_calls_concatenates_to_the_same_bits(accel, medium, controls, pts,
                                                                data):
    cut = data.draw(st.integers(0, len(pts)), label="cut")
    whole = batch(accel, medium, pts, controls)
    parts = [batch(accel, medium, pts[:cut], controls), batch(accel, medium, pts[cut:], controls)]
    assert_same_bits(np.concatenate(parts), whole)


@COMPUTE
@given(medium=media(), controls=column_controls, cols=columns(), data=st.data())
def test_columns_reordering_columns_and_their_members_moves_rows_only(accel, medium, controls,
                                                                      cols, data):
    """Reordering a column's members leaves min(z - zp), hence its fixed
    rule and its factor table, unchanged; so only the rows move."""
    col_order = data.draw(st.permutations(range(len(cols))), label="column order")
    member_orders = [data.draw(st.permutations(range(len(c[1]))), label=f"members of {i}")
                     for i, c in enumerate(cols)]
    s = starts(cols)
    moved, rows = [], []
    for c in col_order:
        rho, ms = cols[c]
        moved.append((rho, [ms[j] for j in member_orders[c]]))
        rows.extend(s[c] + j for j in member_orders[c])
    whole = column_call(accel, medium, cols, controls)
    assert_same_bits(column_call(accel, medium, moved, controls), whole[np.array(rows, dtype=int)])


@COMPUTE
@given(medium=media(), controls=column_controls, cols=columns(), data=st.data())
def test_columns_shared_between_two_calls_give_the_same_bits(accel, medium, controls, cols, data):
    first = data.draw(st.lists(st.booleans(), min_size=len(cols), max_size=len(cols)),
                      label="goes to the first call")
    s = starts(cols)
    whole = column_call(accel, medium, cols, controls)
    joined = np.empty_like(whole)
    for side in (True, False):
        picked = [c for c in range(len(cols)) if first[c] == side]
        rows = [r for c in picked for r in range(s[c], s[c + 1])]
        joined[np.array(rows, dtype=int)] = column_call(accel, medium, [cols[c] for c in picked],
                                                        controls)
    assert_same_bits(joined, whole)


# ------------------------------------------------- valid input, finite integrals

@COMPUTE
@given(medium=media(), controls=batch_controls, pts=st.lists(points, min_size=1, max_size=6))
def test_batch_valid_media_and_geometry_give_finite_integrals(accel, medium, controls, pts):
    out = batch(accel, medium, pts, controls)
    assert out.shape == (len(pts), 6) and out.dtype == np.complex128
    assert np.isfinite(out).all()


@COMPUTE
@given(medium=media(), controls=column_controls, cols=columns(min_columns=1))
def test_columns_valid_media_and_geometry_give_finite_integrals(accel, medium, controls, cols):
    out = column_call(accel, medium, cols, controls)
    assert out.shape == (sum(len(c[1]) for c in cols), 6) and out.dtype == np.complex128
    assert np.isfinite(out).all()


# ------------------------------------------------- thread count

@COMPUTE
@given(medium=media(), controls=column_controls,
       cols=columns(max_columns=4, max_size=30, min_columns=1),
       n_threads=st.sampled_from([-3, 0, 1, 2, 3, 64]))
def test_columns_do_not_depend_on_the_thread_count(accel, medium, controls, cols, n_threads):
    """A column is a unit or is shared member-wise depending on the thread
    count; its rule and its fixed-order member sums are the same either way."""
    serial = column_call(accel, medium, cols, controls, n_threads=1)
    assert_same_bits(column_call(accel, medium, cols, controls, n_threads=n_threads), serial)


# ------------------------------------------------- first violation wins
#
# The expected message is computed from the final arguments by walking the
# checks in their fixed order; faults are injected into a valid call.

def rule_is_good(gx, gw):
    gx, gw = np.asarray(gx, dtype=float), np.asarray(gw, dtype=float)
    return gx.ndim == 1 and gw.ndim == 1 and len(gx) == len(gw) and len(gx) > 0


def point_violation(rho, z, zp):
    """Height test first (written so that a NaN height fails), then the
    distance R = (z - zp) + rho with ordered comparisons (a NaN rho passes)."""
    if not (z >= 0 and zp <= 0):
        return HEIGHT
    if rho < 0 or (z - zp) + rho <= 0:
        return DIST
    return None


def expected_batch_error(rho, z, zp, gx, gw):
    arrays = [np.asarray(a, dtype=float) for a in (rho, z, zp)]
    for a in arrays:
        if a.ndim != 1:
            return DIMS_BATCH.format(a.ndim)
    rho, z, zp = (a.tolist() for a in arrays)
    if not len(rho) == len(z) == len(zp):
        return SAME_BATCH
    if not rule_is_good(gx, gw):
        return RULE
    for r, a, b in zip(rho, z, zp):
        message = point_violation(r, a, b)
        if message:
            return message
    return None


def expected_column_error(rho, offsets, z, zp, p, gx, gw):
    rho, z, zp = (np.asarray(a, dtype=float) for a in (rho, z, zp))
    offsets = np.asarray(offsets, dtype=np.int64)
    if any(a.ndim != 1 for a in (rho, offsets, z, zp)):
        return DIMS_COLS
    if len(offsets) != len(rho) + 1:
        return OFFSETS_LEN
    if len(z) != len(zp):
        return SAME_COLS
    if offsets[0] != 0 or offsets[-1] != len(z):
        return SPAN
    if any(offsets[c + 1] < offsets[c] for c in range(len(rho))):
        return MONOTONE
    if not rule_is_good(gx, gw):
        return RULE
    if not 0 <= p <= 20:
        return P_RANGE
    for c in range(len(rho)):
        for j in range(offsets[c], offsets[c + 1]):
            message = point_violation(float(rho[c]), float(z[j]), float(zp[j]))
            if message:
                return message
    return None


# Fault generators: each draws a tagged tuple; `index` is reduced modulo the
# number of members, so a member fault on an empty call changes nothing.
SHAPES = st.sampled_from(["scalar", "row", "column", "cube"])
height_fault = st.tuples(st.just("height"), st.integers(0, 10**6), st.one_of(
    st.tuples(st.just("z"), st.sampled_from([-5e-324, -1e-300, -1.0, -INF, NAN])),
    st.tuples(st.just("zp"), st.sampled_from([5e-324, 1e-300, 1.0, INF, NAN]))))
distance_fault = st.tuples(st.just("distance"), st.integers(0, 10**6), st.one_of(
    st.tuples(st.just("negative"), st.sampled_from([-5e-324, -1e-300, -1.0, -INF])),
    st.tuples(st.just("coincident"), st.sampled_from([0.0, -0.0]), st.sampled_from([0.0, -0.0]),
              st.sampled_from([0.0, -0.0]))))
rule_fault = st.tuples(st.just("rule"), st.sampled_from(
    ["gx 2-D", "gw 2-D", "gx scalar", "gw scalar", "gx short", "gw short", "empty"]))


def reshape(a, shape):
    a = np.asarray(a)
    if shape == "scalar":
        return a.flat[0] if a.size else a.dtype.type(1)
    return {"row": a.reshape(1, -1), "column": a.reshape(-1, 1), "cube": a.reshape(1, 1, -1)}[shape]


def spoil_rule(kind, gx, gw):
    """Spoil the Gauss rule; faults may follow one another, so each works on
    whatever shape an earlier one left."""
    flat_x, flat_w = np.asarray(gx).ravel(), np.asarray(gw).ravel()
    return {
        "gx 2-D": lambda: (flat_x.reshape(1, -1), gw),
        "gw 2-D": lambda: (gx, flat_w.reshape(-1, 1)),
        "gx scalar": lambda: (reshape(gx, "scalar"), gw),
        "gw scalar": lambda: (gx, reshape(gw, "scalar")),
        "gx short": lambda: (flat_x[:-1], gw),
        "gw short": lambda: (gx, flat_w[:-1]),
        "empty": lambda: (flat_x[:0], flat_w[:0]),
    }[kind]()


def spoil_member(fault, j, z, zp, set_rho):
    """Break member j: a height off its side, a negative distance, or the
    pair coinciding on the interface at rho = 0 (signed zeros included)."""
    tag, _, what = fault
    if tag == "height":
        (z if what[0] == "z" else zp)[j] = what[1]
    elif what[0] == "negative":
        set_rho(what[1])
    else:
        _, r, a, b = what
        set_rho(r)
        z[j], zp[j] = a, b


FAULT_ORDER = {"height": 0, "distance": 0, "order": 1, "length": 1, "span": 1, "rule": 2, "p": 2,
               "ndim": 3}


batch_fault = st.one_of(
    height_fault, distance_fault, rule_fault,
    st.tuples(st.just("length"), st.sampled_from(["rho", "z", "zp"]), st.sampled_from([-1, 1])),
    st.tuples(st.just("ndim"), st.sampled_from(["rho", "z", "zp"]), SHAPES))


@CHECKS
@given(medium=media(), pts=st.lists(points, max_size=5),
       faults=st.lists(batch_fault, min_size=1, max_size=3))
def test_batch_reports_the_first_violated_check(accel, medium, pts, faults):
    arrays = {name: np.array([t[i] for t in pts], dtype=float)
              for i, name in enumerate(("rho", "z", "zp"))}
    gx, gw = GX.copy(), GW.copy()
    n = len(pts)
    # member faults first, while the arrays are flat and of equal length;
    # dimensions last, so that every other fault still has a place to land
    for fault in sorted(faults, key=lambda f: FAULT_ORDER[f[0]]):
        tag = fault[0]
        if tag in ("height", "distance") and n:
            j = fault[1] % n

            def set_rho(value, j=j):
                arrays["rho"][j] = value

            spoil_member(fault, j, arrays["z"], arrays["zp"], set_rho)
        elif tag == "length":
            name, step = fault[1], fault[2]
            a = arrays[name]
            arrays[name] = a[:-1] if step < 0 else np.append(a, {"rho": 1.0, "z": 1.0, "zp": 0.0}[name])
        elif tag == "rule":
            gx, gw = spoil_rule(fault[1], gx, gw)
        elif tag == "ndim":
            arrays[fault[1]] = reshape(arrays[fault[1]], fault[2])

    expected = expected_batch_error(arrays["rho"], arrays["z"], arrays["zp"], gx, gw)
    k_p, k_m = medium
    kw = dict(k_p=k_p, k_m=k_m, rtol=RTOL, lam_mult=10.0, depth=10, detour=0.3, gx=gx, gw=gw,
              **arrays)
    if expected is None:   # the faults cancelled out, or had no member to land on
        out = accel.near_interface_six_batch(**kw)
        assert np.isfinite(out).all()
        return
    try:
        accel.near_interface_six_batch(**kw)
    except ValueError as exc:
        assert str(exc) == expected
    else:
        raise AssertionError(f"accepted, expected ValueError({expected!r})")


column_fault = st.one_of(
    height_fault, distance_fault, rule_fault,
    st.tuples(st.just("length"), st.sampled_from(["rho", "offsets", "z", "zp"]),
              st.sampled_from([-1, 1])),
    st.tuples(st.just("span"), st.sampled_from([0, -1]),
              st.sampled_from([-(2**40), -3, -1, 1, 2, 2**40])),
    # an extra column whose offset breaks the ordering: above its right
    # neighbour or below its left one
    st.tuples(st.just("order"), st.integers(0, 10**6), st.sampled_from(["above", "below"]),
              st.sampled_from([0, 1, 2**40])),
    st.tuples(st.just("p"), st.one_of(st.integers(-(2**31), -1), st.integers(21, 2**31 - 1))),
    st.tuples(st.just("ndim"), st.sampled_from(["rho", "offsets", "z", "zp"]), SHAPES))


@CHECKS
@given(medium=media(), cols=columns(max_columns=4, max_size=4), p=st.integers(0, 3),
       faults=st.lists(column_fault, min_size=1, max_size=3))
def test_columns_report_the_first_violated_check(accel, medium, cols, p, faults):
    rho, offsets, z, zp = pack(cols)
    arrays = dict(rho=rho, offsets=offsets, z=z, zp=zp)
    owner = np.repeat(np.arange(len(cols)), [len(c[1]) for c in cols])
    gx, gw = GX.copy(), GW.copy()
    n = len(z)
    for fault in sorted(faults, key=lambda f: FAULT_ORDER[f[0]]):
        tag = fault[0]
        if tag in ("height", "distance") and n:
            j = fault[1] % n

            def set_rho(value, c=owner[j]):
                arrays["rho"][c] = value

            spoil_member(fault, j, arrays["z"], arrays["zp"], set_rho)
        elif tag == "length":
            name, step = fault[1], fault[2]
            a = arrays[name]
            extra = {"rho": 1.0, "offsets": a[-1] if a.size else 0, "z": 1.0, "zp": 0.0}[name]
            arrays[name] = a[:-1] if step < 0 else np.append(a, np.array([extra], dtype=a.dtype))
        elif tag == "span":
            o = arrays["offsets"]
            if o.size:
                o[fault[1]] += fault[2]
        elif tag == "order":
            o, r = arrays["offsets"], arrays["rho"]
            if o.size >= 2:
                k = 1 + fault[1] % (o.size - 1)          # between o[k - 1] and o[k]
                v = o[k] + 1 + fault[3] if fault[2] == "above" else o[k - 1] - 1 - fault[3]
                arrays["offsets"] = np.insert(o, k, v)
                arrays["rho"] = np.insert(r, min(k, r.size), 1.0)
        elif tag == "rule":
            gx, gw = spoil_rule(fault[1], gx, gw)
        elif tag == "p":
            p = fault[1]
        elif tag == "ndim":
            arrays[fault[1]] = reshape(arrays[fault[1]], fault[2])

    expected = expected_column_error(arrays["rho"], arrays["offsets"], arrays["z"], arrays["zp"],
                                     p, gx, gw)
    k_p, k_m = medium
    kw = dict(k_p=k_p, k_m=k_m, lam_mult=10.0, p=p, detour=0.3, n_threads=0, gx=gx, gw=gw, **arrays)
    if expected is None:
        out = accel.near_interface_six_columns(**kw)
        assert np.isfinite(out).all()
        return
    try:
        accel.near_interface_six_columns(**kw)
    except ValueError as exc:
        assert str(exc) == expected
    else:
        raise AssertionError(f"accepted, expected ValueError({expected!r})")
