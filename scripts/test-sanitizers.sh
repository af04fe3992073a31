#!/usr/bin/env bash
# Builds our Squirrel (VM, standard libraries, sq) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs its tests and the conformance suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="${SANITIZE_BUILD_DIR:-$root/build-sanitize}"
jobs="${JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHARROWMERE_SANITIZE=ON -DHARROWMERE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target sq example_module squirrel_core_tests sqstdlib_tests sqstdlib_rex_tests
cd "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --output-on-failure -j "$jobs" --timeout 600 -R '^(sq_conformance|SquirrelApi|Sqstd|sqstdlib)'
