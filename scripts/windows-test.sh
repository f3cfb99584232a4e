#!/usr/bin/env bash
# The Windows leg: cross-builds the plug-in (wj2rv_level2.dll) and wj2rv_quote_host.exe
# for 64-bit Windows with MinGW-w64 against ACE's default IOCP Proactor,
# checks the DLL's export table, packs the ZIP (cpack) and checks its files,
# their version resources and imports, and its documents and notices against
# what the linker put into each file (scripts/windows-zip-check.sh list),
# runs the end-to-end scenarios against the build under Wine (the same test
# programs as the Linux leg, in Wine mode), compares the POSIX profile reader
# with GetPrivateProfileIntA/StringA under Wine (profile_probe.exe,
# profile_wine_test), then runs the ZIP's own wj2rv_quote_host.exe
# (scripts/windows-zip-check.sh).
#
#   scripts/windows-test.sh [--build-only | --tests-only] [BUILD_ROOT]
#
# BUILD_ROOT defaults to build/windows. --build-only stops after the builds
# and the ZIP's file list, --tests-only runs the rest against those builds
# (scripts/test.sh runs the builds while other tests run).
#
# BUILD_ROOT/cross     the Windows build (bin/wj2rv_level2.dll, bin/wj2rv_quote_host.exe)
# BUILD_ROOT/host      the Linux test programs that drive it
# BUILD_ROOT/wine      the Wine prefix, made afresh on each run
# BUILD_ROOT/zip       the ZIP (BUILD_ROOT/cross/packages/*.zip) unpacked
# ACE is built once into a cache outside the clone (see scripts/windows-ace.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
steps=all
case "${1:-}" in
  --build-only) steps=build; shift ;;
  --tests-only) steps=tests; shift ;;
esac
root=$(realpath -m "${1:-build/windows}")
jobs=${WJ_JOBS:-$(nproc)}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
objdump=x86_64-w64-mingw32-objdump
bin=$root/cross/bin

build() {
  scripts/install-deps.sh
  scripts/windows-deps.sh

  echo "=== windows: ACE"
  local ace_root
  ace_root=$(WJ_JOBS=$jobs scripts/windows-ace.sh | tail -n1)

  echo "=== windows: cross-build wj2rv_level2.dll and wj2rv_quote_host.exe"
  cmake -S "$source_dir" --preset windows -B "$root/cross" -DACE_ROOT="$ace_root" >/dev/null
  cmake --build "$root/cross" -j"$jobs" --target wj2rv_level2 wj2rv_quote_host wj2rv_stat profile_probe \
    recorder_probe ace_host

  # Exactly one export, by its plain name.
  local exports
  exports=$($objdump -p "$bin/wj2rv_level2.dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p')
  if [ "$exports" != "ZQT_InitExtHq" ]; then
    echo "wj2rv_level2.dll exports [${exports//$'\n'/, }], not exactly ZQT_InitExtHq" >&2
    exit 1
  fi
  echo "wj2rv_level2.dll exports: $exports"

  echo "=== windows: ZIP package"
  rm -rf "$root/cross/packages"
  (cd "$root/cross" && cpack -G ZIP >/dev/null)
  scripts/windows-zip-check.sh list "$(ls "$root"/cross/packages/wj2rv_level2-*-win64.zip)" "$root/cross"

  echo "=== windows: Linux test programs driving the Windows host"
  cmake -S "$source_dir" --preset windows-host -B "$root/host" \
    -DWJ_WINDOWS_BIN="$bin" -DWJ_WINEPREFIX="$root/wine" >/dev/null
  cmake --build "$root/host" -j"$jobs" --target \
    plugin_entry_e2e_test plugin_entry_default_ports_test receiver_e2e_test delivery_e2e_test \
    stats_e2e_test profile_wine_test recorder_wine_test wj2rv_feed_sim exit_e2e_test wj2rv_stat \
    multicast_e2e_test recorder_e2e_test faults_default_ports_test ace_guest_e2e_test \
    log_bound_e2e_test config_e2e_test
}

# The Wine leg runs in a network namespace of its own (loopback only), with
# the wineserver that owns its sockets: the multicast tests join groups and
# add loopback addresses there, never on the machine's interfaces.
tests_under_wine() {
  local zip netns=(unshare --net)
  zip=$(ls "$root"/cross/packages/wj2rv_level2-*-win64.zip)
  [ "$(id -u)" -eq 0 ] || netns=(unshare --net --map-root-user)
  WJ_OUTER_NETNS=$(stat -L -c %i /proc/self/ns/net) \
    "${netns[@]}" scripts/windows-wine-leg.sh "$root" "$zip" "$jobs"
}

[ "$steps" = tests ] || build
[ "$steps" = build ] || tests_under_wine
