#!/usr/bin/env bash
# The scripts take a build folder given relative to where the command was
# given, though they change folders before they use it. Stand-ins for the
# package check, cmake, ctest and the server record where each was asked to
# work, so nothing is installed, built or started.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/caller/mybuild/src/server"
calls="$work/calls"
stand_in() {
  printf '#!/bin/sh\n%s\n' "$2" > "$1"
  chmod +x "$1"
}
stand_in "$work/bin/dpkg-query" "printf 'install ok installed'"
stand_in "$work/bin/cmake" "echo \"cmake \$*\" >> '$calls'"
stand_in "$work/bin/ctest" "echo \"ctest in \$(pwd)\" >> '$calls'"
stand_in "$work/caller/mybuild/src/server/harrowmere-server" "echo \"server in \$(pwd)\" >> '$calls'"

failures=0
expect() {  # script, variable, what the calls must hold
  : > "$calls"
  if ! (cd "$work/caller" && env PATH="$work/bin:$PATH" "$2=mybuild" bash "$root/scripts/$1" > "$work/out" 2>&1); then
    echo "FAIL: $1 with $2=mybuild exited non-zero:"; cat "$work/out"; failures=$((failures + 1)); return
  fi
  if ! grep -qxF -- "$3" "$calls"; then
    echo "FAIL: $1 with $2=mybuild: no call '$3' among:"; cat "$calls"; failures=$((failures + 1))
  fi
}
expect run.sh BUILD_DIR "server in $root/examples"
expect run.sh BUILD_DIR "cmake --build $work/caller/mybuild -j ${JOBS:-$(nproc)} --target harrowmere-server"
expect test.sh BUILD_DIR "ctest in $work/caller/mybuild"
expect test-sanitizers.sh SANITIZE_BUILD_DIR "ctest in $work/caller/mybuild"
[ "$failures" -eq 0 ] && echo "build folders: every script reads them from where it was called"
exit "$failures"
