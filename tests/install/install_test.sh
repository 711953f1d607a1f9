#!/usr/bin/env bash
# `cmake --install --strip` of a build tree into a scratch prefix: the speech
# process lands in the helper folder, still runs, and keeps its embedded
# properties byte for byte; the guides land in the doc folder.
#
# Usage: install_test.sh BUILD_DIR BUILT_EXECUTABLE
set -euo pipefail
build=$1
built=$2
prefix=$(mktemp -d /tmp/halvora-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" --strip >/dev/null
installed="$prefix/libexec/halvora/halvora-speech"
fail() {
  echo "install test: $*"
  exit 1
}
[ -x "$installed" ] || fail "no executable at libexec/halvora/halvora-speech"
for guide in host-guide.md packaging.md; do
  [ -s "$prefix/share/doc/halvora-speech/$guide" ] || fail "no $guide in share/doc/halvora-speech"
done
[ "$(find "$prefix" -type f | wc -l)" = 3 ] || fail "more than the executable and the guides: $(find "$prefix" -type f)"

objcopy -O binary --only-section=.info_plist "$built" "$prefix/plist.built"
objcopy -O binary --only-section=.info_plist "$installed" "$prefix/plist.installed"
[ -s "$prefix/plist.built" ] || fail "the built executable has no .info_plist"
cmp -s "$prefix/plist.built" "$prefix/plist.installed" || fail "stripping changed the properties"
flags=$(objdump -h "$installed" | grep -A1 ' \.info_plist ' | tail -1)
grep -q ALLOC <<<"$flags" && grep -q READONLY <<<"$flags" ||
  fail ".info_plist is not allocated and read-only: $flags"
# Stripping did strip: the symbol table is gone. (The listings are read
# whole: grep -q would stop reading early and, under pipefail, fail readelf
# with SIGPIPE.)
built_sections=$(readelf -S -W "$built")
installed_sections=$(readelf -S -W "$installed")
grep -q ' \.symtab ' <<<"$built_sections" || fail "the built executable has no symbol table"
! grep -q ' \.symtab ' <<<"$installed_sections" || fail "the installed executable is not stripped"

line=$("$installed" --verify-lifecycle 2>"$prefix/stderr") || fail "the self-check failed"
[ "$line" = '{"verifiedTaskLifecycle":true}' ] || fail "the self-check wrote '$line'"
[ ! -s "$prefix/stderr" ] || fail "the self-check wrote to standard error"
