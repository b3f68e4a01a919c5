#!/usr/bin/env bash
# ext/phpize_build.sh SOURCE_DIR WORK_DIR PHPIZE PHP_CONFIG LIBDIR EXTRA_CFLAGS INCLUDE_DIR...
#
# Builds orvo.so the way PHP extensions are built (phpize, configure,
# make) in WORK_DIR, a copy of the sources: phpize writes beside
# config.m4. The runtime comes from a build tree: its public header and
# record layouts in the INCLUDE_DIRs, liborvo.so in LIBDIR. The build's
# output goes to WORK_DIR/build.log and is shown only when a step fails.
set -euo pipefail
src="$1" work="$2" phpize="$3" php_config="$4" libdir="$5" extra_cflags="$6"
shift 6
includes=""
for d in "$@"; do includes="$includes -I$d"; done

rm -rf "$work"
mkdir -p "$work"
cp "$src/config.m4" "$src"/*.c "$src"/*.h "$work/"
cd "$work"
log="$work/build.log"
if ! { "$phpize" &&
       ORVO_INCLUDES="$includes" ORVO_LIBDIR="$libdir" ORVO_EXTRA_CFLAGS="$extra_cflags" \
         ./configure --with-orvo --with-php-config="$php_config" &&
       make -j 2; } > "$log" 2>&1; then
  cat "$log" >&2
  echo "phpize_build: building orvo.so failed (log: $log)" >&2
  exit 1
fi
test -f "$work/modules/orvo.so"
