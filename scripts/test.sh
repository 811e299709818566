#!/usr/bin/env bash
# Set up (first run) and run every test.  Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"
setup_env test
cd "$ROOT"
exec "$PY" -m pytest "$@"
