#!/usr/bin/env bash
# Set up (first run) and run every test.  Extra arguments go to pytest.
# Every stage of the set-up says what it does and how long it took; a test
# that runs long says so every few seconds (tests/conftest.py), and the ten
# slowest are listed at the end.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"
setup_env test
cd "$ROOT"
exec "$PY" -m pytest --durations=10 "$@"
