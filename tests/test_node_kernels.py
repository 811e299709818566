"""The node kernels (complex square root, product, quotient, exponential,
cos/sin, J0, the asymptotic H0^(1), the column factors and the head and
tail of the rule) on every vector path this CPU has: the bits of the scalar
path, lane by lane, on real tables and hostile ones; the batch path's
one-node functions give the same bits; the special values are those of the
system library's complex arithmetic they replace; accuracy against
extended precision, SciPy and mpmath."""

from __future__ import annotations

import numpy as np
import pytest
from scipy import special

from helpers import same_bits

NAN, INF = float("nan"), float("inf")
EPS = np.finfo(float).eps
SPECIAL = [0.0, -0.0, 1.0, -1.0, 2.5, -3.0, INF, -INF, NAN, 5e-324, -5e-324, 1.7e308, -1.7e308,
           1e-310, 2.2e-308, 1e300]
# Lengths around the vector widths, so remainders go through the one-lane code.
LENGTHS = [1, 3, 8, 13, 67]


def special_grid():
    z = np.array([complex(a, b) for a in SPECIAL for b in SPECIAL])
    return np.repeat(z, z.size), np.tile(z, z.size)


def wide_sample(rng, n):
    """Magnitudes over the whole double range, both signs, both parts."""
    e = rng.uniform(-300, 300, (2, n))
    s = rng.choice([-1.0, 1.0], (2, n))
    return s[0] * 10 ** e[0] * rng.uniform(1, 10, n) + 1j * s[1] * 10 ** e[1] * rng.uniform(1, 10, n)


def classes(z):
    """Per part: NaN, +-inf, +-0 or finite, with the sign where it has one."""
    out = []
    for v in (z.real, z.imag):
        kind = np.where(np.isnan(v), 0, np.where(np.isinf(v), 1, np.where(v == 0, 2, 3)))
        out.append(kind * 2 + (np.signbit(v) & ~np.isnan(v)))
    return np.stack(out)


OPS = ["sqrt", "mul", "div", "exp", "cos_sin"]


@pytest.mark.parametrize("op", OPS)
def test_elementary_functions_give_the_scalar_bits_on_every_path(probe, paths, op):
    rng = np.random.default_rng(1)
    a, b = special_grid()
    a = np.concatenate([a, wide_sample(rng, 3000), rng.standard_normal(3001) * 50 + 1j * rng.standard_normal(3001)])
    b = np.concatenate([b, wide_sample(rng, 3000), rng.standard_normal(3001) + 1j * rng.standard_normal(3001)])
    want = probe.elementary(op, a, b, "scalar")
    for path in paths[1:]:
        got = probe.elementary(op, a, b, path)
        assert same_bits(got[0], want[0]) and same_bits(got[1], want[1]), path


@pytest.mark.parametrize("op", ["sqrt", "mul", "div", "exp"])
def test_special_values_are_those_of_the_system_library(probe, op):
    """Every combination of zeros of both signs, infinities, NaN,
    subnormals and huge parts: the same class and sign of each part as
    glibc's csqrt and cexp and the compiler's C99 product and quotient."""
    a, b = special_grid()
    if op in ("sqrt", "exp"):
        a = b = a[:: len(SPECIAL) ** 2]
    got = probe.elementary(op, a, b, "scalar")[0]
    want = probe.elementary_libm(op, a, b)[0]
    bad = np.nonzero((classes(got) != classes(want)).any(axis=0))[0]
    assert bad.size == 0, [(a[i], b[i], got[i], want[i]) for i in bad[:5]]


def test_cos_sin_special_values_where_j0_can_meet_them(probe):
    """cos and sin of a purely imaginary argument keep their zero parts
    where cosh and sinh overflow (C99: cos(+-0 + i inf) = inf -+ i0)."""
    z = np.array([complex(x, y) for x in (0.0, -0.0) for y in (1e308, -1e308, INF, -INF, 3.0, 800.0)])
    got = probe.elementary("cos_sin", z, z, "scalar")
    want = probe.elementary_libm("cos_sin", z, z)
    for g, w in zip(got, want):
        assert (classes(g) == classes(w)).all()


@pytest.mark.parametrize("op", ["mul", "div"])
def test_products_and_quotients_are_the_compilers_bit_for_bit(probe, op):
    """Same formulas, same scalings, same recoveries: the C99 product and
    GCC's quotient give these bits on wide and ordinary samples."""
    rng = np.random.default_rng(2)
    a = np.concatenate([wide_sample(rng, 100000), rng.standard_normal(100000) + 1j * rng.standard_normal(100000)])
    b = np.concatenate([wide_sample(rng, 100000), rng.standard_normal(100000) + 1j * rng.standard_normal(100000)])
    assert same_bits(probe.elementary(op, a, b, "scalar")[0], probe.elementary_libm(op, a, b)[0])


def ulps_of_larger_part(got, ref):
    """Error of each part in units of the last place of the larger part
    of the reference (extended precision)."""
    scale = np.spacing(np.maximum(np.abs(ref.real), np.abs(ref.imag)).astype(float))
    err = np.maximum(np.abs(got.real - ref.real), np.abs(got.imag - ref.imag))
    return (err / scale).astype(float)


def test_square_root_accuracy_against_extended_precision(probe):
    """Within 3 ulps of the larger part over the whole double range (the
    system library's csqrt, measured the same way, reaches 2)."""
    rng = np.random.default_rng(3)
    a = np.concatenate([wide_sample(rng, 200000), rng.standard_normal(200000) + 1j * rng.standard_normal(200000)])
    ref = np.sqrt(a.astype(np.clongdouble))
    ours = ulps_of_larger_part(probe.elementary("sqrt", a, a, "scalar")[0], ref)
    libm = ulps_of_larger_part(probe.elementary_libm("sqrt", a, a)[0], ref)
    assert ours.max() <= 3.0 and libm.max() <= 3.0


def test_exponential_and_cos_sin_accuracy(probe):
    """exp within 4 ulps of the larger part (SLEEF's 3.5-ulp sincos, the
    member sums' pair), cos and sin within 3."""
    rng = np.random.default_rng(4)
    z = rng.uniform(-700, 5, 100000) + 1j * rng.uniform(-1e4, 1e4, 100000)
    ref = np.exp(z.astype(np.clongdouble))
    assert ulps_of_larger_part(probe.elementary("exp", z, z, "scalar")[0], ref).max() <= 4.0
    w = rng.uniform(0, 1e4, 100000) + 1j * rng.uniform(-30, 30, 100000)
    c, s = probe.elementary("cos_sin", w, w, "scalar")
    assert ulps_of_larger_part(c, np.cos(w.astype(np.clongdouble))).max() <= 3.0
    assert ulps_of_larger_part(s, np.sin(w.astype(np.clongdouble))).max() <= 3.0


def bessel_arguments(rng):
    r = np.concatenate([[0.0, 1e-7, 7.999999999999999, 8.0, 24.999999999999996, 25.0],
                        rng.uniform(0, 80, 600)])
    z = np.concatenate([r.astype(complex), -r.astype(complex),
                        r * np.exp(1j * rng.uniform(-np.pi, np.pi, r.size)),
                        r + 1j * rng.uniform(0, 0.3, r.size),   # the head's bow
                        np.array([complex(NAN, 0.0), complex(INF, 0.0), complex(1.0, NAN),
                                  complex(-INF, 1.0), complex(0.0, -0.0), complex(-0.0, 30.0),
                                  complex(3.0, 800.0), complex(1e300, 1e-300), 5e-324 + 0j])])
    return z


@pytest.mark.parametrize("n", LENGTHS + [None])
def test_bessel_lanes_are_the_batch_function(probe, paths, n):
    """J0 and J1/z of every path, in arrays of mixed methods, give the bits
    of the batch path's one-node function, whose values test_bessel.py
    holds against SciPy."""
    rng = np.random.default_rng(n or 0)
    z = bessel_arguments(rng)
    if n is not None:
        z = z[rng.permutation(z.size)[:n]]
    j0, j1x = probe.bessel(z)
    for path in paths:
        a0, a1, b0 = probe.j0_path(z, path)
        assert same_bits(a0, j0) and same_bits(a1, j1x) and same_bits(b0, j0), path


def test_bessel_arrays_against_scipy(probe, paths):
    """Real arguments take the real methods (imaginary part +0); complex
    ones near the real axis (the head) agree with SciPy to 1e-13."""
    x = np.linspace(0, 120, 20001)
    j0 = probe.j0_path(x.astype(complex), paths[-1])[0]
    np.testing.assert_allclose(j0.real, special.j0(x), rtol=0, atol=3e-14)
    assert np.all(j0.imag == 0) and not np.signbit(j0.imag[x >= 1e-6]).any()
    rng = np.random.default_rng(6)
    z = rng.uniform(0, 120, 20000) + 1j * rng.uniform(0, 0.4, 20000)
    got = probe.j0_path(z, paths[-1])[0]
    want = special.jv(0, z)
    assert np.all(np.abs(got - want) <= 1e-13 * np.maximum(1.0, np.abs(want)))


def ray_arguments(rng, n):
    """x = (lambda_c + t alpha + i t beta) rho along the column rays, for
    cuts lambda_c = lam_mult k_max over wide media and distances, t out to
    60 decay lengths sqrt(2)/(h + rho)."""
    lam_c = rng.uniform(1.25, 10.0, n) * 10 ** rng.uniform(-1, 1.5, n)
    rho = 10 ** rng.uniform(-1.5, 1.5, n)
    h = 10 ** rng.uniform(-3, 1, n)
    t = rng.uniform(0, 60, n) * np.sqrt(2) / (h + rho)
    a, b = 0.7071067811865476, 0.7071067811865475
    return ((t * a + lam_c) * rho) + 1j * ((t * b) * rho)


def test_asymptotic_hankel_against_the_library_along_the_rays(probe, paths):
    """10^6 arguments along the rays: where the expansion serves (|x| >= 20)
    it agrees with the special function library (AMOS, as in SciPy) to
    within 4 eps of |H0^(1)| for 99.9 % of them and 7 eps at worst; the
    worst cases are as much the library's error as ours (against mpmath
    both reach about 4.5 eps there).  Below 20 the library is used
    unchanged."""
    rng = np.random.default_rng(7)
    x = ray_arguments(rng, 1_000_000)
    h, served = probe.hankel1_path(x, paths[-1])
    assert np.array_equal(served, x.real**2 + x.imag**2 >= 400.0)
    ref = special.hankel1(0, x[served])
    ok = np.isfinite(ref) & (np.abs(ref) > 1e-300)
    err = np.abs(h[served][ok] - ref[ok]) / np.abs(ref[ok]) / EPS
    assert err.max() <= 7.0 and np.quantile(err, 0.999) <= 4.0 and np.median(err) <= 1.5
    # below the threshold the batch's hankel0 is the library
    below = x[~served][:2000]
    np.testing.assert_allclose(probe.hankel0(1, below), special.hankel1(0, below), rtol=1e-14)


def test_asymptotic_hankel_against_mpmath(probe):
    mpmath = pytest.importorskip("mpmath")
    rng = np.random.default_rng(8)
    x = ray_arguments(rng, 20000)
    x = x[np.abs(x) >= 20][:400]
    mpmath.mp.dps = 30
    truth = np.array([complex(mpmath.hankel1(0, mpmath.mpc(v.real, v.imag))) for v in x])
    ours = probe.hankel0(1, x)
    err = np.abs(ours - truth) / np.abs(truth) / EPS
    assert err.max() <= 5.0 and np.median(err) <= 1.5


@pytest.mark.parametrize("n", LENGTHS)
def test_hankel_lanes_are_the_batch_function(probe, paths, n):
    """Both kinds: the batch's hankel0 gives a lane's bits, H0^(2) at the
    conjugate argument as the conjugate."""
    rng = np.random.default_rng(10 + n)
    x = np.concatenate([ray_arguments(rng, n), [20.0, 19.999999999999996 + 0j, complex(30, -0.0),
                                                complex(1e150, 1.0), complex(NAN, 30.0)]])
    for path in paths:
        h, served = probe.hankel1_path(x, path)
        assert same_bits(h[served], probe.hankel0(1, x[served])), path
    assert same_bits(np.conj(probe.hankel0(1, x[served])), probe.hankel0(2, np.conj(x[served])))


def hostile_nodes(rng, n):
    """Nodes on and beside the cuts with signed zeros, NaN, infinities,
    subnormal and huge values among ordinary ones."""
    lam = rng.uniform(0, 20, n) + 1j * rng.uniform(-0.5, 0.5, n)
    w = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    poison = [complex(1.0, 0.0), complex(1.0, -0.0), complex(-1.0, 0.0), complex(1.5, -0.01),
              complex(NAN, 0.0), complex(INF, 0.0), complex(0.0, -INF), complex(5e-324, -5e-324),
              complex(1e300, 1e300), complex(0.0, 0.0), complex(-0.0, -0.0), complex(2.0, 1e-310)]
    k = rng.integers(0, len(poison), n // 3)
    lam[rng.integers(0, n, n // 3)] = np.array(poison)[k]
    w[rng.integers(0, n, n // 10)] = complex(INF, -INF)
    return lam, w


@pytest.mark.parametrize("k_m", [1.5 - 0.01j, 1.5 + 0j, np.sqrt(-10 - 1j), complex(NAN, 0.0),
                                 complex(0.0, -INF), complex(1.0, -0.0)])
@pytest.mark.parametrize("kind", ["rule", "hostile"])
def test_column_factors_on_every_path(probe, paths, k_m, kind):
    rng = np.random.default_rng(11)
    if kind == "rule":
        gx, gw = np.polynomial.legendre.leggauss(7)
        lam, w = probe.column_rule(2.3, 1.0, 1.5 - 0.01j, 0.05, 10.0, 1, 0.3, gx, gw)
    else:
        lam, w = hostile_nodes(rng, 301)
    want = probe.column_factors_path(1.0, k_m, lam, w, "scalar")
    lean = probe.column_factors_path(1.0, k_m, lam, w, "scalar", lean=True)
    for path in paths[1:]:
        got = probe.column_factors_path(1.0, k_m, lam, w, path)
        assert all(same_bits(g, v) for g, v in zip(got, want)), path
        got = probe.column_factors_path(1.0, k_m, lam, w, path, lean=True)
        assert all(same_bits(g, v) for g, v in zip(got, lean)), (path, "lean")
    # the general kernel's decay constants are the batch path's
    assert same_bits(probe.decay_constant(lam, 1.0 + 0j), want[0])
    assert same_bits(probe.decay_constant(lam, complex(k_m)), want[1])
    # the lean kernel is the process's column path; it gives the general
    # kernel's values up to rounding, and its NaN and infinities (the lanes
    # its formulas do not serve take the general code)
    gp, gm, coef = probe.column_factors(1.0, k_m, lam, w)
    assert same_bits(gp, lean[0]) and same_bits(gm, lean[1])
    assert same_bits(coef, lean[2].reshape(6, -1))
    for a, b in zip(lean, want):
        assert np.array_equal(np.isnan(a.real), np.isnan(b.real))
        assert np.array_equal(np.isnan(a.imag), np.isnan(b.imag))
        assert np.array_equal(np.isinf(a.real), np.isinf(b.real))
        assert np.array_equal(np.isinf(a.imag), np.isinf(b.imag))
    for a, b in zip(lean[:2], want[:2]):
        ok = np.isfinite(b)
        assert (np.abs(a[ok] - b[ok]) <= 2e-15 * np.abs(b[ok])).all()


@pytest.mark.parametrize("rho", [0.0, 1e-300, 0.7, 40.0, NAN])
def test_head_and_tail_on_every_path(probe, paths, rho):
    rng = np.random.default_rng(12)
    t = np.sort(rng.uniform(0, 3.3, 203))
    t[:3] = [0.0, 3.3, 1e-320]
    w = rng.uniform(0, 0.1, t.size)
    for delta in (0.3, None):
        want = probe.rule_piece_path(t, w, 3.3, delta, rho, "scalar")
        for path in paths[1:]:
            got = probe.rule_piece_path(t, w, 3.3, delta, rho, path)
            assert same_bits(got[0], want[0]) and same_bits(got[1], want[1]), (path, delta)


@pytest.mark.parametrize("k_m", [1.5 - 0.01j, np.sqrt(-10 - 1j), complex(NAN, 0.0), complex(INF, 0.0)])
@pytest.mark.parametrize("n", [8, 13])
def test_batch_kernel_at_a_vector_of_nodes(probe, paths, k_m, n):
    """The batch path's kernel at n nodes in one call (what a Gauss segment
    of n nodes can use) gives, on every path, the bits of its node-by-node
    evaluation: J0Core on head and tail nodes, point_factors on ray nodes."""
    rng = np.random.default_rng(n)
    lam, _ = hostile_nodes(rng, 3 * n)
    lam = np.concatenate([np.linspace(0.0, 3.0, n) + 0.2j * np.sin(np.linspace(0, np.pi, n)), lam])
    for z, zp, rho in [(0.3, -0.2, 1.7), (0.0, 0.0, 0.0), (INF, 0.0, 2.0), (1e-310, -5e-324, 40.0)]:
        with_j0 = probe.kernel(1.0, k_m, z, zp, rho, lam)
        plain = probe.point_factors(1.0, k_m, z, zp, lam)
        for path in paths:
            assert same_bits(probe.point_nodes_path(1.0, k_m, z, zp, rho, True, lam, path), with_j0), path
            assert same_bits(probe.point_nodes_path(1.0, k_m, z, zp, rho, False, lam, path), plain), path
