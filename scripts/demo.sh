#!/usr/bin/env bash
# The demo: installs what its build is missing (scripts/install-deps.sh
# --demo), builds the plug-in and its tools in build/demo (no tests,
# benchmarks or fuzzers), a line per source file, starts wj2rv_quote_host with
# the plug-in on the default ports (SH 10004, SZ 10003) on loopback, runs
# wj2rv_feed_sim at the natural cadence of a Level-2 snapshot feed, then shows
# a few decoded quotes of each market and a summary: datagrams sent, records
# delivered, rejected by the time test, lost (sent for delivery but not
# delivered; 0 is expected) and dropped by the kernel, and ends with the
# live host's counters as wj2rv_stat --once, --check and --prometheus show them.
#
#   scripts/demo.sh [--seconds N] [--no-install]
#
# --seconds N (or DEMO_SECONDS=N): feed for N seconds (default 10).
# --no-install: install nothing; what the build needs is there already.
# The build runs $CMAKE_BUILD_PARALLEL_LEVEL compiler jobs, else one a core.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${DEMO_SECONDS:-10}
install=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?--seconds needs a value}; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --no-install) install=no; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case "$seconds" in
  ''|*[!0-9.]*) echo "demo: --seconds wants a number, not '$seconds'" >&2; exit 2 ;;
esac

[ "$install" = no ] || scripts/install-deps.sh --demo
echo "=== Building the plug-in and its tools (build/demo)"
build_started=$SECONDS
cmake --preset demo >/dev/null
# The build's own progress, a line a source file and one a target built;
# warnings and errors come through on standard error as the compiler writes
# them.
cmake --build --preset demo -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" |
  sed -u -n -e 's#^\(\[[^]]*\]\) Building [A-Z]* object \(.*/\)\{0,1\}CMakeFiles/[^/]*\.dir/\(.*\)\.o$#  \1 \2\3#p' \
    -e 's#^\(\[[^]]*\]\) \(Built target .*\)#  \1 \2#p'
echo "=== Built in $((SECONDS - build_started)) s"
bin=build/demo/bin

# The default ports must be free: the plug-in reads no other ports without a
# zqtsvr.ini, and a host already on them would take the feed.
port_bound() {  # /proc/net/udp lists local addresses as HEXIP:HEXPORT
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p="$hex" 'NR > 1 { split($2, a, ":"); if (a[2] == p) found = 1 } END { exit !found }' \
    /proc/net/udp /proc/net/udp6 2>/dev/null
}
for port in 10004 10003; do
  if port_bound "$port"; then
    echo "demo: UDP port $port (a default feed port) is already in use by another program." >&2
    echo "demo: see 'ss -uanp sport = :$port'; stop it and run the demo again." >&2
    exit 1
  fi
done

dir=$(mktemp -d)
host_pid=
cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then kill "$host_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
cp "$bin/wj2rv_quote_host" "$bin/libwj2rv_level2.so" "$dir/"

echo "=== wj2rv_quote_host with the plug-in in $dir (SH port 10004, SZ port 10003)"
# One text line per record goes to a file; the per-second counter line
# (standard error) shows here as it comes.
"$dir/wj2rv_quote_host" --records "$dir/records.bin" >"$dir/quotes.txt" \
  2> >(tee "$dir/host.err" | sed -u 's/^/  /' >&2) &
host_pid=$!
for _ in $(seq 100); do
  port_bound 10004 && port_bound 10003 && break
  sleep 0.05
done
if ! port_bound 10004 || ! port_bound 10003; then
  echo "demo: wj2rv_quote_host did not open the feed ports" >&2
  exit 1
fi

echo "=== wj2rv_feed_sim: about 2,000 SH and 2,500 SZ instruments, one snapshot every 3 s, for ${seconds}s"
"$bin/wj2rv_feed_sim" --duration "$seconds" --quiet >"$dir/sim.txt"
sleep 1  # let the host take the last datagrams
# The live host's counters three ways: the view, the monitoring-plugin
# check (its exit status is its verdict) and the Prometheus exposition.
"$bin/wj2rv_stat" --once "$dir" >"$dir/stat.txt" 2>&1 || true
check_status=0
"$bin/wj2rv_stat" --check "$dir" >"$dir/check.txt" 2>&1 || check_status=$?
"$bin/wj2rv_stat" --prometheus "$dir" >"$dir/prometheus.txt" 2>&1 || true
kill -TERM "$host_pid"
wait "$host_pid" || true
host_pid=
sleep 0.2  # the tee behind standard error

echo
echo "=== A few decoded quotes"
grep -m 3 '^SH' "$dir/quotes.txt" | cut -c1-200 || true
grep -m 3 '^SZ' "$dir/quotes.txt" | cut -c1-200 || true

# wj2rv_feed_sim: "summary SH datagrams=N ... delivered=N rejected=N ..." per
# market; wj2rv_quote_host: "wj2rv_quote_host: summary: ... SH=N SZ=N ...".
field() {  # field NAME LINE
  sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$2"
}
sim_sh=$(grep '^summary SH' "$dir/sim.txt" || true)
sim_sz=$(grep '^summary SZ' "$dir/sim.txt" || true)
host_summary=$(grep 'wj2rv_quote_host: summary:' "$dir/host.err" | tail -1 || true)
if [ -z "$sim_sh" ] || [ -z "$sim_sz" ] || [ -z "$host_summary" ]; then
  echo "demo: no summary from wj2rv_feed_sim or wj2rv_quote_host" >&2
  cat "$dir/sim.txt" >&2
  exit 1
fi
sent_sh=$(field datagrams "$sim_sh")
sent_sz=$(field datagrams "$sim_sz")
expect_sh=$(field delivered "$sim_sh")
expect_sz=$(field delivered "$sim_sz")
rejected=$(($(field rejected "$sim_sh") + $(field rejected "$sim_sz")))
got_sh=$(field SH "$host_summary")
got_sz=$(field SZ "$host_summary")
drops_sh=$(field kernel_drops_sh "$host_summary")
drops_sz=$(field kernel_drops_sz "$host_summary")
log_lines=0
[ -f "$dir/wjudp.log" ] && log_lines=$(wc -l <"$dir/wjudp.log")
lost=$((expect_sh + expect_sz - got_sh - got_sz))

echo
echo "=== Summary"
printf '  datagrams sent:                SH %8d   SZ %8d   total %8d\n' \
  "$sent_sh" "$sent_sz" $((sent_sh + sent_sz))
printf '  records to deliver:            SH %8d   SZ %8d\n' "$expect_sh" "$expect_sz"
printf '  records delivered:             SH %8d   SZ %8d\n' "$got_sh" "$got_sz"
printf '  records rejected by time test: %d (wjudp.log: %d lines)\n' "$rejected" "$log_lines"
printf '  records lost:                  %d\n' "$lost"
printf '  dropped by the kernel:         SH %8s   SZ %8s\n' "${drops_sh:-?}" "${drops_sz:-?}"
if [ "$lost" -ne 0 ]; then
  echo "demo: $lost records were LOST: wj2rv_quote_host received fewer records than wj2rv_feed_sim sent for delivery." >&2
  echo "demo: a small socket receive buffer is the usual cause (sysctl net.core.rmem_max)." >&2
  exit 1
fi
echo "  no record lost."
echo
echo "=== wj2rv_stat --once $dir (just before the host stopped)"
sed 's/^/  /' "$dir/stat.txt"
echo
echo "=== wj2rv_stat --check $dir (exit status $check_status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN)"
sed 's/^/  /' "$dir/check.txt"
echo
# The exposition's samples of a few metrics; every metric: docs/monitoring.md.
shown='^wj2rv_(up|info|open|datagrams_total|records_delivered_total|records_rejected_time_total|kernel_drops_total|clock_skew_seconds)[{ ]'
echo "=== wj2rv_stat --prometheus $dir ($(grep -Ec "$shown" "$dir/prometheus.txt") of its $(wc -l <"$dir/prometheus.txt") lines)"
grep -E "$shown" "$dir/prometheus.txt" | sed 's/^/  /' || true
