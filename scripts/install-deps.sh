#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libtorrent-rasterbar-dev libboost1.74-dev libboost-system1.74-dev
  libcurl4-openssl-dev libssl-dev openssl libsqlite3-dev sqlite3
  nlohmann-json3-dev libfmt-dev zlib1g-dev
  libnice-dev libusrsctp-dev libglib2.0-dev
  libgtest-dev libgmock-dev googletest
  iproute2 procps python3 xdg-utils
  chromium coturn
  clang-14 libclang-rt-14-dev
  ccache ninja-build lld
)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The WebSocket tracker server the tests start (npm package bittorrent-tracker,
# pinned by its lockfile). Node is preinstalled on most machines; Debian's
# nodejs when it is not. Install scripts are skipped: the server needs none
# (they only build the package's WebRTC client, unused here).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
tracker_dir="$(dirname "$0")/../tools/ws-tracker"
if [ ! -d "$tracker_dir/node_modules/bittorrent-tracker" ]; then
  (cd "$tracker_dir" && npm ci --ignore-scripts --no-audit --no-fund --silent)
fi
