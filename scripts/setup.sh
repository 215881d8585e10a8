#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages tarvik needs on a fresh machine. One line per step; the
# package manager's output goes to build-logs/setup.log, shown only on failure.
#
#   scripts/setup.sh         everything the test suites need (compilers, sanitizer and
#                            fuzzer runtimes, libc++, the browser for the live view...)
#   scripts/setup.sh demo    only what the demo builds and runs: the virtual chip (FUSE,
#                            CLI11) and the Python module
set -euo pipefail
cd "$(dirname "$0")/.."
export QUIET_LOG=${QUIET_LOG:-$PWD/build-logs/setup.log}
source scripts/quiet_step.sh

demo_packages=(cmake g++ make pkg-config libfuse3-dev fuse3 libcli11-dev)
test_packages=(libgtest-dev libgmock-dev googletest nlohmann-json3-dev binutils
  groff-base clang lld libclang-rt-14-dev libfuzzer-14-dev iproute2 libc++-dev libc++abi-dev
  libcpp-httplib-dev chromium chromium-driver ccache i2c-tools)
case "${1:-all}" in
  demo) packages=("${demo_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [demo|all]" >&2
    exit 2
    ;;
esac
# A Python without venv (Debian's own python3) needs python3-venv; pyenv's and most
# others carry it.
python3 -c 'import venv, ensurepip' 2>/dev/null || packages+=(python3-venv)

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
