#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (the bench preset, build-bench) and
# runs them all, printing each figure beside its goal (docs/figures.md holds
# the last figures). Extra arguments go to halvora-bench-process
# (--side-by-side N, --dictations N, --starts N, --probes N, --endings N).
# --build-only builds and runs nothing: CI does that, so that the benchmarks
# keep building as this script builds them.
# The figures are ratios measured side by side where the machine's speed
# would decide; on a loaded machine they are noisy: run again before
# trusting a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_only=""
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
[ -z "$build_only" ] || exit 0
build="$root/build-bench"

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
"$build/bench/halvora-bench-partials"
"$build/bench/halvora-bench-start"
"$build/bench/halvora-bench-process" --tap-json "$tap_json" "$@"
