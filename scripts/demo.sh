#!/usr/bin/env bash
# Set up (first run) and run the demo: the six integrals of a source on the
# interface under air, over glass and over a lossy metal, on a grid of
# horizontal distances and heights.  Extra arguments go to examples/demo.py.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"
setup_env demo
exec "$PY" "$ROOT/examples/demo.py" "$@"
