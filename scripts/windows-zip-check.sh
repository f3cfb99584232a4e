#!/usr/bin/env bash
# Checks the Windows build's ZIP package; scripts/windows-test.sh runs both.
#
#   scripts/windows-zip-check.sh list ZIP [BUILD_DIR]
#       the ZIP holds exactly the expected files, in one top folder named
#       after it, with the project's version (CMakeLists.txt), which its
#       CMake package has too; its documents, version resources, imports
#       and notices say what they should (scripts/windows-zip-contents.sh,
#       which with BUILD_DIR, the cross build, also compares the notices
#       with what the linker put into each file)
#   scripts/windows-zip-check.sh run ZIP DIR FEED_SIM [STAT]
#       unpacked into DIR, its wj2rv_quote_host.exe under Wine (the environment's
#       WINEPREFIX) prints the version, loads the DLL beside it and receives
#       FEED_SIM's datagrams on the ports of the zqtsvr.ini beside it, and its
#       wj2rv_stat.exe shows the counters file the DLL wrote (and, while the
#       DLL runs, opens it for writing with --dump); with STAT, the Linux
#       wj2rv_stat, both give the same --check line for that file; then, with
#       WJ2RV_LEVEL2_DIR a Windows path to a folder of its own and with
#       wj2rv_quote_host.exe --dir, the DLL reads zqtsvr.ini there and writes its
#       counters there, and wj2rv_stat.exe finds them there unasked
set -euo pipefail
shopt -s inherit_errexit 2>/dev/null || true
wine=/usr/lib/wine/wine64

fail() {
  echo "windows-zip-check: $*" >&2
  exit 1
}

[ $# -ge 2 ] || fail "usage: $0 list ZIP [BUILD_DIR] | run ZIP DIR FEED_SIM [STAT]"
mode=$1
zip=$(realpath "$2")
top=$(basename "$zip" .zip)
version=${top#wj2rv_level2-}
version=${version%-win64}

# The files an install of the Windows build holds: the tools that build for
# Windows beside the DLL and the example zqtsvr.ini, the header and the CMake
# package for host builds, the dissector, the Prometheus rules, and the
# README, the licence and the third-party notices for Windows users, and the
# project's documents in doc\, as the source tree holds them.
source_dir=$(realpath "$(dirname "$0")/..")
documents=$(cd "$source_dir" && ls README.md docs/*.md bench/*.md bench/*.png | sed "s|^|$top/doc/|")
expected_files=$(sort <<EOF
$documents
$top/LICENSE.txt
$top/README.txt
$top/THIRD-PARTY-NOTICES.txt
$top/bin/wj2rv_quote_host.exe
$top/bin/wj2rv_level2.dll
$top/bin/wj2rv_stat.exe
$top/bin/zqtsvr.ini
$top/include/wj2rv_level2.h
$top/include/wj2rv_stats.h
$top/lib/cmake/wj2rv_level2/wj2rv_level2-config-version.cmake
$top/lib/cmake/wj2rv_level2/wj2rv_level2-config.cmake
$top/wireshark/wj2rv_level2.lua
$top/wj2rv_level2.rules.yml
EOF
)

# A UDP port no socket on this machine is bound to, other than $1.
free_udp_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    [ "$port" != "${1:-}" ] || continue
    ss -Hlun "sport = :$port" | grep -q . || break
  done
  echo "$port"
}

case $mode in
  list)
    [ $# -eq 2 ] || [ $# -eq 3 ] || fail "usage: $0 list ZIP [BUILD_DIR]"
    build_dir=${3:-}
    project_version=$(sed -n 's/^project(wj2rv_level2 VERSION \([0-9.]*\).*/\1/p' \
      "$(dirname "$0")/../CMakeLists.txt")
    [ "$version" = "$project_version" ] ||
      fail "$zip is of version $version, the project of $project_version (CMakeLists.txt)"
    files=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
    if [ "$files" != "$expected_files" ]; then
      diff <(echo "$expected_files") <(echo "$files") >&2 || true
      fail "$zip holds other files than expected (< expected, > in the ZIP)"
    fi
    unpacked=$(mktemp -d)
    trap 'rm -rf "$unpacked"' EXIT
    (cd "$unpacked" && cmake -E tar xf "$zip")
    grep -qF "set(PACKAGE_VERSION \"$version\")" \
      "$unpacked/$top/lib/cmake/wj2rv_level2/wj2rv_level2-config-version.cmake" ||
      fail "the ZIP's CMake package does not say version $version"
    echo "$(basename "$zip"): $(wc -l <<<"$files") files as expected"
    "$(dirname "$0")/windows-zip-contents.sh" "$unpacked/$top" "$version" ${build_dir:+"$build_dir"}
    ;;
  run)
    [ $# -eq 4 ] || [ $# -eq 5 ] || fail "usage: $0 run ZIP DIR FEED_SIM [STAT]"
    dir=$(realpath -m "$3")
    wj2rv_feed_sim=$4
    linux_stat=${5:-}
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && cmake -E tar xf "$zip")
    bin=$dir/$top/bin

    line=$("$wine" "$bin/wj2rv_quote_host.exe" --version | tr -d '\r' | sed -n 1p)
    [ "$line" = "wj2rv_quote_host $version" ] || fail "wj2rv_quote_host.exe --version printed '$line'"
    echo "$line"

    sh_port=$(free_udp_port)
    sz_port=$(free_udp_port "$sh_port")
    sed -i -e "s/^WJ_UDP_PORT_SH=.*/WJ_UDP_PORT_SH=$sh_port/" \
      -e "s/^WJ_UDP_PORT_SZ=.*/WJ_UDP_PORT_SZ=$sz_port/" "$bin/zqtsvr.ini"
    log=$dir/wj2rv_quote_host.log
    "$wine" "$bin/wj2rv_quote_host.exe" --quiet --for 8 2>"$log" &
    host=$!
    "$wj2rv_feed_sim" --quiet --rate 50 --duration 30 --ini "$bin/zqtsvr.ini" >/dev/null &
    sender=$!
    # While the DLL maps the counters file, wj2rv_stat.exe opens it for
    # writing to ask for a dump: the answer is a dump's name, or that the
    # market keeps no recorder, never that the file cannot be written.
    sleep 3
    dump=$("$wine" "$bin/wj2rv_stat.exe" --dump sh --dump-wait 3 "Z:${bin//\//\\}" 2>&1 |
      tr -d '\r') || true
    grep -qE '^sh: wjudp-sh-|keeps no recorder' <<<"$dump" ||
      fail "wj2rv_stat.exe --dump sh on the live counters file: $dump"
    echo "wj2rv_stat.exe --dump: the live counters file opened for writing ($dump)"
    status=0
    wait "$host" || status=$?
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    tr -d '\r' <"$log" | grep -E 'ZQT_InitExtHq|summary' || true
    [ "$status" -eq 0 ] || fail "wj2rv_quote_host.exe ended with status $status: $(cat "$log")"
    summary=$(tr -d '\r' <"$log" | grep 'wj2rv_quote_host: summary:') || fail "no summary from wj2rv_quote_host.exe"
    [[ $summary =~ \ SH=[1-9][0-9]*\ SZ=[1-9] ]] ||
      fail "wj2rv_quote_host.exe received no record of a market on ports $sh_port/$sz_port"
    line=$("$wine" "$bin/wj2rv_stat.exe" --version | tr -d '\r' | sed -n 1p)
    [ "$line" = "wj2rv_stat $version" ] || fail "wj2rv_stat.exe --version printed '$line'"
    view=$("$wine" "$bin/wj2rv_stat.exe" --once "Z:${bin//\//\\}" |
      tr -d '\r') || fail "wj2rv_stat.exe could not read the counters file: $view"
    grep -q "^SH  port $sh_port " <<<"$view" || fail "wj2rv_stat.exe showed: $view"
    grep -q "^started .*STALE: " <<<"$view" || fail "wj2rv_stat.exe showed: $view"
    echo "wj2rv_stat.exe: the counters file read, its writer gone"
    if [ -n "$linux_stat" ]; then
      # The same file, its writer gone, through both builds of --check: the
      # same state, reasons and performance data. What depends on the moment
      # of reading (ages, idle times) and how each platform learns that the
      # writer is gone (Windows: its process; Linux: a Windows writer's
      # heartbeat) is masked.
      sleep 1.2
      args=(--check --stale-after 1 --idle-warn 30 --idle-crit 3600 --skew-warn -600:600
        --drops-warn 0 --heartbeat-warn 0.5)
      mask() {
        sed -E -e "s/(heartbeat_age'|_idle')=[0-9.]+s/\1=Ts/g" -e 's/idle [0-9.]+ s/idle T s/g' \
          -e 's/heartbeat age [0-9.]+ s/heartbeat age T s/g' -e 's/writer gone: [^;|]*/writer gone: W /'
      }
      linux_status=0
      linux_line=$("$linux_stat" "${args[@]}" "$bin") || linux_status=$?
      windows_status=0
      windows_line=$("$wine" "$bin/wj2rv_stat.exe" "${args[@]}" "Z:${bin//\//\\}" |
        tr -d '\r') || windows_status=$?
      [ "$(mask <<<"$linux_line")" = "$(mask <<<"$windows_line")" ] &&
        [ "$linux_status" -eq "$windows_status" ] ||
        fail "--check differs: Linux ($linux_status) '$linux_line', Windows ($windows_status) '$windows_line'"
      echo "wj2rv_stat.exe --check as the Linux one (status $windows_status): $windows_line"
    fi

    # The plug-in's folder chosen by WJ2RV_LEVEL2_DIR, a Windows path under
    # Wine: zqtsvr.ini read there (ports of its own), the counters written
    # there and nothing new beside the DLL; wj2rv_stat.exe looks there when
    # given no folder. Then the same through wj2rv_quote_host.exe --dir.
    for way in variable dir; do
      folder=$dir/folder-$way
      mkdir -p "$folder"
      sh_port=$(free_udp_port)
      sz_port=$(free_udp_port "$sh_port")
      printf '[HQDATABASE_EX]\r\nWJ_UDP_PORT_SH=%s\r\nWJ_UDP_PORT_SZ=%s\r\n' "$sh_port" "$sz_port" \
        >"$folder/zqtsvr.ini"
      rm -f "$bin/wjudp.stats" "$bin/wjudp.log"
      windows_folder="Z:${folder//\//\\}"
      log=$dir/wj2rv_quote_host-$way.log
      if [ "$way" = variable ]; then
        WJ2RV_LEVEL2_DIR=$windows_folder "$wine" "$bin/wj2rv_quote_host.exe" --quiet --for 6 2>"$log" &
      else
        "$wine" "$bin/wj2rv_quote_host.exe" --quiet --for 6 --dir "$windows_folder" 2>"$log" &
      fi
      host=$!
      "$wj2rv_feed_sim" --quiet --rate 50 --duration 30 --ini "$folder/zqtsvr.ini" >/dev/null &
      sender=$!
      status=0
      wait "$host" || status=$?
      kill "$sender" 2>/dev/null || true
      wait "$sender" 2>/dev/null || true
      [ "$status" -eq 0 ] || fail "$way: wj2rv_quote_host.exe ended with status $status: $(cat "$log")"
      summary=$(tr -d '\r' <"$log" | grep 'wj2rv_quote_host: summary:') || fail "$way: no summary: $(cat "$log")"
      [[ $summary =~ \ SH=[1-9][0-9]*\ SZ=[1-9] ]] ||
        fail "$way: wj2rv_quote_host.exe received no record on the ports of $windows_folder\\zqtsvr.ini"
      [ -f "$folder/wjudp.stats" ] || fail "$way: no wjudp.stats in $folder: $(ls -A "$folder")"
      [ ! -e "$bin/wjudp.stats" ] || fail "$way: wjudp.stats written beside the DLL"
      view=$(WJ2RV_LEVEL2_DIR=$windows_folder "$wine" "$bin/wj2rv_stat.exe" --once | tr -d '\r') ||
        fail "$way: wj2rv_stat.exe found no counters in WJ2RV_LEVEL2_DIR: $view"
      grep -q "^SH  port $sh_port " <<<"$view" || fail "$way: wj2rv_stat.exe showed: $view"
      echo "$way: the plug-in's folder $windows_folder: zqtsvr.ini read and counters written there"
    done
    ;;
  *)
    fail "unknown mode '$mode'"
    ;;
esac
