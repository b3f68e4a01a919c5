#!/usr/bin/env bash
# The layer check on a tiny tree of its own: clean, it passes; an include
# that runs up a layer, up a runtime subsystem, across to another
# subsystem of the same rank or to another subsystem's test hooks fails and
# names the file; so do a doubled header name and a runtime folder without
# a rank.
set -uo pipefail
check="${1:?usage: check_layers_selftest.sh PATH_TO_check_layers.sh}"
tmp="$(mktemp -d /tmp/orvo-layers-XXXXXX)" || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check_layers self-test: $*" >&2; exit 1; }

mkdir -p "$tmp"/{include,storage,runtime/rule_set,runtime/chain,runtime/pattern_db,runtime/loading,compiler,tool}
printf '#pragma once\nstruct rec { int x; };\n' >"$tmp/include/rec.h"
printf '#pragma once\n#include "rec.h"\n#include <stdio.h>\n' >"$tmp/storage/store.h"
printf '#include "store.h"\n' >"$tmp/storage/store.cpp"
printf '#pragma once\n#include "store.h"\n' >"$tmp/runtime/rule_set/rules.h"
printf '#pragma once\n#include "rule_set/rules.h"\n' >"$tmp/runtime/chain/chain.h"
printf '#include "chain.h"\n' >"$tmp/runtime/chain/chain.cpp"
printf '#pragma once\n#include "rule_set/rules.h"\n' >"$tmp/runtime/pattern_db/pd.h"
printf '#include "chain/chain.h"\n#include "pattern_db/pd.h"\n' >"$tmp/runtime/loading/load.cpp"
printf '#pragma once\n#include "chain/chain.h"\n' >"$tmp/compiler/comp.h"
printf '#include "comp.h"\n' >"$tmp/tool/main.cpp"
mkdir -p "$tmp/ext"
printf '#pragma once\n#include "rec.h"\n' >"$tmp/runtime/orvo.h"
printf '#include "orvo.h"\n#include "rec.h"\n#include "php.h"\n' >"$tmp/ext/ext.c"

out="$(bash "$check" "$tmp" 2>&1)"
status=$?
[ "$status" -eq 0 ] || fail "a clean tree was refused (status $status): $out"

# expect_refused FILE CONTENT WANTED: the tree with FILE holding CONTENT
# fails, naming WANTED; FILE is put back afterwards.
expect_refused() {
  local file="$tmp/$1" saved
  saved="$(cat "$file" 2>/dev/null || true)"
  printf '%b' "$2" >"$file"
  out="$(bash "$check" "$tmp" 2>&1)"
  status=$?
  [ "$status" -ne 0 ] || fail "$1 holding '$2' passed: $out"
  case "$out" in
    *"$3"*) ;;
    *) fail "the failure does not name '$3': $out" ;;
  esac
  if [ -n "$saved" ]; then printf '%s\n' "$saved" >"$file"; else rm -f "$file"; fi
}

# Written the way sources write it: indented, with a folder in front.
expect_refused storage/store.cpp '#include "rec.h"\n  #  include "../compiler/comp.h"\n' \
  "storage/store.cpp (storage) includes compiler/comp.h (compiler): up"
expect_refused runtime/rule_set/rules.cpp '#include "loading/load.h"\n#include "chain/chain.h"\n' \
  "runtime/rule_set/rules.cpp (runtime/rule_set) includes runtime/chain/chain.h (runtime/chain): up"
expect_refused runtime/pattern_db/pd.cpp '#include "chain/chain.h"\n' \
  "runtime/pattern_db/pd.cpp (runtime/pattern_db) includes runtime/chain/chain.h (runtime/chain): across"
printf '#pragma once\n' >"$tmp/runtime/rule_set/rule_set_test_hooks.h"
expect_refused runtime/chain/uses_hook.cpp '#include "rule_set/rule_set_test_hooks.h"\n' \
  "runtime/chain/uses_hook.cpp (runtime/chain) includes runtime/rule_set/rule_set_test_hooks.h (runtime/rule_set): test hooks"
# The PHP extension may include the public header and the record layouts
# only, not the runtime's internal headers.
expect_refused ext/ext.c '#include "orvo.h"\n#include "rule_set/rules.h"\n' \
  "ext/ext.c (ext) includes runtime/rule_set/rules.h (runtime/rule_set), not the public header or a record layout"
expect_refused tool/rec.h '#pragma once\n' "header name used in two places: rec.h"
mkdir "$tmp/runtime/stray"
expect_refused runtime/stray/s.cpp '\n' "runtime/stray has no rank"
rm -rf "$tmp/runtime/stray"
out="$(bash "$check" "$tmp" 2>&1)" || fail "the tree put back was refused: $out"
echo "check_layers self-test: clean tree passes; up, across, test hooks, the extension past the public header, doubled name and unranked folder fail"
