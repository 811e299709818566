# Sourced by demo.sh, test.sh, sanitize.sh and wheel.sh: a virtual environment
# (.venv, or $NEAR_INTERFACE_VENV) with the package built and installed;
# system_packages alone for the wheel build.
# Usage: setup_env [test] [extra pip build arguments...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${NEAR_INTERFACE_VENV:-$ROOT/.venv}"
PY="$VENV/bin/python"

# System packages: a C++17 compiler with OpenMP (g++ brings libgomp),
# SLEEF for the vector exp and sincos, and pkg-config to find it.
system_packages() {
    local missing=()
    command -v g++ >/dev/null 2>&1 || missing+=(g++)
    command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
    if ! pkg-config --exists sleef 2>/dev/null; then missing+=(libsleef-dev); fi
    if [ "${#missing[@]}" -gt 0 ]; then
        if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
            apt-get update && DEBIAN_FRONTEND=noninteractive \
                apt-get install -y --no-install-recommends "${missing[@]}"
        else
            echo "setup: these system packages are needed: ${missing[*]} (apt-get install ${missing[*]})" >&2
            exit 1
        fi
    fi
}

setup_env() {
    local mode="${1:-}"
    shift || true
    cd "$ROOT"
    system_packages
    # For the tests only, and optional: qemu-user runs the module on an
    # emulated CPU without AVX (the test that needs it is skipped without it).
    if [ "$mode" = test ] && ! command -v qemu-x86_64 >/dev/null 2>&1 &&
        command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
        { apt-get update && DEBIAN_FRONTEND=noninteractive \
            apt-get install -y --no-install-recommends qemu-user; } >/dev/null ||
            echo "setup: qemu-user could not be installed; its test will be skipped" >&2
    fi
    if [ ! -x "$PY" ]; then
        python3 -m venv "$VENV"
    fi
    local deps=("scikit-build-core>=0.10" "pybind11>=3" "cmake>=3.18" "ninja" "numpy>=1.22")
    local build_args=()
    if [ "$mode" = test ]; then
        deps+=("pytest>=7" "scipy>=1.10" "mpmath>=1.3" "hypothesis>=6")
        build_args+=(-C cmake.define.NEAR_INTERFACE_PROBE=ON)
    fi
    build_args+=("$@")
    "$PY" -m pip install -qq "${deps[@]}"
    # The build dependencies are in the environment, so the build itself runs
    # without network once the xsf headers are cached (see tools/fetch_xsf.py).
    "$PY" -m pip install -qq --no-build-isolation --no-deps --force-reinstall \
        "${build_args[@]}" "$ROOT"
}
