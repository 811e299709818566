"""The grid engine _near_interface_accel_grid.grid_six: the sum over a shared
node set of Bessel or Hankel weight x spectral factor x height factors, at
every point of a grid rho x z x zp.

Truth here is a NumPy/SciPy evaluation of the same sum (scipy.special's J0
and Hankel functions, NumPy's square roots and exponentials); the bits must
not depend on the vector path, the thread count or how the grid is cut
into calls; bad input gives a clear error naming the argument, and NaN
flows into the rows and columns it touches."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import scipy.special as sp

from helpers import PATHS, child_env, map_scratch_child, run_python, same_bits

import _near_interface_accel_grid as grid

K_P = 2 * np.pi
K_M = 1.5 * K_P + 0.02j     # lossy glass
C45 = np.exp(1j * np.pi / 4)


def gamma(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def reference(k_p, k_m, lam, w, kind, rho, z, zp):
    """The sum and the sum of the terms' moduli (the scale of its rounding)."""
    gp, gm = gamma(lam, k_p), gamma(lam, k_m)
    D = k_m ** 2 * gp + k_p ** 2 * gm
    P1 = 2 * lam / D
    P2 = (gp - gm) * P1
    P = np.array([2 * lam / (gp + gm), P1, P2, -gp * P2, -gp * gm * P1, gm * P2])
    x = np.outer(rho, lam)
    with np.errstate(all="ignore"):
        B = np.where(kind == 0, sp.jv(0, x),
                     np.where(kind == 1, sp.hankel1(0, x) / 2, sp.hankel2(0, x) / 2))
    E = np.exp(zp[None, :, None] * gm - z[:, None, None] * gp)      # (b, c, m)
    H = (w * P)[None, None] * E[:, :, None, :]                        # (b, c, 6, m)
    return (np.einsum("iq,jlnq->ijln", B, H),
            np.einsum("iq,jlnq->ijln", np.abs(B), np.abs(H)))


def nodes(case, m, seed):
    """Node sets of the shapes the package lays: the real axis (kind 0),
    a head bowed above the axis (kind 0, complex), and Hankel rays up and
    down from a point past the branch points (kinds 1 and 2)."""
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0.0, 1.0, m))
    if case == "real axis":
        lam = (t * 30.0).astype(complex)
        kind = np.zeros(m, np.int64)
        w = rng.uniform(0.01, 0.1, m) + 0j
    elif case == "bowed head":
        lam = t * 12.0 + 0.4j * np.sin(np.pi * t)
        kind = np.zeros(m, np.int64)
        w = (rng.uniform(0.01, 0.1, m) * (1 + 0.4j * np.pi * np.cos(np.pi * t)))
    else:  # rays: |lam rho| on both sides of the asymptotic expansion's 20
        half = m // 2
        s = np.concatenate([t[:half], t[half:]]) * 25.0
        kind = np.where(np.arange(m) < half, 1, 2).astype(np.int64)
        direction = np.where(kind == 1, C45, np.conj(C45))
        lam = 14.0 + s * direction
        w = rng.uniform(0.01, 0.1, m) * direction
    return lam, w, kind


CASES = ["real axis", "bowed head", "rays"]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("zp", [[-0.5], [-0.1, 0.0, -1.0]])
def test_sum_against_scipy(case, zp):
    lam, w, kind = nodes(case, 97, seed=len(case))
    rho = np.array([0.0, 1e-3, 0.3, 1.0, 2.7, 5.0])
    if case == "rays":
        rho = rho[1:]                      # H0 is singular at rho = 0
    z = np.array([0.0, 0.05, 0.4, 2.0])
    zp = np.array(zp)
    got = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 1)
    want, scale = reference(K_P, K_M, lam, w, kind, rho, z, zp)
    assert got.shape == (len(rho), len(z), len(zp), 6) and got.dtype == np.complex128
    assert np.all(np.abs(got - want) <= 1e-13 * scale + 1e-300)


def test_real_weights_j0_against_mpmath_on_every_path(probe, paths):
    """The weights of real nodes come from the engine's own J0 of real
    arguments: within a few 1e-16 of J0's envelope against mpmath on each
    of its pieces (polynomials below 4 and 8, the asymptotic form with its
    own sine and cosine beyond, SLEEF's from 2^22 on) and their borders,
    the same bits on every path and at every position in a vector; NaN and
    infinite arguments give NaN."""
    import mpmath as mp

    rng = np.random.default_rng(11)
    borders = np.array([4.0, 8.0, 2.0 ** 22])
    x = np.concatenate([rng.uniform(0, 8, 150), 10 ** rng.uniform(np.log10(8), 7.5, 150),
                        np.nextafter(borders, 0), borders, np.nextafter(borders, np.inf),
                        [0.0, 1e-300, 2.404825557695773, 5.520078110286311]])
    x = np.concatenate([x, -x[:20]])              # J0 is even
    got = probe.grid_j0_path(x, "scalar")
    mp.mp.dps = 30
    want = np.array([float(mp.besselj(0, mp.mpf(float(v)))) for v in x])
    envelope = np.minimum(1.0, np.sqrt(8.0 / np.maximum(np.abs(x), 1e-300)))
    err = np.abs(got - want) / envelope
    assert err.max() <= 5e-16, (x[np.argmax(err)], err.max())
    odd = np.array([np.nan, np.inf, -np.inf, 3.0])
    assert np.isnan(probe.grid_j0_path(odd, "scalar")[:3]).all()
    # every path, the arguments also shifted by one place so that each lands
    # in other lanes and in the one-lane remainder
    for path in paths[1:]:
        for shift in (0, 1, 3):
            xs = np.concatenate([x[shift:], odd])
            assert same_bits(probe.grid_j0_path(xs, path), probe.grid_j0_path(xs, "scalar")), path


def test_kinds_mixed_in_any_order():
    """Nodes of the three kinds interleaved: each node keeps its own weight,
    and the order of the nodes is the order of the sum (the same sum over a
    permuted node set agrees to rounding, not necessarily to the bit)."""
    lam, w, kind = nodes("rays", 40, seed=3)
    lam2, w2, kind2 = nodes("bowed head", 20, seed=4)
    lam, w, kind = (np.concatenate(p) for p in ((lam, lam2), (w, w2), (kind, kind2)))
    perm = np.random.default_rng(0).permutation(len(lam))
    rho, z, zp = np.array([0.5, 3.0]), np.array([0.0, 1.0]), np.array([-0.2])
    got = grid.grid_six(K_P, K_M, lam[perm], w[perm], kind[perm], rho, z, zp, 2)
    want, scale = reference(K_P, K_M, lam, w, kind, rho, z, zp)
    assert np.all(np.abs(got - want) <= 1e-13 * scale)


def test_no_nodes_give_zeros_and_empty_axes_give_empty_results():
    e = np.zeros(0)
    out = grid.grid_six(K_P, K_M, e.astype(complex), e.astype(complex), e.astype(np.int64),
                        [1.0, 2.0], [0.5], [-0.5], 1)
    assert out.shape == (2, 1, 1, 6) and same_bits(out, np.zeros_like(out))
    lam, w, kind = nodes("real axis", 10, seed=1)
    for rho, z, zp in [(e, [1.0], [-1.0]), ([1.0], e, [-1.0]), ([1.0], [1.0], e), (e, e, e)]:
        out = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 1)
        assert out.shape == (len(rho), len(z), len(zp), 6)


def test_one_point_is_the_grid_entry():
    lam, w, kind = nodes("bowed head", 64, seed=2)
    rho, z, zp = np.array([0.3, 1.7, 4.0]), np.array([0.0, 0.6]), np.array([-0.3, -0.05])
    full = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 2)
    for i, j, l in [(0, 0, 0), (2, 1, 1), (1, 0, 1)]:
        one = grid.grid_six(K_P, K_M, lam, w, kind, rho[i:i + 1], z[j:j + 1], zp[l:l + 1], 1)
        assert same_bits(one[0, 0, 0], full[i, j, l])


@pytest.mark.parametrize("case", CASES)
def test_split_grids_give_the_same_rows(case):
    """rho, z or zp cut into two calls: the same bits as one call."""
    lam, w, kind = nodes(case, 150, seed=7)
    rho = np.linspace(0.05, 5.0, 31)
    z = np.linspace(0.0, 2.0, 9)
    zp = np.array([-0.5, -0.1, 0.0])
    whole = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 2)
    for axis, cut in [(0, 13), (1, 4), (2, 1)]:
        axes = [rho, z, zp]
        parts = []
        for sl in (slice(0, cut), slice(cut, None)):
            a = list(axes)
            a[axis] = axes[axis][sl]
            parts.append(grid.grid_six(K_P, K_M, lam, w, kind, *a, 1))
        assert same_bits(np.concatenate(parts, axis=axis), whole), axis


def test_blocks_of_a_grid_too_large_for_one_pass():
    """A grid whose packed operands exceed the scratch budget is done in
    blocks of rho and of heights; the rows are those of small calls."""
    lam, w, kind = nodes("rays", 2000, seed=11)
    rho = np.linspace(0.1, 5.0, 300)
    z = np.linspace(0.0, 2.0, 40)
    zp = np.array([-0.5])
    whole = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 2)
    for i in (0, 137, 299):
        row = grid.grid_six(K_P, K_M, lam, w, kind, rho[i:i + 1], z, zp, 1)
        assert same_bits(row[0], whole[i])
    want, scale = reference(K_P, K_M, lam, w, kind, rho[::60], z[::13], zp)
    assert np.all(np.abs(whole[::60, ::13] - want) <= 1e-13 * scale)


# The bits of one set of calls, printed as hex, for the vector paths and
# thread counts (thread counts beyond the CPU's need a fresh OpenMP runtime).
# 18 pairs of heights: two threads each take whole blocks of pairs, four
# share every block.
CHILD = """
    import json, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    from test_grid_engine import nodes, hostile_nodes, K_P, K_M
    import _near_interface_accel_grid as grid
    out = {{}}
    rho = np.array([0.0, 1e-3, 0.4, 1.3, 2.0, 3.3, 5.0, 7.5, 11.0, 19.0, 25.0])
    z = np.array([0.0, 0.01, 0.3, 1.0, 2.0, 3.0])
    zp = np.array([-0.5, -0.1, 0.0])
    for case in ["real axis", "bowed head", "rays", "hostile"]:
        lam, w, kind = hostile_nodes(83) if case == "hostile" else nodes(case, 83, seed=5)
        r = rho[1:] if case == "rays" else rho
        for threads in (1, 2, 4):
            res = grid.grid_six(K_P, K_M, lam, w, kind, r, z, zp, threads)
            out[case + " " + str(threads)] = res.tobytes().hex()
    print(json.dumps(out))
"""


def hostile_nodes(m):
    """Weights that send the sums' fused multiply-adds off the fast path of
    the emulation (zero, subnormal, huge and infinite products, NaN)
    between ordinary nodes."""
    lam, w, kind = nodes("bowed head", m, seed=9)
    w = w.copy()
    w[3] = 0.0
    w[7] = 1e-310
    w[11] = 1e300
    w[13] = complex(3e-200, -1e-160)
    w[17] = 1e150j
    w[19] = complex(np.inf, 0.0)
    w[23] = complex(np.nan, 1.0)
    lam = lam.copy()
    lam[29] = 1e200
    return lam, w, kind


@pytest.mark.slow
def test_every_path_and_thread_count_gives_the_same_bits():
    here = os.path.dirname(os.path.abspath(__file__))
    code = CHILD.format(tests=here)
    results = {}
    for path in PATHS:
        got = run_python(code, env=child_env(grid, NEAR_INTERFACE_SIMD=path, OMP_NUM_THREADS=4))
        assert got.returncode == 0, got.stderr
        results[path] = {k: np.frombuffer(bytes.fromhex(v), np.complex128)
                         for k, v in json.loads(got.stdout).items()}
    base = results["scalar"]
    for key, value in base.items():
        for path in PATHS:
            assert same_bits(results[path][key], value), (path, key)
        case = key.rsplit(" ", 1)[0]
        assert same_bits(base[case + " 1"], value), key
    # the hostile weights poison only what they touch: the infinite and NaN
    # weights make every row NaN ...
    assert np.isnan(base["hostile 1"]).all()
    # ... and the other sets stay finite
    assert all(np.isfinite(base[c + " 1"]).all() for c in ["real axis", "bowed head", "rays"])


def test_extreme_but_finite_weights_agree_with_the_plain_sum():
    """Zero, subnormal and huge weights at single nodes: the result is the
    sum of the parts (the fused steps are exact where the emulation leaves
    its fast path)."""
    lam, w, kind = nodes("bowed head", 60, seed=12)
    rho, z, zp = np.array([0.2, 2.0]), np.array([0.0, 0.7]), np.array([-0.3])
    for value in [0.0, 1e-310, 5e-324, 1e-200, 1e250]:
        w2 = w.copy()
        w2[5] = value
        got = grid.grid_six(K_P, K_M, lam, w2, kind, rho, z, zp, 1)
        want, scale = reference(K_P, K_M, lam, w2, kind, rho, z, zp)
        assert np.all(np.abs(got - want) <= 1e-13 * scale + 1e-300), value


NAN, INF = float("nan"), float("inf")


def test_nan_and_infinity_flow_to_what_they_touch():
    lam, w, kind = nodes("bowed head", 50, seed=13)
    rho = np.array([0.5, NAN, 2.0, INF, 1e300])
    z = np.array([0.0, NAN, 1.0, INF, 1e300])
    zp = np.array([-0.2, NAN, -INF])
    out = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 2)
    nan = np.isnan(out)
    assert nan[1].all() and nan[:, 1].all() and nan[:, :, 1].all()
    ok = out[np.ix_([0, 2], [0, 2], [0])]
    assert np.isfinite(ok).all()
    # an infinite height leaves nothing of the decaying factors
    assert (out[np.ix_([0, 2], [3, 4], [0])] == 0).all()
    # an infinite depth of the source (zp = -inf) is the product of
    # exp(-inf gm) with whatever the factors are: zero, infinite or NaN,
    # never a crash; the finite columns do not see it
    same = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp[:1], 1)
    assert same_bits(same[:, :, 0], out[:, :, 0])
    # a NaN node poisons the whole grid
    lam2 = lam.copy()
    lam2[7] = complex(NAN, 0.0)
    assert np.isnan(grid.grid_six(K_P, K_M, lam2, w, kind, [1.0], [0.5], [-0.5], 1)).all()
    # huge nodes give NaN or zero, never a crash
    lam3 = lam.copy()
    lam3[7] = 1e300
    out = grid.grid_six(K_P, K_M, lam3, w, kind, [0.0, 1.0], [0.0, 0.5], [0.0], 1)
    assert out.shape == (2, 2, 1, 6)


def args(**kw):
    lam, w, kind = nodes("real axis", 8, seed=1)
    base = dict(k_p=K_P, k_m=K_M, lam=lam, w=w, kind=kind, rho=np.array([1.0]),
                z=np.array([0.5]), zp=np.array([-0.5]), n_threads=1)
    base.update(kw)
    return base


BAD = [
    (dict(k_p=NAN), "k_p must be finite"),
    (dict(k_p=INF), "k_p must be finite"),
    (dict(k_m=complex(1.0, INF)), "k_m must be finite"),
    (dict(lam=np.ones((2, 4), complex)), "lam must be 1-D"),
    (dict(w=np.ones(7, complex)), "w must have the length of lam"),
    (dict(kind=np.zeros(9, np.int64)), "kind must have the length of lam"),
    (dict(kind=np.zeros(8)), "kind must be an integer array"),
    (dict(kind=np.full(8, 3)), "kind must hold 0, 1 or 2 (entry 0)"),
    (dict(kind=np.array([0, 0, 0, 0, 0, 0, 0, -1])), "kind must hold 0, 1 or 2 (entry 7)"),
    (dict(rho=np.ones((1, 1))), "rho must be 1-D"),
    (dict(z=5.0), "z must be 1-D"),
    (dict(zp=np.ones((2, 2))), "zp must be 1-D"),
    (dict(rho=np.array([1.0, -1.0])), "rho must be >= 0 (entry 1)"),
    (dict(z=np.array([-1e-300])), "z must be >= 0 (entry 0)"),
    (dict(zp=np.array([0.0, 0.5])), "zp must be <= 0 (entry 1)"),
    (dict(depth=np.array([1, 2])), "depth must hold one entry per pair (z[j], zp[l]): 1"),
    (dict(depth=np.array([-1])), "depth must be >= 0 (entry 0)"),
    (dict(depth=np.array([1.5])), "depth must be None or an integer array"),
    (dict(depth=np.ones((1, 1), np.int64)), "depth must be 1-D"),
    (dict(out=np.zeros((1, 1, 1, 6))), "out must have dtype complex128"),
    (dict(out=np.zeros((1, 1, 1, 5), complex)),
     "out must have the shape (rho.size, z.size, zp.size, 6)"),
    (dict(out=np.zeros((1, 1, 1, 6), complex)[:, :, :, ::-1]),
     "out must hold each row's (z, zp, 6) values packed, rows in increasing order"),
    (dict(out=[[[[0j] * 6]]]), "out must be None or a complex128 array"),
]


@pytest.mark.parametrize("kw, message", BAD)
def test_bad_input_names_the_argument(kw, message):
    with pytest.raises(ValueError) as err:
        grid.grid_six(**args(**kw))
    assert str(err.value) == message


def test_read_only_out_is_refused():
    out = np.zeros((1, 1, 1, 6), complex)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="out must be writeable"):
        grid.grid_six(**args(out=out))


@pytest.mark.parametrize("case", CASES)
def test_depths_sum_each_pair_over_its_first_nodes(case):
    """A pair (z, zp) with a depth sums the first nodes only: the reference
    sum over those nodes; the two pairs 2t and 2t + 1 (in (z, zp) order)
    both take the larger of their two depths; depths of m or more, or none
    at all, give the whole sum bit for bit."""
    lam, w, kind = nodes(case, 90, seed=21)
    rho = np.array([0.05, 0.7, 2.0, 4.5])
    z, zp = np.array([0.0, 0.3, 1.1]), np.array([-0.5, -0.1])
    depth = np.array([90, 10, 0, 47, 33, 200])          # pairs (j, l), j-major
    got = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 2, depth)
    summed = np.array([90, 90, 47, 47, 90, 90])         # coupled, at most m
    for jl, d in enumerate(summed):
        j, l = divmod(jl, zp.size)
        want, scale = reference(K_P, K_M, lam[:d], w[:d], kind[:d], rho, z[j:j + 1], zp[l:l + 1])
        assert np.all(np.abs(got[:, j, l] - want[:, 0, 0]) <= 1e-13 * scale[:, 0, 0] + 1e-300), jl
    whole = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 1)
    for d in (np.full(6, 90), np.full(6, 10**6)):
        assert same_bits(grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 1, d), whole)
    assert same_bits(grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 1, np.zeros(6, int)),
                     np.zeros_like(whole))


def test_out_takes_the_rows_of_a_larger_array():
    """out: a view of rows of a larger array (rows apart, each row's values
    packed) is written in place, returned, and holds the bits of a new
    result; what lies around it is untouched."""
    lam, w, kind = nodes("rays", 60, seed=5)
    rho, z, zp = np.array([0.5, 1.0, 3.0]), np.array([0.0, 0.2, 0.9]), np.array([-0.1])
    big = np.full((5, 3, 1, 6), complex(7.0, 7.0))
    view = big[1:4]
    back = grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 2, None, view)
    assert back is view
    assert same_bits(view, grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 1))
    assert (big[0] == 7 + 7j).all() and (big[4] == 7 + 7j).all()
    # some heights of a larger grid: rows 5 c 6 values apart, each row's
    # three heights packed
    wide = np.full((3, 5, 1, 6), complex(7.0, 7.0))
    grid.grid_six(K_P, K_M, lam, w, kind, rho, z, zp, 1, None, wide[:, 1:4])
    assert same_bits(wide[:, 1:4], view)
    assert (wide[:, [0, 4]] == 7 + 7j).all()
    # every other height is not packed
    with pytest.raises(ValueError, match="packed"):
        grid.grid_six(K_P, K_M, lam, w, kind, rho, z[:2], zp, 1, None, wide[:, 0:4:2])


def test_other_array_likes_are_accepted():
    lam, w, kind = nodes("real axis", 8, seed=1)
    want = grid.grid_six(K_P, K_M, lam, w, kind, [1.0, 2.0], [0.5], [-0.5], 1)
    got = grid.grid_six(K_P, K_M, list(lam), w[::-1][::-1].copy(), kind.astype(np.int32),
                        np.array([1.0, 2.0], np.float32), (0.5,), [-0.5], 0)
    assert same_bits(got, want)


def many_jobs():
    """Products as a map hands them over at once: per rule a band, its two
    small checks (two rho at every height, strided rho at two heights) with
    depths, on real, bowed and ray rules."""
    rng = np.random.default_rng(21)
    jobs = []
    for t, case in enumerate(CASES):
        lam, w, kind = nodes(case, 150 + 40 * t, seed=20 + t)
        rho = np.linspace(0.1 if case == "rays" else 0.0, 4.0, 30 - 9 * t)
        z, zp = np.linspace(0.0, 1.5, 25), np.array([-0.3, 0.0])
        depth = rng.integers(0, lam.size + 5, z.size * zp.size)
        jobs += [(K_P, K_M, lam, w, kind, rho, z, zp, None, None),
                 (K_P, K_M, lam, w, kind, rho[-2:], z, zp, depth, None),
                 (K_P, K_M, lam, w, kind, rho[::7], z[:2], zp, depth[:4], None)]
    return jobs


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_many_products_keep_each_products_bits(threads):
    """grid_six_many: each result has grid_six's bits, whether its product
    ran on every thread or beside the others on one; an out view is written
    in place and returned, what lies around it untouched."""
    jobs = many_jobs()
    big = np.full((34, 25, 2, 6), complex(7.0, 7.0))
    jobs[0] = jobs[0][:9] + (big[2:32],)
    got = grid.grid_six_many(jobs, threads)
    assert len(got) == len(jobs) and got[0] is jobs[0][9]
    for job, res in zip(jobs, got):
        assert same_bits(res, grid.grid_six(*job[:8], 1, job[8]))
    assert (big[:2] == 7 + 7j).all() and (big[32:] == 7 + 7j).all()
    assert grid.grid_six_many([], threads) == []


def test_many_products_check_every_job_before_any_work():
    jobs = many_jobs()[:2]
    out = np.full((30, 25, 2, 6), complex(7.0, 7.0))
    good = jobs[0][:9] + (out,)
    shape = "jobs must be tuples (k_p, k_m, lam, w, kind, rho, z, zp, depth, out) (job 1)"
    for bad, message in [
            ((1,), shape.replace("job 1", "job 0")),
            ((good, jobs[1][:9]), shape),
            ((good, jobs[1][:5] + (np.array([1.0, -1.0]),) + jobs[1][6:]),
             "rho must be >= 0 (entry 1)"),
            ((good, jobs[1][:8] + (np.array([-1] * 50),) + jobs[1][9:]),
             "depth must be >= 0 (entry 0)")]:
        if bad == (1,):
            bad = [1]
        with pytest.raises(ValueError) as err:
            grid.grid_six_many(list(bad), 2)
        assert str(err.value) == message
        assert (out == 7 + 7j).all()


@pytest.mark.slow
def test_long_axes_in_blocks():
    """10^6 x 1 and 1 x 10^6 grids: done in blocks within the budget, the
    rows those of small calls."""
    lam, w, kind = nodes("bowed head", 24, seed=14)
    long = np.linspace(0.0, 50.0, 10 ** 6)
    out = grid.grid_six(K_P, K_M, lam, w, kind, long, [0.3], [-0.2], 0)
    assert out.shape == (10 ** 6, 1, 1, 6)
    for i in (0, 123457, 999999):
        one = grid.grid_six(K_P, K_M, lam, w, kind, long[i:i + 1], [0.3], [-0.2], 1)
        assert same_bits(one[0], out[i])
    out = grid.grid_six(K_P, K_M, lam, w, kind, [0.7], long / 25, [-0.2], 0)
    assert out.shape == (1, 10 ** 6, 1, 6)
    for j in (0, 765432, 999999):
        one = grid.grid_six(K_P, K_M, lam, w, kind, [0.7], long[j:j + 1] / 25, [-0.2], 1)
        assert same_bits(one[0, 0], out[0, j])


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("NEAR_INTERFACE_SANITIZED") == "1",
                    reason="the sanitizers' shadow memory needs terabytes of address space")
def test_a_million_point_map_holds_no_more_than_its_result_in_scratch():
    got = run_python(map_scratch_child("_near_interface_accel_grid", "grid_six", 96),
                     env=child_env(grid, OMP_NUM_THREADS=2))
    assert got.returncode == 0, got.stderr[-3000:]
    assert got.stdout.strip() == "done (1000, 1000, 1, 6)"


INTERRUPT_CHILD = """
    import signal, sys, time
    import numpy as np
    import _near_interface_accel_grid as grid
    signal.signal(signal.SIGINT, signal.default_int_handler)
    m = 4000
    t = np.linspace(0, 40, m)
    lam = 10 + t * np.exp(1j * np.pi / 4)
    w = np.full(m, 0.01 * np.exp(1j * np.pi / 4))
    kind = np.ones(m, np.int64)
    small = lambda: grid.grid_six(6.28, 9.42, lam[:50], w[:50], kind[:50], [1.0], [0.5], [-0.5], 1)
    before = small()
    print("started", flush=True)
    try:
        LONG_CALL
        print("completed", flush=True)
    except KeyboardInterrupt:
        print("interrupted after %.2f s" % (time.monotonic() - float(sys.stdin.readline())),
              flush=True)
    after = small()
    print("same bits" if np.array_equal(before.view(np.uint64), after.view(np.uint64)) else "new bits")
"""


# minutes of work: one product, or four side by side, a thread each
LONG_CALLS = {
    "one product": """grid.grid_six(6.28, 9.42, lam, w, kind, np.linspace(0.1, 5, 2000),
                      np.linspace(0, 2, 2000), np.array([-0.5]), 0)""",
    "products side by side": """grid.grid_six_many(
            [(6.28, 9.42, lam, w, kind, np.linspace(0.1, 5, 1000), np.linspace(0, 2, 1000),
              np.array([-0.5]), None, None)] * 4, 0)""",
}


@pytest.mark.slow
@pytest.mark.parametrize("call", list(LONG_CALLS))
def test_sigint_stops_a_long_grid(call):
    child = textwrap.dedent(INTERRUPT_CHILD).replace("LONG_CALL", LONG_CALLS[call])
    env = dict(os.environ, **child_env(grid), OMP_NUM_THREADS="2")
    proc = subprocess.Popen([sys.executable, "-c", child],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "started"
        time.sleep(1.0)                      # well inside the call (minutes long)
        proc.send_signal(signal.SIGINT)
        proc.stdin.write(f"{time.monotonic()}\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=600)   # a hang guard only
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted after"), out
    assert lines[1] == "same bits"
    print(lines[0])


# ---------------------------------------------------------------- the estimate

def estimate_reference(values, low, top, near, tail, far, fixed, safety):
    """The estimate's formula over whole arrays, |v| by np.hypot."""
    with np.errstate(all="ignore"):
        hyp = np.hypot(values.real, values.imag)
        size = hyp[..., 0].copy()
        for n in range(1, hyp.shape[-1]):
            size = np.maximum(size, hyp[..., n])                # NaN wins
        floor = near[:, None, :] + tail[:, None, None] * far[None]
        floor = np.where(np.isnan(floor), np.inf, floor)
        rel = (safety * np.fmax(low[:, None, :], top[None]) + floor) / size + fixed[None]
    return np.where(np.isfinite(size), rel, np.nan)


def test_estimate_is_its_formula_at_every_point():
    """Every point's estimate against the formula evaluated with np.hypot:
    within a few units in the last place (the size is taken by
    IEEE-exact operations alone), NaN and inf where the formula has them;
    rows with NaN, infinite, zero, huge and tiny components among ordinary
    ones; values read through any strides."""
    rng = np.random.default_rng(4)
    a, b, c = 7, 5, 3
    v = rng.standard_normal((a, b, c, 6)) + 1j * rng.standard_normal((a, b, c, 6))
    v[0, 0, 0, 2] = complex(np.nan, 1.0)          # NaN row
    v[0, 1, 0, 3] = complex(np.inf, np.nan)       # |v| = inf: no digits
    v[0, 2, 0] = 0.0                              # size 0
    v[1, 0, 1] *= 1e200                           # Re^2 overflows
    v[1, 1, 1] *= 1e-170                          # Re^2 underflows
    v[1, 2, 1, 4] = 1e-320                        # subnormal among ordinary ones
    v[2, 3, 2, 0] = complex(-3e300, 4e300)
    low, top = rng.uniform(0, 1e-9, (a, c)), rng.uniform(0, 1e-9, (b, c))
    low[3, 1], top[2, 2] = np.nan, np.nan         # one side NaN: the other counts
    low[4, 0] = top[4, 0] = np.nan
    near, tail = rng.uniform(0, 1e-13, (a, c)), rng.uniform(0, 1e-12, a)
    far, fixed = rng.uniform(0, 1.0, (b, c)), rng.uniform(0, 1e-15, (b, c))
    near[5, 2] = np.nan                           # a NaN floor is inf
    want = estimate_reference(v, low, top, near, tail, far, fixed, 10.0)
    wide = np.zeros((a, b + 2, c, 8), dtype=complex)
    wide[:, 1:-1, :, 1:-1] = v
    for values in (v, wide[:, 1:-1, :, 1:-1], np.asfortranarray(v)):
        for threads in (1, 3):
            got = grid.grid_estimate(values, low, top, near, tail, far, fixed, 10.0, threads)
            assert got.shape == (a, b, c)
            np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
            np.testing.assert_array_equal(np.isinf(got), np.isinf(want))
            fin = np.isfinite(want)
            assert np.all(np.abs(got[fin] - want[fin]) <= 4e-16 * np.abs(want[fin]))
    assert np.isnan(want[0, 0, 0]) and np.isnan(want[0, 1, 0]) and np.isinf(want[0, 2, 0])


@pytest.mark.parametrize("kw, message", [
    (dict(values=np.zeros((2, 3, 1, 6))), "values must be a 4-D complex128"),
    (dict(values=np.zeros((2, 3, 6), complex)), "values must be a 4-D complex128"),
    (dict(low=np.zeros((3, 1))), "low does not match"),
    (dict(tail=np.zeros(3)), "tail does not match"),
    (dict(fixed=np.zeros((3,))), "fixed does not match"),
])
def test_estimate_refuses_mismatched_terms(kw, message):
    args = dict(values=np.zeros((2, 3, 1, 6), complex), low=np.zeros((2, 1)),
                top=np.zeros((3, 1)), near=np.zeros((2, 1)), tail=np.zeros(2),
                far=np.zeros((3, 1)), fixed=np.zeros((3, 1)))
    args.update(kw)
    with pytest.raises(ValueError, match=message):
        grid.grid_estimate(*args.values(), 10.0, 1)


def test_component_errors_are_their_formula():
    """Each component's error relative to itself against error x the row's
    largest |component| / its own |component| by np.hypot: within a few
    units in the last place; 0 for a zero estimate or row, inf for a zero
    component alone, NaN for a row that is not finite or a NaN estimate."""
    rng = np.random.default_rng(8)
    v = rng.standard_normal((40, 6)) + 1j * rng.standard_normal((40, 6))
    v[0] = 0.0
    v[1, 2] = complex(np.nan, 0.0)
    v[2, 3] = complex(np.inf, 1.0)
    v[3, 4] = 0.0
    v[4] *= 1e200
    v[5] *= 1e-170
    error = rng.uniform(0.0, 1e-9, 40)
    error[6], error[7] = np.nan, 0.0
    with np.errstate(all="ignore"):
        mag = np.hypot(v.real, v.imag)
        size = mag.max(axis=1)
        absolute = error * size
        want = np.where(absolute[:, None] == 0, 0.0, absolute[:, None] / mag)
        want[~np.isfinite(size)] = np.nan
    for values in (v, np.asfortranarray(v)):
        got = grid.grid_component_error(values, error, 2)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        np.testing.assert_array_equal(got == 0, want == 0)
        np.testing.assert_array_equal(np.isinf(got), np.isinf(want))
        fin = np.isfinite(want) & (want != 0)
        assert np.all(np.abs(got[fin] - want[fin]) <= 1e-15 * want[fin])
    assert np.isinf(want[3, 4]) and (want[0] == 0).all() and np.isnan(want[6]).all()
    with pytest.raises(ValueError, match="one entry per row"):
        grid.grid_component_error(v, error[:3], 1)
