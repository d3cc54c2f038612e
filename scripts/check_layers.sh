#!/usr/bin/env bash
# Checks every #include "..." of the layered folders against the table of layers, and the table
# itself: a folder names only folders above its own line. Prints one line per fault
# ("file:line: fault") and exits 1 when there is any.
# Usage: scripts/check_layers.sh [root] [table]   (default: this repository, root/cmake/layers.txt)
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
table=${2:-$root/cmake/layers.txt}
[ -f "$table" ] || { echo "check_layers: no table $table" >&2; exit 2; }
cd "$root"
shown=${table#"$root"/}

# The folders to look in: the top folders the table's rows live in.
tops=$(awk '!/^[[:space:]]*(#|$)/ { split($1, p, "/"); print p[1] }' "$table" | sort -u)
dirs=()
for top in $tops; do
  [ -d "$top" ] && dirs+=("$top")
done
((${#dirs[@]})) || exit 0

{
  cat "$table"
  echo "@@files"
  # Every source or header in those folders, so that a folder without a row is named too.
  find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) | sort
  echo "@@includes"
  find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) -print0 |
    sort -z | xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true
} | awk -v table="$shown" '
  # The row folder a path lies in (the longest row that is a whole-component prefix), or "".
  function folder_of(path,    f, best) {
    best = ""
    for (f in rank)
      if ((path == f || index(path, f "/") == 1) && length(f) > length(best))
        best = f
    return best
  }
  function fault(text) { print text; faults++ }
  BEGIN { section = "table" }
  /^@@files$/ { section = "files"; next }
  /^@@includes$/ { section = "includes"; next }
  section == "table" {
    sub(/#.*/, "")
    if (NF == 0) next
    ++rows
    rank[$1] = rows
    split($1, p, "/"); tops[p[1]] = 1
    for (i = 2; i <= NF; ++i) {
      uses[$1, $i] = 1
      if (!($i in rank))
        fault(table ": " $1 " may use " $i ", which is not on a line above it")
    }
    next
  }
  # A file in a top folder of the table but under no row: its folder needs a row.
  section == "files" {
    if (folder_of($0) == "") {
      split($0, p, "/")
      fault($0 ": " p[1] "/" p[2] " has no row in " table)
    }
    next
  }
  section == "includes" {
    # file:line:text
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    line = rest; sub(/:.*/, "", line)
    text = substr(rest, length(line) + 2)
    sub(/^[^"]*"/, "", text); sub(/".*/, "", text)
    from = folder_of(file)
    if (from == "")
      next
    to = folder_of(text)
    if (to == "") {
      # A file beside the includer, or a generated header; a path into a layered top folder
      # that no row covers is a fault.
      split(text, p, "/")
      if (p[1] != "" && index(text, "/") > 0 && p[1] in tops)
        fault(file ":" line ": includes " text ", whose folder has no row in " table)
      next
    }
    if (to != from && !((from, to) in uses))
      fault(file ":" line ": includes " text ": " from " may not use " to " (" table ")")
    next
  }
  END { exit faults > 0 ? 1 : 0 }
'
