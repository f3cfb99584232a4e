# Sourced by the scripts that install Debian packages (install-deps.sh,
# windows-deps.sh, bench/run_loopback.sh): apt-get as root, or through sudo
# when not run as root; at most one `apt-get update` a run; only the packages
# that are missing installed.

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

wj_apt_updated=0
apt_update() {
  [ "$wj_apt_updated" -eq 1 ] || as_root apt-get update -qq
  wj_apt_updated=1
}

# apt_install_missing PACKAGE...: installs those not installed yet.
apt_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  apt_update
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
