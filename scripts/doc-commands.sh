#!/usr/bin/env bash
# The build commands the documents give, run as they give them, so that CI
# proves each on both releases (scripts/test.sh and scripts/release-suite.sh
# run this): docs/packaging.md's CMake build and install (read from the
# guide itself, the indented block after "With CMake on any distribution:"),
# then bench/run.sh's build (running the benchmarks is for people, not CI).
# The packager's build has tests and benchmarks off: a test double that
# failed to compile there would fail here.
#
# Usage: scripts/doc-commands.sh   (in a tree CI may write build trees into)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

started=$(date +%s)
step() { echo "doc commands [$(($(date +%s) - started)) s]: $*"; }

# The block as the guide writes it: its indented lines, continuations joined.
commands=$(awk '
  /^With CMake on any distribution:/ { found = 1; next }
  found && /^    / { sub(/^    /, ""); print; block = 1; next }
  found && block && !/^    / { exit }
' docs/packaging.md)
if [ -z "$commands" ]; then
  echo "doc commands: docs/packaging.md has no block after \"With CMake on any distribution:\""
  exit 1
fi
# It installs into a staging folder, never into this machine's /usr.
stage=$(grep -oE 'DESTDIR=[^ ]+' <<<"$commands" | head -1 | cut -d= -f2)
if [ -z "$stage" ]; then
  echo "doc commands: the packager's install names no DESTDIR; CI will not install into /usr"
  exit 1
fi
rm -rf "$stage"
log=$(mktemp /tmp/halvora-doc-commands.XXXXXX)
trap 'rm -rf "$stage" "$log"' EXIT

step "docs/packaging.md, as written:"
echo "$commands" | sed 's/^/    /'
bash -euo pipefail -c "$commands" >"$log" 2>&1 || {
  tail -40 "$log"
  exit 1
}
helper="$stage/usr/libexec/halvora/halvora-speech"
[ -x "$helper" ] || {
  echo "doc commands: the packager's install left no $helper"
  exit 1
}
line=$("$helper" --verify-lifecycle 2>"$stage/stderr")
if [ "$line" != '{"verifiedTaskLifecycle":true}' ] || [ -s "$stage/stderr" ]; then
  echo "doc commands: the staged self-check wrote '$line'"
  exit 1
fi
ls "$stage"/usr/share/doc/halvora-speech/host-guide.md "$stage"/usr/share/doc/halvora-speech/packaging.md >/dev/null

step "bench/run.sh --build-only"
bash bench/run.sh --build-only
step "done"
