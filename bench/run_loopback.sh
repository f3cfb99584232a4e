#!/usr/bin/env bash
# Builds and runs the end-to-end loopback benchmark, then plots loss against
# offered rate. Usage: bench/run_loopback.sh [loopback_bench options...]
# Results: build/bench/loopback/{results.md,loss.dat,loss.png}. The run is
# pinned to the CPUs in $WJ_BENCH_CPUS (default 0-7): the receiver to the last
# of them, the sending threads to the others.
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
pin=()
command -v taskset >/dev/null 2>&1 && pin=(taskset -c "${WJ_BENCH_CPUS:-0-7}")
echo "load before the run: $(uptime)"
"${pin[@]}" "$build/bin/loopback_bench" --out="$out" "$@" 2> >(grep -v "socket receive buffer" >&2)
echo "load after the run: $(uptime)"
names="$(sed -n 's/^# receivers //p' "$out/loss.dat")"
sizes="$(sed -n 's/^# size //p' "$out/loss.dat" | tr '\n' ' ')"
gnuplot -e "data='$out/loss.dat'; output='$out/loss.png'; names='$names'; sizes='$sizes'" \
  "$root/bench/plot_loss.gp"
echo "Wrote $out/results.md and $out/loss.png"
