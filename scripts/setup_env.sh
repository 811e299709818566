# Sourced by demo.sh, test.sh, sanitize.sh and wheel.sh: a virtual environment
# (.venv, or $NEAR_INTERFACE_VENV) with the package built and installed;
# system_packages alone for the wheel build.
# Usage: setup_env [demo|test] [extra pip build arguments...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${NEAR_INTERFACE_VENV:-$ROOT/.venv}"
PY="$VENV/bin/python"

# _watch NAME PATTERN LOG: the output of one stage of the set-up (on stdin)
# goes whole to LOG; the lines matching PATTERN are shown, and after every
# 10 s without a shown line one line says that NAME is still working and for
# how long, so that no stage is silent for long.
_watch() {
    local name="$1" pattern="$2" log="$3" line rc start="$SECONDS" last="$SECONDS"
    : > "$log"
    while :; do
        if IFS= read -r -t 2 line; then
            printf '%s\n' "$line" >> "$log"
            if [[ -n "$pattern" && "$line" =~ $pattern ]]; then
                printf '  %s\n' "$line"
                last=$SECONDS
            fi
        else
            rc=$?
            [ "$rc" -gt 128 ] || { [ -z "$line" ] || printf '%s\n' "$line" >> "$log"; break; }
            [ -z "$line" ] || printf '%s' "$line" >> "$log"
        fi
        if (( SECONDS - last >= 10 )); then
            echo "  ... $name: still working ($(( SECONDS - start )) s)"
            last=$SECONDS
        fi
    done
}

# _stage NAME PATTERN COMMAND...: runs one stage of the set-up: a line when it
# starts, the lines of its output that match PATTERN (all of them: "."), a
# line every 10 s of silence, and its time when it ends.  Its whole output is
# kept in a temporary directory, named with the log's last 40 lines when the
# stage fails.
_stage() {
    local name="$1" pattern="$2"
    shift 2
    local start="$SECONDS"
    [ -n "${_LOGS:-}" ] || _LOGS="$(mktemp -d -t near-interface-setup.XXXXXX)"
    local log="$_LOGS/${name//[^A-Za-z0-9]/_}.log"
    echo "setup: $name ..."
    if ! "$@" 2>&1 | _watch "$name" "$pattern" "$log"; then
        echo "setup: $name failed after $(( SECONDS - start )) s; the last lines of $log:" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
    echo "setup: $name done in $(( SECONDS - start )) s"
}

# install_missing WHO WHY PACKAGE...: installs the Debian packages named
# (those a caller found missing) with apt-get when running as root, saying
# which and why (WHY), otherwise stops and names them.
install_missing() {
    local who="$1" why="$2"
    shift 2
    [ "$#" -gt 0 ] || return 0
    if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
        echo "$who: installing the system packages $* with apt-get ($why)"
        _apt_install "$@"
    else
        echo "$who: these system packages are needed: $* ($why; apt-get install $*)" >&2
        exit 1
    fi
}

_apt_install() {
    _stage "apt-get update" '^(Get|Hit|Err|W:|E:)' apt-get update
    _stage "apt-get install $*" '^(Get|Unpacking|Setting up|E:)' \
        env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
}

# System packages: a C++17 compiler with OpenMP (g++ brings libgomp),
# SLEEF for the vector exp and sincos, and pkg-config to find it.
system_packages() {
    local missing=()
    command -v g++ >/dev/null 2>&1 || missing+=(g++)
    command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
    if ! pkg-config --exists sleef 2>/dev/null; then missing+=(libsleef-dev); fi
    install_missing setup "g++ builds the module with OpenMP, libsleef-dev gives it the vector exp and sincos, pkg-config finds SLEEF" "${missing[@]}"
}

setup_env() {
    local mode="${1:-}"
    shift || true
    local t0="$SECONDS"
    cd "$ROOT"
    system_packages
    # For the tests only, and optional: qemu-user runs the module on an
    # emulated CPU without AVX (the test that needs it is skipped without it).
    if [ "$mode" = test ] && ! command -v qemu-x86_64 >/dev/null 2>&1 &&
        command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
        echo "setup: installing the system package qemu-user with apt-get (optional: it runs the" \
             "module on an emulated CPU without AVX for tests/test_columns_simd.py, which skips" \
             "that test without it)"
        ( _apt_install qemu-user ) ||
            echo "setup: qemu-user could not be installed; its test will be skipped" >&2
    fi
    if [ ! -x "$PY" ]; then
        _stage "environment $VENV" "" python3 -m venv "$VENV"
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
        if [ "$have" = "$want" ]; then
            echo "setup: $VENV is up to date with the sources (nothing to install or build)"
            return 0
        fi
        if [ "$mode" = demo ]; then
            _plan test "$@"
            if [ "$have" = "$(_stamp)" ]; then
                echo "setup: $VENV holds a test build of these sources (nothing to install or build)"
                return 0
            fi
            _plan "$mode" "$@"
        fi
    fi
    rm -f "$VENV/.near-interface-build"
    _stage "dependencies" '^(Collecting|  Downloading|Installing|Successfully|ERROR)' \
        "$PY" -m pip install --progress-bar off "${_deps[@]}"
    # The xsf headers (Hankel functions), fetched once into a cache; the
    # build's own call then finds them there and runs without network.
    if [ -z "${XSF_INCLUDE_DIR:-}" ]; then
        _stage "xsf headers" '^(fetch_xsf|/)' "$PY" "$ROOT/tools/fetch_xsf.py"
    fi
    # The build shows ninja's progress ([done/all] per compiled file).
    _stage "build" '^(  )?\[[0-9]+/[0-9]+\]|error|Successfully' \
        "$PY" -m pip install -v --no-build-isolation --no-deps --force-reinstall \
        "${_build[@]}" "$ROOT"
    echo "$want" > "$VENV/.near-interface-build"
    rm -rf "${_LOGS:-}"
    echo "setup: ready in $(( SECONDS - t0 )) s"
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
