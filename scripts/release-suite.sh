#!/usr/bin/env bash
# The suite without sanitizers, on whatever Debian release this machine is:
# installs, builds with the release's own GCC (warnings as errors, the
# benchmarks and the example host too), runs every logic test and every test
# on real audio (PulseAudio and PipeWire as the release ships them), then
# builds, lints, installs, uses and purges the package built for the release.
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

dir=${HALVORA_RELEASE_BUILD:-build-release}
step "building with $(gcc --version | head -1)"
flags="-O1 -g1 -DNDEBUG"
cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DHALVORA_UNITY_BUILD=ON >/dev/null
cmake --build "$dir" -j2

step "logic tests"
ctest --test-dir "$dir" --output-on-failure -j2 -L unit | tail -3

# As in the sanitizer builds: the CPU-bound load test beside the others,
# which mostly wait for audio played in real time.
step "tests on real audio and the process"
ctest --test-dir "$dir" --output-on-failure -j3 -LE unit

step "the package"
bash scripts/package-test.sh "$dir"
step "done"
