#!/usr/bin/env bash
# Installs the Debian packages the project needs, on Debian 12 or 13.
#
#   scripts/install-deps.sh          everything: the build, the tests, the
#                                    benchmarks, the example and the package
#   scripts/install-deps.sh --demo   only what scripts/run-demo.sh needs: the
#                                    build, the recogniser, its model and its
#                                    recordings, the sound server's client
#                                    tools, and PulseAudio for the demo's
#                                    private server only where no sound server
#                                    is installed or running
#   scripts/install-deps.sh --demo --list   prints that list, installs nothing
#
# Names are the release's own unversioned ones (clang, libclang-rt-dev, llvm
# follow each release's default compiler), so the next release needs no edit.
# Clang builds the sanitizer trees (the fuzzer too), and llvm brings the
# symboliser without which ThreadSanitizer's suppressions by function name
# never match;
# PulseAudio and PipeWire's servers are for the tests that run on both sound
# servers; sudo and passwd (useradd) for the demo's test, which runs it as
# a person would;
# dpkg-dev, debhelper, fakeroot and lintian build and check the package;
# python3 runs the host guide's example host; debootstrap makes the root of the
# other Debian release that scripts/test.sh also proves.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

demo=(
  build-essential cmake pkg-config
  nlohmann-json3-dev uuid-dev libpulse-dev libsoxr-dev
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata
  pulseaudio-utils
)
# A desktop's own server stays the only one: the pulseaudio package beside
# pipewire-pulse would install a second daemon whose user socket unit
# conflicts with pipewire-pulse's for the same socket at the next login.
installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^ii'; }
running() { command -v pgrep >/dev/null && pgrep -x "$1" >/dev/null; }
if ! installed pipewire-pulse && ! installed pulseaudio && ! running pipewire-pulse && ! running pulseaudio; then
  demo+=(pulseaudio)
fi
tests=(
  ninja-build clang libclang-rt-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pipewire pipewire-pulse wireplumber dbus sudo passwd
  dpkg-dev debhelper fakeroot lintian file python3 debootstrap
)

case ${1:-} in
  --demo) packages=("${demo[@]}") ;;
  "") packages=("${demo[@]}" "${tests[@]}") ;;
  *)
    echo "usage: $0 [--demo [--list]]" >&2
    exit 2
    ;;
esac
if [ "${2:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
