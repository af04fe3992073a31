#!/usr/bin/env bash
# Builds our Squirrel (VM, standard libraries, sq) and the world, script and
# server tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# them with the conformance suite. The end-to-end tests stay out: the normal
# run covers them, and the server under both sanitizers costs too much there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="$(realpath -m -- "${SANITIZE_BUILD_DIR:-$root/build-sanitize}")"
jobs="${JOBS:-$(nproc)}"
# -O1 with line tables only: the sanitizers' reports keep their file and line,
# and the build costs about 60 % of an -O2 -g one.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DHARROWMERE_SANITIZE=ON -DHARROWMERE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target sq example_module squirrel_core_tests sqstdlib_tests sqstdlib_rex_tests \
  world_tests script_tests server_tests
cd "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Every test of the executables built above; the others are only listed as
# not built, and the end-to-end ones are not built here.
ctest --output-on-failure -j "$jobs" --timeout 600 -E '_NOT_BUILT$'
