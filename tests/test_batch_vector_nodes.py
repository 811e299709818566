"""The batch path's Gauss segments evaluate their nodes as vectors (the
head's bow, the spectral factors with the height factor, J0 or the Hankel
expansion and the products with the weights, on the process's vector path):
the sums are those of the same rule evaluated node by node, bit for bit, on
every piece of the contour and for hostile values, and the whole batch entry
gives the same rows on every vector path."""

from __future__ import annotations

import json

import numpy as np
import pytest

from helpers import child_env, run_python, same_bits


PIECES = ["head", "tail", "up", "down", "plain"]
# (k_p, k_m, z, zp, rho, L, delta, a, b): ordinary, a Hankel argument on
# either side of the expansion's threshold |x| = 20, a metal, NaN rho and
# wavenumbers, an infinite height, a huge phase, and points far out (whose
# phases the batch path carries in double-double)
CASES = [
    (1.0, 1.5 - 0.01j, 0.3, -0.2, 2.0, 2.2, 0.15, 0.0, 2.2),
    (1.0, 1.5 - 0.01j, 0.0, 0.0, 19.0, 1.1, 0.02, 0.3, 1.1),
    (1.0, 1.5 - 0.01j, 0.1, -0.1, 21.0, 1.65, 0.01, 1.0, 1.65),
    (2 * np.pi, 2 * np.pi * np.sqrt(-11.7 - 1.26j + 0j), 0.05, -0.02, 3.0, 25.0, 0.1, 3.0, 25.0),
    (1.0, 1.5 - 0.01j, 0.3, -0.2, np.nan, 2.2, 0.15, 0.0, 2.2),
    (1.0, complex(np.nan, 0.0), 0.3, -0.2, 1.0, 2.2, 0.15, 0.0, 2.2),
    (1.0, 1.5 - 0.01j, np.inf, 0.0, 1.0, 2.2, 0.15, 0.0, 2.2),
    (1.0, 1.5 - 0.01j, 0.0, -1e6, 1.0, 2.2, 0.15, 0.0, 2.2),
    (1.0, 1.5 + 0j, 0.0, 0.0, 1e4, 1.65, 3e-5, 1.0, 1.65),
    (1.0, 1.5 + 0j, 0.0, 0.0, 1e4, 1.65, 3e-5, 14.2, 14.2006),
    (1.0, 1.5 + 0j, 0.0, 0.0, 1e300, 1.65, 3e-5, 1.0, 1.65),
]


@pytest.mark.parametrize("phase_dd", [False, True])
@pytest.mark.parametrize("order", [1, 7, 8, 33, 70])
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("piece", PIECES)
def test_vector_nodes_give_the_node_by_node_sums(probe, piece, case, order, phase_dd):
    gx, gw = np.polynomial.legendre.leggauss(order)
    k_p, k_m, z, zp, rho, L, delta, a, b = case
    if piece in ("up", "down", "plain"):
        # along the ray from lambda = L, far out over a few decay lengths
        a, b = 0.0, (4.0 if not rho > 100.0 else 40.0 / rho)
    vec, one = probe.segment_both(piece, k_p, complex(k_m), z, zp, rho, L, delta, a, b, gx, gw,
                                  phase_dd=phase_dd)
    assert same_bits(vec, one)


BATCH = """
    import json
    import numpy as np
    import _near_interface_accel_diag as diag
    import _near_interface_accel_sse2 as accel
    gx, gw = np.polynomial.legendre.leggauss(8)
    rng = np.random.default_rng(7)
    n = 40
    rho = rng.uniform(0.0, 25.0, n)
    rho[:4] = [0.0, np.nan, 1e-3, 60.0]
    z = rng.uniform(0.0, 1.0, n)
    zp = -rng.uniform(0.0, 1.0, n)
    z[4], zp[5] = np.inf, -np.inf
    out = []
    for k_m in (1.5 - 0.01j, np.sqrt(-11.7 - 1.26j + 0j), 10.0 - 0.1j):
        r = accel.near_interface_six_batch(1.0, k_m, rho, z, zp, 1e-9, 10.0, 20, 0.3, gx, gw)
        v, e, m, _ = diag.six_batch_diagnostics(1.0, k_m, rho, z, zp, 1e-9, 10.0, 20, 0.3, gx, gw)
        out.append([r.view(np.float64).tolist(), v.view(np.float64).tolist()])
    print(json.dumps(out))
"""


def test_batch_rows_are_the_same_on_every_path(accel, paths):
    """Every vector path gives the scalar path's rows, and the diagnostics
    module the extension's."""
    results = {}
    for path in paths:
        got = run_python(BATCH, env=child_env(accel, NEAR_INTERFACE_SIMD=path), timeout=600)
        assert got.returncode == 0, got.stderr
        results[path] = [[np.array(r).view(np.complex128) for r in pair]
                         for pair in json.loads(got.stdout)]
    for path in paths:
        for (raw, diag), (base, _) in zip(results[path], results["scalar"]):
            assert same_bits(raw, base), path
            assert same_bits(diag, raw), path
