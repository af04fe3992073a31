#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS (default 10) over
# its seed corpus in fuzz/corpus/<target>/. The corpus is copied first, so new
# inputs never land in the repository. A crash, leak or hang fails the run and
# leaves the input in $BUILD_DIR/fuzz-findings/; add it to the target's corpus
# as a regression case once the fault is mended.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="$(realpath -m -- "${BUILD_DIR:-$root/build-fuzz}")"
jobs="${JOBS:-$(nproc)}"
seconds="${FUZZ_SECONDS:-10}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHARROWMERE_FUZZ=ON -DHARROWMERE_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all
findings="$build/fuzz-findings"
mkdir -p "$findings"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=()
for corpus in "$root"/fuzz/corpus/*/; do
  target="$(basename "$corpus")"
  mkdir -p "$work/$target"
  cp -r "$corpus". "$work/$target/"
  echo "== $target (${seconds}s)"
  # -rss_limit_mb: a reader must never allocate more than the input justifies.
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
       "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=65536 -artifact_prefix="$findings/$target-" -print_final_stats=1 \
       "$work/$target" > "$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    failed+=("$target")
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$work/$target.log" | tr '\n' ' '
  echo
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzz targets failed: ${failed[*]} (inputs in $findings)"
  exit 1
fi
echo "All fuzz targets passed."
