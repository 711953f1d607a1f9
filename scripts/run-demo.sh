#!/usr/bin/env bash
# Installs what is needed, builds, and dictates through the speech process on
# the default microphone. Where there is no microphone (no sound server, or one
# without an input), a private sound server with a virtual microphone plays
# real recordings instead, so the dictation is real either way.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Only what the demo needs: the test stack (clang, PipeWire, lintian) is not.
if [ "${HALVORA_SKIP_INSTALL:-}" != 1 ]; then bash scripts/install-deps.sh --demo; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHALVORA_TESTS=OFF -DHALVORA_BENCH=OFF >/dev/null
cmake --build build -j2 --target halvora-speech halvora-dictate

dictate=(build/halvora-dictate --speech build/halvora-speech)
# Without a keyboard the demo stops by itself.
[ -t 0 ] || dictate+=(--seconds 22)

has_microphone() {
  timeout 3 pactl list short sources 2>/dev/null | awk '$2 !~ /\.monitor$/ { found = 1 } END { exit !found }'
}

if has_microphone; then
  echo "Dictating on the default microphone."
  exec "${dictate[@]}"
fi

echo "No microphone here: a private sound server plays recordings into a virtual one."
dir=$(mktemp -d /tmp/halvora-demo.XXXXXX)
mkdir -p "$dir/home" "$dir/runtime"
cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker
load-module module-virtual-source source_name=virtual_mic master=speaker.monitor source_properties=device.description=Virtual_Microphone
set-default-source virtual_mic
PA
HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" pulseaudio -n -F "$dir/server.pa" \
  --daemonize=no --exit-idle-time=-1 --log-target=file:"$dir/server.log" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER="unix:$dir/native"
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
kill "$player" 2>/dev/null || true
wait "$player" 2>/dev/null || true
exit "$status"
