#!/usr/bin/env bash
# tests/docs/check_c_examples.sh MARKDOWN CC INCLUDE_DIR
#
# Compiles every ```c block of the markdown file as a translation unit of
# its own against the public headers (INCLUDE_DIR holds orvo/), with
# warnings as errors, so that a guide's code names real functions with
# their real arguments. Fails when the file has no C block.
set -euo pipefail
markdown="$1"
cc="$2"
include="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/orvo-docs-c-XXXXXX")"
trap 'rm -rf "$work"' EXIT

awk -v dir="$work" '
  /^```c[[:space:]]*$/ { n++; file = sprintf("%s/block-%d-line-%d.c", dir, n, NR); inside = 1; next }
  /^```/ && inside { inside = 0; close(file); next }
  inside { print > file }
' "$markdown"

shopt -s nullglob
blocks=("$work"/block-*.c)
[ "${#blocks[@]}" -gt 0 ] || { echo "$markdown: no C example" >&2; exit 1; }
for block in "${blocks[@]}"; do
  where="${block##*/block-}"
  where="${markdown}:${where#*-line-}"
  "$cc" -std=c11 -Wall -Wextra -Werror -I"$include" -c "$block" -o "$block.o" ||
    { echo "the C example at ${where%.c} does not compile" >&2; exit 1; }
done
echo "${#blocks[@]} C example(s) of $markdown compile"
