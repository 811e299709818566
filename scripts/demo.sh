#!/usr/bin/env bash
# Set up (first run) and run the demo: a dipole over glass and over a lossy
# metal, on a grid of horizontal distances and heights.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"
setup_env demo
exec "$PY" "$ROOT/examples/demo.py" "$@"
