#!/usr/bin/env bash
# Installs what is needed, builds, and passes every test: the whole suite
# under AddressSanitizer with UndefinedBehaviorSanitizer (leak checking on),
# then under ThreadSanitizer, then the Debian package, with the protocol
# fuzzer's minute beside it; then, inside a root of the other Debian release
# (13 on a Debian 12 machine, 12 on a Debian 13 one), the build with that
# release's compiler, every test without sanitizers and its package
# (scripts/release-root.sh); and the build commands the documents give
# (scripts/doc-commands.sh) and the quick loop (scripts/quick-test.sh), on
# both releases. Each tree is a preset of
# CMakePresets.json; ctest schedules each tree's tests (its test preset and
# the labels of tests/CMakeLists.txt). What each step costs is in
# docs/figures.md.
#
# The machine has two cores and the tests on real audio mostly wait for
# recordings played in real time, so the steps overlap: while the sanitizer
# builds' tests run, the other builds (the thread build, the documents' and
# the quick loop's) take what CPU is left, one after another at the lowest
# priority; the fuzzer (built in the address tree) runs beside the package's
# build.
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
  for pid in $background $release_root; do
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

# A tree of CMakePresets.json (the sanitizer trees: clang, -O1 with line
# tables, one compiler run per library; see its descriptions), built once.
build() { # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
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

# Every test of a tree in one ctest run, as its test preset schedules them:
# the load test first, at most three tests on real audio at once, the logic
# tests beside them (one process per test costs a sanitizer tree's logic
# tests about half a minute of CPU, which the audio tests' waits absorb).
run_tests() { # preset build-dir [bare]
  local preset=$1 dir=$2 bare=${3:-}
  step "$preset build: every test${bare:+, those on real audio over a bare /run}"
  ${bare:+bare_run} ctest --preset "$preset"
  grep -hE '^\[ figures' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
  check_reports "$preset"
}

# Runs it for a bounded time, on a copy of its seed corpus.
fuzz() {
  # Already built with the address tree: this proves the documented preset.
  cmake --build --preset fuzz || return 1
  mkdir "$fuzz_dir/corpus" "$fuzz_dir/artifacts"
  cp tests/fuzz/corpus/* "$fuzz_dir/corpus"
  build-asan/tests/fuzz/halvora_protocol_fuzzer -max_total_time="${HALVORA_FUZZ_SECONDS:-60}" \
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

step "address build"
build address

# In the background at the lowest priority, one build after another: the
# thread build, then the documents' build commands and the quick loop (its
# logic tests; the release suite runs every part). The tests mostly wait for
# audio played in real time, and at nice 19 the compilers only take the CPU
# the tests leave: the address build's tests leave enough for the first and
# part of the rest, the thread build's for the rest.
# Later the fuzzer's minute, at normal priority, beside the package's build
# (at nice 10): one process, it would leave a core idle alone.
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
builds() {
  build thread
  touch "$logs/thread-built"
  bash scripts/doc-commands.sh
  HALVORA_UNITY_BUILD=ON bash scripts/quick-test.sh
}
# Until the thread tree is built; fails as the builds do if they fail first.
wait_for_thread_tree() {
  while [ ! -e "$logs/thread-built" ]; do
    if ! kill -0 "$background" 2>/dev/null; then
      wait_for_background
      echo "test.sh: the builds ended without the thread tree"
      exit 1
    fi
    sleep 1
  done
}

step "the thread build, the documents' build commands and the quick loop start in the background"
in_background builds 19 builds

run_tests address build-asan bare

step "waiting for the thread build"
wait_for_thread_tree

# The load test's 200 dictations and the minute-long stalled host run in the
# address build only (the thread preset leaves them out).
run_tests thread build-tsan

step "waiting for the documents' build commands and the quick loop"
wait_for_background
grep -E '^doc commands|tests passed' "$logs/builds" || true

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
