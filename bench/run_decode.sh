#!/usr/bin/env bash
# Builds and runs the exhaustive price check (every 32-bit price against
# x / 1000.0; it fails the script on any mismatch), then the decode benchmark:
# nine repetitions of each case, interleaved, medians reported, then the
# decoder/floor table. Extra arguments go to the benchmark.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WJ_BENCH_BUILD:-$root/build/bench}"

"$root/scripts/install-deps.sh"
cmake -S "$root" --preset bench -B "$build" >/dev/null
cmake --build "$build" --target decode_bench price_check -j6
"$build/bin/price_check"
# Pinned to one core when taskset is there (the last, or $WJ_BENCH_CPU): the
# figures are per core.
pin=()
command -v taskset >/dev/null 2>&1 && pin=(taskset -c "${WJ_BENCH_CPU:-$(( $(nproc) - 1 ))}")
echo "load: $(uptime)"
# Interleaved repetitions: a neighbour's load falls on decoder and floor alike.
"${pin[@]}" "$build/bin/decode_bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 "$@"
