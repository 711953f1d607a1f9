#!/usr/bin/env bash
# Makes under ROOT/run what a booted Debian machine has there and the sound
# servers ask for, which a root made with debootstrap lacks (nothing has
# booted it): the state folders of systemd-logind. WirePlumber watches them
# for its Bluetooth seat handling; 0.4 (Debian 12) exits at start without
# them ("failed to start systemd logind monitor: -2"), leaving PipeWire with
# no session manager. Empty folders read as "no session": WirePlumber then
# runs without Bluetooth, as the tests want.
#
# Usage: scripts/session-folders.sh ROOT
# scripts/release-root.sh runs it on the other release's root; scripts/test.sh
# runs the address build's tests on real audio over an empty /run with only
# this made in it, so that CI, on Debian 12, sees what a Debian 13 machine's
# Debian 12 root would lack.
set -euo pipefail
root=${1:?usage: $0 ROOT}
for folder in seats users sessions machines; do
  mkdir -p "$root/run/systemd/$folder"
done
