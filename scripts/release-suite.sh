#!/usr/bin/env bash
# The suite without sanitizers, on whatever Debian release this machine is:
# installs, builds with the release's own GCC (warnings as errors, the
# benchmarks and the example host too), runs every logic test and every test
# on real audio (PulseAudio and PipeWire as the release ships them), then
# builds, lints, installs, uses and purges the package built for the release;
# and the build commands the documents give (scripts/doc-commands.sh).
# scripts/test.sh runs it inside a root of the other Debian release
# (scripts/release-root.sh); the sanitizer builds run on the host only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

started=$(date +%s)
release=$(. /etc/os-release && echo "Debian ${VERSION_ID:-?} (${VERSION_CODENAME:-?})")
step() { echo "release suite, $release [$(($(date +%s) - started)) s]: $*"; }

if [ "${HALVORA_SKIP_INSTALL:-}" != 1 ]; then
  step "installing"
  bash scripts/install-deps.sh
fi
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE

step "building with $(gcc --version | head -1) (the release preset)"
cmake --preset release >/dev/null
cmake --build --preset release

# The documents' build commands (Release trees of their own) beside the
# tests, at the lowest priority: the tests mostly wait for audio played in
# real time.
step "the documents' build commands start in the background"
logs=$(mktemp -d /tmp/halvora-release-logs.XXXXXX)
(
  renice -n 19 -p "$BASHPID" >/dev/null
  bash scripts/doc-commands.sh >"$logs/doc-commands" 2>&1 ||
    { echo "doc commands failed:"; tail -80 "$logs/doc-commands"; exit 1; }
) &
doc_commands=$!
trap 'kill "$doc_commands" 2>/dev/null || true; rm -rf "$logs"' EXIT

# As in the sanitizer builds: one ctest run, as the test preset schedules it.
step "every test"
ctest --preset release

step "waiting for the documents' build commands"
wait "$doc_commands"
grep -E '^doc commands' "$logs/doc-commands" || true

step "the package"
bash scripts/package-test.sh build-release
step "done"
