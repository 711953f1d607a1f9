#!/usr/bin/env bash
# The suite without sanitizers, on whatever Debian release this machine is:
# installs, runs scripts/quick-test.sh with every part (the release's own
# GCC, warnings as errors, the example host too; every logic test and every
# test on real audio, on PulseAudio and PipeWire as the release ships them)
# and the build commands the documents give (scripts/doc-commands.sh: the
# packager's, the benchmarks'), and builds, lints, installs, uses and purges
# the package built for the release.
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

# The documents' build commands (Release trees of their own) and the
# package's build beside the suite, at the lowest priority: the tests mostly
# wait for audio played in real time.
step "the documents' build commands and the package's build start in the background"
logs=$(mktemp -d /tmp/halvora-release-logs.XXXXXX)
builds() {
  bash scripts/doc-commands.sh
  bash scripts/package-test.sh --build-only "$logs/package"
}
(
  renice -n 19 -p "$BASHPID" >/dev/null
  builds >"$logs/builds" 2>&1 || { echo "the background builds failed:"; tail -80 "$logs/builds"; exit 1; }
) &
background=$!
trap 'kill "$background" 2>/dev/null || true; rm -rf "$logs"' EXIT

# The contributor's loop with every part: the quick preset's build with the
# release's GCC (one compiler run per library, as CI builds it) and every
# test in one ctest run, as the test preset schedules it.
step "scripts/quick-test.sh all load, with $(gcc --version | head -1)"
HALVORA_UNITY_BUILD=ON bash scripts/quick-test.sh all load

step "waiting for the documents' build commands and the package's build"
wait "$background"
grep -E '^(doc commands|package test)' "$logs/builds" || true

step "the package"
bash scripts/package-test.sh --built "$logs/package" build-quick
step "done"
