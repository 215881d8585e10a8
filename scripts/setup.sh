#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing tarvik needs on a fresh Debian machine. One line per
# step; the package manager's output goes to build-logs/setup.log, shown only on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
export QUIET_LOG=${QUIET_LOG:-$PWD/build-logs/setup.log}
source scripts/quiet_step.sh

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev googletest libfuse3-dev fuse3 libcli11-dev nlohmann-json3-dev binutils python3-venv
  groff-base clang libclang-rt-14-dev libfuzzer-14-dev iproute2 libc++-dev libc++abi-dev
  libcpp-httplib-dev chromium chromium-driver)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "build tools: all ${#packages[@]} Debian packages are installed"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
quiet_step "updating the Debian package lists" $SUDO apt-get update
quiet_step "installing build tools (${missing[*]})" \
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
