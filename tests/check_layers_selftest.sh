#!/usr/bin/env bash
# The layer check on a tiny tree of its own: clean, it passes; once a
# storage/ file includes a compiler/ header, it fails and names the file.
set -uo pipefail
check="${1:?usage: check_layers_selftest.sh PATH_TO_check_layers.sh}"
tmp="$(mktemp -d /tmp/orvo-layers-XXXXXX)" || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check_layers self-test: $*" >&2; exit 1; }

mkdir -p "$tmp"/{include,storage,runtime/sub,compiler,tool}
printf '#pragma once\nstruct rec { int x; };\n' >"$tmp/include/rec.h"
printf '#pragma once\n#include "rec.h"\n#include <stdio.h>\n' >"$tmp/storage/store.h"
printf '#include "store.h"\n' >"$tmp/storage/store.cpp"
printf '#pragma once\n#include "store.h"\n' >"$tmp/runtime/sub/run.h"
printf '#pragma once\n#include "run.h"\n' >"$tmp/compiler/comp.h"
printf '#include "comp.h"\n' >"$tmp/tool/main.cpp"
mkdir -p "$tmp/ext"
printf '#pragma once\n#include "rec.h"\n' >"$tmp/runtime/orvo.h"
printf '#include "orvo.h"\n#include "rec.h"\n#include "php.h"\n' >"$tmp/ext/ext.c"

out="$(bash "$check" "$tmp" 2>&1)"
status=$?
[ "$status" -eq 0 ] || fail "a clean tree was refused (status $status): $out"

# One include pointing up, written the way sources write it: indented,
# with a folder in front of the name.
printf '#include "rec.h"\n  #  include "../compiler/comp.h"\n' >"$tmp/storage/store.cpp"
out="$(bash "$check" "$tmp" 2>&1)"
status=$?
[ "$status" -ne 0 ] || fail "storage including a compiler header passed: $out"
case "$out" in
  *"storage/store.cpp (storage) includes comp.h (compiler)"*) ;;
  *) fail "the failure does not name the offending include: $out" ;;
esac

# The PHP extension may include the public header and the record layouts
# only, not the runtime's internal headers.
printf '#include "rec.h"\n' >"$tmp/storage/store.cpp"
printf '#include "orvo.h"\n#include "run.h"\n' >"$tmp/ext/ext.c"
out="$(bash "$check" "$tmp" 2>&1)"
status=$?
[ "$status" -ne 0 ] || fail "the extension including an internal runtime header passed: $out"
case "$out" in
  *"ext/ext.c (ext) includes run.h (runtime)"*) ;;
  *) fail "the failure does not name the extension's include: $out" ;;
esac
printf '#include "orvo.h"\n' >"$tmp/ext/ext.c"

# The same header name in two layers is refused too.
printf '#include "rec.h"\n' >"$tmp/storage/store.cpp"
printf '#pragma once\n' >"$tmp/tool/rec.h"
out="$(bash "$check" "$tmp" 2>&1)"
status=$?
[ "$status" -ne 0 ] || fail "a header name used in two layers passed: $out"
echo "check_layers self-test: clean tree passes, upward include, the extension past the public header and doubled name fail"
