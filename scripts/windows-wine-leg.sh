#!/usr/bin/env bash
# The Windows leg's Wine part, run by scripts/windows-test.sh inside a network
# namespace of its own (unshare --net): loopback up with multicast and a
# route for 224.0.0.0/4, a fresh Wine prefix whose wineserver lives in this
# namespace, the tests under Wine, then the ZIP's wj2rv_quote_host.exe.
#
#   scripts/windows-wine-leg.sh BUILD_ROOT ZIP JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
root=$1
zip=$2
jobs=$3
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# The namespace this leg made: the multicast tests under Wine check that they
# run in it (tests/support/private_network.h).
WJ_PRIVATE_NETNS=$(stat -L -c %i /proc/self/ns/net)
export WJ_PRIVATE_NETNS
if [ "$WJ_PRIVATE_NETNS" = "${WJ_OUTER_NETNS:-}" ] || [ -z "${WJ_OUTER_NETNS:-}" ]; then
  echo "windows-wine-leg.sh: run by scripts/windows-test.sh in a network namespace of its own" >&2
  exit 1
fi
ip link set lo up
ip link set lo multicast on
ip route replace 224.0.0.0/4 dev lo

echo "=== windows: Wine prefix"
export WINEPREFIX=$root/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wineserver" -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w  # the prefix is complete once its first server has ended
# One server for the whole run, so that no test's host waits for a new one;
# stopped on the way out.
"$wineserver" -p

echo "=== windows: tests under Wine"
ctest --test-dir "$root/host" -L windows -j"$jobs" --timeout 300 --output-on-failure

echo "=== windows: the ZIP's wj2rv_quote_host.exe under Wine"
scripts/windows-zip-check.sh run "$zip" "$root/zip" "$root/host/bin/wj2rv_feed_sim" \
  "$root/host/bin/wj2rv_stat"
