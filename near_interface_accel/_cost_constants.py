"""Constants of the cost model (_cost.py), in seconds at one thread.
Written by benchmarks/bench_engines.py fit --write; do not edit by hand.

Fitted over 144 column rungs (spread of predicted/measured 0.72 / 0.91 / 1.01 / 1.04 / 1.46) and
348 batch calls (spread 0.30 / 0.59 / 0.93 / 1.25 / 1.61), min / 10% / median / 90% / max.
"""

COLUMN_CALL = 1.191e-06
COLUMN_HT = 4.489e-08
COLUMN_RAY = 5.82e-08
COLUMN_MEMBER = 4.741e-09
COLUMN_LARGE = 8.956e-08
BATCH_POINT = 0.0001622
BATCH_PERIOD = 2.463e-06
BATCH_PHASE = 2.474e-06
BATCH_RTOL_POWER = 0.08
