"""The height factor exp(zp gamma_m - z gamma_p) of points far above or below
the interface (k_max (z - zp) above 1000), its exponent carried in
double-double on the batch path: a node's height factor is that of the
exact double-double node to a few ulp, where in doubles it is off by some
1e-16 of its exponent; the six integrals and the dipole's field integrals
of equal media are the closed forms to round-off out to k R = 6e4, straight
above included, with honest estimates; and every vector path gives the
scalar bits, the one-node forms included, for hostile nodes, low parts and
heights."""

from __future__ import annotations

import json
import sys
import pathlib

import mpmath as mp
import numpy as np
import pytest

from helpers import child_env, run_python, same_bits

sys.path.insert(0, str(pathlib.Path(__file__).parent / "reference"))
import far_reference  # noqa: E402

NAN, INF = float("nan"), float("inf")
EPS = np.finfo(float).eps
K = 2 * np.pi

MEDIA = [1.0 + 0j, 1.5 + 0j, 1.5 - 0.01j]
HEIGHTS = [(700.0, -300.0), (0.0, -2000.0), (1500.0, 0.0)]


def far_nodes(rng, n):
    """Head-like nodes (real parts up to past both branch points, a small
    bow) and ray-like ones beyond, with low parts within half an ulp."""
    lam = np.concatenate([rng.uniform(0, 1.55, n) + 1e-4j * rng.uniform(0, 1, n),
                          1.9 + rng.uniform(0, 0.05, 10) * (1 + 1j)])
    return lam, np.spacing(np.abs(lam.real)) * rng.uniform(-0.5, 0.5, lam.size)


def p0_truth(k_m, z, zp, lam, lo):
    """P_0 = 2 lam E / (gamma_p + gamma_m), k_p = 1, with E at the exact
    node Re lam + lo and the algebraic factors at the double node (as the
    kernel takes them: they vary on the scale of the wavenumbers)."""
    out = []
    with mp.workdps(40):
        for v, d in zip(lam, lo):
            def gamma(L, k):
                return mp.sqrt(1j * (L + k)) * mp.sqrt(-1j * (L - k))

            exact = mp.mpc(mp.mpf(float(v.real)) + mp.mpf(float(d)), float(v.imag))
            E = mp.exp(zp * gamma(exact, mp.mpc(k_m)) - z * gamma(exact, 1))
            node = mp.mpc(float(v.real), float(v.imag))
            out.append(complex(2 * node * E / (gamma(node, 1) + gamma(node, mp.mpc(k_m)))))
    return np.array(out)


@pytest.mark.parametrize("k_m", MEDIA)
@pytest.mark.parametrize("z, zp", HEIGHTS)
def test_height_factor_of_a_double_double_node_against_mpmath(probe, paths, k_m, z, zp):
    """Exponents up to 2000 radians: within 4 eps of the exact node's height
    factor on every path; in doubles off by hundreds of eps."""
    rng = np.random.default_rng(51)
    lam, lo = far_nodes(rng, 60)
    want = p0_truth(k_m, z, zp, lam, lo)
    seen = np.abs(want) > 1e-280     # E of the farthest nodes underflows
    dd = probe.point_nodes_path(1.0, k_m, z, zp, 0.0, False, lam, "scalar", lo,
                                height_dd=True)
    for path in paths[1:]:
        got = probe.point_nodes_path(1.0, k_m, z, zp, 0.0, False, lam, path, lo, height_dd=True)
        assert same_bits(got, dd), path
    plain = probe.point_nodes_path(1.0, k_m, z, zp, 0.0, False, lam, "scalar", lo)[:, 0]
    err = np.abs(dd[:, 0] - want)[seen] / np.abs(want)[seen] / EPS
    err_plain = np.abs(plain - want)[seen] / np.abs(want)[seen] / EPS
    assert seen.sum() > 40
    assert err.max() <= 4.0, err.max()
    assert np.median(err_plain) > 100.0


HOSTILE_LAM = [complex(NAN, 0.0), complex(INF, 0.0), complex(1e300, 0.0), complex(1e200, 1e200),
               1.0 + 0j, 1.5 + 0j, 1.5 + 1e-300j, 0j, 0.7 + 0j, 2.2 + 0.1j]
HOSTILE_LO = [0.0, NAN, INF, -INF, 1e300, 5e-324, 1e-17, -0.0, 2e-16, -1e-16]


@pytest.mark.parametrize("z, zp, rho", [(700.0, -300.0, 0.0), (2e3, -0.5, 3e3), (1e300, 0.0, 2.0),
                                        (INF, -0.1, 1.0), (0.0, -1e300, 1e5), (0.0, 0.0, NAN)])
def test_far_kernels_give_the_one_node_bits_on_every_path(probe, paths, z, zp, rho):
    """The six-integral kernel with J0 (one node at a time against every
    path) and the dipole's kernel (every path against the scalar one) with
    double-double height factors, at hostile nodes, low parts and heights:
    the height factor's low part never turns a finite row into NaN (a NaN,
    infinite or huge one is dropped), and a non-finite node or height gives
    the NaN of the row without it."""
    rng = np.random.default_rng(52)
    lam, lo = far_nodes(rng, 30)
    lam = np.concatenate([lam, HOSTILE_LAM])
    lo = np.concatenate([lo, HOSTILE_LO])
    w0 = np.exp(1j * rng.uniform(0, 6, lam.size))
    w1 = 0.5 * w0[::-1]
    for k_m in MEDIA:
        want = probe.kernel_lo(1.0, k_m, z, zp, rho, lam, lo, height_dd=True)
        dip = probe.dipole_nodes_path(1.0, k_m, z, zp, rho, lam, w0, w1, "scalar", lo,
                                      height_dd=True)
        for path in paths:
            got = probe.point_nodes_path(1.0, k_m, z, zp, rho, True, lam, path, lo,
                                         height_dd=True)
            assert same_bits(got, want), (path, k_m)
            assert same_bits(probe.dipole_nodes_path(1.0, k_m, z, zp, rho, lam, w0, w1, path, lo,
                                                     height_dd=True), dip), (path, k_m)
        plain = probe.kernel_lo(1.0, k_m, z, zp, rho, lam, lo)
        plain_dip = probe.dipole_nodes_path(1.0, k_m, z, zp, rho, lam, w0, w1, "scalar")
        assert np.array_equal(np.isnan(want), np.isnan(plain)), k_m
        assert np.array_equal(np.isnan(dip), np.isnan(plain_dip)), k_m


@pytest.mark.parametrize("piece", ["head", "tail", "up", "down", "plain"])
def test_vector_nodes_give_the_node_by_node_sums(probe, piece):
    """A Gauss segment of each piece of a far point's contour with the
    height factor in double-double: the rule's vector evaluation and node
    by node give the same sums."""
    gx, gw = np.polynomial.legendre.leggauss(33)
    for k_p, k_m, z, zp, rho, L, delta, a, b in [
            (1.0, 1.5 + 0j, 700.0, -300.0, 0.0, 1.1, 0.385, 0.0, 1.1),
            (1.0, 1.5 - 0.01j, 2e3, -0.5, 3e3, 1.65, 1e-4, 1.0, 1.65),
            (K, K + 0j, 4e3, -2e3, 5e3, 2.2 * K, 1e-4, 0.9 * K, 1.1 * K)]:
        if piece == "tail":
            a, b = L, 1.5 * L
        elif piece in ("up", "down", "plain"):
            if (rho == 0.0) != (piece == "plain"):
                continue   # rho = 0 has the one plain ray, rho > 0 the Hankel-weighted two
            a, b = 0.0, 40.0 / (rho + z - zp)
        vec, one = probe.segment_both(piece, k_p, k_m, z, zp, rho, L, delta, a, b, gx, gw,
                                      height_dd=True)
        assert same_bits(vec, one), (piece, z, zp)
        assert np.isfinite(vec).all()


def directions(kR):
    """Equal media at distance R (k = 2 pi), the dipole 30 % of the vertical
    offset below the interface, polar angles 0 ... 85 degrees."""
    th = np.radians([0.0, 20.0, 45.0, 70.0, 85.0])
    R = kR / K
    return R * np.sin(th), 0.7 * R * np.cos(th), -0.3 * R * np.cos(th)


@pytest.mark.parametrize("kR", [1e4, 6e4])
def test_equal_media_far_above_are_the_closed_form(nia, kR):
    """six_batch (the batch path): every row within 1e-13 of
    e^{-ikR}/R and its companions out to k R = 6e4 (1e4 wavelengths) and
    honestly estimated; with the exponent in doubles these were off by
    2e-12 ... 5e-12 at 6e4, straight above included."""
    rho, z, zp = directions(kR)
    values, error = nia.six_batch(K, K, rho, z, zp, rtol=1e-10, full_output=True)
    exact = np.array([far_reference.equal_media(K, *p) for p in zip(rho, z, zp)])
    err = np.abs(values - exact).max(axis=1) / np.abs(exact).max(axis=1)
    assert err.max() < 1e-13, err
    assert (error >= err).all(), (error, err)


FAR_HEIGHTS = """
    import json
    import numpy as np
    import _near_interface_accel_sse2 as accel
    import _near_interface_accel_fields as fields
    gx, gw = np.polynomial.legendre.leggauss(8)
    th = np.radians([0.0, 30.0, 80.0])
    R = 2e3
    rho = np.concatenate([R * np.sin(th), [1.0, 2.0, 0.5]])
    z = np.concatenate([0.8 * R * np.cos(th), [1e300, 0.0, np.inf]])
    zp = np.concatenate([-0.2 * R * np.cos(th), [0.0, -1e300, -0.1]])
    lo = np.concatenate([np.spacing(rho[:3]) * np.array([0.3, -0.4, 0.1]), [np.nan, np.inf, 0.0]])
    out = []
    for k_m in (6.0 + 0j, 9.0 - 0.1j):
        six = accel.near_interface_six_batch(6.0, k_m, rho, z, zp, 1e-9, 1.25, 12, 0.3, gx, gw)
        five = fields.dipole_batch(6.0, k_m, rho, z, zp, 1e-9, 1.25, 12, 0.3, gx, gw, 0,
                                   rho_lo=lo)[0]
        out += [six.view(np.float64).tolist(), five.view(np.float64).tolist()]
    print(json.dumps(out))
"""


def test_far_heights_give_the_same_rows_on_every_path_and_thread_count(accel, paths):
    """Both batch engines far above the interface (and at heights whose
    products overflow, with hostile low parts of rho): one set of rows on
    every vector path and thread count."""
    results = {}
    for path in paths:
        for threads in (1, 2):
            got = run_python(FAR_HEIGHTS, env=child_env(accel, NEAR_INTERFACE_SIMD=path,
                                                        OMP_NUM_THREADS=threads,
                                                        NEAR_INTERFACE_SHARE_BELOW=0),
                             timeout=600)
            assert got.returncode == 0, got.stderr
            results[path, threads] = [np.array(r) for r in json.loads(got.stdout)]
    base = results["scalar", 1]
    assert np.isfinite(base[0][:3]).all() and np.isfinite(base[1][:3]).all()
    for key, rows in results.items():
        for a, b in zip(rows, base):
            assert same_bits(a, b), key
