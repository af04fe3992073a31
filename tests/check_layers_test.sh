#!/usr/bin/env bash
# scripts/check-layers.sh finds an include of a later layer in each of its
# forms and passes what goes down the layers.
set -euo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/scripts/check-layers.sh"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/netkit/sub" "$tree/server" "$tree/world"
cat > "$tree/netkit/late.cpp" <<'CPP'
#include "world/a.h"
#include <world/b.h>
#include "../world/c.h"
# include <sys/stat.h>
#include "same_folder.h"
CPP
printf '#include "../../world/d.h"\n#include "../sub/../../server/e.h"\n' > "$tree/netkit/sub/deeper.h"
printf '#include <netkit/a.h>\n#include "../netkit/b.h"\n#include "world/c.h"\n' > "$tree/server/fine.cpp"

status=0
out="$(bash "$script" "$tree")" || status=$?
expected="netkit/late.cpp:1: netkit includes world, a later layer
netkit/late.cpp:2: netkit includes world, a later layer
netkit/late.cpp:3: netkit includes world, a later layer
netkit/sub/deeper.h:1: netkit includes world, a later layer
netkit/sub/deeper.h:2: netkit includes server, a later layer"
if [ "$status" -ne 1 ] || [ "$(sort <<<"$out")" != "$(sort <<<"$expected")" ]; then
  printf 'exit %s, found:\n%s\nexpected:\n%s\n' "$status" "$out" "$expected" >&2
  exit 1
fi
rm "$tree/netkit/late.cpp" "$tree/netkit/sub/deeper.h"
bash "$script" "$tree"
echo "check-layers: every form found"
