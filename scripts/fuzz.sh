#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address + undefined-behaviour
# sanitizers) and runs each for a bounded time, starting from its committed
# seed corpus. The corpus in the tree is not changed: new inputs go to
# build/fuzz/corpus/<target>, crashes to build/fuzz/artifacts/.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(sh_packet sz_packet datagram_sequence)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  echo "=== fuzz_${target}: ${seconds}s"
  log=build/fuzz/$target.log
  status=0
  # -close_fd_mask=1: the decoders' standard-output line would flood the log.
  build/fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix=build/fuzz/artifacts/"$target"- \
    "$work" fuzz/corpus/"$target" >"$log" 2>&1 || status=$?
  grep -E '^(INFO: seed corpus|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "fuzz_${target} failed (exit ${status}); inputs in build/fuzz/artifacts/"
    exit 1
  fi
done
