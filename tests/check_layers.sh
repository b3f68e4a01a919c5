#!/usr/bin/env bash
# Fails when a source of one layer includes a header of a layer above it.
# Ranks, lowest first: include/, storage/, runtime/ (with its subsystem
# folders), compiler/, tool/. A header is found by its name in the layer
# folders; names that none of them holds (system headers) are not ranked.
# The PHP extension (ext/) stands beside them and uses the runtime as an
# installed library: it may include the public header, runtime/orvo.h,
# and the record layouts of include/ that are installed with it, nothing
# else of the project.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
layers=(include storage runtime compiler tool)
declare -A rank_of_header
for i in "${!layers[@]}"; do
  while IFS= read -r h; do
    name="${h##*/}"
    if [ -n "${rank_of_header[$name]:-}" ]; then
      echo "header name used in two places: $name" >&2; exit 1
    fi
    rank_of_header[$name]=$i
  done < <(find "${layers[$i]}" -name '*.h' -type f)
done
bad=0
for i in "${!layers[@]}"; do
  while IFS= read -r src; do
    while IFS= read -r inc; do
      r="${rank_of_header[$inc]:-}"
      if [ -n "$r" ] && [ "$r" -gt "$i" ]; then
        echo "$src (${layers[$i]}) includes $inc (${layers[$r]})" >&2
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src" | sed 's#.*/##')
  done < <(find "${layers[$i]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \))
done
if [ -d ext ]; then
  while IFS= read -r src; do
    while IFS= read -r inc; do
      r="${rank_of_header[$inc]:-}"
      if [ -n "$r" ] && [ "$r" -ne 0 ] && [ "$inc" != orvo.h ]; then
        echo "$src (ext) includes $inc (${layers[$r]}), not the public header or a record layout" >&2
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src" | sed 's#.*/##')
  done < <(find ext -type f \( -name '*.h' -o -name '*.c' \))
fi
[ "$bad" -eq 0 ] && echo "layers: every include points down or across"
exit "$bad"
