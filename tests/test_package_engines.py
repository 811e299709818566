"""six_columns(p="auto") picks an engine per column: its ladder of fixed
rules, or the batch path point by point where that costs less (the cost
model of near_interface_accel/_cost.py).  Either way a row carries the
accuracy contract of its engine: the rows and estimate of the batch path for
its rows, the raw column call at the row's rung for the others.  An integer
p is one raw call and never switches."""

from __future__ import annotations

import math

import numpy as np
import pytest

from near_interface_accel import _grid

K = 2 * math.pi
GLASS = 1.5 * K + 0j


def batch_rows(nia, k_m, rho, z, zp, rtol):
    return nia.six_batch(K, k_m, rho, z, zp, rtol=rtol, full_output=True)


@pytest.mark.parametrize("rtol", [1e-6, 1e-10])
def test_a_column_on_the_batch_path_gives_its_rows_and_estimates(nia, batch_only, calls, rtol):
    rho = np.array([1.0, 1.0, 40.0])
    z = np.array([0.0, 0.3, 0.2])
    values, error, p_used, order_used = nia.six_columns(K, GLASS, rho, z, -0.1, rtol=rtol,
                                                        full_output=True)
    want, want_error = batch_rows(nia, GLASS, rho, z, -0.1, rtol)
    assert values.tobytes() == want.tobytes() and error.tobytes() == want_error.tobytes()
    assert (p_used == -1).all() and (order_used == nia.BATCH_ORDER).all()
    assert all(c["fn"] == "batch" for c in calls)


def test_a_fixed_p_never_switches(nia, batch_only, calls, accel, rule8):
    """However the engines are priced, an integer p is one raw column call."""
    values, error, p_used, order_used = nia.six_columns(K, GLASS, 1000.0, 0.0, 0.0, p=1,
                                                        full_output=True)
    assert [c["fn"] for c in calls] == ["columns"]
    raw = accel.near_interface_six_columns(K, GLASS, [1000.0], [0, 1], [0.0], [0.0], 10.0, 1, 0.3,
                                           0, *nia.gauss_rule(8))[0]
    assert values.tobytes() == raw.tobytes()
    assert np.isnan(error) and p_used == 1 and order_used == 8


def test_open_rows_move_to_the_batch_path_when_the_next_rung_costs_more(nia, monkeypatch, calls):
    """Priced in nodes per interval against 100 per batch point, a column of a
    member near the interface and one 2000 wavelengths up climbs (16, 0),
    (32, 0), (32, 1) (48 and then 64 < 100); the near member settles there,
    and the far one, still open, goes to the batch path instead of paying
    (32, 2) (128 > 100)."""
    import near_interface_accel._cost as cost

    monkeypatch.setattr(cost, "rung_seconds",
                        lambda head_tail, rays, per_interval, members:
                        np.full(np.shape(head_tail), float(per_interval)))
    monkeypatch.setattr(cost, "batch_seconds",
                        lambda k_p, k_m, rho, *rest: np.full(np.shape(rho), 100.0))
    z = np.array([0.1, 2000.0])
    values, error, p_used, order_used = nia.six_columns(K, K, 3.0, z, 0.0, full_output=True)
    rungs = [(c["order"], c["p"]) for c in calls if c["fn"] == "columns"]
    assert rungs == [(16, 0), (32, 0), (32, 1)]
    assert p_used[0] >= 0 and error[0] <= 1e-8
    batch = [c for c in calls if c["fn"] == "batch"]
    assert batch and all(c["rows"] == 1 for c in batch)
    want, want_error = batch_rows(nia, K, 3.0, 2000.0, 0.0, 1e-8)
    assert p_used[1] == -1 and order_used[1] == nia.BATCH_ORDER
    assert values[1].tobytes() == want.tobytes() and error[1] == want_error


def test_the_fitted_model_routes_a_far_member_of_a_long_column(nia, calls, monkeypatch):
    """With the committed constants: a member 2000 wavelengths up, sharing a
    column 50 wavelengths out with four near the interface (whose rule is
    long), is handed to the batch path once its next rung would cost more
    than the point alone; a map's columns of 50 members stay on their ladder."""
    z = np.array([0.3, 0.4, 0.5, 0.6, 2000.0])
    values, error, p_used, order_used = nia.six_columns(K, K, 50.0, z, 0.0, full_output=True)
    assert (p_used[:4] >= 0).all() and p_used[4] == -1 and (error <= 1e-8).all()
    calls.clear()
    # the map's ladder, without the grid engine (tests/test_package_grid.py)
    monkeypatch.setattr(_grid, "serve", lambda *args: None)
    _, _, p_used, _ = nia.six_columns(K, GLASS, np.linspace(0.0, 5.0, 8)[:, None],
                                      np.linspace(0.0, 2.0, 50), -0.5, full_output=True)
    first = next(c for c in calls if c["fn"] == "columns")
    assert len(first["rho"]) == 8                   # every column starts on its ladder
    assert (p_used >= 0).mean() > 0.9


def test_rows_are_their_columns_raw_rows_at_their_rung(nia, accel, ladder_only, calls):
    """Each row is the raw call of its whole column at the row's (order, p),
    its estimate recomputed from the rung below and its column's panels; a
    column climbs from the first rung up to its highest row's, each rung
    once."""
    rho = np.array([0.0, 1.0, 1.0, 3.0, 20.0, 20.0])
    z = np.array([0.5, 0.0, 40.0, 0.2, 0.0, 0.1])
    zp = np.array([-0.1, 0.0, 0.0, -0.3, 0.0, 0.0])
    values, error, p_used, order_used = nia.six_columns(K, GLASS, rho, z, zp, rtol=1e-8,
                                                        lam_mult=10.0, full_output=True)
    made = list(calls)
    ladder = list(nia._ladder.LADDER)
    assert np.all(error <= 1e-8)
    for members in ([0], [1, 2], [3], [4, 5]):
        m = np.array(members)

        def raw(rung):
            gx, gw = nia.gauss_rule(rung[0])
            return accel.near_interface_six_columns(K, GLASS, rho[m[:1]], [0, m.size], z[m], zp[m],
                                                    10.0, rung[1], 0.3, 0, gx, gw)

        for j in m:
            rung = (int(order_used[j]), int(p_used[j]))
            k = ladder.index(rung)
            row = raw(rung)[list(m).index(j)]
            assert values[j].tobytes() == row.tobytes()
            below = raw(ladder[k - 1])[list(m).index(j)]
            r = nia._ladder.ellipse(K, GLASS, rho[m[:1]], np.array([0, m.size]), z[m], zp[m],
                                    10.0, 0.3, [ladder[k - 1][1], rung[1]])
            shrink = nia._ladder.ellipse_contraction(ladder[k - 1], rung, r[:, 0], r[:, 1])
            est = nia._ladder.estimate(K, GLASS, rho[j:j + 1], z[j:j + 1], zp[j:j + 1], 10.0,
                                       ladder[k - 1], rung, below[None, :], row[None, :], 0.3,
                                       shrink)
            assert est.value[0] == error[j]
        top = max(ladder.index((int(order_used[j]), int(p_used[j]))) for j in m)
        seen = [(c["order"], c["p"]) for c in made if rho[m[0]] in c["rho"]]
        assert seen == ladder[:top + 1], (members, seen)
    assert len({(int(o), int(p)) for o, p in zip(order_used, p_used)}) > 1   # chosen per row


def test_chunks_and_engines_change_no_bit(nia, monkeypatch):
    """Decisions depend on a column's own rho and members only: chunks of
    one column each give the bits of one chunk, whichever engine a column
    takes."""
    import near_interface_accel as nia_module

    rng = np.random.default_rng(3)
    rho = rng.choice([0.25, 1.0, 50.0], size=(6, 7))
    z = rng.choice([0.05, 0.3, 2000.0], size=(6, 7))
    # the cut at 10 k_max, where columns of both kinds take both engines
    whole = nia.six_columns(K, GLASS, rho, z, -0.1, lam_mult=10.0, full_output=True)
    assert (whole[2] == -1).any() and (whole[2] >= 0).any()     # both engines at work
    monkeypatch.setattr(nia_module, "COLUMN_TASK_WEIGHT", 1)
    parts = nia.six_columns(K, GLASS, rho, z, -0.1, lam_mult=10.0, full_output=True)
    for a, b in zip(whole, parts):
        assert a.tobytes() == b.tobytes()


def test_a_short_lone_column_runs_on_one_thread(nia, ladder_only, calls):
    """A rung over a lone column of a few members is one unit of work: the
    call asks for one thread (spreading its rule's build over more threads
    only makes it wait for them), while a call of several columns, or of a
    column of more than 32 members, keeps the caller's n_threads."""
    nia.six_columns(K, GLASS, 2.0, np.array([0.1, 0.2, 0.4]), -0.1, n_threads=2)
    threads = [c["n_threads"] for c in calls if c["fn"] == "columns"]
    assert threads and set(threads) == {1}
    calls.clear()
    nia.six_columns(K, GLASS, np.array([[1.0], [2.0]]), np.array([0.1, 0.2]), -0.1, n_threads=2)
    first = next(c for c in calls if c["fn"] == "columns")     # later rungs: what is left open
    assert len(first["rho"]) == 2 and first["n_threads"] == 2
    calls.clear()
    nia.six_columns(K, GLASS, 2.0, np.linspace(0.0, 1.0, 33), -0.1, n_threads=2)
    assert {c["n_threads"] for c in calls if c["fn"] == "columns"} == {2}


def test_engines_and_bits_do_not_depend_on_threads_or_point_order(nia, monkeypatch):
    """Lossy ground (eps_r = 15, sigma = 0.01 S/m at 1 MHz, in free-space
    wavelengths) on a rho x z grid, where some columns climb their ladder
    and most go to the batch path: the same rows, estimates and engines at
    one thread and two, and for the same points as flat arrays in a
    scrambled order."""
    ground = nia.wavenumber(15.0, frequency=1e6, sigma=0.01, k_0=K)
    rho, z = np.meshgrid(np.linspace(0.0, 20.0, 9), np.linspace(0.0, 1.0, 4), indexing="ij")
    monkeypatch.setattr(_grid, "serve", lambda *args: None)   # the two engines, not the map's
    one = nia.six_columns(K, ground, rho, z, -0.1, n_threads=1, full_output=True)
    assert (one[2] == -1).any() and (one[2] >= 0).any()     # both engines at work
    two = nia.six_columns(K, ground, rho, z, -0.1, n_threads=2, full_output=True)
    perm = np.random.default_rng(5).permutation(rho.size)
    flat = nia.six_columns(K, ground, rho.ravel()[perm], z.ravel()[perm], -0.1, n_threads=2,
                           full_output=True)
    for a, b, c in zip(one, two, flat):
        assert a.tobytes() == b.tobytes()
        assert a.reshape((rho.size,) + a.shape[2:])[perm].tobytes() == c.tobytes()
