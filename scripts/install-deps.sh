#!/usr/bin/env bash
# Installs every Debian package that building and testing Vyr needs. Safe to
# run while another package installation is going on: it waits for it.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev openssl libcurl4-openssl-dev libzstd-dev zstd
  libplist-dev libicu-dev libcpp-httplib-dev libbrotli-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus
  python3 python3-cryptography python3-secretstorage nodejs chromium
  util-linux strace curl procps tmux
  libglib2.0-dev libnotify-dev desktop-file-utils python3-dbus python3-gi dbus-bin
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev librsvg2-common xvfb xauth x11-utils iproute2
)
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing_packages() {
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
}

missing_packages
[ ${#missing[@]} -eq 0 ] && exit 0

# Two runs of this script wait for each other (the second then finds the
# packages installed); apt itself waits up to ten minutes for the package
# manager's locks held by anything else.
lock_file=${TMPDIR:-/tmp}/vyr-install-deps.lock
touch "$lock_file" 2>/dev/null || true
exec 9<"$lock_file"
flock 9
missing_packages
[ ${#missing[@]} -eq 0 ] && exit 0

apt_get() {
  local attempt
  for attempt in 1 2 3 4 5; do
    if "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 "$@"; then
      return 0
    fi
    # A lock apt does not wait for (the package lists' in some versions).
    echo "apt-get $1 failed (attempt $attempt); retrying in 15 s" >&2
    sleep 15
  done
  return 1
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
