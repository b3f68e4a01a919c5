#!/usr/bin/env bash
# tests/ext/run_phpt.sh TEST.phpt ORVO_SO LIBDIR MAKE_STORAGE ORVO_MKPD EXAMPLES_DIR SANITIZED
#
# Runs one .phpt test of the PHP extension with PHP's own run-tests.php,
# in a temporary directory that holds everything the test touches:
#   root/   the rules of EXAMPLES_DIR compiled as a worker finds them
#           (binfile, dumpfile, lock file, per-script images) and the
#           malware directory marks/, which marks one file of www/;
#   www/    the site of tests/ext/www;
#   bin/    stand-ins for wget, curl and sh, first in PATH, so that a
#           command the extension fails to block prints instead of runs.
# The test process gets the extension with that root and malware
# directory; its --INI-- sets the mode and the log. Exit 77 (ctest:
# skipped) with the reason when PHP, its run-tests.php or orvo.so is
# missing, or in a sanitizer build, which PHP cannot host.
set -euo pipefail
phpt="$(realpath "$1")"
so="$2" libdir="$(realpath "$3")" make_storage="$(realpath "$4")" mkpd="$5" examples="$(realpath "$6")"
sanitized="$7"
here="$(cd "$(dirname "$0")" && pwd)"

skip() { echo "SKIPPED: $*"; exit 77; }
command -v php > /dev/null || skip "php is not installed (Debian package php8.2-cli)"
command -v php-config > /dev/null || skip "php-config is not installed (Debian package php8.2-dev)"
run_tests="$(php-config --extension-dir)/build/run-tests.php"
[ -f "$run_tests" ] || skip "PHP's run-tests.php is missing (Debian package php8.2-dev)"
[ -f "$so" ] || skip "orvo.so was not built (it needs phpize and php-config, Debian package php8.2-dev)"
if [ "$sanitized" = ON ]; then
  # PHP loads extensions with RTLD_DEEPBIND, which the address sanitizer's
  # runtime refuses; the release build runs these tests.
  skip "sanitizer build; PHP's RTLD_DEEPBIND loading cannot host the sanitizer runtime"
fi
so="$(realpath "$so")"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvo-phpt-XXXXXX")"
trap 'rm -rf "$work"' EXIT
work="$(realpath "$work")"

# The rules, published as make-storage publishes them.
root="$work/root"
mkdir -p "$root/marks" "$root/phpquillon.compiled.rules"
cp "$examples"/* "$root/" 2> /dev/null || true
touch "$root/.orvo-lock"
(cd "$root" && "$make_storage" mkbin > /dev/null && "$make_storage" mkdump .rules .rulesdump > /dev/null)
cp "$examples/script_rules.yaml" "$root/phpquillon.compiled.rules/"
(cd "$root/phpquillon.compiled.rules" && "$make_storage" mksbins script_rules.yaml > /dev/null)

cp -R "$here/www" "$work/www"
marked="$work/www/wp-content/plugins/slider/cache/tmp.php"
: > "$root/marks/$(printf '%s' "$marked" | sha256sum | cut -d' ' -f1)"

mkdir -p "$work/bin"
for tool in wget curl; do
  printf '#!/bin/sh\necho "echo payload of %s"\n' "$tool" > "$work/bin/$tool"
done
printf '#!/bin/sh\nread -r line\necho "stand-in shell ran: $line"\n' > "$work/bin/sh"
chmod +x "$work/bin"/*

cp "$phpt" "$here/lib.inc" "$work/"
cgi="$(command -v php-cgi || true)"
out="$work/run-tests.out"
status=0
env PATH="$work/bin:$PATH" LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  NO_INTERACTION=1 TEST_PHP_EXECUTABLE="$(command -v php)" \
  ORVO_SO="$so" ORVO_ROOT="$root" ORVO_WWW="$work/www" ORVO_WORK="$work" ORVO_EXAMPLES="$examples" \
  ORVO_MAKE_STORAGE="$make_storage" ORVO_MKPD="$mkpd" ORVO_PHP_CGI="$cgi" \
  php "$run_tests" -q --no-color --show-diff -d "extension=$so" -d "orvo.root=$root" -d "orvo.malware_dir=$root/marks" \
  "$work/$(basename "$phpt")" > "$out" 2>&1 || status=$?
cat "$out"
# One test per run: its summary says whether it passed or was skipped.
if grep -Eq '^Tests skipped +: +1 ' "$out"; then
  skip "the test's SKIPIF: $(grep -o 'SKIP.*' "$out" | head -n 1)"
fi
grep -Eq '^Tests passed +: +1 ' "$out" || status=1
exit "$status"
