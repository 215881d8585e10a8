#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: live orientation from the virtual chip through the Python module.
# Installs only what the demo needs, builds the virtual chip's tool and the module in one
# CMake build (the driver is compiled once for both), then runs
# examples/python/orientation.py against a virtual i2c-dev device. One line per step; the
# full output of each goes to build-logs/demo.log and is shown only when a step fails.
# `pip install .` installs the same module (with the bno055 command) for good.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-5}
export QUIET_LOG=$root/build-logs/demo.log
source scripts/quiet_step.sh
source scripts/build_options.sh

bash scripts/setup.sh demo
venv="$root/build-python/venv"
[ -x "$venv/bin/python" ] || quiet_step "creating the Python environment" python3 -m venv "$venv"
# The pinned pybind11, as pyproject.toml builds the wheel with.
quiet_step "installing $(pybind11_pin) into it" "$venv/bin/pip" install -q "$(pybind11_pin)"

# The main build's options (the tests reuse its objects), less what the demo does not run.
mapfile -t python_options < <(python_build_options "$venv")
quiet_step "configuring the build" \
  cmake -S . -B build "${main_build_options[@]}" "${python_options[@]}" \
  -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=OFF -DTARVIK_BUILD_EXAMPLES=OFF \
  -DTARVIK_BUILD_TOOL=OFF
quiet_step "building the virtual chip (bno055-sim) and the Python module tarvik" \
  cmake --build build -j "$(nproc)" --target bno055-sim tarvik_python

device=$(mktemp -u /tmp/tarvik-i2c-XXXXXX)
echo "live orientation from the virtual chip at $device (turning at 20, 10, 45 °/s):"
export PYTHONPATH="$root/build/python${PYTHONPATH:+:$PYTHONPATH}"
exec build/tools/bno055-sim/bno055-sim run --i2c "$device" --motion 20,10,45 -- \
  "$venv/bin/python" examples/python/orientation.py --i2c "$device" --duration "$seconds"
