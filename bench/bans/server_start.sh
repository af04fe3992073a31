#!/bin/sh
# The server's start with a large ban list: starts SERVER in FOLDER (made
# with a bare config.xml on PORT and a bans.json of BANS player bans written
# by BENCH, the ban list bench, when it holds none yet), waits for it to say
# it started, then stops it with SIGINT. Exits with the server's code.
# Time it, and its peak memory, from outside, pinned to one core:
#
#   taskset -c N /usr/bin/time -v bench/bans/server_start.sh SERVER BENCH [BANS=1000000] [FOLDER] [PORT=47311]
#
# A second server (another build) can be given the same FOLDER.
set -eu
server=$(realpath "$1")
bench=$(realpath "$2")
bans=${3:-1000000}
folder=${4:-${TMPDIR:-/tmp}/ban_start_$bans}
port=${5:-47311}
mkdir -p "$folder"
cd "$folder"
if [ ! -f bans.json ]; then
  "$bench" file bans.json "$bans"
fi
cat > config.xml <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<server>
  <config public="false" host_name="ban list start" port="$port" max_slots="32" />
  <master url="https://master.example.net" />
  <world name="NEWWORLD\\NEWWORLD.ZEN" />
</server>
EOF
: > start.log
"$server" > start.log 2>&1 &
pid=$!
until grep -q "Server has successfully started" start.log; do
  if ! kill -0 "$pid" 2>/dev/null; then
    cat start.log >&2
    wait "$pid" || exit $?
    exit 1
  fi
  sleep 0.05
done
kill -INT "$pid"
wait "$pid"
