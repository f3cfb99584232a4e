#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address + undefined-behaviour
# sanitizers) and runs each for a bounded time, starting from its committed
# seed corpus and with its longest input from fuzz/max_len.txt (-max_len).
# The corpus in the tree is not changed: new inputs go to
# build/fuzz/corpus/<target>, crashes to build/fuzz/artifacts/.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# A long run by execution count instead of time, spread over parallel jobs
# (each job's log in build/fuzz/<target>-job/):
#   FUZZ_RUNS=10000000 FUZZ_JOBS=8 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(sh_packet sz_packet datagram_sequence ini_reader capture_reader counters_file)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

root=$PWD
mkdir -p "$root/build/fuzz/artifacts"
for target in "${targets[@]}"; do
  work=$root/build/fuzz/corpus/$target
  mkdir -p "$work"
  log=$root/build/fuzz/$target.log
  # libFuzzer's jobs write fuzz-<n>.log into the directory they start in.
  rundir=$root/build/fuzz/$target-run
  mkdir -p "$rundir"
  rm -f "$rundir"/fuzz-*.log
  max_len=$(awk -v target="$target" '$1 == target { print $2 }' "$root/fuzz/max_len.txt")
  if [ -z "$max_len" ]; then
    echo "fuzz/max_len.txt: no row for the fuzz target $target" >&2
    exit 1
  fi
  limit=(-max_total_time="$seconds")
  if [ -n "${FUZZ_RUNS:-}" ]; then
    jobs=${FUZZ_JOBS:-1}
    limit=(-runs=$(( FUZZ_RUNS / jobs )) -jobs="$jobs" -workers="$jobs")
    echo "=== fuzz_${target}: ${FUZZ_RUNS} executions over ${jobs} jobs"
  else
    echo "=== fuzz_${target}: ${seconds}s, inputs up to ${max_len} bytes"
  fi
  status=0
  # -close_fd_mask=1: the decoders' standard-output line would flood the log.
  (cd "$rundir" && "$root/build/fuzz/fuzz/fuzz_$target" "${limit[@]}" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$root/build/fuzz/artifacts/$target-" \
    "$work" "$root/fuzz/corpus/$target") >"$log" 2>&1 || status=$?
  grep -E '^(INFO: seed corpus|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)' \
    "$log" "$rundir"/fuzz-*.log 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "fuzz_${target} failed (exit ${status}); inputs in build/fuzz/artifacts/"
    exit 1
  fi
done
