"""Constants of the cost model (_cost.py), in seconds at one thread.
Written by benchmarks/bench_engines.py fit --write; do not edit by hand.

Fitted over 144 column rungs (spread of predicted/measured 0.71 / 0.85 / 1.01 / 1.06 / 1.51) and
348 batch calls (spread 0.20 / 0.54 / 0.92 / 1.23 / 1.82), min / 10% / median / 90% / max.
"""

COLUMN_CALL = 3.929e-07
COLUMN_HT = 4.858e-08
COLUMN_RAY = 5.45e-08
COLUMN_MEMBER = 4.805e-09
COLUMN_LARGE = 9.09e-08
BATCH_POINT = 0.0001506
BATCH_PERIOD = 1.158e-06
BATCH_PHASE = 8.973e-07
BATCH_RTOL_POWER = 0.04
