#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: live orientation from the virtual chip through the Python module.
# Installs what is needed, builds the virtual chip's tool and the module, then runs
# examples/python/orientation.py against a virtual i2c-dev device. One line per step; the
# full output of each goes to build-logs/demo.log and is shown only when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-5}
export QUIET_LOG=$root/build-logs/demo.log
source scripts/quiet_step.sh

bash scripts/setup.sh
quiet_step "configuring the build" \
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=OFF
quiet_step "building the virtual chip (bno055-sim)" \
  cmake --build build -j "$(nproc)" --target bno055-sim

venv="$root/build-python/venv"
[ -x "$venv/bin/python" ] || quiet_step "creating the Python environment" python3 -m venv "$venv"
quiet_step "building and installing the Python module tarvik" "$venv/bin/pip" install "$root"

device=$(mktemp -u /tmp/tarvik-i2c-XXXXXX)
echo "live orientation from the virtual chip at $device (turning at 20, 10, 45 °/s):"
exec build/tools/bno055-sim/bno055-sim run --i2c "$device" --motion 20,10,45 -- \
  "$venv/bin/python" examples/python/orientation.py --i2c "$device" --duration "$seconds"
