#!/usr/bin/env bash
# Fails when a source includes a header of a part ranked above its own, or
# of another part of the same rank. Ranks, lowest first, one line each
# (parts on one line are independent of each other):
ranks=(
  "include"
  "storage"
  "runtime"                                    # the public header, runtime/orvo.h
  "runtime/helpers"
  "runtime/config runtime/counters runtime/whitelist"
  "runtime/rule_set"                           # the loaded rules and their views
  "runtime/capture runtime/script_rules"       # the call as stored; per-script images
  "runtime/call runtime/request_env"           # what every check shares about a call
  "runtime/chain runtime/pattern_db"           # the two checks
  "runtime/loading runtime/entry"              # the loader; the entry points that choose
  "compiler"
  "tool"
)
# A quoted include is looked for beside the including file, then under
# each layer folder ("capture/capture_internal.h" under runtime/); one
# that none holds (a system header) is not ranked. Every folder of
# runtime/ must have a rank, and a "*_test_hooks.h" is included by no other
# part of the library than its own folder. The PHP extension (ext/) stands
# beside the layers and uses the runtime as an installed library: it may
# include the public header, runtime/orvo.h, and the record layouts of
# include/ that are installed with it, nothing else of the project.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
layers=(include storage runtime compiler tool)
declare -A rank_of
for i in "${!ranks[@]}"; do
  for part in ${ranks[$i]}; do rank_of[$part]=$i; done
done
bad=0

# The part a file belongs to: a runtime file to its folder, any other to
# its layer.
part_of() {
  local path="$1" top="${1%%/*}"
  if [ "$top" = runtime ]; then
    local rest="${path#runtime/}"
    if [ "$rest" = "${rest#*/}" ]; then echo runtime; else echo "runtime/${rest%%/*}"; fi
  else
    echo "$top"
  fi
}

for d in runtime/*/; do
  d="${d%/}"
  if [ -z "${rank_of[$d]:-}" ]; then echo "$d has no rank" >&2; bad=1; fi
done

# A name below a layer folder means one header only.
declare -A owner
while IFS= read -r h; do
  key="${h#*/}"
  if [ -n "${owner[$key]:-}" ]; then
    echo "header name used in two places: $key (${owner[$key]}, $h)" >&2; exit 1
  fi
  owner[$key]="$h"
done < <(find "${layers[@]}" -name '*.h' -type f 2>/dev/null | sed 's#^\./##')

while IFS= read -r src; do
  from="$(part_of "$src")"
  rf="${rank_of[$from]:-}"
  [ -n "$rf" ] || continue
  dir="$(dirname "$src")"
  while IFS= read -r inc; do
    target=""
    if [ -f "$dir/$inc" ]; then
      target="$(realpath -m --relative-to=. "$dir/$inc")"
    elif [ -n "${owner[$inc]:-}" ]; then
      target="${owner[$inc]}"
    else
      continue
    fi
    to="$(part_of "$target")"
    rt="${rank_of[$to]:-}"
    [ -n "$rt" ] || continue
    # A subsystem's test hooks are for the tests: only the folder that
    # defines them includes them.
    if [ "${target%_test_hooks.h}" != "$target" ] && [ "$to" != "$from" ]; then
      echo "$src ($from) includes $target ($to): test hooks" >&2
      bad=1
    elif [ "$to" != "$from" ] && [ "$rt" -ge "$rf" ]; then
      if [ "$rt" -gt "$rf" ]; then how=up; else how=across; fi
      echo "$src ($from) includes $target ($to): $how" >&2
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src")
done < <(find "${layers[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) 2>/dev/null)
if [ -d ext ]; then
  while IFS= read -r src; do
    dir="$(dirname "$src")"
    while IFS= read -r inc; do
      [ -f "$dir/$inc" ] && continue
      target="${owner[$inc]:-}"
      [ -n "$target" ] || continue
      to="$(part_of "$target")"
      if [ "$to" != include ] && [ "$target" != runtime/orvo.h ]; then
        echo "$src (ext) includes $target ($to), not the public header or a record layout" >&2
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src")
  done < <(find ext -type f \( -name '*.h' -o -name '*.c' \))
fi
[ "$bad" -eq 0 ] && echo "layers: every include points down or within its own part"
exit "$bad"
