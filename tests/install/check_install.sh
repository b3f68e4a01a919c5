#!/usr/bin/env bash
# tests/install/check_install.sh BUILD_DIR PKG_CONFIG CC [CFLAGS...]
#
# Installs the build twice into its own temporary directory, once with
# --prefix and once under DESTDIR with a prefix that does not exist on this
# machine, and checks each installed tree as a user of it would: the tools,
# the shared library behind its SONAME, the public header (valid C, with
# the layout headers it includes), and orvo.pc naming that tree. A small C
# program is built with nothing but `pkg-config --cflags --libs orvo` and
# run against the installed library; it must print the CRC-32 of its
# arguments. Then examples/judge_demo.c is built the same way and judges
# the rules that the installed make-storage compiles from examples/, and
# the installed orvo-replay, which must find its library by itself,
# replays the sample calls against them. CFLAGS are extra compiler flags (the sanitizers of an ASan
# build, whose library needs them in the program too).
set -euo pipefail
build="$(cd "$1" && pwd)"
pkg_config="$2"
cc="$3"
shift 3
extra_cflags=("$@")
here="$(cd "$(dirname "$0")" && pwd)"
examples="$(cd "$here/../../examples" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvo-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT

case_name=""
fail() { echo "install ($case_name): $*" >&2; exit 1; }

# The CRC-32 of the images, from its definition: polynomial 0x04C11DB7,
# most significant bit first, no reflection, no final XOR, and the initial
# register 0 that the dumpfile writer and reader use.
crc_reference() {
  local text="$1" reg=0 i j byte
  for ((i = 0; i < ${#text}; i++)); do
    printf -v byte '%d' "'${text:i:1}"
    reg=$(( reg ^ (byte << 24) ))
    for ((j = 0; j < 8; j++)); do
      if (( reg & 0x80000000 )); then reg=$(( ((reg << 1) ^ 0x04C11DB7) & 0xFFFFFFFF ))
      else reg=$(( (reg << 1) & 0xFFFFFFFF )); fi
    done
  done
  printf '%08x\n' "$reg"
}
# The reference itself, against a value worked out by hand from the same
# definition, so that a wrong reference cannot agree with a wrong library.
[ "$(crc_reference abc)" = 2c17398c ] || { echo "install: the CRC reference is wrong" >&2; exit 1; }

# "abc", then inputs long enough for the eight-byte steps and their tails.
inputs=(abc "The quick brown fox jumps over the lazy dog" "0123456789abcdef0123456789abcdef!")

# check_tree NAME PREFIX SYSROOT: the tree installed for PREFIX, found on
# disk under SYSROOT (empty when installed there directly).
check_tree() {
  case_name="$1"
  local prefix="$2" sysroot="$3" root="$3$2"
  local pc_files pc_dir
  pc_files="$(find "$root" -name orvo.pc -path '*/pkgconfig/*')"
  [ -n "$pc_files" ] || fail "no pkgconfig/orvo.pc under $root"
  [ "$(printf '%s\n' "$pc_files" | wc -l)" -eq 1 ] || fail "more than one orvo.pc: $pc_files"
  pc_dir="$(dirname "$pc_files")"
  if grep -F -q -e "$build" ${sysroot:+-e "$sysroot"} "$pc_files"; then
    fail "orvo.pc names the build or the staging directory: $(cat "$pc_files")"
  fi

  local pc=(env PKG_CONFIG_PATH="$pc_dir" PKG_CONFIG_SYSROOT_DIR="$sysroot" "$pkg_config")
  grep -q -x -F "prefix=$prefix" "$pc_files" || fail "orvo.pc does not say prefix=$prefix"
  # pkg-config puts the sysroot in front of the paths it hands out.
  [ "$("${pc[@]}" --variable=prefix orvo)" = "$root" ] || fail "pkg-config does not find the prefix $root"
  local cflags libs libdir
  cflags="$("${pc[@]}" --cflags orvo)" || fail "pkg-config --cflags orvo failed"
  libs="$("${pc[@]}" --libs orvo)" || fail "pkg-config --libs orvo failed"
  libdir="$("${pc[@]}" --libs-only-L orvo | sed -n 's/^ *-L\([^ ]*\).*/\1/p')"
  case "$libdir" in
    "$root"/*) ;;
    *) fail "the library directory $libdir is not in the installed tree $root" ;;
  esac

  [ -x "$root/bin/make-storage" ] || fail "no executable bin/make-storage"
  [ -f "$root/include/orvo/orvo.h" ] || fail "no include/orvo/orvo.h"
  [ "$(readlink "$libdir/liborvo.so")" = liborvo.so.1 ] || fail "liborvo.so does not link to liborvo.so.1"
  [ "$(readlink "$libdir/liborvo.so.1")" = liborvo.so.1.0.0 ] || fail "liborvo.so.1 does not link to liborvo.so.1.0.0"
  readelf -d "$libdir/liborvo.so.1.0.0" | grep -q 'SONAME.*\[liborvo\.so\.1\]' || fail "SONAME is not liborvo.so.1"

  # Every installed header stands alone as C: the PHP module may include
  # any record layout without orvo.h.
  local header unit="$work/header-$case_name.c"
  for header in "$root/include/orvo/"*.h; do
    printf '#include <orvo/%s>\nint main(void) { return 0; }\n' "${header##*/}" >"$unit"
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Wextra -Werror $cflags -fsyntax-only "$unit" ||
      fail "the installed header ${header##*/} is not valid C on its own"
  done

  local prog="$work/crc_print-$case_name"
  # shellcheck disable=SC2086 # the pkg-config flags are words
  "$cc" -std=c11 -Wall -Wextra -Werror "${extra_cflags[@]}" $cflags "$here/crc_print.c" -o "$prog" $libs ||
    fail "the C program does not build against the installed tree with: $cflags $libs"
  readelf -d "$prog" | grep -q 'NEEDED.*\[liborvo\.so\.1\]' || fail "the program does not need liborvo.so.1"

  local got want
  got="$(LD_LIBRARY_PATH="$libdir" "$prog" "${inputs[@]}")" || fail "the C program failed"
  want="$(for s in "${inputs[@]}"; do crc_reference "$s"; done)"
  [ "$got" = "$want" ] || fail "CRC-32 through the installed library: got $got, want $want"
  echo "install ($case_name): $(head -n 1 <<<"$got") for \"abc\"; $cflags $libs"

  check_examples "$root" "$libdir" "$cflags" "$libs"
}

# check_examples ROOT LIBDIR CFLAGS LIBS: the installed programs at work on
# a copy of examples/.
check_examples() {
  local root="$1" libdir="$2" cflags="$3" libs="$4" tool
  for tool in make-storage orvo-replay orvo-mkpd; do
    [ -x "$root/bin/$tool" ] || fail "no executable bin/$tool"
  done
  # shellcheck disable=SC2016 # the run path names $ORIGIN itself
  readelf -d "$root/bin/orvo-replay" | grep -E -q 'R(UN)?PATH.*\[\$ORIGIN/\.\./' ||
    fail "bin/orvo-replay has no run path relative to itself: $(readelf -d "$root/bin/orvo-replay" | grep PATH)"

  local ex="$work/examples-$case_name"
  mkdir "$ex"
  find "$examples" -maxdepth 1 -type f -exec cp {} "$ex/" \;
  (cd "$ex" && "$root/bin/make-storage" mkbin >/dev/null) || fail "the installed make-storage could not compile examples/"

  local demo="$work/judge_demo-$case_name" got
  # shellcheck disable=SC2086 # the pkg-config flags are words
  "$cc" -std=c11 -Wall -Wextra -Werror "${extra_cflags[@]}" $cflags "$examples/judge_demo.c" -o "$demo" $libs ||
    fail "examples/judge_demo.c does not build against the installed tree with: $cflags $libs"
  got="$(cd "$ex" && LD_LIBRARY_PATH="$libdir" "$demo" .rules)" || fail "judge_demo failed: $got"
  [ "$got" = "$(cat "$examples/judge_demo.out")" ] || fail "judge_demo said: $got"

  got="$(cd "$ex" && env -u LD_LIBRARY_PATH "$root/bin/orvo-replay" --no-trace .rules calls.yaml)" ||
    fail "the installed orvo-replay did not replay examples/calls.yaml: $got"
  grep -q -x '  verdict: rule 1007 .*, block 1, action block' <<<"$got" || fail "orvo-replay said: $got"
  env -u LD_LIBRARY_PATH "$root/bin/orvo-mkpd" "$examples/pattern_db.txt" "$ex/.rules.v2" >/dev/null ||
    fail "the installed orvo-mkpd could not write the example pattern database"
  echo "install ($case_name): judge_demo, orvo-replay and orvo-mkpd at work on examples/"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_tree prefix "$work/prefix" ""

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/orvo-install-check >/dev/null
[ ! -e /opt/orvo-install-check ] || { echo "install: DESTDIR install wrote to the real prefix" >&2; exit 1; }
check_tree destdir /opt/orvo-install-check "$work/stage"
