#!/usr/bin/env bash
# Builds and runs the decode benchmark: five repetitions of each case, medians
# reported, then the decoder/floor table. Extra arguments go to the benchmark.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WJ_BENCH_BUILD:-$root/build/bench}"

"$root/scripts/install-deps.sh"
cmake -S "$root" --preset bench -B "$build" >/dev/null
cmake --build "$build" --target decode_bench -j"$(nproc)"
# Pinned to one core when taskset is there: the figures are per core.
pin=()
command -v taskset >/dev/null 2>&1 && pin=(taskset -c "$(( $(nproc) - 1 ))")
"${pin[@]}" "$build/bin/decode_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 "$@"
