"""Constants of the cost model (_cost.py), in seconds at one thread.
Written by benchmarks/bench_engines.py --fit; do not edit by hand."""

COLUMN_CALL = 2e-05
COLUMN_HT = 2e-07
COLUMN_RAY = 4e-07
COLUMN_MEMBER = 6e-09
BATCH_POINT = 3e-04
BATCH_PERIOD = 2e-05
BATCH_PHASE = 2e-05
BATCH_RTOL_POWER = 0.06
