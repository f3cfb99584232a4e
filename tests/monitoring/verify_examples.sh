#!/bin/sh
# The example units and sysctl drop-in of packaging/, judged by the tools
# that read them: systemd-analyze verify says nothing of the service (its
# ExecStart pointed at the built wj2rv_stat) and the timer, and every key of
# the drop-in is one the running kernel has.
# usage: verify_examples.sh SOURCE_DIR WJ2RV_STAT
set -eu
source_dir=$1
stat=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/wj2rv_stat|$stat|" "$source_dir/packaging/wj2rv-prometheus.service" \
  >"$work/wj2rv-prometheus.service"
cp "$source_dir/packaging/wj2rv-prometheus.timer" "$work/"
said=$(systemd-analyze verify --man=no "$work/wj2rv-prometheus.service" \
  "$work/wj2rv-prometheus.timer" 2>&1) || { echo "$said" >&2; exit 1; }
if [ -n "$said" ]; then
  echo "systemd-analyze verify:" >&2
  echo "$said" >&2
  exit 1
fi
keys=0
while IFS= read -r line; do
  case $line in '#'* | '') continue ;; esac
  key=$(echo "$line" | sed -n 's/^\([a-z0-9_.]*\) *= *[0-9][0-9]*$/\1/p')
  if [ -z "$key" ]; then
    echo "60-wj2rv-level2.conf: not 'key = number': $line" >&2
    exit 1
  fi
  [ -e "/proc/sys/$(echo "$key" | tr . /)" ] || { echo "no such sysctl: $key" >&2; exit 1; }
  keys=$((keys + 1))
done <"$source_dir/packaging/60-wj2rv-level2.conf"
[ "$keys" -gt 0 ] || { echo "60-wj2rv-level2.conf sets nothing" >&2; exit 1; }
echo "units verified, $keys sysctl key(s) known"
