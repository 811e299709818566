"""No leaks, no growth: 2,000 mixed calls to both functions in one process --
valid inputs (some converted from float32 or strided views), NaN rows,
ValueError and TypeError paths with large arrays that must be converted
before the error is found, and the column path's two MemoryErrors under an
address-space limit (a rule refused by its size, and a rule whose tables
cannot be allocated while it is built).  After a warm-up, the process's
resident memory may grow by less than 20 MB, no input array may gain a
reference, no result may hold one more than its caller's, and every call must
end exactly as it did the first time.

The calls run in a child with an address-space limit, so a regression
exhausts or kills only the child; its size is set by counting calls."""

from __future__ import annotations

import json
import logging
import sys

import pytest

from helpers import (
    DIST,
    HEIGHT,
    MONOTONE,
    RULE,
    SAME,
    SANITIZED,
    Z_ZP_SAME,
    child_env,
    run_python,
)

log = logging.getLogger(__name__)

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"),
                       reason="uses resource limits and /proc"),
    pytest.mark.skipif(SANITIZED, reason=(
        "resident memory does not measure leaks under AddressSanitizer: its allocator "
        "keeps freed blocks in a quarantine (256 MB by default) and never hands them back "
        "the way glibc does, and its shadow memory rules out the address-space limit the "
        "MemoryError calls need; the same error paths run once each under the sanitizers "
        "in the hostile-input and validation tests")),
    pytest.mark.slow,
]

BUILD = "not enough memory to build a column rule; try a smaller p or Gauss rule"

CALLS = 2000
WARM_UP_ROUNDS = 5
RSS_BOUND = 20 * 10**6
# Address space that is reserved but never touched is not resident: a table
# of the failing column left behind (65 MB of nodes alone) shows here instead.
ADDRESS_SPACE_BOUND = 128 * 2**20

CHILD = r"""
import gc, json, os, resource, sys
import numpy as np
import _near_interface_accel_sse2 as accel

LIMIT = 4 * 2**30
resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

gx, gw = np.polynomial.legendre.leggauss(8)
nan = np.nan

# Error paths get large inputs that must be converted (float32, int32)
# before the error is found: a copy that is not released on the way out
# costs 200-400 KB per call, far beyond the bound over a few hundred calls.
BIG = 50_000
rho_big = np.linspace(0.5, 3.0, BIG, dtype=np.float32)
z_big = np.full(BIG, 0.2, dtype=np.float32)
zp_big = np.full(BIG, -0.1, dtype=np.float32)
z_bad_last = z_big.copy(); z_bad_last[-1] = -0.1
offsets_big = np.arange(BIG + 1, dtype=np.int32)
offsets_bad_last = offsets_big.copy(); offsets_bad_last[-3] = BIG
words = np.array(["a", "b"] * (BIG // 2))

def batch(**over):
    kw = dict(k_p=1.0, k_m=1.5 - 0.05j, rho=np.array([0.0, 0.7, 2.0, 3.0]),
              z=np.array([0.5, 0.2, 0.0, 0.1]), zp=np.array([-0.1, -0.2, 0.0, -0.3]),
              rtol=1e-6, lam_mult=10.0, depth=30, detour=0.3, gx=gx, gw=gw)
    kw.update(over)
    return ("near_interface_six_batch", kw)

def columns(**over):
    kw = dict(k_p=1.0, k_m=1.5 - 0.05j, rho=np.array([0.0, 1.0, 3.0]),
              offsets=np.array([0, 2, 3, 5]), z=np.array([0.5, 0.3, 0.0, 0.1, 0.0]),
              zp=np.array([-0.1, 0.0, 0.0, -0.2, 0.0]), lam_mult=10.0, p=2, detour=0.3,
              n_threads=2, gx=gx, gw=gw)
    kw.update(over)
    return ("near_interface_six_columns", kw)

def oversized(sizes):
    # rho = 200, p = 10: about 4.1 million nodes, within the size budget of a
    # 4 GiB address space, so it is only refused when building it fails.
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    n = int(offsets[-1])
    return columns(rho=np.array([1.0, 200.0]), offsets=offsets, z=np.linspace(0.1, 0.3, n),
                   zp=np.full(n, -0.1), p=10)

# name, call, expected outcome: ("ok",), ("nan_rows", pattern) or
# ("error", type name, message or None), and whether the call runs with all
# but a few MiB of the address space taken.
CASES = [
    ("batch", batch(), ("ok",), False),
    ("batch float32 and strided", batch(rho=np.array([0.0, 0.7, 2.0, 3.0], np.float32),
                                        z=np.array([0.5, 9, 0.2, 9, 0.0, 9, 0.1, 9])[::2]),
     ("ok",), False),
    ("batch NaN rho", batch(rho=np.array([0.0, nan, 2.0, nan])),
     ("nan_rows", [False, True, False, True]), False),
    ("batch NaN k_m", batch(k_m=complex(nan, 0.0)), ("nan_rows", [True] * 4), False),
    ("batch height", batch(rho=rho_big, z=z_bad_last, zp=zp_big), ("error", "ValueError", "HEIGHT"), False),
    ("batch lengths", batch(rho=rho_big, z=z_big, zp=zp_big[:-1]), ("error", "ValueError", "SAME"), False),
    ("batch rule", batch(rho=rho_big, z=z_big, zp=zp_big, gw=gw[:-1]), ("error", "ValueError", "RULE"), False),
    ("batch words for gx", batch(rho=rho_big, z=z_big, zp=zp_big, gx=words), ("error", "TypeError", None), False),
    ("batch float depth", batch(rho=rho_big, z=z_big, zp=zp_big, depth=3.0), ("error", "TypeError", None), False),
    ("columns", columns(), ("ok",), False),
    ("columns float32 and float offsets", columns(rho=np.array([0.0, 1.0, 3.0], np.float32),
                                                  offsets=np.array([0.0, 2.0, 3.0, 5.0])),
     ("ok",), False),
    ("columns NaN rho", columns(rho=np.array([0.0, nan, 3.0])),
     ("nan_rows", [False, False, True, False, False]), False),
    ("columns NaN k_p", columns(k_p=nan), ("nan_rows", [True] * 5), False),
    ("columns order", columns(rho=rho_big, offsets=offsets_bad_last, z=z_big, zp=zp_big),
     ("error", "ValueError", "MONOTONE"), False),
    ("columns lengths", columns(rho=rho_big, offsets=offsets_big, z=z_big, zp=zp_big[:-1]),
     ("error", "ValueError", "Z_ZP_SAME"), False),
    ("columns distance", columns(rho=-rho_big, offsets=offsets_big, z=z_big, zp=zp_big),
     ("error", "ValueError", "DIST"), False),
    ("columns float p", columns(rho=rho_big, offsets=offsets_big, z=z_big, zp=zp_big, p=2.0),
     ("error", "TypeError", None), False),
    ("columns words for offsets", columns(rho=rho_big, offsets=words, z=z_big, zp=zp_big),
     ("error", "TypeError", None), False),
    ("columns rule refused by size", columns(p=20), ("error", "MemoryError", None), False),
    ("columns build fails, unit columns", oversized([1, 1]), ("error", "MemoryError", "BUILD"), True),
    ("columns build fails, split column", oversized([1, 3]), ("error", "MemoryError", "BUILD"), True),
]

def run(case):
    name, (fn, kw), expected, squeezed = case
    fill = None
    if squeezed:
        # untouched pages: address space taken, nothing resident
        fill = np.empty((LIMIT - address_space() - 4 * 2**20) // 8)
    try:
        out = getattr(accel, fn)(**kw)
    except Exception as exc:
        return ("error", type(exc).__name__, str(exc))
    finally:
        del fill
    # a result nobody else holds: this name and getrefcount's argument
    return ("rows", out.dtype.str, out.shape, out.tobytes().hex(), sys.getrefcount(out))

def check(case, outcome):
    name, _, expected, _ = case
    if expected[0] == "error":
        kind, key = expected[1], expected[2]
        ok = outcome[0] == "error" and outcome[1] == kind and (key is None or outcome[2] == messages[key])
        if kind == "MemoryError" and key is None:
            ok = ok and outcome[2].startswith("column rule too large")
        return ok
    if outcome[0] != "rows" or outcome[1] != np.dtype(complex).str or outcome[4] != 2:
        return False
    rows = np.frombuffer(bytes.fromhex(outcome[3]), complex).reshape(outcome[2])
    nan_rows = np.isnan(rows.real).all(axis=1) & np.isnan(rows.imag).all(axis=1)
    finite_rows = np.isfinite(rows).all(axis=1)
    if expected[0] == "ok":
        return bool(finite_rows.all())
    return nan_rows.tolist() == expected[1] and bool(finite_rows[~nan_rows].all())

first, bad, counts = {}, [], {}

def one(case):
    outcome = run(case)
    name = case[0]
    counts[name] = counts.get(name, 0) + 1
    if name not in first:
        first[name] = outcome
        if not check(case, outcome):
            bad.append((name, "unexpected outcome", str(outcome)[:300]))
    elif outcome != first[name]:
        bad.append((name, "differs from its first call", str(outcome)[:300]))

rng = np.random.default_rng(20240611)
def rounds():
    while True:
        for i in rng.permutation(len(CASES)):
            yield CASES[i]

# The OpenMP team is started with memory to spare: libgomp cannot report a
# failed thread creation other than by ending the process.
for case in CASES:
    if case[0] in ("batch", "columns"):
        one(case)
stream = rounds()
for _ in range(warm_up_rounds * len(CASES)):
    one(next(stream))

arrays = [v for _, (_, kw), _, _ in CASES for v in kw.values() if isinstance(v, np.ndarray)]
arrays += [rho_big, z_big, zp_big, z_bad_last, offsets_big, offsets_bad_last, words, gx, gw]
gc.collect()
refs0 = [sys.getrefcount(a) for a in arrays]
rss0, vm0 = rss(), address_space()
samples = np.zeros((calls // 250, 2), np.int64)
for i in range(calls):
    one(next(stream))
    if (i + 1) % 250 == 0:
        samples[i // 250] = i + 1, rss() - rss0
gc.collect()
refs1 = [sys.getrefcount(a) for a in arrays]
print(json.dumps(dict(
    rss0=rss0, growth=rss() - rss0, samples=samples.tolist(), vm_growth=address_space() - vm0,
    ref_changes=sum(a != b for a, b in zip(refs0, refs1)),
    bad=bad[:20], n_bad=len(bad), counts=counts)))
"""


def test_mixed_calls_do_not_leak_or_grow(accel):
    messages = dict(HEIGHT=HEIGHT, SAME=SAME, RULE=RULE, MONOTONE=MONOTONE, Z_ZP_SAME=Z_ZP_SAME,
                    DIST=DIST, BUILD=BUILD)
    settings = f"calls, warm_up_rounds, messages = {CALLS}, {WARM_UP_ROUNDS}, {messages!r}\n"
    res = run_python(settings + CHILD, env=child_env(accel, OMP_NUM_THREADS=2), timeout=900)
    assert res.returncode == 0, f"child died ({res.returncode}): {res.stderr[-3000:]}"
    report = json.loads(res.stdout.strip().splitlines()[-1])
    log.info("soak: %d calls after a warm-up, resident memory %.1f MB at the start, growth "
             "every 250 calls (MB): %s; address space growth %.1f MB; calls per case: %s",
             CALLS, report["rss0"] / 1e6,
             ", ".join(f"{g / 1e6:+.2f}" for _, g in report["samples"]),
             report["vm_growth"] / 1e6, report["counts"])
    assert report["n_bad"] == 0, report["bad"]
    assert sum(report["counts"].values()) == CALLS + WARM_UP_ROUNDS * len(report["counts"]) + 2
    assert report["ref_changes"] == 0
    assert report["growth"] < RSS_BOUND, report["samples"]
    assert report["vm_growth"] < ADDRESS_SPACE_BOUND
