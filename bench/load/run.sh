#!/usr/bin/env bash
# Load and soak test of the real server over loopback.
#
#   bench/load/run.sh          load: 500 clients, 1,000 NPCs, a 30 s window
#   bench/load/run.sh soak     soak: 100 clients, 200 NPCs, a 10 minute window
#
# Builds the server and the driver (bench/load/load_bench.cpp) in the build
# folder (BUILD_DIR, default build/), starts the server with the load game
# mode (bench/load/load_mode.nut: spawns joining players, creates the NPCs)
# in a fresh folder on a free loopback port with its tick statistics on
# (HARROWMERE_TICK_STATS, one line every 5 s), pinned to SERVER_CPUS
# (default 0,1), runs the driver on CLIENT_CPUS (default the other cores),
# then stops the server. CLIENTS, NPCS, WINDOW (seconds) and THREADS override the
# mode's figures; KEEP=1 keeps the server's folder. The driver's exit status
# is the script's: 0 when every client stayed connected and the server
# printed no error line.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m -- "${BUILD_DIR:-$root/build}")"
mode="${1:-load}"
case "$mode" in
  load) clients=500 npcs=1000 seconds=30 rss_every=0 ;;
  soak) clients=100 npcs=200 seconds=600 rss_every=60 ;;
  *) echo "usage: $0 [load|soak]" >&2; exit 2 ;;
esac
clients="${CLIENTS:-$clients}"
npcs="${NPCS:-$npcs}"
seconds="${WINDOW:-$seconds}"
threads="${THREADS:-8}"
cores="$(nproc)"
server_cpus="${SERVER_CPUS:-0,1}"
client_cpus="${CLIENT_CPUS:-2-$((cores - 1))}"
if [ "$cores" -lt 3 ]; then server_cpus="${SERVER_CPUS:-0-$((cores - 1))}"; client_cpus="${CLIENT_CPUS:-$server_cpus}"; fi

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$cores}" --target harrowmere-server load_bench >/dev/null

# A port free for UDP and TCP.
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 20000))
  if ! ss -Hlnu "sport = :$candidate" | grep -q . && ! ss -Hlnt "sport = :$candidate" | grep -q .; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "no free port" >&2; exit 1; }

# Every client downloads from the one loopback address: the per-address
# download rate limit is lifted.
dir="$(mktemp -d "${TMPDIR:-/tmp}/harrowmere-load-XXXXXX")"
slots=$((clients + 8))
[ "$slots" -gt 512 ] && slots=512
cat > "$dir/config.xml" <<XML
<server>
  <config public="false" host_name="load" port="$port" max_slots="$slots" />
  <master url="http://127.0.0.1:1" />
  <downloader><rate-limit>100000</rate-limit></downloader>
  <script src="settings.nut" type="server" />
  <script src="load_mode.nut" type="server" />
</server>
XML
printf 'LOAD_CLIENTS <- %d;\nLOAD_NPCS <- %d;\n' "$clients" "$npcs" > "$dir/settings.nut"
cp "$root/bench/load/load_mode.nut" "$dir/"

server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "server folder kept: $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

(
  cd "$dir"
  export HARROWMERE_TICK_STATS=5
  exec taskset -c "$server_cpus" "$build/src/server/harrowmere-server" > console.txt 2>&1
) &
server_pid=$!
for _ in $(seq 1 600); do
  grep -q "Server has successfully started" "$dir/console.txt" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$dir/console.txt"; echo "the server did not start" >&2; exit 1; }
  sleep 0.1
done

echo "$mode: $clients clients, $npcs NPCs, ${seconds} s window; server on cpus $server_cpus, clients on $client_cpus"
status=0
taskset -c "$client_cpus" "$build/bench/load/load_bench" --port "$port" --server-dir "$dir" --pid "$server_pid" \
  --clients "$clients" --npcs "$npcs" --seconds "$seconds" --threads "$threads" --rss-every "$rss_every" || status=$?
kill -INT "$server_pid"
for _ in $(seq 1 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
grep "\[error\]" "$dir/console.txt" | head -5 || true
exit $status
