#!/usr/bin/env bash
# Builds and runs the end-to-end loopback benchmark, then plots loss against
# offered rate. Usage: bench/run_loopback.sh [loopback_bench options...]
# Results: build/bench/loopback/{results.md,loss.dat,loss.png}.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WJ_BENCH_BUILD:-$root/build/bench}"
out="$build/loopback"

"$root/scripts/install-deps.sh"
if ! command -v gnuplot >/dev/null 2>&1; then
  . "$root/scripts/apt.sh"
  apt_install_missing gnuplot-nox
fi

cmake -S "$root" --preset bench -B "$build" >/dev/null
cmake --build "$build" --target loopback_bench -j"$(nproc)"
mkdir -p "$out"
"$build/bin/loopback_bench" --out="$out" "$@" 2> >(grep -v "socket receive buffer" >&2)
gnuplot -e "data='$out/loss.dat'; output='$out/loss.png'" "$root/bench/plot_loss.gp"
echo "Wrote $out/results.md and $out/loss.png"
