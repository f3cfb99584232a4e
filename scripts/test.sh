#!/usr/bin/env bash
# Checks the C/C++ formatting (scripts/check-format.sh), then builds and
# runs every test: the normal build, then the address and undefined-behaviour
# sanitizer build, then the packaging tests (scripts/package-test.sh: install,
# a C host, the .deb; dpkg as root or through sudo), then each fuzz target
# for FUZZ_SECONDS (default 60), then the Windows leg (the MinGW build under
# Wine and its ZIP, scripts/windows-test.sh). Pass preset names to run only
# those builds' tests (no packaging, fuzzing or Windows leg).
set -euo pipefail
shopt -s inherit_errexit 2>/dev/null || true
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "=== format"
scripts/check-format.sh

presets=("$@")
fuzz=no
if [ ${#presets[@]} -eq 0 ]; then
  presets=(default asan)
  fuzz=yes
fi
jobs=$(nproc)

for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== ${preset}: tests"
  ctest --preset "$preset" -j"$jobs" --timeout 300 | tee "build/${preset}/ctest.log"
done

if [ "$fuzz" = yes ]; then
  echo "=== packaging: staged install, C host, Debian package"
  mkdir -p build
  scripts/package-test.sh | tee build/package-test.log
  echo "=== fuzzing: ${FUZZ_SECONDS:-60}s per target"
  scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
  echo "=== windows leg"
  mkdir -p build
  scripts/windows-test.sh | tee build/windows-leg.log
fi

# ctest's closing lines again, last, so that they close the output.
for preset in "${presets[@]}"; do
  echo "=== ${preset}:"
  grep -E '^[0-9]+% tests passed' "build/${preset}/ctest.log"
done
if [ "$fuzz" = yes ]; then
  echo "=== packaging:"
  grep -E '^=== package: all passed' build/package-test.log
  echo "=== windows:"
  grep -E '^[0-9]+% tests passed' build/windows-leg.log
fi
