#!/usr/bin/env bash
# tests/php/check_ffi_decls.sh MODE SOURCE_DIR LIBRARY CC [CFLAGS...]
#
# Keeps clients/php/orvo_ffi.h (read by PHP's FFI, which has no
# preprocessor) in step with the public header runtime/orvo.h.
#
# Both modes build one C program that includes orvo.h, then every
# declaration of the FFI file: each function is first named once (so a
# function that orvo.h does not declare is an error), then redeclared as
# the FFI file writes it (a conflicting redeclaration is an error); each
# struct is copied under another name and checked field by field against
# the real one: same size, same offsets, compatible field types, and no
# byte of the real record left uncovered by the copy's fields. The
# program is linked against the library, so every declared function must be
# exported; it prints the layouts it checked.
#
# MODE decls: just that. MODE layout: also runs PHP with FFI on the printed
# layouts and compares FFI's own sizes and offsets (exit 77, skipped, when
# PHP or its FFI extension is missing, or with ORVO_PHP_SANITIZED=ON in the
# environment: a sanitizer build's library).
set -euo pipefail
mode="$1"
src="$(cd "$2" && pwd)"
lib="$3"
cc="$4"
shift 4
extra_cflags=("$@")
ffi="$src/clients/php/orvo_ffi.h"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvo-ffi-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Splits the FFI file: functions.txt (names), structs.txt ("NAME FIELD"
# lines), decls.h (the file with each struct renamed orvo_ffi_copy_NAME).
awk -v funcs="$work/functions.txt" -v fields="$work/structs.txt" -v out="$work/decls.h" '
  function fail(msg) { printf "orvo_ffi.h:%d: %s\n", NR, msg > "/dev/stderr"; bad = 1; exit 1 }
  /^[[:space:]]*(\/\/.*)?$/ { next }
  /^typedef struct [a-z_0-9]+ \{$/ {
    if (name != "") fail("nested struct")
    name = $3; print "struct orvo_ffi_copy_" name " {" > out; nfields = 0; next
  }
  name != "" && /^\} [a-z_0-9]+;$/ {
    if ($2 != name ";") fail("typedef name differs from struct tag " name)
    if (nfields == 0) fail("struct " name " without fields")
    print "};" > out; name = ""; next
  }
  name != "" {
    line = $0; sub(/[[:space:]]*\/\/.*$/, "", line)
    if (line !~ /^[[:space:]]+[a-z_0-9 *]+[ *]([a-z_0-9]+);$/) fail("field not of the form \"type name;\": " $0)
    field = line; sub(/;$/, "", field); sub(/^.*[ *]/, "", field)
    print name, field > fields; nfields++
    print line > out; next
  }
  /^struct [a-z_0-9]+;$/ { print > out; next }
  /^[a-z_0-9 *]+[ *][a-z_0-9]+\(.*\);$/ {
    f = $0; sub(/\(.*$/, "", f); sub(/^.*[ *]/, "", f)
    print f > funcs; print > out; next
  }
  { fail("not a declaration this check understands: " $0) }
  END { if (!bad && name != "") { NR = "end"; fail("struct " name " not closed") } }
' "$ffi"
touch "$work/functions.txt" "$work/structs.txt"
[ -s "$work/functions.txt" ] || { echo "orvo_ffi.h declares no function" >&2; exit 1; }

{
  echo '#include <stddef.h>'
  echo '#include <stdio.h>'
  echo '#include "orvo.h"'
  echo '#include "check_result.h"'
  echo '// Every function the FFI file declares, named before its declarations.'
  echo 'static void* const declared_in_orvo_h[] = {'
  sed 's/.*/    (void*)\&&,/' "$work/functions.txt"
  echo '};'
  echo '#include "decls.h"'
  while read -r s f; do
    echo "_Static_assert(offsetof(struct orvo_ffi_copy_$s, $f) == offsetof($s, $f), \"$s.$f: offset\");"
    echo "_Static_assert(sizeof(((struct orvo_ffi_copy_$s*)0)->$f) == sizeof((($s*)0)->$f), \"$s.$f: size\");"
    echo "_Static_assert(__builtin_types_compatible_p(__typeof__(((struct orvo_ffi_copy_$s*)0)->$f), __typeof__((($s*)0)->$f)), \"$s.$f: type\");"
  done < "$work/structs.txt"
  # The shared records have no padding, so a field left out of a copy shows
  # as bytes its fields do not cover, even where alignment keeps the size.
  for s in $(cut -d' ' -f1 "$work/structs.txt" | uniq); do
    echo "_Static_assert(sizeof(struct orvo_ffi_copy_$s) == sizeof($s), \"$s: size\");"
    printf '_Static_assert(0'
    awk -v s="$s" '$1 == s { printf " + sizeof(((%s*)0)->%s)", s, $2 }' "$work/structs.txt"
    echo " == sizeof($s), \"$s: fields do not cover the record\");"
  done
  echo 'int main(void) {'
  echo '    // Keeps the references, so that the link needs every function.'
  echo '    printf("functions %zu\n", sizeof declared_in_orvo_h / sizeof declared_in_orvo_h[0]);'
  echo '    for (size_t i = 0; i < sizeof declared_in_orvo_h / sizeof declared_in_orvo_h[0]; i++)'
  echo '        if (declared_in_orvo_h[i] == NULL) return 1;'
  for s in $(cut -d' ' -f1 "$work/structs.txt" | uniq); do
    echo "    printf(\"struct $s %zu\n\", sizeof($s));"
  done
  while read -r s f; do
    echo "    printf(\"field $s $f %zu\n\", offsetof($s, $f));"
  done < "$work/structs.txt"
  echo '    return 0;'
  echo '}'
} > "$work/check.c"

if ! "$cc" -std=gnu11 -Wall -Wextra -Werror "${extra_cflags[@]}" -I"$work" -I"$src/include" -I"$src/runtime" \
     "$work/check.c" -o "$work/check" "$lib" 2> "$work/cc.log"; then
  echo "clients/php/orvo_ffi.h disagrees with runtime/orvo.h or the library:" >&2
  cat "$work/cc.log" >&2
  exit 1
fi
LD_LIBRARY_PATH="$(dirname "$lib")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$work/check" > "$work/layout.txt"
cat "$work/layout.txt"

[ "$mode" = layout ] || exit 0
if ! command -v php > /dev/null; then
  echo "SKIPPED: php is not installed (Debian package php8.2-cli)"; exit 77
fi
if ! php -d ffi.enable=1 -r 'exit(extension_loaded("ffi") ? 0 : 1);'; then
  echo "SKIPPED: PHP has no FFI extension"; exit 77
fi
if [ "${ORVO_PHP_SANITIZED:-}" = ON ]; then
  # PHP loads FFI with RTLD_DEEPBIND, which the address sanitizer refuses.
  echo "SKIPPED: sanitizer build; PHP's RTLD_DEEPBIND loading cannot host the sanitizer runtime"; exit 77
fi
php -d ffi.enable=1 "$src/tests/php/ffi_layout.php" "$ffi" "$work/layout.txt" "$lib"
