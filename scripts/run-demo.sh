#!/usr/bin/env bash
# Installs what is needed, builds, and dictates through the speech process on
# the default microphone of the person who asked.
#
# Usage: sudo bash scripts/run-demo.sh          as the person at the desktop
#        bash scripts/run-demo.sh [--user NAME]  as root, naming the person
#
# The install and the build run as root. On a desktop the sound server
# (pipewire-pulse or PulseAudio) runs as the person, not as root, so the
# dictation runs as them (sudo's SUDO_USER, or --user), through their own
# server: its socket in their runtime folder, /run/user/UID/pulse/native.
# Where that person (or root, when no one is named) has no sound server or no
# microphone, a private sound server with a virtual microphone plays real
# recordings instead, so the dictation is real either way.
#
# HALVORA_SKIP_INSTALL=1 skips the install; HALVORA_DEMO_PROGRAMS=FOLDER
# takes halvora-speech and halvora-dictate from a folder where they are
# built already instead of building them (the demo's test does both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

person=${SUDO_USER:-}
case ${1:-} in
  --user)
    person=${2:?usage: $0 [--user NAME]}
    shift 2
    ;;
  "") ;;
  *)
    echo "usage: $0 [--user NAME]" >&2
    exit 2
    ;;
esac
[ "$person" != root ] || person=""
if [ -n "$person" ] && ! id -u "$person" >/dev/null 2>&1; then
  echo "run-demo: no user $person" >&2
  exit 2
fi

# Only what the demo needs: the test stack (clang, PipeWire, lintian) is not.
if [ "${HALVORA_SKIP_INSTALL:-}" != 1 ]; then bash scripts/install-deps.sh --demo; fi
programs=${HALVORA_DEMO_PROGRAMS:-}
if [ -z "$programs" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHALVORA_TESTS=OFF -DHALVORA_BENCH=OFF >/dev/null
  cmake --build build -j2 --target halvora-speech halvora-dictate
  programs=build
fi

work=$(mktemp -d /tmp/halvora-demo.XXXXXX)
chmod 711 "$work"
server=""
player=""
cleanup() {
  local pid
  for pid in $player $server; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a command as the person, with the environment their own session gives
# a sound-server client: their HOME (PulseAudio's cookie) and runtime folder.
as_person() {
  if [ -z "$person" ]; then
    "$@"
    return
  fi
  local uid home
  uid=$(id -u "$person")
  home=$(getent passwd "$person" | cut -d: -f6)
  runuser -u "$person" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$person" \
    LOGNAME="$person" XDG_RUNTIME_DIR="/run/user/$uid" LANG="${LANG:-C.UTF-8}" TERM="${TERM:-dumb}" \
    "$@"
}

# The programs where the person may run them: a build tree under root's home
# is not theirs to read.
mkdir -m 755 "$work/programs"
cp "$programs/halvora-speech" "$programs/halvora-dictate" "$work/programs/"
dictate=("$work/programs/halvora-dictate" --speech "$work/programs/halvora-speech")
# Without a keyboard the demo stops by itself.
[ -t 0 ] || dictate+=(--seconds 22)

# The default source, when the server answers and it is a microphone (a
# source that is not an output's monitor).
microphone() {
  local sources default
  # No socket, no server: a client would start the person's PulseAudio
  # (autospawn), which is not the demo's to start.
  [ -z "$person" ] || [ -S "/run/user/$(id -u "$person")/pulse/native" ] || return 1
  sources=$(as_person timeout 3 env LC_ALL=C pactl list short sources 2>/dev/null) || return 1
  default=$(as_person timeout 3 env LC_ALL=C pactl get-default-source 2>/dev/null) || return 1
  awk -v default="$default" '$2 == default && $2 !~ /\.monitor$/ { found = 1 } END { exit !found }' \
    <<<"$sources" || return 1
  echo "$default"
}
describe() { # source name
  as_person timeout 3 env LC_ALL=C pactl list sources 2>/dev/null |
    awk -v name="$1" '$1 == "Name:" { this = $2 } $1 == "Description:" && this == name {
      sub(/^[ \t]*Description: /, ""); print; exit }'
}

who=${person:-root}
if source=$(microphone); then
  server_name=$(as_person timeout 3 env LC_ALL=C pactl info 2>/dev/null | sed -n 's/^Server Name: //p')
  echo "Dictating as $who on $who's default microphone: $(describe "$source") ($source), through $server_name."
  status=0
  as_person "${dictate[@]}" || status=$?
  exit "$status"
fi

if [ -z "$person" ] || ! [ -S "/run/user/$(id -u "$person")/pulse/native" ]; then
  reason="$who has no sound server running"
else
  reason="$who's sound server has no microphone"
fi
if ! command -v pulseaudio >/dev/null; then
  echo "No microphone here ($reason), and no PulseAudio for a private sound server to play recordings into." >&2
  exit 1
fi
echo "No microphone here ($reason): a private sound server plays recordings into a virtual one."
mkdir -p "$work/home" "$work/runtime"
cat >"$work/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/native
load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker
load-module module-virtual-source source_name=virtual_mic master=speaker.monitor source_properties=device.description=Virtual_Microphone
set-default-source virtual_mic
PA
HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" pulseaudio -n -F "$work/server.pa" \
  --daemonize=no --exit-idle-time=-1 --log-target=file:"$work/server.log" &
server=$!
export PULSE_SERVER="unix:$work/native"
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

# The recordings: "go forward ten meters", then two sentences read from a book.
data=/usr/share/pocketsphinx/test/data
(
  sleep 1.5
  pacat --raw --format=s16le --rate=16000 --channels=1 -d speaker "$data/goforward.raw"
  sleep 1.5
  paplay -d speaker "$data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav"
  sleep 1.5
  paplay -d speaker "$data/librivox/sense_and_sensibility_01_austen_64kb-0930.wav"
) &
player=$!
status=0
"${dictate[@]}" || status=$?
exit "$status"
