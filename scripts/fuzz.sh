#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address + undefined-behaviour
# sanitizers) and runs each for a bounded time, all of them at once (one
# core each), starting from its committed seed corpus and with its longest
# input from fuzz/max_len.txt (-max_len). Each target's output goes to
# build/fuzz/<target>.log; once all have ended, each one's summary follows,
# target by target, and the run fails when any of them failed.
# The corpus in the tree is not changed: new inputs go to
# build/fuzz/corpus/<target>, crashes to build/fuzz/artifacts/.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# A long run by execution count instead of time, one target after another,
# each spread over parallel jobs (each job's log in build/fuzz/<target>-run/):
#   FUZZ_RUNS=10000000 FUZZ_JOBS=8 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(sh_packet sz_packet datagram_sequence ini_reader capture_reader counters_file)

root=$PWD
declare -A max_len
for target in "${targets[@]}"; do
  max_len[$target]=$(awk -v target="$target" '$1 == target { print $2 }' "$root/fuzz/max_len.txt")
  if [ -z "${max_len[$target]}" ]; then
    echo "fuzz/max_len.txt: no row for the fuzz target $target" >&2
    exit 1
  fi
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"
mkdir -p "$root/build/fuzz/artifacts"

# One target's run, its output in build/fuzz/<target>.log; its status.
run_target() {
  local target=$1
  local work=$root/build/fuzz/corpus/$target
  # libFuzzer's jobs write fuzz-<n>.log into the directory they start in.
  local rundir=$root/build/fuzz/$target-run
  mkdir -p "$work" "$rundir"
  rm -f "$rundir"/fuzz-*.log
  local limit=(-max_total_time="$seconds")
  if [ -n "${FUZZ_RUNS:-}" ]; then
    local jobs=${FUZZ_JOBS:-1}
    limit=(-runs=$((FUZZ_RUNS / jobs)) -jobs="$jobs" -workers="$jobs")
  fi
  # -close_fd_mask=1: the decoders' standard-output line would flood the log.
  (cd "$rundir" && "$root/build/fuzz/fuzz/fuzz_$target" "${limit[@]}" -max_len="${max_len[$target]}" \
    -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$root/build/fuzz/artifacts/$target-" \
    "$work" "$root/fuzz/corpus/$target") >"$root/build/fuzz/$target.log" 2>&1
}

# One target's summary lines, and on failure its log's last lines; its
# status again.
report() {
  local target=$1 status=$2
  local log=$root/build/fuzz/$target.log
  if [ -n "${FUZZ_RUNS:-}" ]; then
    echo "=== fuzz_${target}: ${FUZZ_RUNS} executions over ${FUZZ_JOBS:-1} jobs"
  else
    echo "=== fuzz_${target}: ${seconds}s, inputs up to ${max_len[$target]} bytes"
  fi
  grep -E '^(INFO: seed corpus|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)' \
    "$log" "$root/build/fuzz/$target-run"/fuzz-*.log 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "fuzz_${target} failed (exit ${status}); inputs in build/fuzz/artifacts/"
  fi
  return "$status"
}

failed=0
if [ -n "${FUZZ_RUNS:-}" ]; then
  # Each target already takes FUZZ_JOBS cores.
  for target in "${targets[@]}"; do
    status=0
    run_target "$target" || status=$?
    report "$target" "$status" || failed=$((failed + 1))
  done
else
  echo "=== fuzzing ${#targets[@]} targets at once, ${seconds}s each: ${targets[*]}"
  declare -A pid
  # Interrupted: the targets still running end too.
  stop_targets() {
    local running
    for running in "${pid[@]}"; do kill "$running" 2>/dev/null || true; done
  }
  trap stop_targets EXIT
  for target in "${targets[@]}"; do
    run_target "$target" &
    pid[$target]=$!
  done
  for target in "${targets[@]}"; do
    status=0
    wait "${pid[$target]}" || status=$?
    unset "pid[$target]"
    report "$target" "$status" || failed=$((failed + 1))
  done
fi
if [ "$failed" -ne 0 ]; then
  echo "fuzzing: ${failed} of ${#targets[@]} targets failed"
  exit 1
fi
echo "fuzzing: all ${#targets[@]} targets passed"
