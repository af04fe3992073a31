#!/usr/bin/env bash
# Slow HTTP clients from many addresses against the download server of the
# real binary over loopback, with the per-address limits on
# (HARROWMERE_LIMIT_LOOPBACK=1, as on the internet).
#
#   bench/hostile/download.sh
#
# Swarms, each against a freshly started server in a fresh folder on a free
# port: 1,100 dripping connections from 250 addresses, 2,000 from 500 and
# 5,000 from 1,000. Each connection drips a header line every 2 s and never
# ends its header; a closed one starts again as soon as its address may
# under the server's rate limit (RATE connections per address a minute,
# default 60, also written into the server's config). The driver
# (bench/hostile/download_hostile_bench.cpp) then probes 10 times, one
# after another, "/ping" and a real client's whole road (connect, handshake,
# download of the script archive with the token, initial state, ready) and
# prints their times and the server's CPU and memory. The goal: every ping
# and join within 1 s, the server under 200 MiB. PROBES overrides the
# number of probes, SWARMS the list ("connections:addresses ..."), KEEP=1
# keeps the folders. Exit status 0 when every swarm met the goal.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
probes="${PROBES:-10}"
rate="${RATE:-60}"
swarms="${SWARMS:-1100:250 2000:500 5000:1000}"
ulimit -n 20000 2>/dev/null || true

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target harrowmere-server download_hostile_bench >/dev/null

download_free_port() {
  for _ in $(seq 1 50); do
    local candidate=$((20000 + RANDOM % 20000))
    if ! ss -Hlnu "sport = :$candidate" | grep -q . && ! ss -Hlnt "sport = :$candidate" | grep -q .; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

download_pid=""
download_dir=""
download_stop() {
  if [ -n "$download_pid" ] && kill -0 "$download_pid" 2>/dev/null; then
    kill -INT "$download_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$download_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$download_pid" 2>/dev/null || true
  fi
  download_pid=""
  if [ -n "$download_dir" ]; then
    if [ "${KEEP:-0}" = 1 ]; then echo "server folder kept: $download_dir"; else rm -rf "$download_dir"; fi
  fi
  download_dir=""
}
trap download_stop EXIT

# Starts the server with the limits on; sets port, download_dir and download_pid.
download_start() {
  port="$(download_free_port)" || { echo "no free port" >&2; exit 1; }
  download_dir="$(mktemp -d "${TMPDIR:-/tmp}/harrowmere-download-XXXXXX")"
  cat > "$download_dir/config.xml" <<XML
<server>
  <config public="false" host_name="hostile-download" port="$port" max_slots="32" />
  <master url="http://127.0.0.1:1" />
  <downloader><rate-limit>$rate</rate-limit></downloader>
</server>
XML
  (
    cd "$download_dir"
    export HARROWMERE_LIMIT_LOOPBACK=1
    exec "$build/src/server/harrowmere-server" > console.txt 2>&1
  ) &
  download_pid=$!
  for _ in $(seq 1 600); do
    grep -q "Server has successfully started" "$download_dir/console.txt" 2>/dev/null && return 0
    kill -0 "$download_pid" 2>/dev/null || { cat "$download_dir/console.txt"; echo "the server did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo "the server did not start in time" >&2
  exit 1
}

status=0
for swarm in $swarms; do
  connections="${swarm%%:*}"
  addresses="${swarm##*:}"
  echo "== $connections dripping connections from $addresses addresses, $probes probes"
  download_start
  timeout 300 "$build/bench/download/download_hostile_bench" --port "$port" --pid "$download_pid" \
    --connections "$connections" --addresses "$addresses" --rate "$rate" --probes "$probes" || status=1
  kb="$(awk '/VmHWM/ {print $2}' "/proc/$download_pid/status" 2>/dev/null || echo 0)"
  echo "server peak resident memory: $((kb / 1024)) MiB (goal under 200)"
  if [ "$kb" -ge $((200 * 1024)) ]; then status=1; fi
  grep -E "\[error\]" "$download_dir/console.txt" | head -5 || true
  download_stop
done
exit $status
