#!/usr/bin/env bash
# Cross-builds ACE for 64-bit Windows with Debian's MinGW-w64 compiler, from
# Debian's own ACE source package, as a static library, once per source
# version. Prints the ACE root (headers in it, lib/libACE.a) as its last line.
#
#   scripts/windows-ace.sh [CACHE_DIR]
#
# CACHE_DIR defaults to $WJ_ACE_CACHE, else /var/cache/wj2rv when run as
# root, else ${XDG_CACHE_HOME:-$HOME/.cache}/wj2rv. The build lives in
# CACHE_DIR/ace-mingw-<upstream version>; its stamp file holds the Debian
# source version and the compiler it was built with, and a build whose stamp
# matches is reused as it is.
#
# Needs: x86_64-w64-mingw32-g++-posix, perl, make, dpkg-dev and a deb-src
# entry for this Debian suite (scripts/windows-deps.sh provides them).
set -euo pipefail

if [ -n "${1:-}" ]; then
  cache=$1
elif [ -n "${WJ_ACE_CACHE:-}" ]; then
  cache=$WJ_ACE_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/wj2rv
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/wj2rv
fi

cross=x86_64-w64-mingw32-
cxx=${cross}g++-posix
cc=${cross}gcc-posix
jobs=${WJ_JOBS:-$(nproc)}

# The version apt-get source fetches: the candidate of the binary package
# this machine's Linux build uses, so both builds share ACE's version.
src_version=$(apt-cache showsrc libace-dev 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1)
if [ -z "$src_version" ]; then
  echo "windows-ace: no source package for libace-dev (is there a deb-src entry?)" >&2
  exit 1
fi
upstream=${src_version%%+*}
upstream=${upstream%%-*}
root_dir=$cache/ace-mingw-$upstream
stamp="ace ${src_version}; $($cxx -dumpfullversion 2>/dev/null || $cxx -dumpversion); static"

if [ -f "$root_dir/stamp" ] && [ "$(cat "$root_dir/stamp")" = "$stamp" ] &&
  [ -f "$root_dir/src/lib/libACE.a" ]; then
  echo "windows-ace: reusing $root_dir ($stamp)" >&2
  echo "$root_dir/src"
  exit 0
fi

echo "windows-ace: building ACE $src_version for Windows in $root_dir" >&2
rm -rf "$root_dir"
mkdir -p "$root_dir/fetch"
(
  cd "$root_dir/fetch"
  # Only the source is needed: no build dependencies, no signature check
  # beyond apt's own of the archive's index.
  apt-get source -qq --only-source "ace=$src_version" >&2
)
unpacked=$(find "$root_dir/fetch" -mindepth 1 -maxdepth 1 -type d -name 'ace-*' | head -n1)
[ -n "$unpacked" ] || {
  echo "windows-ace: apt-get source left no ace-* directory" >&2
  exit 1
}
mv "$unpacked" "$root_dir/src"
rm -rf "$root_dir/fetch"

export ACE_ROOT=$root_dir/src
export MPC_ROOT=$ACE_ROOT/MPC

cat >"$ACE_ROOT/ace/config.h" <<'EOF'
// Windows (MinGW-w64) configuration of this static ACE build.
#include "ace/config-win32.h"
EOF

cat >"$ACE_ROOT/include/makeinclude/platform_macros.GNU" <<EOF
CROSS_COMPILE = $cross
static_libs_only = 1
debug = 0
optimize = 1
inline = 1
include \$(ACE_ROOT)/include/makeinclude/platform_mingw32.GNU
# The POSIX-threads variant: the one whose libstdc++ the plug-in links.
CC = $cc
CXX = $cxx
DLD = \$(CXX)
LD = \$(CXX)
EOF

# The ACE library's own project only, not the whole workspace; the compiler
# lines go to build.log, shown in part should the build fail.
if ! (
  cd "$ACE_ROOT/ace" &&
    perl "$ACE_ROOT/bin/mpc.pl" -type gnuace -noreldefs ace.mpc &&
    make -j"$jobs" -f GNUmakefile.ACE
) >"$root_dir/build.log" 2>&1; then
  tail -n 40 "$root_dir/build.log" >&2
  echo "windows-ace: the build failed; see $root_dir/build.log" >&2
  exit 1
fi
[ -f "$ACE_ROOT/lib/libACE.a" ] || {
  echo "windows-ace: the build made no lib/libACE.a" >&2
  exit 1
}
echo "$stamp" >"$root_dir/stamp"
echo "windows-ace: done" >&2
echo "$ACE_ROOT"
