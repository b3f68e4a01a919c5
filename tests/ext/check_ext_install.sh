#!/usr/bin/env bash
# tests/ext/check_ext_install.sh BUILD_DIR SANITIZED
#
# The extension as installed: `cmake --install` under DESTDIR with the
# prefix /usr puts orvo.so in PHP's extension directory and orvo.ini in
# mods-available, and PHP enabled through that ini file loads the
# installed orvo.so against the installed library. Then the Debian
# package of cpack holds the tool, the library, its header and the
# extension. Everything is written to a temporary directory. Exit 77
# (skipped) without PHP, where orvo.so was not built, and in a sanitizer
# build (PHP cannot load its library; see run_phpt.sh).
set -euo pipefail
build="$(cd "$1" && pwd)"
command -v php-config > /dev/null || { echo "SKIPPED: php-config is missing (Debian package php8.2-dev)"; exit 77; }
[ "${2:-OFF}" = ON ] && { echo "SKIPPED: sanitizer build, which PHP cannot load"; exit 77; }
[ -f "$build/ext/phpize/modules/orvo.so" ] || { echo "SKIPPED: orvo.so was not built"; exit 77; }
work="$(mktemp -d "${TMPDIR:-/tmp}/orvo-ext-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "extension install: $*" >&2; exit 1; }

dest="$work/dest"
DESTDIR="$dest" cmake --install "$build" --prefix /usr > /dev/null
ext_dir="$dest$(php-config --extension-dir)"
branch="$(php-config --version | cut -d. -f1,2)"
ini="$dest/etc/php/$branch/mods-available/orvo.ini"
[ -f "$ext_dir/orvo.so" ] || fail "no orvo.so in $ext_dir"
[ -f "$ini" ] || fail "no orvo.ini at $ini"
grep -q '^extension=orvo.so$' "$ini" || fail "orvo.ini does not load orvo.so: $(cat "$ini")"
lib="$(dirname "$(find "$dest/usr" -name 'liborvo.so.1' | head -n 1)")"
[ -n "$lib" ] || fail "no liborvo.so.1 installed"
# An empty root: nothing loaded, the module still starts and says so.
mkdir "$work/root"
modules="$(LD_LIBRARY_PATH="$lib" php -n -c "$ini" -d "extension_dir=$ext_dir" -d "orvo.root=$work/root" -m)"
grep -qx orvo <<< "$modules" || fail "PHP did not load the installed orvo.so: $modules"
if ldd "$ext_dir/orvo.so" | grep -q "$build"; then fail "the installed orvo.so names the build tree"; fi

if command -v cpack > /dev/null && command -v dpkg-deb > /dev/null; then
  (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" > "$work/cpack.log" 2>&1) ||
    fail "cpack failed: $(cat "$work/cpack.log")"
  deb="$(ls "$work"/pkg/*.deb)"
  contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
  for f in ./usr/bin/make-storage ./usr/include/orvo/orvo.h "./usr/lib/php/$(basename "$(php-config --extension-dir)")/orvo.so" \
           "./etc/php/$branch/mods-available/orvo.ini"; do
    grep -qxF "$f" <<< "$contents" || fail "the package lacks $f: $contents"
  done
  grep -q 'liborvo.so.1$' <<< "$contents" || fail "the package lacks liborvo.so.1"
fi
echo "extension install: orvo.so and orvo.ini in PHP's directories, loaded through the ini; package complete"
