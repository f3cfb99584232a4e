#!/usr/bin/env bash
# The packaging tests, on a build of its own made as scripts/build-deb.sh
# makes the Debian packages (prefix /usr, dpkg-buildflags, no tests):
#
#   1. `cmake --install` into a staging folder installs exactly the expected
#      files; a C host (tests/e2e/package_host) configured against the staged
#      CMake package with find_package builds, loads the staged plug-in from
#      the path the package gives and receives wj2rv_feed_sim's datagrams on the
#      ports of the staged example zqtsvr.ini; the pkg-config file gives
#      plain /usr paths.
#   2. The packages, wj2rv-level2 and wj2rv-level2-dev: their files split
#      the staged ones; wj2rv-level2-dbgsym: a .debug file under the build
#      ID of each ELF file of wj2rv-level2. lintian finds no error and no
#      warning in the three (its --pedantic findings are printed);
#      hardening-check passes on every ELF file, none of which keeps a
#      .comment or debug section; man --warnings is silent on every man
#      page, each renders its sections (NAME to SEE ALSO) and no CLI11
#      type tag; every path of the project's that the shipped documents,
#      rules, examples and man pages name is in the packages; no
#      maintainer script calls ldconfig.
#   3. As root (or through sudo) the three install with dpkg -i; gdb
#      resolves the installed plug-in's ZQT_InitExtHq to a source file and
#      line of this checkout through the debug package. An ordinary user
#      (nobody, through setpriv) runs the installed wj2rv_quote_host from a home
#      folder, fed by the installed wj2rv_feed_sim: with WJ2RV_LEVEL2_DIR, with
#      --dir, and by default (the current folder) the log, the counters and
#      dumps land in the folder, and wj2rv_stat reads them; with the folder
#      keys each file lands in its own folder; bad values (a missing folder,
#      a file, an unwritable folder, a bad WJ2RV_LEVEL2_DIR) each give their
#      line and reception goes on. Nothing is written under /usr. tshark
#      decodes a capture with the installed dissector; find_package and
#      pkg-config give the installed plug-in. dpkg -r and -P leave nothing
#      of any of the three; cpack refuses a build without a maintainer or
#      without -g.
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
dev_name=wj2rv-level2-dev
dbg_name=wj2rv-level2-dbgsym
# A role address, for the test's packages only.
maintainer="wj2rv_level2 packaging <packaging@example.org>"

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

# feed_host FEED_SIM INI HOST_COMMAND...: runs the host while wj2rv_feed_sim sends
# both markets (to the ports of INI, or the default ones when INI is empty);
# the host's exit status is the result. Run inside in_netns.
feed_host() {
  local wj2rv_feed_sim=$1 ini=$2
  shift 2
  "$@" &
  local host=$!
  local ports=()
  [ -z "$ini" ] || ports=(--ini "$ini")
  "$wj2rv_feed_sim" --quiet --rate 50 --duration 30 "${ports[@]}" >/dev/null &
  local sender=$!
  local status=0
  wait "$host" || status=$?
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  return "$status"
}
export -f feed_host

# expect_version TOOL_PATH: the tool's --version line is "<name> <version>"
# (its licence follows on the next line).
expect_version() {
  local line
  line=$("$1" --version | sed -n 1p)
  [ "$line" = "$(basename "$1") $version" ] || fail "$1 --version printed '$line', not '$(basename "$1") $version'"
  echo "$line"
}

# expect_received LOG: wj2rv_quote_host's summary line in LOG counts SH and SZ records.
expect_received() {
  local summary
  summary=$(grep 'wj2rv_quote_host: summary:' "$1") || fail "no summary line in $1: $(cat "$1")"
  echo "$summary"
  [[ $summary =~ \ SH=[1-9][0-9]*\ SZ=[1-9] ]] || fail "wj2rv_quote_host received no record of a market"
}

echo "=== package: configure and build ($build)"
scripts/build-deb.sh "$maintainer" "$build" >/dev/null
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
[ -n "$version" ] && [ -n "$libdir" ] || fail "no version or library folder in $build/CMakeCache.txt"
plugin_rel=$libdir/wj2rv_level2/libwj2rv_level2.so

# What an install holds, relative to the prefix: the -dev package's part,
# then the rest, which is the plug-in's package.
dev_files=$(sort <<EOF
include/wj2rv_level2.h
include/wj2rv_stats.h
$libdir/cmake/wj2rv_level2/wj2rv_level2-config-version.cmake
$libdir/cmake/wj2rv_level2/wj2rv_level2-config.cmake
$libdir/pkgconfig/wj2rv_level2.pc
share/doc/$dev_name/changelog.Debian.gz
share/doc/$dev_name/copyright
share/lintian/overrides/$dev_name
EOF
)
# The documents install as the source tree holds them.
documents=$(cd "$source_dir" && ls README.md docs/*.md bench/*.md bench/*.png | sed "s|^|share/doc/$deb_name/|")
runtime_files=$(sort <<EOF
$documents
bin/wj2rv_feed_dump
bin/wj2rv_feed_sim
bin/wj2rv_quote_host
bin/wj2rv_stat
$plugin_rel
$libdir/wireshark/plugins/wj2rv_level2.lua
share/doc/$deb_name/changelog.Debian.gz
share/doc/$deb_name/copyright
share/$deb_name/examples/60-wj2rv-level2.conf
share/$deb_name/examples/logrotate.wjudp
share/$deb_name/examples/wj2rv-prometheus.service
share/$deb_name/examples/wj2rv-prometheus.timer
share/$deb_name/examples/zqtsvr.ini
share/$deb_name/wj2rv_level2.rules.yml
share/lintian/overrides/$deb_name
share/man/man1/wj2rv_feed_dump.1.gz
share/man/man1/wj2rv_feed_sim.1.gz
share/man/man1/wj2rv_quote_host.1.gz
share/man/man1/wj2rv_stat.1.gz
share/man/man5/wj2rv_level2.5.gz
EOF
)
expected_files=$(sort <<<"$dev_files
$runtime_files")
# The ELF files of the plug-in's package, each with its debug information
# in the debug-symbols package.
elf_files="bin/wj2rv_feed_dump bin/wj2rv_feed_sim bin/wj2rv_quote_host bin/wj2rv_stat $plugin_rel"
# dbgsym_files DIR: what the debug-symbols package holds when DIR holds the
# plug-in's package unpacked: a .debug file under the build ID of each of
# its ELF files, and its document folder, a link to the plug-in package's.
dbgsym_files() {
  local file id
  for file in $elf_files; do
    id=$(readelf -n "$1/usr/$file" | sed -n 's/^ *Build ID: //p')
    [[ $id =~ ^[0-9a-f]{40}$ ]] || fail "$file has no build ID"
    echo "lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  done
  echo "share/doc/$dbg_name"
}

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
for tool in wj2rv_quote_host wj2rv_feed_sim wj2rv_feed_dump wj2rv_stat; do expect_version "$stage/bin/$tool"; done
promtool check rules "$stage/share/$deb_name/wj2rv_level2.rules.yml" >/dev/null ||
  fail "promtool refuses the staged alerting rules"
objdump -T "$stage/$plugin_rel" | grep -q ' ZQT_InitExtHq$' ||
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
  "$stage/share/$deb_name/examples/zqtsvr.ini" >"$host_build/zqtsvr.ini"
in_netns feed_host "$stage/bin/wj2rv_feed_sim" "$host_build/zqtsvr.ini" \
  "$host_build/package_host" 10 || fail "the C host received no record of both markets"

echo "=== package: pkg-config"
# Plain paths under the prefix the packages install to, not ones relative
# to the file's own folder.
pc_var() { PKG_CONFIG_PATH=$stage/$libdir/pkgconfig pkg-config "$@" wj2rv_level2; }
pc_plugin=$(pc_var --variable=plugin)
pc_includedir=$(pc_var --variable=includedir)
pc_cflags=$(PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 pc_var --cflags | sed "s/ *$//")
pc_version=$(pc_var --modversion)
echo "plugin=$pc_plugin includedir=$pc_includedir cflags=$pc_cflags version=$pc_version"
[ "$pc_plugin" = "/usr/$plugin_rel" ] || fail "pkg-config's plugin is $pc_plugin"
[ "$pc_includedir" = /usr/include ] || fail "pkg-config's includedir is $pc_includedir"
[ "$pc_cflags" = -I/usr/include ] || fail "pkg-config's Cflags is $pc_cflags"
[ "$pc_version" = "$version" ] || fail "pkg-config's version is $pc_version"

echo "=== package: Debian packages"
deb=$(ls "$build"/packages/${deb_name}_"$version"-*.deb)
dev_deb=$(ls "$build"/packages/${dev_name}_"$version"-*.deb)
dbg_deb=$(ls "$build"/packages/${dbg_name}_"$version"-*.ddeb)
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends
dpkg-deb -f "$dev_deb" Package Version Architecture Depends
dpkg-deb -f "$dbg_deb" Package Version Architecture Section Depends
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "the Maintainer is not the one given"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libace* && $depends == *libc6* && $depends == *libpcap* ]] ||
  fail "Depends lacks what dpkg-shlibdeps finds: $depends"
[[ $(dpkg-deb -f "$dev_deb" Depends) == "$deb_name (= $version-"* ]] ||
  fail "$dev_name does not depend on this $deb_name"
[ "$(dpkg-deb -f "$dbg_deb" Depends)" = "$deb_name (= $(dpkg-deb -f "$deb" Version))" ] ||
  fail "$dbg_name does not depend on exactly this $deb_name"
deb_contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort; }
unpacked=$build/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
debug_files=$(dbgsym_files "$unpacked" | sort)
for pair in "$deb:runtime_files" "$dev_deb:dev_files" "$dbg_deb:debug_files"; do
  file=${pair%%:*}
  list=${pair##*:}
  want=${!list}
  got=$(deb_contents "$file")
  if [ "$got" != "$want" ]; then
    diff <(echo "$want") <(echo "$got") >&2 || true
    fail "$(basename "$file")'s files differ from the expected ones (< expected, > package)"
  fi
done
deb_files=$(deb_contents "$deb"; deb_contents "$dev_deb"; deb_contents "$dbg_deb")
deb_dirs=$( (dpkg-deb -c "$deb"; dpkg-deb -c "$dev_deb"; dpkg-deb -c "$dbg_deb") | awk '$1 ~ /^d/ {print $6}' |
  sed 's|^\.||; s|/$||' | grep . | sort -u || true)

# The distribution's checker: no error, no warning (overrides only in the
# packages' own files, each with its reason).
lintian --fail-on error,warning "$deb" "$dev_deb" "$dbg_deb" >"$build/lintian.txt" 2>&1 ||
  fail "lintian: $(cat "$build/lintian.txt")"
! grep -E '^[EW]: ' "$build/lintian.txt" || fail "lintian reported the lines above"
echo "lintian: 0 errors, 0 warnings"
# The pedantic and informational tags too, for the record: reported, not failed on.
lintian --pedantic -I "$deb" "$dev_deb" "$dbg_deb" 2>&1 |
  grep -v '^running with root privileges' | sed 's/^/lintian --pedantic -I: /' || true

dpkg-deb -x "$dev_deb" "$unpacked"
# Control flow protection is left out: Debian 12's own startup files
# (crt1.o, crti.o of libc6-dev) carry no IBT/SHSTK mark, so no program
# linked on it can have one, and its dpkg-buildflags does not ask for it.
elves=0
while read -r file; do
  if [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    hardening-check --nocfprotection "$file" >"$build/hardening.txt" ||
      fail "hardening-check: $(cat "$build/hardening.txt")"
    # Stripped as dh_strip strips: no symbol table, no debug information,
    # no compiler version strings.
    kept=$(readelf -S -W "$file" | grep -oE ' \.(comment|debug_[a-z_]+|zdebug_[a-z_]+|symtab) ' || true)
    [ -z "$kept" ] || fail "${file#"$unpacked"} keeps the sections" "$(xargs <<<"$kept")"
    elves=$((elves + 1))
  fi
done < <(find "$unpacked" -type f)
[ "$elves" -eq 5 ] || fail "$elves ELF files checked, not 5"
echo "hardening-check: all $elves ELF files pass; none keeps .comment, .symtab or a debug section"
# The sections every page has: a program's page its exit status and
# options, the plug-in's page its zqtsvr.ini keys.
page_sections() {
  case $1 in
    */man1/*) echo NAME SYNOPSIS DESCRIPTION OPTIONS EXIT_STATUS FILES ENVIRONMENT EXAMPLES SEE_ALSO ;;
    *) echo NAME SYNOPSIS DESCRIPTION ZQTSVR.INI FILES ENVIRONMENT EXAMPLES SEE_ALSO ;;
  esac
}
# CLI11's type tags and option notes, as its --help would show them.
type_tags='(^|[^[:alnum:]_])(TEXT|UINT|INT|FLOAT|NUMBER|BOOLEAN|REQUIRED)([^[:alnum:]_]|$)|Needs:|Excludes:'
pages=0
for page in "$unpacked"/usr/share/man/man*/*; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings -l $page: $warnings"
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in $(page_sections "$page"); do
    grep -qx "${section//_/ }" <<<"$rendered" || fail "$page renders without a ${section//_/ } section"
  done
  tags=$(grep -E "$type_tags" <<<"$rendered" || true)
  [ -z "$tags" ] || fail "$page shows type tags: $tags"
  pages=$((pages + 1))
done
[ "$pages" -eq 5 ] || fail "$pages man pages, not 5"
echo "man --warnings: $pages pages, no warning, every section, no type tag"
# Every path of the project's that the shipped documents, rules, examples and
# man pages name is one the packages install.
(dpkg-deb -c "$deb"; dpkg-deb -c "$dev_deb"; dpkg-deb -c "$dbg_deb") | awk '{print $6}' | sed 's|^\.||' >"$build/installed-paths.txt"
rendered=$build/rendered-man
rm -rf "$rendered"
mkdir -p "$rendered"
for page in "$unpacked"/usr/share/man/man*/*; do
  LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$page" 2>/dev/null >"$rendered/$(basename "$page" .gz).txt"
done
named_texts=("$unpacked/usr/share/doc/$deb_name"/*.md "$unpacked/usr/share/doc/$deb_name"/*/*.md
  "$unpacked/usr/share/$deb_name"/*.yml "$unpacked/usr/share/$deb_name"/examples/* "$rendered"/*.txt)
scripts/check-named-paths.sh "$build/installed-paths.txt" "${named_texts[@]}" >"$build/named-paths.txt" ||
  fail "documented paths the packages lack (above)"
tail -n1 "$build/named-paths.txt"
for package in "$deb" "$dev_deb" "$dbg_deb"; do
  control=$build/control-$(basename "$package" .deb)
  rm -rf "$control"
  dpkg-deb -e "$package" "$control"
  ! grep -l ldconfig "$control"/* || fail "$(basename "$package"): a maintainer script calls ldconfig"
done
echo "maintainer scripts: none calls ldconfig"

for package in "$deb_name" "$dev_name" "$dbg_name"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$'; then
    fail "$package is installed already: remove it first (dpkg -P $dbg_name $dev_name $deb_name)"
  fi
done
# The packages' folders this machine did not have: gone again after dpkg -r.
new_dirs=$(while read -r dir; do [ -e "$dir" ] || echo "$dir"; done <<<"$deb_dirs")
# The plug-in's files under /usr before the runs: none may be added.
usr_written() {
  find /usr \( -name 'wjudp*' -o -name 'zqtsvr.ini' \) -not -path '*/doc/*' \
    -not -path "*/share/$deb_name/examples/*" 2>/dev/null | sort
}
usr_before=$(usr_written)

installed=no
remove_packages() {
  [ "$installed" = yes ] || return 0
  installed=no
  as_root dpkg -r "$dbg_name" "$dev_name" "$deb_name" >/dev/null
}
session=""
cleanup() {
  remove_packages
  [ -z "$session" ] || as_root rm -rf "$session"
}
trap cleanup EXIT
installed=yes
as_root dpkg -i "$deb" "$dev_deb" "$dbg_deb" >/dev/null
for tool in wj2rv_quote_host wj2rv_feed_sim wj2rv_feed_dump wj2rv_stat; do expect_version "/usr/bin/$tool"; done

echo "=== package: the installed packages for a host's build"
pc_plugin=$(pkg-config --variable=plugin wj2rv_level2)
[ "$pc_plugin" = "/usr/$plugin_rel" ] && [ -f "$pc_plugin" ] || fail "installed pkg-config's plugin: $pc_plugin"
[ -f "$(pkg-config --variable=includedir wj2rv_level2)/wj2rv_level2.h" ] || fail "installed pkg-config: no header"
cmake -S "$source_dir/tests/e2e/package_host" -B "$build/package_host_installed" \
  -DWJ_PACKAGE_VERSION="$version" >"$build/package_host_installed.log" ||
  fail "find_package of the installed package: $(cat "$build/package_host_installed.log")"
grep -q "plug-in /usr/$plugin_rel\$" "$build/package_host_installed.log" ||
  fail "find_package gives another plug-in: $(grep wj2rv_level2 "$build/package_host_installed.log")"
rm -rf "$build/package_host_installed"
echo "find_package and pkg-config: /usr/$plugin_rel"

echo "=== package: the debug symbols of the installed plug-in"
plugin=/usr/$plugin_rel
kept=$(readelf -S -W "$plugin" | grep -oE ' \.(comment|debug_info) ' || true)
[ -z "$kept" ] || fail "the installed $plugin keeps the sections" "$(xargs <<<"$kept")"
echo "$plugin: no .debug_info, no .comment"
# gdb finds the debug information by the plug-in's build ID, in the debug
# package's /usr/lib/debug/.build-id/: the exported entry point resolves to a
# file of this checkout (paths relative to it, as dpkg-buildflags'
# -ffile-prefix-map records them) that defines it, and a line.
gdb_line() { gdb -nx -batch "$@" -ex 'info line ZQT_InitExtHq' "$plugin" 2>&1; }
line=$(gdb_line)
echo "gdb: $line"
[[ $line =~ ^Line\ [0-9]+\ of\ \"([^\"]+)\" ]] || fail "gdb gives no line of ZQT_InitExtHq: $line"
source_file=${BASH_REMATCH[1]}
grep -q 'ZQT_InitExtHq(' "$source_dir/$source_file" 2>/dev/null ||
  fail "gdb names $source_file, which is not this checkout's definition of ZQT_InitExtHq"
# Without the debug package's folder, no line: it came from there, not from
# the plug-in.
bare=$(gdb_line -iex 'set debug-file-directory /nonexistent')
[[ $bare == *"No line number information"* ]] || fail "gdb without the debug folder: $bare"
# With the checkout as its source folder, gdb lists the function.
gdb -nx -batch -ex "directory $source_dir" -ex 'list ZQT_InitExtHq' "$plugin" 2>&1 |
  grep -q 'ZQT_InitExtHq(' || fail "gdb lists no source of ZQT_InitExtHq from $source_dir"
echo "gdb: without $dbg_name no line; with the checkout as source folder it lists $source_file"

echo "=== package: an ordinary user runs the installed host"
# A home of nobody's own, outside /usr.
user_id=65534
session=$(mktemp -d /tmp/wj2rv-package.XXXXXX)
chmod 755 "$session"
home=$session/home
mkdir -p "$home"
# as_user COMMAND...: runs COMMAND as nobody from $home, with HOME=$home and
# a plain PATH, in a network namespace of its own, on its loopback only.
as_user() {
  as_root unshare --net -- bash -c 'ip link set lo up && cd "$1" && uid=$0 home=$1 && shift &&
    exec setpriv --reuid="$uid" --regid="$uid" --clear-groups \
      env -i HOME="$home" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 "$@"' "$user_id" "$home" "$@"
}
# The user's session: the host (the rest of the arguments) runs while
# wj2rv_feed_sim sends both markets with some malformed datagrams, so that the log
# and the recorder's dumps have something to take; with DUMP=yes, after two
# seconds, wj2rv_stat asks for a dump and reads the counters.
cat >"$session/run.sh" <<'EOF'
#!/bin/bash
dump=$1
shift
"$@" &
host=$!
wj2rv_feed_sim --quiet --rate 50 --duration 30 --bad-ratio 0.05 >/dev/null &
sender=$!
if [ "$dump" = yes ]; then
  sleep 2
  wj2rv_stat --dump >dump.txt 2>&1 || echo "wj2rv_stat --dump failed: $(cat dump.txt)"
  wj2rv_stat --once >once.txt 2>&1 || echo "wj2rv_stat --once failed: $(cat once.txt)"
fi
status=0
wait "$host" || status=$?
kill "$sender" 2>/dev/null
wait "$sender" 2>/dev/null
exit "$status"
EOF
chmod 755 "$session/run.sh"
# zqtsvr.ini with the recorder on and the lines given.
ini_with() {
  printf '[HQDATABASE_EX]\nWJ_UDP_RECORDER=256\n'
  [ $# -eq 0 ] || printf '%s\n' "$@"
}
# user_run NAME DUMP [VAR=VALUE...] -- HOST_ARGS...: one session as nobody,
# its output in $session/NAME.log; the host must receive both markets.
user_run() {
  local name=$1 dump=$2
  shift 2
  local vars=()
  while [ "$1" != -- ]; do
    vars+=("$1")
    shift
  done
  shift
  as_user env "${vars[@]}" "$session/run.sh" "$dump" /usr/bin/wj2rv_quote_host --quiet --for 5 "$@" \
    >"$session/$name.log" 2>&1 || fail "$name: the host failed: $(cat "$session/$name.log")"
  expect_received "$session/$name.log" >/dev/null
}
# expect_files DIR PATTERN...: each pattern matches a file in DIR.
expect_files() {
  local dir=$1 pattern
  shift
  for pattern in "$@"; do
    compgen -G "$dir/$pattern" >/dev/null || fail "no $pattern in $dir: $(ls -A "$dir")"
  done
}
# expect_line NAME TEXT: the session's output has a line with TEXT.
expect_line() {
  grep -qF -- "$2" "$session/$1.log" || fail "$1: no line '$2' in: $(cat "$session/$1.log")"
  echo "$1: $2"
}
user_dirs() {
  mkdir -p "$@"
  chown "$user_id:$user_id" "$@"
}

# WJ2RV_LEVEL2_DIR: zqtsvr.ini read there, everything written there; the
# installed wj2rv_stat looks there unasked, reads the counters and asks for
# a dump.
user_dirs "$home" "$home/feedcheck"
ini_with >"$home/feedcheck/zqtsvr.ini"
user_run variable yes WJ2RV_LEVEL2_DIR="$home/feedcheck" --
expect_files "$home/feedcheck" wjudp.log wjudp.stats 'wjudp-s?-*-operator_request.pcapng'
grep -q '^SH ' "$home/once.txt" || fail "wj2rv_stat --once: $(cat "$home/once.txt")"
grep -q 'operator_request.pcapng' "$home/dump.txt" || fail "wj2rv_stat --dump: $(cat "$home/dump.txt")"
echo "WJ2RV_LEVEL2_DIR: log, counters and dumps in the folder; wj2rv_stat read the counters and got $(grep -c pcapng "$home/dump.txt") dumps"

# --dir: the same, chosen on the command line.
user_dirs "$home/bydir"
ini_with >"$home/bydir/zqtsvr.ini"
user_run dir no -- --dir "$home/bydir"
expect_files "$home/bydir" wjudp.log wjudp.stats 'wjudp-s?-*.pcapng'
echo "--dir: log, counters and dumps in the folder"

# Neither: the installed host takes the current folder, the user's home.
rm -f "$home"/*.txt
ini_with >"$home/zqtsvr.ini"
user_run default no --
expect_line default "the plug-in's folder is the current one, $home"
expect_files "$home" wjudp.log wjudp.stats 'wjudp-s?-*.pcapng'
echo "default: log, counters and dumps in the current folder"

# The folder keys: each kind of file in its own folder, none in the
# plug-in's folder.
user_dirs "$home/keys" "$home/keys-log" "$home/keys-run" "$home/keys-dumps"
ini_with "WJ_UDP_LOG_DIR=$home/keys-log" "WJ_UDP_STATS_DIR=../keys-run" \
  "WJ_UDP_DUMP_DIR=$home/keys-dumps" >"$home/keys/zqtsvr.ini"
user_run keys no WJ2RV_LEVEL2_DIR="$home/keys" --
expect_files "$home/keys-log" wjudp.log
expect_files "$home/keys-run" wjudp.stats
expect_files "$home/keys-dumps" 'wjudp-s?-*.pcapng'
[ "$(ls -A "$home/keys")" = zqtsvr.ini ] || fail "files left in the plug-in's folder: $(ls -A "$home/keys")"
echo "WJ_UDP_LOG_DIR, WJ_UDP_STATS_DIR, WJ_UDP_DUMP_DIR: each file in its folder"

# Bad values: each gives its line, and reception goes on.
user_dirs "$home/bad"
mkdir -p "$home/locked" # root's: nobody cannot write in it
touch "$home/a-file"
for kind in missing file locked; do
  case $kind in
    missing) value=$home/no-such-folder why="no such folder" ;;
    file) value=$home/a-file why="not a folder" ;;
    locked) value=$home/locked why="" ;;
  esac
  ini_with "WJ_UDP_LOG_DIR=$value" "WJ_UDP_STATS_DIR=$value" "WJ_UDP_DUMP_DIR=$value" \
    >"$home/bad/zqtsvr.ini"
  user_run "bad-$kind" no WJ2RV_LEVEL2_DIR="$home/bad" --
  if [ -n "$why" ]; then
    expect_line "bad-$kind" "WJ_UDP_LOG_DIR=$value: $why; the plug-in's folder is used for wjudp.log"
    expect_line "bad-$kind" "WJ_UDP_STATS_DIR=$value: $why; the plug-in's folder is used for wjudp.stats"
    expect_line "bad-$kind" "WJ_UDP_DUMP_DIR=$value: $why; the plug-in's folder is used for the dumps"
    expect_files "$home/bad" wjudp.log wjudp.stats 'wjudp-s?-*.pcapng'
  else
    expect_line "bad-$kind" "$value/wjudp.stats: Permission denied"
    expect_line "bad-$kind" "$value/wjudp.log: Permission denied"
    expect_line "bad-$kind" "Permission denied; flight recorder dump not written"
    [ -z "$(ls -A "$value")" ] || fail "files in the unwritable folder: $(ls -A "$value")"
  fi
  rm -f "$home/bad"/wjudp*
done
# A variable that names no folder: one line, and the host's own folder,
# /usr/bin, which nobody may not write in.
user_run bad-variable no WJ2RV_LEVEL2_DIR="$home/no-such-folder" --
expect_line bad-variable "WJ2RV_LEVEL2_DIR=$home/no-such-folder: no such folder; the host program's folder is used instead"
expect_line bad-variable "/usr/bin/wjudp.stats: Permission denied"

usr_after=$(usr_written)
[ "$usr_after" = "$usr_before" ] || fail "written under /usr: $(comm -13 <(echo "$usr_before") <(echo "$usr_after"))"
echo "nothing written under /usr"

# Wireshark's global Lua folder holds the dissector: tshark decodes with it unasked.
/usr/bin/wj2rv_feed_sim --quiet --pcap "$build/deb_feed.pcap" --count 4 --seed 1 >/dev/null
ids=$(tshark -r "$build/deb_feed.pcap" -T fields -e wj2rv.id 2>/dev/null | grep -c . || true)
[ "$ids" -gt 0 ] || fail "tshark did not decode the capture with the installed dissector"
echo "tshark: $ids datagrams decoded by the installed dissector"

echo "=== package: remove and purge"
remove_packages
# What dpkg still keeps of a removed package (its conffiles' record) goes
# with the purge.
for package in "$dbg_name" "$dev_name" "$deb_name"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'config-files$'; then
    as_root dpkg -P "$package" >/dev/null
  fi
done
for package in "$deb_name" "$dev_name" "$dbg_name"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] ||
    fail "$package still known to dpkg after dpkg -P ($status)"
done
left=$(while read -r file; do [ ! -e "/usr/$file" ] && [ ! -L "/usr/$file" ] || echo "/usr/$file"; done <<<"$deb_files"
  while read -r dir; do [ -z "$dir" ] || [ ! -e "$dir" ] || echo "$dir/"; done <<<"$new_dirs")
[ -z "$left" ] || fail "left after dpkg -r and -P: $left"
echo "dpkg -r, -P: none of their $(wc -l <<<"$deb_files") files and $(grep -c . <<<"$new_dirs" || true) folders left"

# The maintainer is a value the package build requires.
cmake "$build" -DWJ_PACKAGE_MAINTAINER= >/dev/null
if (cd "$build" && cpack -G DEB >"$build/cpack-unmaintained.log" 2>&1); then
  fail "cpack made packages without a maintainer"
fi
grep -q 'WJ_PACKAGE_MAINTAINER' "$build/cpack-unmaintained.log" ||
  fail "cpack without a maintainer: $(cat "$build/cpack-unmaintained.log")"
cmake "$build" -DWJ_PACKAGE_MAINTAINER="$maintainer" >/dev/null
echo "cpack: no package without a maintainer"
# Nor without the debug information the debug-symbols package is made of.
cxxflags=$(cache_value CMAKE_CXX_FLAGS)
cmake "$build" -DCMAKE_CXX_FLAGS="$(sed -E 's/(^| )-g( |$)/ /' <<<"$cxxflags")" >/dev/null
if (cd "$build" && cpack -G DEB >"$build/cpack-no-debug-info.log" 2>&1); then
  fail "cpack made packages from a build without -g"
fi
grep -q -- "-g in CXXFLAGS" "$build/cpack-no-debug-info.log" ||
  fail "cpack without -g: $(cat "$build/cpack-no-debug-info.log")"
cmake "$build" -DCMAKE_CXX_FLAGS="$cxxflags" >/dev/null
echo "cpack: no package without debug information"
echo "=== package: all passed ($(basename "$deb"), $(basename "$dev_deb"), $(basename "$dbg_deb"))"
