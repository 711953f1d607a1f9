#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (build-bench) and runs them all,
# printing each figure beside its goal. Extra arguments go to
# halvora-bench-process (--side-by-side N, --dictations N, --starts N,
# --probes N, --endings N).
# The figures are ratios measured side by side where the machine's speed
# would decide; on a loaded machine they are noisy: run again before
# trusting a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target \
  halvora-speech halvora-bench-decode halvora-bench-process halvora-bench-tap \
  halvora-bench-backlog halvora-bench-channel halvora-bench-signal-window halvora-bench-partials >/dev/null
# The process as it would be without the stabiliser of its live partials.
unstabilised="$root/build-bench-unstabilised"
cmake -S "$root" -B "$unstabilised" -DCMAKE_BUILD_TYPE=Release -DHALVORA_UNSTABILISED_PARTIALS=ON \
  -DHALVORA_TESTS=OFF -DHALVORA_BENCH=OFF -DHALVORA_EXAMPLES=OFF >/dev/null
cmake --build "$unstabilised" -j2 --target halvora-speech >/dev/null

tap_json=$(mktemp)
trap 'rm -f "$tap_json"' EXIT
echo "[6] the tap (Google Benchmark, 5 repetitions, medians)"
"$build/bench/halvora-bench-tap" --benchmark_repetitions=5 \
  --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  --benchmark_out="$tap_json" --benchmark_out_format=json
echo "[7] a minute of backlog behind a slow decoder"
"$build/bench/halvora-bench-backlog"
"$build/bench/halvora-bench-channel"
"$build/bench/halvora-bench-signal-window"
"$build/bench/halvora-bench-channel" --process
"$build/bench/halvora-bench-partials" --baseline "$unstabilised/halvora-speech"
"$build/bench/halvora-bench-process" --tap-json "$tap_json" "$@"
