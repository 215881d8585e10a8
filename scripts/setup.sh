#!/usr/bin/env bash
# Installs what building and testing tarvik needs on a fresh Debian machine.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libfuse3-dev fuse3 libcli11-dev binutils python3-venv
  clang libclang-rt-14-dev libfuzzer-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
