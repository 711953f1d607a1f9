#!/usr/bin/env bash
# Installs the Debian packages the project needs, on Debian 12 or 13.
#
#   scripts/install-deps.sh          everything: the build, the tests, the
#                                    benchmarks, the example and the package
#   scripts/install-deps.sh --demo   only what scripts/run-demo.sh needs: the
#                                    build, the recogniser, its model and its
#                                    recordings, a sound server
#
# Names are the release's own unversioned ones (clang, libclang-rt-dev, llvm
# follow each release's default compiler), so the next release needs no edit.
# Clang builds the sanitizer and fuzzer trees, and llvm brings the symboliser
# without which ThreadSanitizer's suppressions by function name never match;
# PipeWire's servers are for the tests that run on both sound servers;
# dpkg-dev, debhelper, fakeroot and lintian build and check the package;
# python3 runs the host guide's example host; debootstrap makes the root of the
# other Debian release that scripts/test.sh also proves.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

demo=(
  build-essential cmake pkg-config
  nlohmann-json3-dev uuid-dev libpulse-dev libsoxr-dev
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata
  pulseaudio pulseaudio-utils
)
tests=(
  ninja-build clang libclang-rt-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  pipewire pipewire-pulse wireplumber dbus
  dpkg-dev debhelper fakeroot lintian file python3 debootstrap
)

case ${1:-} in
  --demo) packages=("${demo[@]}") ;;
  "") packages=("${demo[@]}" "${tests[@]}") ;;
  *)
    echo "usage: $0 [--demo]" >&2
    exit 2
    ;;
esac

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
