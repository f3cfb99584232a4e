#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need on Debian 12,
# when missing: the MinGW-w64 cross compiler (POSIX threads variant), Wine
# (64-bit), icoutils (wrestool, which scripts/pe-version.sh reads version
# resources with), and what `apt-get source` needs to fetch ACE's source
# package, including a deb-src entry for this machine's Debian suite. Runs
# apt-get through sudo when not run as root. Safe to run again.
set -euo pipefail
. "$(dirname "$0")/apt.sh"

packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64
  icoutils
  perl make dpkg-dev xz-utils
)

# Source entries: apt-cache showsrc prints a Version line once apt knows
# the source package.
if ! apt-cache showsrc libace-dev 2>/dev/null | grep -q '^Version:'; then
  . /etc/os-release
  suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
  list=/etc/apt/sources.list.d/wj2rv-debian-src.sources
  if [ ! -f "$list" ]; then
    echo "Adding $list (deb-src for $suite)"
    as_root tee "$list" >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  apt_update
fi

apt_install_missing "${packages[@]}"
