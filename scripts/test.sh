#!/usr/bin/env bash
# Installs what is needed, builds, and passes every test: the whole suite under
# AddressSanitizer with UndefinedBehaviorSanitizer (leak checking on), then
# under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${HALVORA_SKIP_INSTALL:-}" != 1 ]; then bash scripts/install-deps.sh; fi

# Sanitizer reports go to files: the process under test points its standard
# error at /dev/null, so a report there would be lost.
reports=$(mktemp -d /tmp/halvora-sanitizer.XXXXXX)
fuzz_dir=""
# Whichever step failed (set -e ends the script there), every report and the
# fuzzer's output are printed before the temporary files go.
finish() {
  local status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    for report in "$reports"/*; do
      echo "== $report"
      cat "$report"
    done
    if [ "$status" -eq 0 ]; then status=1; fi
  fi
  if [ -n "$fuzz_dir" ]; then
    if [ "$status" -ne 0 ]; then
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
    rm -rf "$fuzz_dir"
  fi
  rm -rf "$reports"
  exit "$status"
}
trap finish EXIT
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:suppressions=$root/tests/tsan.supp"
# The tests start their own sound server; never reach the user's.
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE

check_reports() {  # fails the run; finish prints the reports
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in the $1 build"
    exit 1
  fi
}

run_suite() {  # build-dir sanitizer ON|OFF(benchmarks) [ctest arguments for the tests on real audio]
  local dir=$1 sanitizer=$2 bench=$3
  shift 3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORA_SANITIZE="$sanitizer" \
    -DHALVORA_BENCH="$bench" >/dev/null
  cmake --build "$dir" -j2
  # Tests on logic alone run in parallel; the ones on real audio run one at a
  # time, since they play recordings in real time.
  ctest --test-dir "$dir" --output-on-failure -j2 -L unit
  ctest --test-dir "$dir" --output-on-failure -LE unit "$@"
  check_reports "$sanitizer"
}

# The protocol fuzzer, for a bounded time, on a copy of its seed corpus.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVORA_SANITIZE=address -DHALVORA_FUZZ=ON -DHALVORA_TESTS=OFF -DHALVORA_BENCH=OFF >/dev/null
cmake --build build-fuzz -j2 --target halvora_protocol_fuzzer
fuzz_dir=$(mktemp -d /tmp/halvora-fuzz.XXXXXX)
mkdir "$fuzz_dir/corpus" "$fuzz_dir/artifacts"
cp tests/fuzz/corpus/* "$fuzz_dir/corpus"
build-fuzz/tests/fuzz/halvora_protocol_fuzzer -max_total_time="${HALVORA_FUZZ_SECONDS:-60}" \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$fuzz_dir/artifacts/" \
  "$fuzz_dir/corpus" 2>"$fuzz_dir/log"
grep -E '^stat::number_of_executed_units' "$fuzz_dir/log" || true
rm -rf "$fuzz_dir"
fuzz_dir=""
check_reports fuzz

# The benchmarks are built (not run) here, so that they keep compiling.
run_suite build-asan address ON
# The load test's 200 dictations and the minute-long stalled host run in the
# address build only.
run_suite build-tsan thread OFF -E '^(Load|StalledHostTest)\.'

# The Debian package: built, checked, installed with apt, used, purged again.
bash scripts/package-test.sh build-asan
