#!/usr/bin/env bash
# tests/php/run_php_test.sh TEST.php LIBRARY MAKE_STORAGE EXAMPLES_DIR SANITIZED
#
# Runs one PHP end-to-end test with FFI on, against the built library and
# tool. Exit 77 (ctest: skipped) with the reason when this machine has no
# PHP or no FFI extension, or when the library is a sanitizer build that
# PHP cannot load without the sanitizer runtime.
set -euo pipefail
test_file="$(realpath "$1")"
export ORVO_LIB="$(realpath "$2")" MAKE_STORAGE="$(realpath "$3")" EXAMPLES_DIR="$(realpath "$4")"
sanitized="$5"
export ORVO_CLIENT_DIR="$(cd "$(dirname "$0")/../../clients/php" && pwd)"

if ! command -v php > /dev/null; then
  echo "SKIPPED: php is not installed (Debian package php8.2-cli)"; exit 77
fi
if ! php -d ffi.enable=1 -r 'exit(extension_loaded("ffi") ? 0 : 1);'; then
  echo "SKIPPED: PHP has no FFI extension"; exit 77
fi
preload=()
if [ "$sanitized" = ON ]; then
  # The library needs the sanitizer runtimes loaded before PHP starts; PHP
  # itself is not built for leak checking.
  asan="$(${CC:-cc} -print-file-name=libasan.so)"
  ubsan="$(${CC:-cc} -print-file-name=libubsan.so)"
  if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
    echo "SKIPPED: sanitizer build, and the sanitizer runtimes are not found for PHP"; exit 77
  fi
  preload=(env "LD_PRELOAD=$asan:$ubsan" ASAN_OPTIONS=detect_leaks=0)
fi
exec "${preload[@]}" php -d ffi.enable=1 -d error_reporting=-1 -d display_errors=stderr -d log_errors=0 "$test_file"
