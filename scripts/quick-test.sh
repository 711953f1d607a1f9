#!/usr/bin/env bash
# The contributor's loop: a build without sanitizers, every logic test, and
# the tests on real audio of the part being changed. Nothing is installed:
# run scripts/install-deps.sh (or scripts/test.sh) once first.
#
# Usage: scripts/quick-test.sh [part ...]
#   a part is one of the names below, or a ctest regular expression of test
#   names (e.g. 'DictationTest\.' or 'GuideSampleTest.*probe')
#     recogniser  PocketSphinx: the recogniser, its model and its rules
#     audio       PulseAudio: the engine, the device list, the audio queue
#     process     the executable as a host drives it (without the load test)
#     guide       the host guide's samples against the executable
#     all         every test on real audio but the load test
# With no part, only the logic tests run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE

dir=${HALVORA_QUICK_BUILD:-build-quick}
flags="-O1 -g1 -DNDEBUG"
cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DHALVORA_BENCH=OFF >/dev/null
cmake --build "$dir" -j2

ctest --test-dir "$dir" --output-on-failure -j2 -L unit

# Each test on real audio has a private sound server: three run at once.
audio_tests() { ctest --test-dir "$dir" --output-on-failure -j3 -LE unit -E '^Load\.' "$@"; }
for part in "$@"; do
  case $part in
    recogniser) audio_tests -L linux -R '^(Sphinx|ModelRoot|InstalledModel|PlainlyBrokenModel|ScriptedLibraryExit|ThreadRefusal)' ;;
    audio) audio_tests -L linux -R '^(PulseAudio|PulseDeviceList|AudioQueue|Resampler)' ;;
    process) audio_tests -L process ;;
    guide) audio_tests -L guide ;;
    all) audio_tests ;;
    *) audio_tests -R "$part" ;;
  esac
done
