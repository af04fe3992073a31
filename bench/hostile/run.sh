#!/usr/bin/env bash
# Hostile swarms against the real server over loopback, with the per-address
# limits on (HARROWMERE_LIMIT_LOOPBACK=1, as on the internet).
#
#   bench/hostile/run.sh [gameport|forged|victim|blindack|far|farsilent|download|slowread|moving|all]  (default all)
#
#   gameport  1,000 peers from 250 addresses, then 3,000 from 1,000, silent
#             after the transport handshake; then 3,000 from 1,000 answering
#             with a wrong password
#   forged    500 peers from 250 addresses answering with random keys (and
#             the right password proof, so the server must agree keys)
#   victim    connects that are never answered, forged in the names of chosen
#             addresses (one socket picks each datagram's source address):
#             4 a second naming one address, then 40,000 a second over 1,000
#             addresses; after 6 s, 3 connects from the first of them (the
#             victim), then how long it stays out once the attack stops
#             (bench/hostile/forged_bench.cpp; VICTIM_ATTACKS overrides the
#             list, "rate:addresses ...")
#   blindack  8 connects a second in the victim's name, each then finished
#             without reading the server's answer (its verify-connect
#             acknowledged once to each of the server's 1,058 peer slots);
#             after 6 s, 4 connects from the victim (BLIND_RATE overrides 8)
#   farsilent 16,000 connections from 4,000 addresses (FARSILENT, as
#             "peers:addresses") that answer their cookie, finish the
#             transport handshake, say nothing more and begin again at once
#             when let go, while PROBES clients connect through a relay that
#             delays every datagram 150 to 300 ms each way; the goal: each in
#             within 3 s
#   far       64,000 never-answered connects a second from 8,000 addresses
#             (FAR_RATE, FAR_ADDRESSES) while PROBES clients connect, one a
#             second, through a relay that delays every datagram 150 to 300 ms
#             each way; the goal: each in within 3 s, the server under 40% of
#             a core
#   download  slow HTTP clients: 1,100 dripping connections from 250
#             addresses, 2,000 from 500 and 5,000 from 1,000; each drips a
#             header line every 2 s and never ends its header, and a closed
#             one starts again as soon as its address may under the download
#             server's rate limit (RATE connections per address a minute,
#             default 60, also written into the server's config). The driver
#             (bench/hostile/download_hostile_bench.cpp) probes "/ping" and a
#             real client's whole road; the goal: every ping and join within
#             1 s, the server under 200 MiB. SWARMS overrides the list
#             ("connections:addresses ...").
#   slowread  slow readers: 1,500 connections from 1,500 addresses, each
#             asking for a file 32 times over in one go (pipelined) and then
#             reading 512 bytes a second through a 4 KiB receive buffer;
#             "/data.bin" with the token of a real client that stays
#             connected, and the open "/config.xml". A closed one starts
#             again as the rate limit lets it (RATE, as above). Each path
#             runs against a server started with its descriptor limit at
#             1,024 as a shell leaves it (soft 1,024, the hard limit above),
#             at 1,024 soft and hard, and with the soft limit at the hard
#             one (LIMITS overrides the list "soft1024 both1024 hard",
#             PATHS the paths). Probed and judged like the download swarm.
#   moving    downloads that keep moving, all with the token of one real
#             client: 450 connections from 450 addresses, each asking for a
#             16 MiB addon (pipelined) and reading 60 KB a second in
#             internet-sized segments, against a server whose descriptor limit is 1,024 soft
#             and hard (its cap on connections then 358). A closed one starts
#             again as the rate limit lets it (RATE, as above). MOVING
#             overrides the list ("connections:addresses ..."). Probed and
#             judged like the download swarm.
#
# For every swarm the server starts afresh in a fresh folder on a free port;
# the driver (bench/hostile/hostile_bench.cpp) lets the swarm reconnect as
# fast as its per-address limits allow, then sends 10 real clients along the
# whole road (connect, password, secure handshake, download with the token,
# ready) one after another and prints their join times, the server's CPU and
# memory. The goal: every join within 2 s. PROBES overrides the number of
# joins, SERVER_CPUS pins the server (taskset list), KEEP=1 keeps the folders,
# SERVER_BIN runs another server binary against this tree's drivers (a
# "before" build), LIMIT_LOOPBACK=0 leaves loopback exempt from the per-address limits (for
# comparison: the swarms then meet no per-address limit at all).
# The exit status is 0 when every swarm met the goal.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m -- "${BUILD_DIR:-$root/build}")"
server_bin="$(realpath -m -- "${SERVER_BIN:-$build/src/server/harrowmere-server}")"
what="${1:-all}"
case "$what" in
  gameport|forged|victim|blindack|far|farsilent|download|slowread|moving|all) ;;
  *) echo "usage: $0 [gameport|forged|victim|blindack|far|farsilent|download|slowread|moving|all]" >&2; exit 2 ;;
esac
probes="${PROBES:-10}"
ulimit -n 20000 2>/dev/null || true

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target harrowmere-server hostile_bench forged_bench download_hostile_bench >/dev/null

free_port() {
  for _ in $(seq 1 50); do
    local candidate=$((20000 + RANDOM % 20000))
    if ! ss -Hlnu "sport = :$candidate" | grep -q . && ! ss -Hlnt "sport = :$candidate" | grep -q .; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

server_pid=""
dir=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
  if [ -n "$dir" ]; then
    if [ "${KEEP:-0}" = 1 ]; then echo "server folder kept: $dir"; else rm -rf "$dir"; fi
  fi
  dir=""
}
trap stop_server EXIT

# Starts the server with the limits on and the download server's per-address
# rate limit $1; sets port, dir and server_pid.
start_server() {
  port="$(free_port)" || { echo "no free port" >&2; exit 1; }
  dir="$(mktemp -d "${TMPDIR:-/tmp}/harrowmere-hostile-XXXXXX")"
  cat > "$dir/config.xml" <<XML
<server>
  <config public="false" host_name="hostile" port="$port" max_slots="32" />
  <master url="http://127.0.0.1:1" />
  <downloader><rate-limit>$1</rate-limit></downloader>
${extra_config:-}
</server>
XML
  # A big incompressible addon, when a swarm downloads one.
  if [ -n "${big_addon:-}" ]; then
    mkdir -p "$dir/addons"
    head -c $((16 << 20)) /dev/urandom > "$dir/addons/$big_addon"
  fi
  (
    cd "$dir"
    export HARROWMERE_LIMIT_LOOPBACK="${LIMIT_LOOPBACK:-1}"
    # The server's own descriptor limit, when a swarm sets one.
    if [ -n "${server_nofile:-}" ]; then ulimit $server_nofile; fi
    if [ -n "${SERVER_CPUS:-}" ]; then
      exec taskset -c "$SERVER_CPUS" "$server_bin" > console.txt 2>&1
    else
      exec "$server_bin" > console.txt 2>&1
    fi
  ) &
  server_pid=$!
  for _ in $(seq 1 600); do
    grep -q "Server has successfully started" "$dir/console.txt" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$dir/console.txt"; echo "the server did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo "the server did not start in time" >&2
  exit 1
}

status=0
# swarm <label> <kind> <peers> <addresses>
swarm() {
  echo "== $1: $3 $2 peers from $4 addresses, $probes joins"
  # The probes download from 127.0.0.1 one after another: the download
  # server's per-address connection rate is lifted for them.
  start_server 100000
  "$build/bench/hostile/hostile_bench" --port "$port" --pid "$server_pid" --swarm "$2" --peers "$3" \
    --addresses "$4" --probes "$probes" || status=1
  grep -E "unproven|\[error\]" "$dir/console.txt" | head -5 || true
  stop_server
}

if [ "$what" = gameport ] || [ "$what" = all ]; then
  swarm "silent, 4 per address" silent 132 33
  swarm "silent" silent 1000 250
  swarm "silent" silent 3000 1000
  swarm "wrong password" wrongpass 3000 1000
fi
if [ "$what" = forged ] || [ "$what" = all ]; then
  swarm "forged keys" forged 500 250
fi
if [ "$what" = victim ] || [ "$what" = all ]; then
  for each in ${VICTIM_ATTACKS:-4:1 40000:1000}; do
    echo "== never-answered connects in the victim's name: ${each%%:*} a second over ${each##*:} addresses"
    start_server 100000
    "$build/bench/hostile/forged_bench" --port "$port" --pid "$server_pid" --attack victim --rate "${each%%:*}" \
      --addresses "${each##*:}" --warmup 6 --probes 3 || status=1
    grep -E "kept out|\[error\]" "$dir/console.txt" | head -3 || true
    stop_server
  done
fi
if [ "$what" = blindack ] || [ "$what" = all ]; then
  echo "== connects in the victim's name finished blind: ${BLIND_RATE:-8} a second, each acknowledged to every slot"
  start_server 100000
  "$build/bench/hostile/forged_bench" --port "$port" --pid "$server_pid" --attack blindack --rate "${BLIND_RATE:-8}" \
    --addresses 1 --slots 1058 --warmup 6 --probes 4 || status=1
  grep -E "kept out|\[error\]" "$dir/console.txt" | head -3 || true
  stop_server
fi
if [ "$what" = farsilent ] || [ "$what" = all ]; then
  each="${FARSILENT:-16000:4000}"
  echo "== silent senders that receive replies: ${each%%:*} from ${each##*:} addresses, reconnecting at once;" \
    "$probes clients 150 to 300 ms away"
  start_server 100000
  "$build/bench/hostile/hostile_bench" --port "$port" --pid "$server_pid" --swarm silent --peers "${each%%:*}" \
    --addresses "${each##*:}" --warmup 4 --probes "$probes" --far 150:300 || status=1
  grep -E "unproven|\[error\]" "$dir/console.txt" | head -5 || true
  stop_server
fi
if [ "$what" = far ] || [ "$what" = all ]; then
  echo "== never-answered flood: ${FAR_RATE:-64000} connects a second from ${FAR_ADDRESSES:-8000} addresses," \
    "$probes clients 150 to 300 ms away"
  start_server 100000
  "$build/bench/hostile/forged_bench" --port "$port" --pid "$server_pid" --attack far --rate "${FAR_RATE:-64000}" \
    --addresses "${FAR_ADDRESSES:-8000}" --warmup 3 --probes "$probes" || status=1
  grep -E "kept out|\[error\]" "$dir/console.txt" | head -3 || true
  stop_server
fi
if [ "$what" = download ] || [ "$what" = all ]; then
  rate="${RATE:-60}"
  for each in ${SWARMS:-1100:250 2000:500 5000:1000}; do
    connections="${each%%:*}"
    addresses="${each##*:}"
    echo "== slow HTTP clients: $connections dripping connections from $addresses addresses, $probes probes"
    start_server "$rate"
    timeout 300 "$build/bench/hostile/download_hostile_bench" --port "$port" --pid "$server_pid" \
      --connections "$connections" --addresses "$addresses" --rate "$rate" --probes "$probes" || status=1
    kb="$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)"
    echo "server peak resident memory: $((kb / 1024)) MiB (goal under 200)"
    if [ "$kb" -ge $((200 * 1024)) ]; then status=1; fi
    grep -E "\[error\]" "$dir/console.txt" | head -5 || true
    stop_server
  done
fi
if [ "$what" = slowread ] || [ "$what" = all ]; then
  rate="${RATE:-60}"
  hard="$(ulimit -Hn)"
  for limit in ${LIMITS:-soft1024 both1024 hard}; do
    case "$limit" in
      soft1024) server_nofile="-Sn 1024"; label="soft 1024, hard $hard" ;;
      both1024) server_nofile="-n 1024"; label="soft and hard 1024" ;;
      hard) server_nofile="-Sn $hard"; label="soft at the hard limit, $hard" ;;
      *) echo "unknown descriptor limit $limit" >&2; exit 2 ;;
    esac
    for path in ${PATHS:-/data.bin /config.xml}; do
      echo "== slow readers: 1500 connections from 1500 addresses asking for $path;" \
        "server descriptors: $label; $probes probes"
      start_server "$rate"
      timeout 300 "$build/bench/hostile/download_hostile_bench" --port "$port" --pid "$server_pid" \
        --attack slowread --path "$path" --connections 1500 --addresses 1500 --rate "$rate" --probes "$probes" \
        || status=1
      kb="$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)"
      echo "server peak resident memory: $((kb / 1024)) MiB"
      grep -E "\[error\]|\[warning\]|descriptor" "$dir/console.txt" | head -5 || true
      stop_server
    done
  done
  server_nofile=""
fi
if [ "$what" = moving ] || [ "$what" = all ]; then
  rate="${RATE:-60}"
  server_nofile="-n 1024"
  big_addon="Moving.VDF"
  extra_config='<resource vdf="addons/Moving.VDF" />'
  for each in ${MOVING:-450:450}; do
    connections="${each%%:*}"
    addresses="${each##*:}"
    echo "== moving downloads on one token: $connections connections from $addresses addresses;" \
      "server descriptors: soft and hard 1024; $probes probes"
    start_server "$rate"
    timeout 300 "$build/bench/hostile/download_hostile_bench" --port "$port" --pid "$server_pid" \
      --attack moving --path /moving.vdf.zip --connections "$connections" --addresses "$addresses" --rate "$rate" \
      --probes "$probes" || status=1
    kb="$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)"
    echo "server peak resident memory: $((kb / 1024)) MiB"
    grep -E "\[error\]|\[warning\]|descriptor" "$dir/console.txt" | head -5 || true
    stop_server
  done
  server_nofile=""
  big_addon=""
  extra_config=""
fi
exit $status
