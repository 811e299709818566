# Sourced by demo.sh, test.sh, sanitize.sh and wheel.sh: a virtual environment
# (.venv, or $NEAR_INTERFACE_VENV) with the package built and installed;
# system_packages alone for the wheel build.
# Usage: setup_env [demo|test] [extra pip build arguments...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${NEAR_INTERFACE_VENV:-$ROOT/.venv}"
PY="$VENV/bin/python"

# install_missing WHO PACKAGE...: installs the Debian packages named (those a
# caller found missing) with apt-get when running as root, otherwise stops
# and names them.
install_missing() {
    local who="$1"
    shift
    [ "$#" -gt 0 ] || return 0
    if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
        apt-get update && DEBIAN_FRONTEND=noninteractive \
            apt-get install -y --no-install-recommends "$@"
    else
        echo "$who: these system packages are needed: $* (apt-get install $*)" >&2
        exit 1
    fi
}

# System packages: a C++17 compiler with OpenMP (g++ brings libgomp),
# SLEEF for the vector exp and sincos, and pkg-config to find it.
system_packages() {
    local missing=()
    command -v g++ >/dev/null 2>&1 || missing+=(g++)
    command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
    if ! pkg-config --exists sleef 2>/dev/null; then missing+=(libsleef-dev); fi
    install_missing setup "${missing[@]}"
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
    _plan "$mode" "$@"
    # Second runs are quick: the stamp names what was installed last (the
    # dependency list, the build arguments, the interpreter, the compiler and
    # every source file that goes into the build); when it still holds,
    # nothing is installed or compiled again.  A demo can use a test build of
    # the same sources (it is the same extension plus the test hooks).
    local want have
    want="$(_stamp)"
    have="$(cat "$VENV/.near-interface-build" 2>/dev/null || true)"
    if [ -n "$have" ] && compgen -G "$VENV/lib/python*/site-packages/near_interface_accel-*.dist-info" >/dev/null; then
        [ "$have" = "$want" ] && return 0
        if [ "$mode" = demo ]; then
            _plan test "$@"
            [ "$have" = "$(_stamp)" ] && return 0
            _plan "$mode" "$@"
        fi
    fi
    rm -f "$VENV/.near-interface-build"
    "$PY" -m pip install -qq "${_deps[@]}"
    # The build dependencies are in the environment, so the build itself runs
    # without network once the xsf headers are cached (see tools/fetch_xsf.py).
    "$PY" -m pip install -qq --no-build-isolation --no-deps --force-reinstall \
        "${_build[@]}" "$ROOT"
    echo "$want" > "$VENV/.near-interface-build"
}

# _plan MODE [extra build arguments...]: the packages (_deps) and the build
# arguments (_build) of a mode: "" (the module alone), demo, or test.
_plan() {
    local mode="${1:-}"
    shift || true
    _deps=("scikit-build-core>=0.10" "pybind11>=3" "cmake>=3.18" "ninja" "numpy>=1.22")
    _build=()
    case "$mode" in
        test)
            _deps+=("pytest>=7" "scipy>=1.10" "mpmath>=1.3" "hypothesis>=6"
                    "tqdm>=4.60" "dask[distributed]>=2023.1" "mypy>=1.8" "matplotlib>=3.5")
            _build+=(-C cmake.define.NEAR_INTERFACE_PROBE=ON) ;;
        demo)
            _deps+=("matplotlib>=3.5") ;;
    esac
    _build+=("$@")
}

# The files that go into the build: everything tracked (or new and not
# ignored) except tests other than the test hooks, docs, benchmarks,
# examples and scripts.  Outside a git checkout, every file.
_sources() {
    local f
    if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$ROOT" ls-files -z --cached --others --exclude-standard
    else
        (cd "$ROOT" && find . \( -name build -o -name '.venv*' -o -name .git \) -prune -o -type f -print0)
    fi | while IFS= read -r -d '' f; do
        case "${f#./}" in
            tests/probe/*) ;;
            tests/*|docs/*|benchmarks/*|examples/*|scripts/*|.ci/*) continue ;;
        esac
        if [ -f "$ROOT/$f" ]; then printf '%s\0' "$f"; fi
    done
}

_stamp() {
    {
        printf '%s\n' "${_deps[@]}" -- "${_build[@]}" --
        "$PY" -c 'import sys; print(sys.version)'
        g++ --version | head -n 1
        echo "sleef $(pkg-config --modversion sleef 2>/dev/null)"
        echo "XSF_INCLUDE_DIR=${XSF_INCLUDE_DIR:-}"
        (cd "$ROOT" && _sources | LC_ALL=C sort -z | xargs -0 -r sha256sum)
    } | sha256sum | cut -d' ' -f1
}
