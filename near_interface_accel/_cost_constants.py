"""Constants of the cost model (_cost.py), in seconds at one thread.
Written by benchmarks/bench_engines.py fit --write; do not edit by hand.

Fitted over 144 column rungs (spread of predicted/measured 0.49 / 0.67 / 0.98 / 1.17 / 1.88) and
348 batch calls (spread 0.31 / 0.57 / 0.92 / 1.26 / 1.72), min / 10% / median / 90% / max.
"""

COLUMN_CALL = 0
COLUMN_HT = 5.827e-08
COLUMN_RAY = 7.06e-08
COLUMN_MEMBER = 5.695e-09
COLUMN_LARGE = 1.113e-07
BATCH_POINT = 0.0005184
BATCH_PERIOD = 1.015e-05
BATCH_PHASE = 8.648e-06
BATCH_RTOL_POWER = 0.08
