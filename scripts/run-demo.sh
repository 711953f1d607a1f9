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
trap 'exit 130' INT TERM HUP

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

if [ -n "$person" ] && ! [ -S "/run/user/$(id -u "$person")/pulse/native" ]; then
  reason="$who has no sound server running"
elif as_person timeout 3 pactl info >/dev/null 2>&1; then
  reason="$who's sound server has no microphone"
else
  reason="$who has no sound server running"
fi
# The private server: PulseAudio where it is installed, else PipeWire as a
# desktop runs it (a session bus of its own, pipewire, wireplumber and
# pipewire-pulse), so that a desktop's set-up gains no daemon.
# HALVORA_DEMO_PRIVATE_SERVER=pipewire takes PipeWire where both are.
kind=${HALVORA_DEMO_PRIVATE_SERVER:-}
[ -n "$kind" ] || kind=$(command -v pulseaudio >/dev/null && echo pulseaudio || echo pipewire)
if [ "$kind" = pipewire ]; then
  for program in dbus-daemon pipewire wireplumber pipewire-pulse; do
    command -v "$program" >/dev/null || {
      echo "No microphone here ($reason), and neither PulseAudio nor PipeWire's $program for a private sound server to play recordings into." >&2
      exit 1
    }
  done
fi
echo "No microphone here ($reason): a private sound server plays recordings into a virtual one."
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
run=$work/runtime
in_server() { # started in the background: exec, so that $! is the daemon
  exec env -u PULSE_SERVER -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR HOME="$work/home" \
    XDG_RUNTIME_DIR="$run" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.state" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus" "$@"
}
wait_for() { # path
  for _ in $(seq 100); do
    [ -S "$1" ] && return
    sleep 0.1
  done
  echo "run-demo: the private sound server did not start (logs in $work)" >&2
  exit 1
}
if [ "$kind" = pulseaudio ]; then
  cat >"$work/server.pa" <<PA
load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker
load-module module-virtual-source source_name=virtual_mic master=speaker.monitor source_properties=device.description=Virtual_Microphone
set-default-source virtual_mic
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/native
PA
  in_server pulseaudio -n -F "$work/server.pa" --daemonize=no --exit-idle-time=-1 \
    --log-target=file:"$work/server.log" &
  server=$!
  export PULSE_SERVER="unix:$work/native"
else
  in_server dbus-daemon --session --address="unix:path=$run/bus" --nofork --nopidfile \
    >"$work/dbus.log" 2>&1 &
  server=$!
  wait_for "$run/bus"
  in_server pipewire >"$work/pipewire.log" 2>&1 &
  server="$! $server"
  wait_for "$run/pipewire-0"
  in_server wireplumber >"$work/wireplumber.log" 2>&1 &
  server="$! $server"
  in_server pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
  server="$! $server"
  export PULSE_SERVER="unix:$run/pulse/native"
  wait_for "$run/pulse/native"
  pactl load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker >/dev/null
  # The session manager makes the default source; a priority as a real
  # microphone's makes it this one.
  pactl load-module module-remap-source master=speaker.monitor source_name=virtual_mic \
    "source_properties='device.description=Virtual_Microphone priority.session=2000'" >/dev/null
fi
for _ in $(seq 100); do
  pactl set-default-source virtual_mic 2>/dev/null && [ "$(pactl get-default-source 2>/dev/null)" = virtual_mic ] && break
  sleep 0.1
done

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
