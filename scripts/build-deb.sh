#!/usr/bin/env bash
# Builds the Debian packages, wj2rv-level2 and wj2rv-level2-dev, and the
# debug symbols of the first, wj2rv-level2-dbgsym (a .ddeb), as Debian
# builds its own: prefix /usr, the distribution's build flags from
# dpkg-buildflags (-g among them) with every hardening feature (fortify,
# stack protector, full RELRO, immediate binding), the maintainer given.
#
#   scripts/build-deb.sh "Name <address>" [BUILD_DIR]    (default: build/package)
#
# The packages land in BUILD_DIR/packages.
set -euo pipefail
shopt -s inherit_errexit 2>/dev/null || true
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/build-deb.sh \"Name <address>\" [BUILD_DIR]" >&2
  exit 2
fi
maintainer=$1
build=$(realpath -m "${2:-build/package}")
jobs=${WJ_JOBS:-$(nproc)}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flag() { dpkg-buildflags --get "$1"; }
# CMake has no CPPFLAGS: the preprocessor's flags go with the compiler's.
cxxflags="$(flag CXXFLAGS) $(flag CPPFLAGS)"
ldflags=$(flag LDFLAGS)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DWJ_BUILD_TESTS=OFF -DWJ_BUILD_BENCHMARKS=OFF -DWJ_BUILD_FUZZERS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DWJ_PACKAGE_MAINTAINER="$maintainer" >/dev/null
cmake --build "$build" -j"$jobs"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/packages/*.deb "$build"/packages/*.ddeb
