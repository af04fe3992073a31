#!/usr/bin/env bash
# The folders of src/ are layers: each may use only those before it in this
# order (and itself). Fails on an #include of a later folder and on a
# target_link_libraries of a later folder's library, so no link cycle can
# creep in either.
set -euo pipefail
cd "$(dirname "$0")/../src"
order=(foundation platform squirrel netkit network sdk world script server)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
# Libraries named otherwise than their folder.
rank[sqstdlib]=${rank[squirrel]}
rank[server_core]=${rank[server]}
bad=0

while IFS=: read -r file line text; do
  file=${file#./}; from=${file%%/*}
  to=${text#*\"}; to=${to%%/*}
  [[ -n ${rank[$from]:-} && -n ${rank[$to]:-} ]] || continue
  if (( rank[$to] > rank[$from] )); then
    echo "$file:$line: $from includes $to, a later layer"; bad=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' --include='*.h' --include='*.cpp' .)

for cmake in */CMakeLists.txt; do
  while read -r target libs; do
    [[ -n ${rank[$target]:-} ]] || continue
    for lib in $libs; do
      [[ -n ${rank[$lib]:-} ]] || continue
      if (( rank[$lib] > rank[$target] )); then
        echo "$cmake: $target links $lib, a later layer"; bad=1
      fi
    done
  done < <(tr '\n' ' ' <"$cmake" | grep -oE 'target_link_libraries\([^)]*\)' |
             sed -E 's/^target_link_libraries\(//; s/\)$//; s/\b(PUBLIC|PRIVATE|INTERFACE)\b//g')
done

exit $bad
