#!/usr/bin/env bash
# Coverage-guided fuzzing of the numerical core (tests/fuzz/fuzz_numerics.cpp)
# with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Usage: bash scripts/fuzz.sh SECONDS [extra libFuzzer arguments...]
#        (SECONDS = 0: run every input of the corpus once and stop)
#
# Builds build/fuzz/fuzz_numerics with clang (installed with apt-get when
# missing and running as root), refreshes the working corpus build/fuzz/corpus
# from the committed seeds in tests/fuzz/corpus (the committed directory is
# only read), and fuzzes for SECONDS.  Any crash, sanitizer report, input
# slower than the per-input timeout or over the memory limit ends the run with
# a non-zero status and leaves the input in build/fuzz/artifacts/.
# A fresh start: rm -rf build/fuzz/corpus.
set -euo pipefail

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS [libFuzzer arguments...]" >&2
    exit 2
fi
SECONDS_TO_RUN="$1"
shift

source "$(dirname "$0")/setup_env.sh"   # ROOT and install_missing
cd "$ROOT"

# System packages: clang with its fuzzer and sanitizer runtimes, SLEEF.
missing=()
command -v clang++ >/dev/null 2>&1 || missing+=(clang)
CLANG_MAJOR=""
if command -v clang++ >/dev/null 2>&1; then
    CLANG_MAJOR="$(clang++ -dumpversion | cut -d. -f1)"
    # libFuzzer's runtime ships in libclang-rt-N-dev on Debian.
    if [ ! -e "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
        missing+=("libclang-rt-${CLANG_MAJOR}-dev")
    fi
else
    missing+=(libclang-rt-14-dev)
fi
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
pkg-config --exists sleef 2>/dev/null || missing+=(libsleef-dev)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
install_missing fuzz "clang and its libFuzzer runtime build the fuzzing target; SLEEF its vector functions" "${missing[@]}"

XSF_INCLUDE_DIR="${XSF_INCLUDE_DIR:-$(python3 tools/fetch_xsf.py)}"
OUT="$ROOT/build/fuzz"
BIN="$OUT/fuzz_numerics"
mkdir -p "$OUT/obj" "$OUT/artifacts" "$OUT/corpus"

# Same floating-point contract as the module: no contraction into FMA, no
# fast-math, x86-64 baseline except in the AVX and AVX-512F kernels.
CXXFLAGS=(-std=c++17 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fno-fast-math
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -I"$ROOT" -isystem "$XSF_INCLUDE_DIR" $(pkg-config --cflags sleef))
SOURCES=(tests/fuzz/fuzz_numerics.cpp vecmath/members_scalar.cpp vecmath/members_scalar_fma.cpp
         vecmath/members_sse2.cpp
         vecmath/members_avx.cpp vecmath/members_avx_fma.cpp vecmath/members_avx512.cpp
         vecmath/nodes_scalar.cpp
         vecmath/nodes_sse2.cpp vecmath/nodes_avx.cpp vecmath/nodes_avx512.cpp
         vecmath/grid_scalar.cpp vecmath/grid_sse2.cpp vecmath/grid_avx.cpp
         vecmath/grid_avx_fma.cpp vecmath/grid_avx512.cpp vecmath/field_grid_scalar.cpp
         vecmath/field_grid_sse2.cpp vecmath/field_grid_avx.cpp vecmath/field_grid_avx512.cpp
         vecmath/field_grid_dispatch.cpp vecmath/simd_dispatch.cpp)

# Rebuild when the harness or any numerical source is newer than the binary.
if [ ! -x "$BIN" ] || [ -n "$(find tests/fuzz/fuzz_numerics.cpp vecmath columns contour single_point grid \
        scripts/fuzz.sh -newer "$BIN" -print -quit)" ]; then
    echo "fuzz: building $BIN" >&2
    objs=()
    pids=()
    for src in "${SOURCES[@]}"; do
        extra=()
        case "$src" in
            vecmath/members_avx.cpp|vecmath/nodes_avx.cpp|vecmath/grid_avx.cpp|\
            vecmath/field_grid_avx.cpp)
                extra=(-mavx) ;;
            vecmath/grid_avx_fma.cpp|vecmath/members_avx_fma.cpp) extra=(-mavx -mfma) ;;
            vecmath/members_scalar_fma.cpp) extra=(-mfma) ;;
            vecmath/members_avx512.cpp|vecmath/nodes_avx512.cpp|vecmath/grid_avx512.cpp|\
            vecmath/field_grid_avx512.cpp)
                extra=(-mavx512f) ;;
        esac
        obj="$OUT/obj/$(basename "${src%.cpp}").o"
        clang++ "${CXXFLAGS[@]}" "${extra[@]}" -c "$src" -o "$obj" &
        pids+=($!)
        objs+=("$obj")
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || { echo "fuzz: build failed" >&2; exit 1; }
    done
    clang++ "${CXXFLAGS[@]}" "${objs[@]}" $(pkg-config --libs sleef) -o "$BIN.tmp"
    mv "$BIN.tmp" "$BIN"
fi

# The run adds inputs to the working copy only.
cp tests/fuzz/corpus/* "$OUT/corpus/"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The slowest input the caps of the harness allow takes well under a second
# even under the sanitizers; -timeout is the hang guard, -rss_limit_mb the
# memory guard.  One process: the machine is shared.
# SECONDS = 0 only replays the corpus (libFuzzer reads -max_total_time=0 as
# no limit).
if [ "$SECONDS_TO_RUN" = 0 ]; then
    limit=(-runs=0)
else
    limit=(-max_total_time="$SECONDS_TO_RUN")
fi
exec "$BIN" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=512 \
    -print_final_stats=1 -artifact_prefix="$OUT/artifacts/" "$@" "$OUT/corpus"
