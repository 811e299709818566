#!/usr/bin/env bash
# Build the module and its test hooks with AddressSanitizer and
# UndefinedBehaviorSanitizer (own environment .venv-sanitize, own build
# directory) and run the whole test suite under them.  Extra arguments go to
# pytest.
set -euo pipefail
export NEAR_INTERFACE_VENV="$(cd "$(dirname "$0")/.." && pwd)/.venv-sanitize"
source "$(dirname "$0")/setup_env.sh"
setup_env test -C cmake.define.NEAR_INTERFACE_SANITIZE=ON -C build-dir=build/sanitize
cd "$ROOT"
# The interpreter itself is not instrumented, so the ASan runtime must be
# loaded first; CPython keeps objects alive at exit, so leak checking is off.
# libstdc++ must be loaded with it, or the runtime cannot find __cxa_throw.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export NEAR_INTERFACE_SANITIZED=1
exec "$PY" -m pytest "$@"
