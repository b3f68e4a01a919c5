#!/usr/bin/env bash
# tests/php/run_php_test.sh TEST.php LIBRARY MAKE_STORAGE EXAMPLES_DIR SANITIZED
#
# Runs one PHP end-to-end test with FFI on, against the built library and
# tool. Exit 77 (ctest: skipped) with the reason when this machine has no
# PHP or no FFI extension, or when the library is a sanitizer build (which
# PHP cannot host).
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
if [ "$sanitized" = ON ]; then
  # PHP loads its extensions (FFI among them) with RTLD_DEEPBIND, which the
  # address sanitizer's runtime refuses in the process: the release build
  # runs these tests.
  echo "SKIPPED: sanitizer build; PHP's RTLD_DEEPBIND loading cannot host the sanitizer runtime"; exit 77
fi
exec php -d ffi.enable=1 -d error_reporting=-1 -d display_errors=stderr -d log_errors=0 "$test_file"
