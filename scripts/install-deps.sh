#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks, the
# example and the package need. Clang builds the sanitizer and fuzzer trees;
# PipeWire's servers are for the tests that run on both sound servers;
# dpkg-dev, debhelper, fakeroot and lintian build and check the package;
# python3 runs the host guide's example host.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  nlohmann-json3-dev uuid-dev \
  libpulse-dev pulseaudio pulseaudio-utils \
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata \
  libsoxr-dev \
  pipewire pipewire-pulse wireplumber dbus \
  dpkg-dev debhelper fakeroot lintian file python3 >/dev/null
