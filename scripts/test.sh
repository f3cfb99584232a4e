#!/usr/bin/env bash
# Checks the C/C++ formatting (scripts/check-format.sh), then builds and
# runs every test: the normal build's, the address and undefined-behaviour
# sanitizer build's, the packaging tests (scripts/package-test.sh: install,
# a C host, the .deb; dpkg as root or through sudo), each fuzz target for
# FUZZ_SECONDS (default 60; scripts/fuzz.sh runs them all at once), and the
# Windows leg (the MinGW build under Wine and its ZIP, scripts/windows-test.sh).
# Pass preset names to run only those builds' tests (no packaging, fuzzing
# or Windows leg).
#
# One test suite runs at a time, in the foreground: the builds' ctest runs
# (each binds the plug-in's default ports), the packaging tests (which
# install the dissector where every tshark finds it), the Windows tests.
# Meanwhile the next builds (the sanitized one, then the Windows ones) and
# the fuzz targets run in the background at the lowest CPU priority, so
# that they take only what the tests leave; each writes build/<leg>.log,
# shown when it has ended. Every leg runs to its end, the command fails when
# any of them failed, and the suites' closing lines end its output.
set -euo pipefail
shopt -s inherit_errexit 2>/dev/null || true
cd "$(dirname "$0")/.."
presets=("$@")
all=no
if [ ${#presets[@]} -eq 0 ]; then
  presets=(default asan)
  all=yes
fi
scripts/install-deps.sh
# The Windows leg's packages now, so that no two apt-get runs meet later.
[ "$all" = no ] || scripts/windows-deps.sh
echo "=== format"
scripts/check-format.sh
jobs=$(nproc)
mkdir -p build
failed=()

# step LEG COMMAND...: runs COMMAND in the foreground; a failure is noted.
step() {
  local leg=$1 status=0
  shift
  "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "=== ${leg}: FAILED (exit ${status})"
    failed+=("$leg")
  fi
  return "$status"
}

# background LEG COMMAND...: starts COMMAND at nice 19, its output in
# build/LEG.log; finish LEG waits for it, shows the log and notes a failure.
declare -A pids
background() {
  local leg=$1
  shift
  echo "=== ${leg}: in the background (build/${leg}.log)"
  (renice -n 19 -p "$BASHPID" >/dev/null && "$@") >"build/${leg}.log" 2>&1 &
  pids[$leg]=$!
}
finish() {
  local leg=$1 status=0
  wait "${pids[$leg]}" || status=$?
  unset "pids[$leg]"
  echo "=== ${leg}: ended; its output:"
  cat "build/${leg}.log"
  if [ "$status" -ne 0 ]; then
    echo "=== ${leg}: FAILED (exit ${status})"
    failed+=("$leg")
  fi
  return "$status"
}
# Interrupted: the legs still in the background end too.
stop_background() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_background EXIT

build() {
  echo "=== $1: configure and build"
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j"$jobs"
}
tests() {
  echo "=== $1: tests"
  ctest --preset "$1" -j"$jobs" --timeout 300 | tee "build/$1/ctest.log"
}
packaging() {
  echo "=== packaging: staged install, C host, Debian package"
  scripts/package-test.sh | tee build/package-test.log
}
windows() {
  echo "=== windows leg: tests under Wine"
  scripts/windows-test.sh --tests-only | tee build/windows-leg.log
}

built=no
step "${presets[0]}-build" build "${presets[0]}" && built=yes
for i in "${!presets[@]}"; do
  preset=${presets[$i]}
  next=${presets[$((i + 1))]:-}
  [ -z "$next" ] || background "${next}-build" build "$next"
  if [ "$all" = yes ] && [ "$i" -eq 0 ]; then
    background fuzzing scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
  fi
  [ "$built" = no ] || step "${preset}-tests" tests "$preset" || true
  if [ -n "$next" ]; then
    built=no
    finish "${next}-build" && built=yes
  fi
  if [ "$all" = yes ] && [ "$i" -eq 0 ]; then
    background windows-build scripts/windows-test.sh --build-only
  fi
done

if [ "$all" = yes ]; then
  step packaging packaging || true
  finish fuzzing || true
  if finish windows-build; then
    step windows windows || true
  fi
fi

# The suites' closing lines again, last, so that they close the output.
closing() {  # LABEL PATTERN FILE
  echo "=== $1:"
  grep -E "$2" "$3" 2>/dev/null || echo "(none: see above)"
}
for preset in "${presets[@]}"; do
  closing "$preset" '^[0-9]+% tests passed' "build/${preset}/ctest.log"
done
if [ "$all" = yes ]; then
  closing packaging '^=== package: all passed' build/package-test.log
  closing fuzzing '^fuzzing: ' build/fuzzing.log
  closing windows '^[0-9]+% tests passed' build/windows-leg.log
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "=== FAILED: ${failed[*]}"
  exit 1
fi
