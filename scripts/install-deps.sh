#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when missing.
set -euo pipefail
. "$(dirname "$0")/apt.sh"

packages=(
  build-essential cmake pkg-config
  libace-dev
  libpcap-dev libcli11-dev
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

apt_install_missing "${packages[@]}"
