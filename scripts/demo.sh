#!/usr/bin/env bash
# The main job: live orientation from the virtual chip through the Python module.
# Installs what is needed, builds the virtual chip's tool and the module, then runs
# examples/python/orientation.py against a virtual i2c-dev device.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-5}

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target bno055-sim >/dev/null

venv="$root/build-python/venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/pip" install -q "$root"

device=$(mktemp -u /tmp/tarvik-i2c-XXXXXX)
exec build/tools/bno055-sim/bno055-sim run --i2c "$device" --motion 20,10,45 -- \
  "$venv/bin/python" examples/python/orientation.py --device "$device" --seconds "$seconds"
