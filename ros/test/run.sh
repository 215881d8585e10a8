#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the node's own virtual environment (the pinned ROS 2 Jazzy wheels, the tarvik
# module from this repository, tarvik_ros) and runs the node's tests against bno055-sim.
# As root the tests run in a network namespace with only loopback up, so DDS traffic
# cannot leave the machine whatever the DDS settings.
#
#   bash ros/test/run.sh [pytest arguments...]
#   bash ros/test/run.sh --prepare    only the venv and its pinned wheels (downloads, little
#                                     CPU: scripts/test.sh runs it while it compiles)
#
# Environment: TARVIK_SIM (the simulator; default build/tools/bno055-sim/bno055-sim),
# TARVIK_ROS_VENV (default build-ros/venv), TARVIK_ROS_PYTHON (interpreter for the venv),
# TARVIK_WHEEL_DIR (a folder holding a tarvik wheel built from this repository).
# Exits 0 with a "skipped:" line when /dev/fuse is missing (a machine without FUSE), and
# fails when the simulator is missing (a build that did not make it ran no test).
set -euo pipefail
prepare_only=0
if [ "${1:-}" = "--prepare" ]; then
  prepare_only=1
  shift
fi
package=$(cd "$(dirname "$0")/.." && pwd)
root=$(dirname "$package")
venv=${TARVIK_ROS_VENV:-$root/build-ros/venv}
sim=${TARVIK_SIM:-$root/build/tools/bno055-sim/bno055-sim}

if [ "$prepare_only" -eq 0 ] && [ ! -e /dev/fuse ]; then
  echo "skipped: /dev/fuse is missing; the node's tests need the virtual chip's FUSE i2c-dev file"
  exit 0
fi
if [ "$prepare_only" -eq 0 ] && [ ! -x "$sim" ]; then
  echo "$sim is missing: no test ran; build it with cmake --build build --target bno055-sim" >&2
  exit 1
fi

# The Jazzy wheels exist for CPython 3.10 to 3.13.
pick_python() {
  local candidate
  for candidate in ${TARVIK_ROS_PYTHON:-} python3 python3.12 python3.11 python3.13 python3.10 /usr/bin/python3; do
    command -v "$candidate" >/dev/null 2>&1 || continue
    if "$candidate" -c 'import sys, venv, ensurepip
sys.exit(not (3, 10) <= sys.version_info[:2] <= (3, 13))' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

export QUIET_LOG=${QUIET_LOG:-$root/build-logs/ros-venv.log}
# shellcheck source=../../scripts/quiet_step.sh
source "$root/scripts/quiet_step.sh"
if [ ! -x "$venv/bin/python" ]; then
  python=$(pick_python) || {
    echo "no CPython 3.10 to 3.13 with venv found; set TARVIK_ROS_PYTHON" >&2
    exit 1
  }
  quiet_step "venv for the node ($("$python" --version))" "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip install --disable-pip-version-check)
quiet_step "pinned ROS 2 Jazzy wheels" "${pip[@]}" -r "$package/requirements.txt" "pytest>=7"
quiet_step "colcon" "${pip[@]}" -r "$package/requirements-colcon.txt"
[ "$prepare_only" -eq 1 ] && exit 0
# The module compiles here; ccache (when present) makes repeated builds cheap.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# A wheel already built from this repository (TARVIK_WHEEL_DIR, set by scripts/test.sh)
# saves compiling the module again; pip takes it only if it fits this venv's Python.
if [ -n "${TARVIK_WHEEL_DIR:-}" ] &&
  "${pip[@]}" -q --force-reinstall --no-index --no-deps --find-links "$TARVIK_WHEEL_DIR" tarvik \
    >/dev/null 2>&1; then
  echo "tarvik module from this repository… the wheel in $TARVIK_WHEEL_DIR"
else
  quiet_step "tarvik module from this repository" "${pip[@]}" "$root"
fi
quiet_step "tarvik_ros" "${pip[@]}" --no-deps "$package"

# The package as a ROS 2 workspace builds it; a test runs the node from this install space.
workspace=$root/build-ros/colcon
rm -rf "$workspace/build" "$workspace/install" "$workspace/log"
mkdir -p "$workspace"
quiet_step "colcon build of tarvik_ros" \
  sh -c 'cd "$1" && exec "$2/bin/colcon" build --base-paths "$3"' colcon "$workspace" "$venv" "$package"
export TARVIK_ROS_COLCON_INSTALL=$workspace/install

export TARVIK_SIM=$sim
export ROS_AUTOMATIC_DISCOVERY_RANGE=LOCALHOST
ROS_LOG_DIR=$(mktemp -d /tmp/tarvik-ros-log-XXXXXX)
export ROS_LOG_DIR
trap 'rm -rf "$ROS_LOG_DIR"' EXIT
# Run from the package folder so pytest takes its settings from ros/pyproject.toml and
# imports tarvik_ros from the venv, not from the source tree.
cd "$package/test"
tests=("$venv/bin/python" -m pytest -c "$package/pyproject.toml" --rootdir "$package" -p no:cacheprovider "$package/test" "$@")
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' tests "${tests[@]}"
else
  echo "note: no network namespace (not root?); ROS_AUTOMATIC_DISCOVERY_RANGE=LOCALHOST keeps DDS local"
  "${tests[@]}"
fi
