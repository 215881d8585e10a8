#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test suite of tarvik: the C++ suites in a normal build, again under
# AddressSanitizer + UndefinedBehaviorSanitizer and (the threaded ones) under
# ThreadSanitizer, the C example against the virtual chip, a short run of every fuzz
# target, the C++ suites once more built with clang and libc++ (with AddressSanitizer +
# UndefinedBehaviorSanitizer), the Python suite, the bno055 tool's suites (its live view in
# headless Chromium) and the ROS 2 node's suite.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
failed=()

stage() { printf '\n==== %s\n' "$*"; }
run() {
  local name=$1
  shift
  if "$@"; then
    printf -- '---- %s: ok\n' "$name"
  else
    printf -- '---- %s: FAILED\n' "$name"
    failed+=("$name")
  fi
}

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs"
}

build_googletest() {  # build_googletest DIR CXX_FLAGS: GoogleTest from source into DIR/googletest-prefix
  local dir=$1 flags=$2
  cmake -S /usr/src/googletest -B "$dir/googletest" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" >/dev/null &&
    cmake --build "$dir/googletest" -j "$jobs" >/dev/null &&
    cmake --install "$dir/googletest" --prefix "$dir/googletest-prefix" >/dev/null
}

stage "C++ suites"
run "build" build build
run "ctest" ctest --test-dir build --output-on-failure --timeout 600 -j "$jobs"

stage "Installed library, CMake package and pkg-config file"
run "install" bash tests/install/check_install.sh build

stage "C example against the virtual chip"
sim="$root/build/tools/bno055-sim/bno055-sim"
if [ -x "$sim" ] && [ -x build/examples/c/orientation ] && [ -e /dev/fuse ]; then
  dev=$(mktemp -u /tmp/tarvik-i2c-XXXXXX)
  run "c-example" timeout 120 "$sim" run --i2c "$dev" --calibrated -- build/examples/c/orientation "$dev"
else
  echo "skipped: bno055-sim, the C example or /dev/fuse is missing"
fi

stage "Short fault soak over I2C (the 10-minute runs: bench/soak/README.md)"
if [ -x build/bench/soak/bench_soak ] && [ -e /dev/fuse ]; then
  # Exit status 3: FUSE or a mount namespace is not available here.
  soak_short() {
    bash bench/soak/run_soak.sh i2c --duration 25 --seed 7 --out build/soak >/dev/null
    local status=$?
    [ "$status" -eq 3 ] && echo "skipped: FUSE or mounting is not available" && return 0
    [ "$status" -ne 0 ] && tail -n 40 build/soak/soak-i2c-7.txt
    return "$status"
  }
  run "soak" soak_short
else
  echo "skipped: bench_soak or /dev/fuse is missing"
fi

stage "C++ suites under AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run "build-asan" build build-asan -DTARVIK_SANITIZE=address -DTARVIK_BUILD_BENCH=OFF -DTARVIK_BUILD_TOOL=OFF
run "ctest-asan" ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs"

stage "C++ suites under ThreadSanitizer"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run "build-tsan" build build-tsan -DTARVIK_SANITIZE=thread -DTARVIK_BUILD_BENCH=OFF -DTARVIK_BUILD_EXAMPLES=OFF -DTARVIK_BUILD_TOOL=OFF
run "ctest-tsan" ctest --test-dir build-tsan --output-on-failure --timeout 900 -j "$jobs"

stage "Fuzz targets (libFuzzer, ASan + UBSan), a short run each"
if command -v clang++ >/dev/null; then
  run "fuzz" bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
else
  echo "skipped: clang++ is missing (scripts/setup.sh installs it)"
fi

stage "C++ suites built with clang and libc++, under AddressSanitizer + UndefinedBehaviorSanitizer"
# libc++ is a C++ ABI of its own, so GoogleTest is built from Debian's sources with the same
# compiler, library and sanitizers, and the project finds that build first.
libcxx="$root/build-libcxx"
libcxx_flags="-stdlib=libc++"
run "build-gtest-libcxx" build_googletest "$libcxx" \
  "$libcxx_flags -fsanitize=address,undefined -fno-omit-frame-pointer"
run "build-libcxx" build "$libcxx/tarvik" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$libcxx_flags" -DCMAKE_PREFIX_PATH="$libcxx/googletest-prefix" \
  -DTARVIK_SANITIZE=address -DTARVIK_BUILD_BENCH=OFF -DTARVIK_BUILD_TOOL=OFF
run "ctest-libcxx" ctest --test-dir "$libcxx/tarvik" --output-on-failure --timeout 900 -j "$jobs"

stage "Python module"
venv="$root/build-python/venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
# The wheel is built once; the ROS stage installs the same one when its Python matches.
wheels="$root/build-python/wheels"
rm -rf "$wheels"
run "wheel" "$venv/bin/pip" wheel -q --no-deps -w "$wheels" "$root"
run "pip-install" "$venv/bin/pip" install -q "$wheels"/tarvik-*.whl pytest matplotlib
export TARVIK_WHEEL_DIR="$wheels"
export TARVIK_SIM="$sim"
run "pytest" "$venv/bin/python" -m pytest -q "$root/tests/python"

stage "The bno055 command (as pip installed it) and the guides"
run "bno055-on-path" "$venv/bin/bno055" --sim info
export TARVIK_BNO055="$venv/bin/bno055"
run "tool-tests" "$venv/bin/python" -m pytest -q "$root/tests/tool"
# The wheel's manual page reads clean in groff, and its completion offers `mode` for `bno055 mo`.
run "manual-page" bash -c 'out=$(groff -man -ww -z "$1" 2>&1) && [ -z "$out" ]' _ \
  "$venv/share/man/man1/bno055.1"
run "completion" bash -c 'source "$1"; COMP_WORDS=(bno055 mo); COMP_CWORD=1; _bno055
  [ "${COMPREPLY[*]}" = mode ]' _ "$venv/share/bash-completion/completions/bno055"

stage "bno055 serve in headless Chromium, record and replay"
# Selenium drives Debian's chromium through chromium-driver; the Prometheus client parses
# /metrics. The browser tests skip only when the browser is missing, which CI does not allow.
run "serve-venv" "$venv/bin/pip" install -q selenium prometheus_client
if command -v chromium >/dev/null && command -v chromedriver >/dev/null; then
  run "serve-tests" "$venv/bin/python" -m pytest -q "$root/tests/serve"
else
  echo "FAILED: chromium or chromedriver is missing (scripts/setup.sh installs them)"
  failed+=("serve-browser")
fi

stage "ROS 2 node against the virtual chip"
# Its own venv (build-ros/venv) with the pinned ROS 2 Jazzy wheels; skips without /dev/fuse.
run "ros-node" timeout 1200 bash ros/test/run.sh -q

stage "Summary"
if [ ${#failed[@]} -eq 0 ]; then
  echo "all stages passed"
else
  echo "failed stages: ${failed[*]}"
  exit 1
fi
