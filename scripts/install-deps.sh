#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when missing.
#
#   scripts/install-deps.sh [--demo] [--list]
#
# --demo: only what the demo builds with (its build has no tests,
#         benchmarks or fuzzers): a C++ compiler, make, CMake, pkg-config and
#         the libraries the plug-in and its tools link.
# --list: print the packages, one a line, and install nothing.
set -euo pipefail
. "$(dirname "$0")/apt.sh"

# The plug-in and its four tools: g++ and make rather than build-essential,
# whose dpkg-dev brings Perl along.
demo_packages=(
  g++ make cmake pkg-config
  libace-dev
  libpcap-dev libcli11-dev
)
# Beside those, the tests, benchmarks, fuzzers, man pages and packages.
test_packages=(
  build-essential
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  iproute2 binutils
  tshark
  prometheus prometheus-node-exporter systemd
  nagios4-core
  help2man man-db
  dpkg-dev lintian devscripts
  gdb
)

demo=no
list=no
for arg in "$@"; do
  case "$arg" in
    --demo) demo=yes ;;
    --list) list=yes ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-deps: unknown argument '$arg' (see --help)" >&2; exit 2 ;;
  esac
done

packages=("${demo_packages[@]}")
[ "$demo" = yes ] || packages+=("${test_packages[@]}")
if [ "$list" = yes ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
apt_install_missing "${packages[@]}"
