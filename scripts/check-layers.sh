#!/usr/bin/env bash
# The folders of src/ are layers: each may use only those before it in this
# order (and itself). Fails on an #include of a later folder and on a
# target_link_libraries of a later folder's library, so no link cycle can
# creep in either.
#
# An include counts whatever its form: "world/x.h", <world/x.h> (src/ is on
# every include path) and a path relative to the including file
# ("../world/x.h"). Checks the tree given as the argument (src/ by default).
set -euo pipefail
cd "${1:-$(dirname "$0")/../src}"
order=(foundation platform squirrel netkit network sdk world script server)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
# Libraries named otherwise than their folder.
rank[sqstdlib]=${rank[squirrel]}
rank[server_core]=${rank[server]}
bad=0

# Sets `to` to the folder of src/ that a path relative to src/ lies in, with
# "." and ".." resolved (empty for a file of src/ itself).
top_folder() {
  local part out=()
  local IFS=/
  for part in $1; do
    case $part in
      ''|.) ;;
      ..) ((${#out[@]})) && unset 'out[${#out[@]}-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  to=""
  ((${#out[@]} > 1)) && to=${out[0]}
  return 0
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*)[">]'
while IFS=: read -r file line text; do
  file=${file#./}; from=${file%%/*}
  [[ $text =~ $include_re ]] || continue
  path=${BASH_REMATCH[1]}
  case $path in
    ./*|../*) top_folder "${file%/*}/$path" ;;
    */*) to=${path%%/*} ;;
    *) continue ;;
  esac
  [[ -n ${rank[$from]:-} && -n $to && -n ${rank[$to]:-} ]] || continue
  if (( rank[$to] > rank[$from] )); then
    echo "$file:$line: $from includes $to, a later layer"; bad=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]*/' --include='*.h' --include='*.cpp' .)

shopt -s nullglob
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
