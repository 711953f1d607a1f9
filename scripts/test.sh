#!/usr/bin/env bash
# Installs what is needed, builds, and passes every test: the whole suite
# under AddressSanitizer with UndefinedBehaviorSanitizer (leak checking on),
# then under ThreadSanitizer, then the Debian package, with the protocol
# fuzzer's minute beside it; then, inside a root of the other Debian release
# (13 on a Debian 12 machine, 12 on a Debian 13 one), the build with that
# release's compiler, every test without sanitizers and its package
# (scripts/release-root.sh). What each step costs is in the README ("What
# the suite costs").
#
# The machine has two cores and the tests on real audio mostly wait for
# recordings played in real time, so the steps overlap: while the address
# build's tests run, the thread build and the fuzzer's take what CPU is left,
# at the lowest priority, and the fuzzer runs beside the package's build; the
# tests on real audio run side by side, each with its own private sound server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

started=$(date +%s)
step() { echo "test.sh [$(($(date +%s) - started)) s]: $*"; }

if [ "${HALVORA_SKIP_INSTALL:-}" != 1 ]; then
  step "installing"
  bash scripts/install-deps.sh
fi

# The README's way to carry the source to a machine without git, as it
# writes it: the archive unpacks to a tree with the test command in it.
if git rev-parse --git-dir >/dev/null 2>&1; then
  step "the source archive of the README"
  archive=$(mktemp -d /tmp/halvora-archive.XXXXXX)
  git archive --format=tar.gz --prefix=halvora-speech/ -o "$archive/halvora-speech.tar.gz" HEAD
  (cd "$archive" && tar -xzf halvora-speech.tar.gz && [ -f halvora-speech/scripts/test.sh ])
  rm -rf "$archive"
fi

# How many tests on real audio run at once (see the README for the measure).
audio_jobs=${HALVORA_AUDIO_JOBS:-3}

# The other Debian release, proved in a root of its own; "none" skips it.
case $(. /etc/os-release && echo "${VERSION_CODENAME:-}") in
  trixie) other_release=${HALVORA_OTHER_RELEASE:-bookworm} ;;
  *) other_release=${HALVORA_OTHER_RELEASE:-trixie} ;;
esac

# Sanitizer reports go to files: the process under test points its standard
# error at /dev/null, so a report there would be lost.
reports=$(mktemp -d /tmp/halvora-sanitizer.XXXXXX)
logs=$(mktemp -d /tmp/halvora-test-logs.XXXXXX)
fuzz_dir=""
background=""
load=""
release_root=""
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
# Whichever step failed (set -e ends the script there), every report and the
# fuzzer's output are printed before the temporary files go.
finish() {
  local status=$?
  local pid
  for pid in $background $load $release_root; do
    kill_tree "$pid"
    wait "$pid" 2>/dev/null || true
  done
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    for report in "$reports"/*; do
      echo "== $report"
      cat "$report"
    done
    if [ "$status" -eq 0 ]; then status=1; fi
  fi
  if [ -n "$fuzz_dir" ] && [ "$status" -ne 0 ]; then
    if [ -f "$fuzz_dir/log" ]; then
      echo "fuzzer output (last 50 lines):"
      tail -50 "$fuzz_dir/log"
    fi
    for input in "$fuzz_dir"/artifacts/*; do
      [ -e "$input" ] || continue
      echo "fuzzer input $(basename "$input"), base64:"
      base64 "$input"
    done
  fi
  [ -z "$fuzz_dir" ] || rm -rf "$fuzz_dir"
  rm -rf "$reports" "$logs"
  exit "$status"
}
trap finish EXIT
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:suppressions=$root/tests/tsan.supp"
# The tests start their own sound server; never reach the user's.
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE

check_reports() { # fails the run; finish prints the reports
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in the $1 build"
    exit 1
  fi
}

# The sanitizer trees are built with clang, at -O1 with line tables only.
# Clang built the address tree in three quarters of GCC's time (159 s against
# 218 s) and its tests ran as fast; GCC's instrumentation at -O2 -g was five
# times slower still and found nothing more; -g1 still gives every report its
# file and line. GCC builds the package and the quick loop. Each library and
# program is one compiler run (see CMakeLists.txt): a tree is built once, not
# edited.
configure() { # build-dir sanitizer benchmarks(ON|OFF) [more cmake arguments]
  local dir=$1 sanitizer=$2 bench=$3
  shift 3
  local flags="-O1 -g1 -DNDEBUG"
  CC=clang CXX=clang++ cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DHALVORA_SANITIZE="$sanitizer" -DHALVORA_BENCH="$bench" -DHALVORA_UNITY_BUILD=ON "$@" >/dev/null
}

# The logic tests' program runs as two processes, half its tests each, not
# one process per test as ctest starts them: under a sanitizer that start-up
# made the run three times as long (46 s against 13 s). The install test, the
# other logic test, runs beside them.
logic_tests() { # build-dir sanitizer
  local dir=$1 sanitizer=$2 shard
  local -a shards=()
  for shard in 0 1; do
    GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard "$dir/tests/halvora_unit_tests" --gtest_brief=1 \
      >"$logs/logic-$sanitizer-$shard" 2>&1 &
    shards+=($!)
  done
  local status=0
  ctest --test-dir "$dir" --output-on-failure -L unit -R '^Install\.' || status=1
  for shard in 0 1; do
    if ! wait "${shards[$shard]}"; then
      cat "$logs/logic-$sanitizer-$shard"
      status=1
    fi
  done
  grep -h -E '^\[  PASSED  \]' "$logs/logic-$sanitizer-0" "$logs/logic-$sanitizer-1"
  return "$status"
}

# The address build's tests on real audio run over an empty /run holding only
# what scripts/session-folders.sh makes, as in a root made with debootstrap:
# a Debian 13 machine proves Debian 12 in such a root, and Debian 12's
# WirePlumber 0.4 exits at start without logind's folders there. CI runs on
# Debian 12 only, so this is where it sees that. Where no private mount
# namespace can be made (a root that is not a mount point) they run as
# they are, and the run says so.
bare_run() { # command...
  if unshare --mount --propagation private true 2>/dev/null; then
    unshare --mount --propagation private bash -c \
      'mount -t tmpfs -o mode=755 halvora-bare-run /run && bash scripts/session-folders.sh / && exec "$@"' \
      bare_run "$@"
  else
    echo "test.sh: no private mount namespace here: the tests run with this machine's own /run"
    "$@"
  fi
}

run_tests() { # build-dir sanitizer [regular expression of tests not to run] [bare]
  local dir=$1 sanitizer=$2 skip=${3:-} bare=${4:-} jobs=$audio_jobs
  step "$sanitizer build: logic tests"
  logic_tests "$dir" "$sanitizer"
  # The load test's captures run faster than real time and keep a core busy
  # for minutes, while the other tests mostly wait for audio played in real
  # time: it runs beside them from the start, in place of one of them.
  if [ -z "$skip" ] || ! grep -Eq "$skip" <<<"Load.TwoHundredDictationsInARow"; then
    ctest --test-dir "$dir" --output-on-failure -R '^Load\.' >"$logs/load-$sanitizer" 2>&1 &
    load=$!
    jobs=$((audio_jobs - 1))
  fi
  step "$sanitizer build: tests on real audio and the process, $audio_jobs at a time${bare:+, over a bare /run}"
  ${bare:+bare_run} ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE unit \
    -E "^(Load)\\.${skip:+|$skip}"
  if [ -n "$load" ]; then
    step "$sanitizer build: waiting for the load test"
    local pid=$load
    load=""
    wait "$pid" || { cat "$logs/load-$sanitizer"; exit 1; }
    grep -E '^\[ figures|tests passed' "$logs/load-$sanitizer" || true
  fi
  check_reports "$sanitizer"
}

# The protocol fuzzer: built like the sanitizer trees, with coverage.
build_fuzzer() {
  configure build-fuzz address OFF -DHALVORA_FUZZ=ON -DHALVORA_TESTS=OFF
  cmake --build build-fuzz -j2 --target halvora_protocol_fuzzer
}
# Runs it for a bounded time, on a copy of its seed corpus.
fuzz() {
  mkdir "$fuzz_dir/corpus" "$fuzz_dir/artifacts"
  cp tests/fuzz/corpus/* "$fuzz_dir/corpus"
  build-fuzz/tests/fuzz/halvora_protocol_fuzzer -max_total_time="${HALVORA_FUZZ_SECONDS:-60}" \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$fuzz_dir/artifacts/" \
    "$fuzz_dir/corpus" 2>"$fuzz_dir/log"
}

# The other release's root is made (or checked) and its packages installed
# from the start, at the lowest priority: that mostly waits for the archive.
if [ "$other_release" != none ]; then
  step "the $other_release root is prepared in the background"
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    bash scripts/release-root.sh --prepare "$other_release" >"$logs/release-root" 2>&1 ||
      { echo "preparing the $other_release root failed:"; tail -80 "$logs/release-root"; exit 1; }
  ) &
  release_root=$!
fi

step "address build (the benchmarks are built too, not run, so that they keep compiling)"
configure build-asan address ON
cmake --build build-asan -j2

# In the background: the thread build and the fuzzer's, at the lowest
# priority, while the address build's tests run. Those tests mostly wait for
# audio played in real time, and at nice 19 the compilers only take the CPU
# the tests leave. Later the fuzzer's minute, at normal priority, beside the
# package's build (at nice 10): one process, it would leave a core idle alone.
in_background() { # log-name niceness command...
  local name=$1 niceness=$2
  shift 2
  (
    renice -n "$niceness" -p "$BASHPID" >/dev/null
    "$@" >"$logs/$name" 2>&1 || { echo "$name failed:"; tail -80 "$logs/$name"; exit 1; }
  ) &
  background=$!
}
wait_for_background() {
  local pid=$background
  background=""
  wait "$pid"
}
# The example host is built in the address tree only: nothing runs it.
build_tsan_and_fuzzer() {
  configure build-tsan thread OFF -DHALVORA_EXAMPLES=OFF
  cmake --build build-tsan -j2
  build_fuzzer
}

step "the thread build and the fuzzer's start in the background"
in_background builds 19 build_tsan_and_fuzzer

run_tests build-asan address "" bare

step "waiting for the thread build and the fuzzer's"
wait_for_background

# The load test's 200 dictations and the minute-long stalled host run in the
# address build only.
run_tests build-tsan thread '^(Load|StalledHostTest)\.'

fuzz_dir=$(mktemp -d /tmp/halvora-fuzz.XXXXXX)
step "the fuzzer starts in the background"
in_background fuzzer 0 fuzz

# The Debian package: built, checked, installed with apt, used, purged again.
step "the package"
bash scripts/package-test.sh build-asan

step "waiting for the fuzzer"
wait_for_background
grep -E '^stat::number_of_executed_units' "$fuzz_dir/log" || true
check_reports fuzz
rm -rf "$fuzz_dir"
fuzz_dir=""

if [ -n "$release_root" ]; then
  step "waiting for the $other_release root"
  pid=$release_root
  release_root=""
  wait "$pid"
  grep -E '^release root' "$logs/release-root" || true
  step "the $other_release suite, inside its root"
  HALVORA_SKIP_INSTALL=1 bash scripts/release-root.sh "$other_release"
fi
step "done"
