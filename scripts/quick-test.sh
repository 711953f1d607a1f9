#!/usr/bin/env bash
# The contributor's loop: the quick preset's build (GCC, no sanitizers, in
# build-quick), every logic test, and the tests of the parts being changed.
# Nothing is installed: run scripts/install-deps.sh (or scripts/test.sh)
# once first.
#
# Usage: scripts/quick-test.sh [part ...]
#   a part is a test label (tests/CMakeLists.txt says what each needs):
#     recogniser    PocketSphinx: the recogniser, its model and its rules
#     sound-server  PulseAudio: the engine and the device list
#     process       the executable as a host drives it
#     guide         the host guide's samples against the executable
#     load          the load test's 200 dictations
#     all           every test but the load test
#   or a ctest regular expression of test names (e.g. 'DictationTest\.').
# With no part, only the logic tests run. The tests run as the quick test
# preset schedules them: at most three on real audio at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE

cmake --preset quick >/dev/null
cmake --build --preset quick

labels=logic
names=()
for part in "$@"; do
  case $part in
    recogniser | sound-server | process | guide | load) labels+="|$part" ;;
    all) labels+="|recogniser|sound-server|process|guide" ;;
    *) names+=("$part") ;;
  esac
done
ctest --preset quick -L "^($labels)\$"
for name in "${names[@]}"; do
  ctest --preset quick -R "$name"
done
