"""Accuracy control of near_interface_accel against truth made elsewhere: the
committed mpmath references (tests/reference/two_media.json, and
far_members.json with h = z - zp >= 1e3), the equal-media closed form
e^{-ikR}/R, and for sources deep under a denser medium a quadrature along the
real axis written out here with SciPy.

The estimate of p = "auto" is extrapolated from the difference of the last
two rungs of its ladder and floored by the round-off of the point: it bounds
the true error itself, round-off included.  Rows the batch path takes over
carry the batch path's estimate, which bounds the error but for round-off
(about 3e-13 on the reference cases, growing with the phase k R of a far
member)."""

from __future__ import annotations

import json
import math
import pathlib
import re
import warnings

import numpy as np
import pytest

from helpers import SANITIZED, child_env, run_python

REF = pathlib.Path(__file__).parent / "reference"
CASES = json.loads((REF / "two_media.json").read_text())["cases"]
FAR = json.loads((REF / "far_members.json").read_text())["cases"]
K = 2 * math.pi


def reference(case):
    return np.array([complex(*v) for v in case["values"]])


def round_off(case):
    R = math.hypot(case["rho"], case["z"] - case["zp"])
    k = max(case["k_p"], abs(complex(*case["k_m"])))
    return max(5e-13, 1e-15 * k * R)


def true_error(got, want):
    return float(np.abs(got - want).max() / np.abs(want).max())


@pytest.fixture(params=["ladder", "auto"])
def engine(request):
    """six_columns kept on its ladder, or free to choose its engine."""
    if request.param == "ladder":
        request.getfixturevalue("ladder_only")
    return request.param


def bound_holds(true, error, p_used, case):
    """The ladder's estimate bounds the error itself; the batch path's but
    for round-off."""
    return true <= error + (round_off(case) if p_used < 0 else 0.0)


@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
@pytest.mark.parametrize("case", CASES + FAR, ids=[c["name"] for c in CASES + FAR])
def test_auto_estimate_bounds_the_error(nia, engine, case, rtol):
    want = reference(case)
    values, error, p_used, order_used = nia.six_columns(
        case["k_p"], complex(*case["k_m"]), case["rho"], case["z"], case["zp"], rtol=rtol,
        full_output=True)
    assert error.shape == p_used.shape == order_used.shape == ()
    assert error <= rtol
    assert bound_holds(true_error(values, want), error, p_used, case)
    if engine == "ladder":
        assert (int(order_used), int(p_used)) in nia._ladder.LADDER[1:]


FAR_EQUAL = [(0.0, 1000.0), (3.0, 100.0), (3.0, 2000.0), (20.0, 1000.0), (20.0, 2000.0)]


@pytest.mark.parametrize("rtol", [1e-6, 1e-10])
@pytest.mark.parametrize("rho, z", FAR_EQUAL, ids=[f"rho={r:g} z={z:g}" for r, z in FAR_EQUAL])
def test_ladder_estimate_bounds_far_members_in_closed_form(nia, ladder_only, rho, z, rtol):
    """Equal media, I_0 = g = e^{-ikR}/R, I_1 = g/k^2, I_4 = -(1/k^2) d^2g/dz^2 and
    the rest 0, up to 2000 wavelengths above the interface: the ladder climbs
    as high as the member needs, and its estimate covers the error."""
    R = math.hypot(rho, z)
    g = np.exp(-1j * K * R) / R
    dg = -(1j * K + 1 / R) * g
    d2g = ((1j * K + 1 / R) ** 2 + 1 / R ** 2) * g
    want = np.array([g, g / K**2, 0, 0, -(d2g * (z / R) ** 2 + dg * rho**2 / R**3) / K**2, 0])
    values, error, p_used, order_used = nia.six_columns(K, K, rho, z, 0.0, rtol=rtol,
                                                        full_output=True)
    assert p_used >= 0 and error <= rtol
    assert true_error(values, want) <= error


# One column over a lossless dielectric, six members at random heights (no
# grid): its branch points lie on the axis, under the bow, where doubling the
# Gauss order on the same panels gains only ~5e-3, not the square of the
# error (these rows' errors were up to 9.9 and 4.3 times the estimate).
BESIDE_BRANCH_POINTS = [(3.9 * K, 2.0, 3, 1e-8), (1.05 * K, 40.0, 4, 1e-6)]


@pytest.mark.parametrize("k_m, rho, seed, rtol", BESIDE_BRANCH_POINTS,
                         ids=["k_m=3.9k_p rho=2", "k_m=1.05k_p rho=40"])
def test_ladder_estimate_bounds_the_error_beside_branch_points_on_the_axis(nia, ladder_only,
                                                                           k_m, rho, seed, rtol):
    rng = np.random.default_rng(seed)
    z, zp = rng.uniform(0.0, 1.5, 6), rng.uniform(-1.0, 0.0, 6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nia.AccuracyWarning)     # a few at 1.2e-13
        want = nia.six_batch(K, k_m, rho, z, zp, rtol=1e-13)
    values, error, p_used, order_used = nia.six_columns(K, k_m, rho, z, zp, rtol=rtol,
                                                        full_output=True)
    assert (p_used >= 0).all() and (error <= rtol).all()
    true = np.abs(values - want).max(axis=1) / np.abs(want).max(axis=1)
    assert (true <= error).all(), (true / error).max()


@pytest.mark.parametrize("rtol", [1e-6, 1e-8, 1e-10])
@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_batch_estimate_bounds_the_error(nia, case, rtol):
    """six_batch answers within rtol with an estimate that is at least the
    true error (round-off aside), and so without a warning."""
    want = reference(case)
    values, error = nia.six_batch(case["k_p"], complex(*case["k_m"]), case["rho"], case["z"],
                                  case["zp"], rtol=rtol, full_output=True)
    assert error.shape == ()
    assert error <= rtol
    assert true_error(values, want) <= error + round_off(case)


@pytest.mark.parametrize(
    "rho, depth, why",
    [
        (2e3, 8, "bisection budget"),       # 2e4 Bessel periods on the tail, 2^9 leaves at most
        (3e3, 12, "bisection budget"),
    ],
)
def test_batch_far_points_are_warned_about(nia, rho, depth, why):
    """A point too many wavelengths out for its bisection budget is not
    silently off: the warning names it and the estimate is above rtol or the
    budget ran out.  (The cut at 10 k_max, whose tail of J0 periods the
    automatic cut does not have.)"""
    exact = np.exp(-1j * K * rho) / rho
    with pytest.warns(nia.AccuracyWarning, match=why) as caught:
        values, error = nia.six_batch(K, K, [1.0, rho], 0.0, 0.0, depth=depth, lam_mult=10.0,
                                      full_output=True)
    assert "1 of 2 points did not reach rtol" in str(caught[0].message)
    assert abs(values[0, 0] - np.exp(-1j * K) / 1.0) < 1e-8
    miss = abs(values[1, 0] - exact) / abs(exact)
    print(f"rho = {rho:g}: true error {miss:.2g}, estimate {error[1]:.2g}")


@pytest.mark.parametrize("rho, depth, lam_mult",
                         [(2e3, 8, 10.0), (2e3, 8, None), (3e3, 12, 10.0)])
def test_batch_warning_names_a_remedy_that_works(nia, rho, depth, lam_mult):
    """Where the bisection budget runs out on the tail, the warning names
    what to change (the automatic cut, a depth), and with that change the
    point meets rtol against the closed form, unwarned."""
    with pytest.warns(nia.AccuracyWarning, match="ran out of the bisection budget") as caught:
        nia.six_batch(K, K, [rho], 0.0, 0.0, depth=depth, lam_mult=lam_mult)
    message = str(caught[0].message)
    assert "no control" not in message
    named = re.search(r"depth = (\d+) resolves|at depth = (\d+)\)", message)
    cut = None if "lam_mult=None" in message else lam_mult
    assert named or cut != lam_mult, message
    new_depth = int(next(g for g in named.groups() if g)) if named else depth
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        values, error = nia.six_batch(K, K, [rho], 0.0, 0.0, depth=new_depth, lam_mult=cut,
                                      full_output=True)
    exact = np.exp(-1j * K * rho) / rho
    assert abs(values[0, 0] - exact) / abs(exact) <= 1e-8 >= error[0]


@pytest.mark.parametrize("case", FAR, ids=[c["name"] for c in FAR])
def test_far_members_climb_the_ladder(nia, accel, rule8, ladder_only, case):
    """What a fixed p = 3 gets wrong by orders of magnitude, the ladder gets
    right: it climbs to the rule the member needs."""
    assert case["z"] - case["zp"] >= 1e3
    want = reference(case)
    k_m = complex(*case["k_m"])
    gx, gw = rule8
    fixed = accel.near_interface_six_columns(case["k_p"], k_m, [case["rho"]], [0, 1], [case["z"]],
                                             [case["zp"]], 10.0, 3, 0.3, 0, gx, gw)[0]
    assert true_error(fixed, want) > 1e-3
    values, error, p_used, order_used = nia.six_columns(case["k_p"], k_m, case["rho"], case["z"],
                                                        case["zp"], full_output=True)
    assert order_used == 32 and p_used >= 2 and error <= 1e-8
    assert true_error(values, want) <= error
    assert true_error(nia.six_batch(case["k_p"], k_m, case["rho"], case["z"], case["zp"]), want) <= 1e-9


def test_equal_media_far_member_against_the_closed_form(nia, accel, rule8, ladder_only):
    """The figures that motivate the ladder: k = 2 pi, rho = 3, z = 2000 is
    off by more than 1 at p = 3 of the 8-point rule, ~1e-5 at p = 5 and
    ~1e-12 at p = 7.  A row keeps the first rung its estimate allows, so in a
    column shared with a member near the interface the near member stops
    low while the far one climbs."""
    R = math.hypot(3.0, 2000.0)
    g = np.exp(-1j * K * R) / R
    gx, gw = rule8

    def fixed(p):
        v = accel.near_interface_six_columns(K, K, [3.0], [0, 1], [2000.0], [0.0], 10.0, p, 0.3, 0, gx, gw)
        return abs(v[0, 0] - g) / abs(g)

    assert fixed(3) > 1 and 1e-6 < fixed(5) < 1e-4 and fixed(7) < 1e-11
    alone = nia.six_columns(K, K, 3.0, 2000.0, 0.0, full_output=True)
    shared = nia.six_columns(K, K, 3.0, np.array([2000.0, 0.1]), 0.0, full_output=True)
    for values, error, p_used, order_used in (alone, shared):
        far = values[..., 0].ravel()[0]
        assert abs(far - g) / abs(g) <= error.ravel()[0]
    assert shared[2][1] < shared[2][0]


def test_tolerance_below_the_floor_warns_and_reports(nia, ladder_only, calls):
    """Equal media at rtol 1e-13: a member above the interface reaches it; one
    on the interface 3 wavelengths out cannot with the cut at 10 k_max (its
    floor, the round-off of an integrand that barely decays along the tail,
    is above it; the automatic cut's shorter tail meets it), says so
    and stops as soon as only its floor is left instead of climbing the
    whole ladder."""
    rho = np.array([1.0, 3.0])
    z = np.array([0.5, 0.0])
    with pytest.warns(nia.AccuracyWarning,
                      match=r"^1 of 2 rows did not reach rtol = 1e-13: 1 at the round-off floor") as rec:
        values, error, p_used, order_used = nia.six_columns(K, K, rho, z, 0.0, rtol=1e-13,
                                                            lam_mult=10.0, full_output=True)
    assert issubclass(rec[0].category, RuntimeWarning)
    assert error[0] <= 1e-13 < error[1]
    assert np.isfinite(values).all() and (p_used >= 0).all()
    top = max(c["p"] for c in calls if 3.0 in c["rho"])
    assert top < nia._ladder.LADDER[-1][1]


def test_nan_rows_stop_at_the_first_rung(nia, calls):
    rho = np.array([1.0, np.nan, 2.0, np.nan])
    z = np.array([0.1, 0.2, 0.0, 0.1])
    with pytest.warns(nia.AccuracyWarning, match="2 of 4 points have a rho that is not finite"):
        values, error, p_used, order_used = nia.six_columns(K, 1.5 * K, rho, z, 0.0,
                                                            full_output=True)
    nan = ~np.isfinite(values).all(axis=1)
    assert nan.tolist() == [False, True, False, True]
    first = nia._ladder.LADDER[0]
    assert np.isnan(error[nan]).all() and (p_used[nan] == first[1]).all()
    assert (order_used[nan] == first[0]).all()
    assert np.all(error[~nan] <= 1e-8)
    # the NaN column was evaluated once, at the first rung
    nan_calls = [c for c in calls if c["fn"] == "columns" and np.isnan(c["rho"]).any()]
    assert [(c["order"], c["p"]) for c in nan_calls] == [first]


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory needs an unlimited address space")
def test_rule_beyond_memory_hands_the_rows_to_the_batch_path(accel):
    """Under a 2 GiB address-space limit the extension refuses column rules
    above a quarter of it.  A fixed p says so (MemoryError); the ladder, kept
    from choosing the batch path by price, gives the member still open when
    its next rule would not fit to the batch path (a member 2000 wavelengths
    up sharing the long rule of a member on the interface 1000 out)."""
    code = f"""
    import resource, warnings, numpy as np
    resource.setrlimit(resource.RLIMIT_AS, ({2 * 2**30}, {2 * 2**30}))
    import near_interface_accel as nia
    import near_interface_accel._cost as cost
    cost.batch_seconds = lambda k_p, k_m, rho, *rest: np.full(np.shape(rho), np.inf)
    k = 2 * np.pi
    try:
        nia.six_columns(k, 1.5 * k, 600.0, 0.0, 0.0, p=12)
    except MemoryError as exc:
        print("fixed p:", type(exc).__name__)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        v, e, p, o = nia.six_columns(k, 1.5 * k, 1000.0, np.array([0.0, 2000.0]), 0.0, rtol=1e-8,
                                     lam_mult=10.0, full_output=True)
    print(json.dumps(dict(p=p.tolist(), order=o.tolist(), finite=bool(np.isfinite(v).all()),
                          error=e.tolist(), warned=[str(x.message) for x in w])))
    """
    env = child_env(accel, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="2")
    res = run_python(code.replace("import resource,", "import json, resource,"), env=env, timeout=900)
    assert res.returncode == 0, res.stderr[-3000:]
    fixed, report = res.stdout.strip().splitlines()[-2:]
    assert fixed == "fixed p: MemoryError"
    got = json.loads(report)
    assert got["p"][0] >= 0 and got["p"][1] == -1 and got["order"][1] == 16
    assert got["finite"] and got["error"][1] <= 1e-8, got


def real_axis_reference(k_p, k_m, rho, z, zp):
    """The six integrals along the real axis, where for a lossy dielectric
    below there is nothing to go around: the branch point k_p on the axis is
    integrable, k_m and the zero of D lie off it (the latter on the other
    sheet).  SciPy's adaptive quad_vec on [0, k_p], [k_p, Re k_m] and on to
    where exp(-(z - zp) sqrt(lam^2 - Re k_m^2)) is below e^-80; the factors
    and the branch gamma(lam, k) = sqrt(i(lam + k)) sqrt(-i(lam - k)) written
    out here, J0 from SciPy.  Returns the values and quad_vec's error bound."""
    from scipy.integrate import quad_vec
    from scipy.special import j0

    def gamma(lam, k):
        return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))

    def f(lam):
        gp, gm = gamma(lam, k_p), gamma(lam, k_m)
        p1 = 2 * lam / (k_m**2 * gp + k_p**2 * gm)
        p2 = (gp - gm) * p1
        six = np.array([2 * lam / (gp + gm), p1, p2, -gp * p2, -gp * gm * p1, gm * p2])
        six *= np.exp(zp * gm - z * gp) * j0(lam * rho)
        return np.concatenate([six.real, six.imag])

    edges = [0.0, k_p, k_m.real, k_m.real + 80 / (z - zp)]
    total, bound = np.zeros(12), 0.0
    for a, b in zip(edges[:-1], edges[1:]):
        part, err = quad_vec(f, a, b, epsabs=1e-15, epsrel=1e-12, limit=20000)
        total, bound = total + part, bound + err
    return total[:6] + 1j * total[6:], bound


SILICON = (3.9 - 0.02j) * K
# A source deep under a much denser medium, the observer on or near the
# interface: the contour's dead-range shortening once cut before Re k_m here
# (the package refused such points; the raw extension was off by up to 1e85).
DEEP = [
    (1.0, 10 - 0.1j, 1.0, 0.0, -10.0),
    (1.0, 10 - 0.1j, 1.0, 0.5, -9.5),
    (1.0, 10 - 0.1j, 0.0, 0.0, -4.0),
    (K, SILICON, 3.0, 2.1, -10.0),
    (K, SILICON, 1.0, 2.03, -6.0),
    (K, SILICON, 2.0, 0.0, -5.0),
    (K, SILICON, 5.0, 0.05, -5.0),
]


@pytest.mark.parametrize("k_p, k_m, rho, z, zp", DEEP, ids=[f"{c[1]:.3g} rho={c[2]} z={c[3]} zp={c[4]}" for c in DEEP])
def test_deep_source_under_a_denser_medium_is_answered(nia, k_p, k_m, rho, z, zp):
    want, bound = real_axis_reference(k_p, k_m, rho, z, zp)
    ref_error = bound / float(np.abs(want).max())
    assert ref_error <= 1e-11
    batch = nia.six_batch(k_p, k_m, rho, z, zp, rtol=1e-10)
    values, error, p_used, order_used = nia.six_columns(k_p, k_m, rho, z, zp, rtol=1e-10,
                                                        full_output=True)
    assert true_error(batch, want) <= 1e-10 + ref_error
    assert error <= 1e-10
    assert true_error(values, want) <= error + 5e-13 + ref_error


def test_quoted_references_of_deep_sources(nia):
    """I_0 as quoted for two of the points above by an independent
    computation, to half a unit of the last digit quoted."""
    for (rho, z, zp), i0, half in [((3.0, 2.1, -10.0), 0.020548 - 0.002636j, 5e-7),
                                   ((1.0, 2.03, -6.0), -0.04676 + 0.02238j, 5e-6)]:
        want, _ = real_axis_reference(K, SILICON, rho, z, zp)
        for got in (want[0], nia.six_batch(K, SILICON, rho, z, zp)[0],
                    nia.six_columns(K, SILICON, rho, z, zp)[0]):
            assert abs(got.real - i0.real) <= half and abs(got.imag - i0.imag) <= half
