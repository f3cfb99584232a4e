#!/usr/bin/env bash
# The packaging tests, on a build of its own configured as the Debian package
# is (prefix /usr, no tests):
#
#   1. `cmake --install` into a staging folder installs exactly the expected
#      files; a C host (tests/e2e/package_host) configured against the staged
#      CMake package with find_package builds, loads the staged plug-in from
#      the path the package gives and receives feed_sim's datagrams on the
#      ports of the staged example zqtsvr.ini; the pkg-config file agrees.
#   2. cpack makes the .deb: its files are the staged ones, its dependencies
#      come from dpkg-shlibdeps. As root (or through sudo) it installs with
#      dpkg -i; the installed tools print the version, the installed
#      quote_host loads the installed plug-in and receives, tshark decodes a
#      capture with the installed dissector; dpkg -r leaves none of its files.
#
#   scripts/package-test.sh [BUILD_DIR]     (default: build/package)
#
# Everything that receives runs in a network namespace of its own, on its
# loopback only.
set -euo pipefail
shopt -s inherit_errexit 2>/dev/null || true
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$(realpath -m "${1:-build/package}")
jobs=${WJ_JOBS:-$(nproc)}
deb_name=wj2rv-level2

scripts/install-deps.sh

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

fail() {
  echo "package-test: $*" >&2
  exit 1
}

# Runs a command (or an exported function) in a new network namespace with
# only its loopback up.
in_netns() {
  local flags=(--net)
  [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
  unshare "${flags[@]}" -- bash -c 'ip link set lo up && "$@"' bash "$@"
}

# feed_host FEED_SIM INI HOST_COMMAND...: runs the host while feed_sim sends
# both markets (to the ports of INI, or the default ones when INI is empty);
# the host's exit status is the result. Run inside in_netns.
feed_host() {
  local feed_sim=$1 ini=$2
  shift 2
  "$@" &
  local host=$!
  local ports=()
  [ -z "$ini" ] || ports=(--ini "$ini")
  "$feed_sim" --quiet --rate 50 --duration 30 "${ports[@]}" >/dev/null &
  local sender=$!
  local status=0
  wait "$host" || status=$?
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  return "$status"
}
export -f feed_host

# expect_version TOOL_PATH: the tool's --version line is "<name> <version>".
expect_version() {
  local line
  line=$("$1" --version)
  [ "$line" = "$(basename "$1") $version" ] || fail "$1 --version printed '$line', not '$(basename "$1") $version'"
  echo "$line"
}

# expect_received LOG: quote_host's summary line in LOG counts SH and SZ records.
expect_received() {
  local summary
  summary=$(grep 'quote_host: summary:' "$1") || fail "no summary line in $1: $(cat "$1")"
  echo "$summary"
  [[ $summary =~ \ SH=[1-9][0-9]*\ SZ=[1-9] ]] || fail "quote_host received no record of a market"
}

echo "=== package: configure and build ($build)"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DWJ_BUILD_TESTS=OFF -DWJ_BUILD_BENCHMARKS=OFF -DWJ_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$build" -j"$jobs"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
[ -n "$version" ] && [ -n "$libdir" ] || fail "no version or library folder in $build/CMakeCache.txt"

# What an install holds, relative to the prefix.
expected_files=$(sort <<EOF
bin/feed_dump
bin/feed_sim
bin/quote_host
bin/wj2rv_stat
include/wj2rv_level2.h
include/wj2rv_stats.h
$libdir/cmake/wj2rv_level2/wj2rv_level2-config-version.cmake
$libdir/cmake/wj2rv_level2/wj2rv_level2-config.cmake
$libdir/libwj2rv_level2.so
$libdir/pkgconfig/wj2rv_level2.pc
$libdir/wireshark/plugins/wj2rv_level2.lua
share/doc/wj2rv_level2/README.md
share/doc/wj2rv_level2/examples/logrotate.wjudp
share/doc/wj2rv_level2/examples/zqtsvr.ini
share/doc/wj2rv_level2/wj2rv_level2.rules.yml
EOF
)

echo "=== package: install into a staging folder"
stage=$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
staged_files=$(cd "$stage" && find . -type f -printf '%P\n' | sort)
if [ "$staged_files" != "$expected_files" ]; then
  diff <(echo "$expected_files") <(echo "$staged_files") >&2 || true
  fail "the staged install differs from the expected files (< expected, > staged)"
fi
echo "$(wc -l <<<"$staged_files") files staged"
for tool in quote_host feed_sim feed_dump wj2rv_stat; do expect_version "$stage/bin/$tool"; done
promtool check rules "$stage/share/doc/wj2rv_level2/wj2rv_level2.rules.yml" >/dev/null ||
  fail "promtool refuses the staged alerting rules"
objdump -T "$stage/$libdir/libwj2rv_level2.so" | grep -q ' ZQT_InitExtHq$' ||
  fail "the staged plug-in exports no ZQT_InitExtHq"

echo "=== package: a C host built with find_package against the staging folder"
host_build=$build/package_host
rm -rf "$host_build"
cmake -S "$source_dir/tests/e2e/package_host" -B "$host_build" -DCMAKE_PREFIX_PATH="$stage" \
  -DWJ_PACKAGE_VERSION="$version" | grep 'wj2rv_level2'
cmake --build "$host_build" >/dev/null
# The package's version file takes requests of the same major version only.
next_major=$((${version%%.*} + 1)).0
if cmake -S "$source_dir/tests/e2e/package_host" -B "$build/package_host_next" \
  -DCMAKE_PREFIX_PATH="$stage" -DWJ_PACKAGE_VERSION="$next_major" >/dev/null 2>&1; then
  fail "find_package(wj2rv_level2 $next_major) accepted version $version"
fi
rm -rf "$build/package_host_next"
# The staged example, on ports of its own, beside the host: it reads it there.
sed -e 's/^WJ_UDP_PORT_SH=.*/WJ_UDP_PORT_SH=17004/' -e 's/^WJ_UDP_PORT_SZ=.*/WJ_UDP_PORT_SZ=17003/' \
  "$stage/share/doc/wj2rv_level2/examples/zqtsvr.ini" >"$host_build/zqtsvr.ini"
in_netns feed_host "$stage/bin/feed_sim" "$host_build/zqtsvr.ini" \
  "$host_build/package_host" 10 || fail "the C host received no record of both markets"

echo "=== package: pkg-config"
pc_plugin=$(PKG_CONFIG_PATH=$stage/$libdir/pkgconfig pkg-config --variable=plugin wj2rv_level2)
pc_cflags=$(PKG_CONFIG_PATH=$stage/$libdir/pkgconfig pkg-config --cflags wj2rv_level2 | sed "s/ *$//")
pc_version=$(PKG_CONFIG_PATH=$stage/$libdir/pkgconfig pkg-config --modversion wj2rv_level2)
echo "plugin=$pc_plugin cflags=$pc_cflags version=$pc_version"
[ "$(realpath "$pc_plugin")" = "$stage/$libdir/libwj2rv_level2.so" ] || fail "pkg-config's plugin is $pc_plugin"
[ -f "${pc_cflags#-I}/wj2rv_level2.h" ] || fail "no wj2rv_level2.h under pkg-config's $pc_cflags"
[ "$pc_version" = "$version" ] || fail "pkg-config's version is $pc_version"

echo "=== package: Debian package"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/packages/${deb_name}_"$version"-*.deb)
dpkg-deb -f "$deb" Package Version Architecture Depends
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libace* && $depends == *libc6* && $depends == *libpcap* ]] ||
  fail "Depends lacks what dpkg-shlibdeps finds: $depends"
deb_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort)
if [ "$deb_files" != "$expected_files" ]; then
  diff <(echo "$expected_files") <(echo "$deb_files") >&2 || true
  fail "the package's files differ from the expected ones (< expected, > package)"
fi
deb_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ {print $6}' | sed 's|^\.||; s|/$||' | grep . || true)

if dpkg-query -W -f='${Status}' "$deb_name" 2>/dev/null | grep -q ' installed$'; then
  fail "$deb_name is installed already: remove it first (dpkg -r $deb_name)"
fi
# The package's folders this machine did not have: gone again after dpkg -r.
new_dirs=$(while read -r dir; do [ -e "$dir" ] || echo "$dir"; done <<<"$deb_dirs")

installed=no
remove_package() {
  [ "$installed" = yes ] || return 0
  installed=no
  as_root dpkg -r "$deb_name" >/dev/null
}
trap remove_package EXIT
installed=yes
as_root dpkg -i "$deb" >/dev/null
for tool in quote_host feed_sim feed_dump wj2rv_stat; do expect_version "/usr/bin/$tool"; done
# No zqtsvr.ini beside /usr/bin/quote_host: the default ports, in a namespace
# of its own. quote_host finds the plug-in in the library folder.
in_netns feed_host /usr/bin/feed_sim "" \
  /usr/bin/quote_host --quiet --for 3 2>"$build/deb_quote_host.log" ||
  fail "the installed quote_host failed: $(cat "$build/deb_quote_host.log")"
expect_received "$build/deb_quote_host.log"
# Its counters file lies in its host directory, /usr/bin: the installed
# wj2rv_stat reads it, and it goes with the test.
/usr/bin/wj2rv_stat --once /usr/bin >"$build/deb_stat.txt" ||
  fail "the installed wj2rv_stat could not read /usr/bin/wjudp.stats"
grep -q '^SH ' "$build/deb_stat.txt" || fail "wj2rv_stat: $(cat "$build/deb_stat.txt")"
as_root rm -f /usr/bin/wjudp.stats /usr/bin/wjudp.stats.lock
echo "wj2rv_stat: the installed host's counters read"
# Wireshark's global Lua folder holds the dissector: tshark decodes with it unasked.
/usr/bin/feed_sim --quiet --pcap "$build/deb_feed.pcap" --count 4 --seed 1 >/dev/null
ids=$(tshark -r "$build/deb_feed.pcap" -T fields -e wj2rv.id 2>/dev/null | grep -c . || true)
[ "$ids" -gt 0 ] || fail "tshark did not decode the capture with the installed dissector"
echo "tshark: $ids datagrams decoded by the installed dissector"

remove_package
status=$(dpkg-query -W -f='${Status}' "$deb_name" 2>/dev/null || true)
[[ $status != *" installed" ]] || fail "$deb_name still installed after dpkg -r ($status)"
[ -z "$(dpkg-query -L "$deb_name" 2>/dev/null | grep '^/' | grep -vx '/\.' || true)" ] ||
  fail "dpkg still lists files of $deb_name after dpkg -r"
left=$(while read -r file; do [ ! -e "/usr/$file" ] || echo "/usr/$file"; done <<<"$deb_files"
  while read -r dir; do [ -z "$dir" ] || [ ! -e "$dir" ] || echo "$dir/"; done <<<"$new_dirs")
[ -z "$left" ] || fail "left after dpkg -r: $left"
echo "dpkg -r: none of its $(wc -l <<<"$deb_files") files and $(grep -c . <<<"$new_dirs" || true) folders left"
# dpkg keeps the removed package's record (its ldconfig postrm) until purged.
as_root dpkg -P "$deb_name" >/dev/null
echo "=== package: all passed ($(basename "$deb"))"
