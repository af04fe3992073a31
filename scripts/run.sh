#!/usr/bin/env bash
# Builds the server and starts it in examples/ on the example config.xml.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
build="$(realpath -m -- "${BUILD_DIR:-$root/build}")"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target harrowmere-server
cd "$root/examples"
exec "$build/src/server/harrowmere-server"
