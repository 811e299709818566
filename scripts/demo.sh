#!/usr/bin/env bash
# Set up (first run) and run the demo: the six integrals of a source on the
# interface under air, over glass and over a lossy metal, on a grid of
# horizontal distances and heights; then the fields themselves, of a vertical
# and a horizontal dipole under glass (examples/dipole_fields.py,
# docs/dipole_fields.png).  Extra arguments go to examples/demo.py.
set -euo pipefail
source "$(dirname "$0")/setup_env.sh"
setup_env demo
"$PY" "$ROOT/examples/demo.py" "$@"
echo
echo "The fields of a dipole 0.1 wavelength under glass (examples/dipole_fields.py):"
exec "$PY" "$ROOT/examples/dipole_fields.py"
