#!/usr/bin/env bash
# Instructions per datagram of loopback_bench's receiver kinds, counted by
# callgrind: repeatable whatever else the machine does, unlike the loopback
# ladder's CPU seconds. Each kind's receiver runs under callgrind twice, fed
# 1400-byte SH datagrams by wj2rv_feed_sim at 3000/s (2000, then 10000 of them);
# the difference of the two totals over 8000 is the cost of one datagram,
# start-up and tear-down left out.
#
#   bench/ir_per_datagram.sh [KIND...]   (default: plugin counted recorded recvmmsg_decode)
#
# recvmmsg_decode, the recvmmsg loop that only decodes, is what the decode
# and the system calls' wrappers cost alone: the rest of a receiver's count
# is its own.
#
# WJ_BENCH_BIN names another loopback_bench (a build of another commit, for
# a before/after in one run). With both counted and recvmmsg_decode measured,
# the last line judges the target: counted at most recvmmsg_decode + 600,
# "met" or "missed by" how many.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
. "$root/scripts/apt.sh"
apt_install_missing valgrind python3
cmake -S "$root" --preset bench -B "$root/build/bench" >/dev/null
cmake --build "$root/build/bench" --target loopback_bench -j"$(nproc)" >/dev/null
cmake -S "$root" --preset default -B "$root/build/default" >/dev/null
cmake --build "$root/build/default" --target wj2rv_feed_sim -j"$(nproc)" >/dev/null
bench="${WJ_BENCH_BIN:-$root/build/bench/bin/loopback_bench}"
wj2rv_feed_sim="$root/build/default/bin/wj2rv_feed_sim"
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(plugin counted recorded recvmmsg_decode)

# Total instructions of one receiver run of `kind` fed `n` datagrams.
receiver_ir() {
  local kind=$1 n=$2 dir port
  dir=$(mktemp -d)
  port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkfifo "$dir/in"
  valgrind --tool=callgrind --callgrind-out-file="$dir/out.cg" "$bench" --receiver="$kind" \
    --port="$port" --sz-port=0 --rcvbuf=8388608 --cpu=-1 <"$dir/in" >"$dir/out" 2>"$dir/err" &
  local child=$!
  exec 7>"$dir/in"
  for _ in $(seq 600); do grep -q ready "$dir/out" 2>/dev/null && break; sleep 0.1; done
  "$wj2rv_feed_sim" --markets sh --sh-port "$port" --count "$n" --rate 3000 --max-datagram 1400 >/dev/null 2>&1
  local got=0
  for _ in $(seq 600); do
    echo count >&7
    sleep 0.2
    got=$(tail -n1 "$dir/out" | awk '{print $1}')
    [ "${got:-0}" -ge "$n" ] 2>/dev/null && break
  done
  exec 7>&-
  wait "$child" || true
  if [ "${got:-0}" -lt "$n" ]; then
    echo "ir_per_datagram: $kind took $got of $n datagrams" >&2
    exit 1
  fi
  grep -m1 '^summary:' "$dir/out.cg" | awk '{print $2}'
  rm -rf "$dir"
}

declare -A per_datagram
printf '| receiver | instructions per datagram |\n|---|---:|\n'
for kind in "${kinds[@]}"; do
  low=$(receiver_ir "$kind" 2000)
  high=$(receiver_ir "$kind" 10000)
  per_datagram[$kind]=$(((high - low) / 8000))
  printf '| %s | %d |\n' "$kind" "${per_datagram[$kind]}"
done

# The target: the default build (counted) at most the recvmmsg + decode
# loop's count + 600.
if [ -n "${per_datagram[counted]:-}" ] && [ -n "${per_datagram[recvmmsg_decode]:-}" ]; then
  bound=$((per_datagram[recvmmsg_decode] + 600))
  over=$((per_datagram[counted] - bound))
  if [ "$over" -le 0 ]; then verdict="met"; else verdict="missed by $over"; fi
  printf '\ncounted %d against recvmmsg_decode %d + 600 = %d: %s\n' \
    "${per_datagram[counted]}" "${per_datagram[recvmmsg_decode]}" "$bound" "$verdict"
fi
