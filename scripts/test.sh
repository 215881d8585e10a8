#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test suite of tarvik: the C++ suites in the main build (gcc, libstdc++), again
# built with clang and libc++ under AddressSanitizer + UndefinedBehaviorSanitizer, and (gcc)
# under ThreadSanitizer; the install check; the C example and a short fault soak against the
# virtual chip; a short run of every fuzz target; the wheel, the Python suite, the bno055
# tool's suites (its live view in headless Chromium) and the ROS 2 node's suite.
#
#   scripts/test.sh            everything (what CI runs)
#   scripts/test.sh --quick    the main build, its C++ suites and the Python suite (the
#                              module built in the main build), for daily work
#
# Most suites wait on time (the driver's timing, the virtual chip's rates), so while one
# runs, the next build compiles beside it at a lower priority. Every build directory is
# configured with all the options it needs, whatever an earlier command (the demo, a
# quick run) left in it, and a stage that ran no test fails. The summary ends with each
# stage's wall time. Logs: build-logs/test/.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *)
    echo "usage: scripts/test.sh [--quick]" >&2
    exit 2
    ;;
esac
source scripts/build_options.sh

logs="$root/build-logs/test"
rm -rf "$logs"
mkdir -p "$logs"
summary="$logs/summary"
: >"$summary"
run_started=$SECONDS
# A build beside a running suite yields the processor to it.
build_nice=${BUILD_NICE:-10}

# ---- stages
# step NAME COMMAND...: runs one stage, prints its result with its wall time and records
# it in $steps (the foreground's own, or a background group's).
steps="$logs/foreground.steps"
step() {
  local name=$1
  shift
  local started=$SECONDS status=0
  "$@" || status=$?
  local took=$((SECONDS - started))
  echo "$name $status $took" >>"$steps"
  if [ "$status" -eq 0 ]; then
    printf -- '---- %s: ok (%d s)\n' "$name" "$took"
  else
    printf -- '---- %s: FAILED (exit %d, %d s)\n' "$name" "$status" "$took"
  fi
  return 0
}
heading() { printf '\n==== %s\n' "$*"; }

# in_background GROUP FUNCTION: runs FUNCTION (a chain of steps) in the background, its
# output in build-logs/test/GROUP.log; joined (and shown) by `join GROUP`.
declare -A group_pid group_started
in_background() {
  local group=$1 function=$2
  group_started[$group]=$SECONDS
  (
    steps="$logs/$group.steps"
    : >"$steps"
    "$function"
  ) >"$logs/$group.log" 2>&1 &
  group_pid[$group]=$!
  printf '\n==== %s: started in the background\n' "$group"
}
join() {
  local group=$1
  wait "${group_pid[$group]}"
  printf '\n==== %s (ran in the background for %d s)\n' "$group" "$((SECONDS - group_started[$group]))"
  cat "$logs/$group.log"
  cat "$logs/$group.steps" >>"$summary"
}
flush_foreground() {
  [ -f "$logs/foreground.steps" ] && cat "$logs/foreground.steps" >>"$summary"
  : >"$logs/foreground.steps"
}

# ---- builds
# configure_and_build DIR CMAKE_OPTIONS...: the build's output goes to its log, whose end is
# shown when it fails.
configure_and_build() {
  local dir=$1
  shift
  local log="$logs/build-$(basename "$dir").log"
  if cmake -S "$root" -B "$dir" "$@" >"$log" 2>&1 &&
    nice -n "$build_nice" cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
    echo "$(grep -c 'warning:' "$log") compiler warnings; log: $log"
    [ "$(grep -c 'warning:' "$log")" -eq 0 ]
  else
    tail -n 60 "$log"
    return 1
  fi
}
# ctest_in DIR [ctest args]: a build's C++ suites; finding no test is a failure.
ctest_in() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

# ---- what the virtual chip's faces need
if [ ! -e /dev/fuse ]; then
  echo "************************************************************************"
  echo "* /dev/fuse is missing: the virtual chip's i2c-dev file and GPIO tree,  *"
  echo "* and every test that uses them (system tests, C example, soak, Python, *"
  echo "* tool and node suites), cannot run here.                               *"
  echo "************************************************************************"
  # CI must test everything; a developer's machine may lack FUSE.
  [ -n "${CI:-}" ] && echo "fuse 1 0" >>"$summary"
fi

venv="$root/build-python/venv"
prepare_venv() {
  { [ -x "$venv/bin/python" ] || python3 -m venv "$venv"; } &&
    "$venv/bin/pip" install -q --disable-pip-version-check "$(pybind11_pin)" pytest matplotlib
}
sim="$root/build/tools/bno055-sim/bno055-sim"
export TARVIK_SIM="$sim"

main_checks() {  # the main build's suites, then what runs against the installed tree
  step "ctest" ctest_in build --timeout 600
  step "install" bash tests/install/check_install.sh build
  local dev
  dev=$(mktemp -u /tmp/tarvik-i2c-XXXXXX)
  step "c-example" timeout 120 "$sim" run --i2c "$dev" --calibrated -- build/examples/c/orientation "$dev"
  step "soak" soak_short
}
soak_short() {  # 25 s of faults over I2C (the 10-minute runs: bench/soak/README.md)
  bash bench/soak/run_soak.sh i2c --duration 25 --seed 7 --out build/soak >/dev/null
  local status=$?
  [ "$status" -eq 3 ] && echo "FUSE or a mount namespace is not available: the soak did not run"
  [ "$status" -ne 0 ] && tail -n 40 build/soak/soak-i2c-7.txt
  return "$status"
}

if [ "$quick" -eq 1 ]; then
  heading "Python environment and the main build (with the Python modules)"
  step "venv" prepare_venv
  mapfile -t python_options < <(python_build_options "$venv")
  step "build" configure_and_build build "${main_build_options[@]}" "${python_options[@]}"
  flush_foreground
  quick_python() {
    step "pytest" env PYTHONPATH="$root/build/python" "$venv/bin/python" -m pytest -q "$root/tests/python"
  }
  in_background python quick_python
  heading "C++ suites"
  step "ctest" ctest_in build --timeout 600
  flush_foreground
  join python
else
  # The node's venv downloads its pinned wheels while the builds run.
  ros_prepare() { step "ros-venv" bash ros/test/run.sh --prepare; }
  in_background ros-venv ros_prepare

  heading "Main build (gcc, libstdc++)"
  build_nice=0 step "build" configure_and_build build "${main_build_options[@]}"
  flush_foreground

  in_background main-suites main_checks

  # clang + libc++ with AddressSanitizer + UndefinedBehaviorSanitizer. libc++ is a C++ ABI of
  # its own, so GoogleTest is built from Debian's sources with the same compiler, library
  # and sanitizers, and the project finds that build first. -O1 -g1: sanitizer builds
  # compile three times faster than at -O2 -g and still report lines.
  heading "Build with clang and libc++, under AddressSanitizer + UndefinedBehaviorSanitizer"
  libcxx="$root/build-asan-libcxx"
  sanitizer_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  build_googletest() {
    local log="$logs/build-googletest-libcxx.log"
    {
      cmake -S /usr/src/googletest -B "$libcxx/googletest" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "${sanitizer_flags[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS="-stdlib=libc++ -fsanitize=address,undefined -fno-omit-frame-pointer" &&
        nice -n "$build_nice" cmake --build "$libcxx/googletest" -j "$jobs" &&
        cmake --install "$libcxx/googletest" --prefix "$libcxx/googletest-prefix"
    } >"$log" 2>&1 || { tail -n 60 "$log"; return 1; }
  }
  step "build-gtest-libcxx" build_googletest
  step "build-asan-libcxx" configure_and_build "$libcxx/tarvik" "${main_build_options[@]}" \
    "${sanitizer_flags[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_PREFIX_PATH="$libcxx/googletest-prefix" \
    -DTARVIK_SANITIZE=address -DTARVIK_BUILD_BENCH=OFF -DTARVIK_BUILD_TOOL=OFF
  flush_foreground
  join main-suites

  asan_checks() {
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    step "ctest-asan-libcxx" ctest_in "$libcxx/tarvik" --timeout 900
  }
  in_background asan-suites asan_checks

  heading "Build under ThreadSanitizer (gcc)"
  step "build-tsan" configure_and_build "$root/build-tsan" "${main_build_options[@]}" \
    "${sanitizer_flags[@]}" -DTARVIK_SANITIZE=thread -DTARVIK_BUILD_BENCH=OFF \
    -DTARVIK_BUILD_EXAMPLES=OFF -DTARVIK_BUILD_TOOL=OFF
  flush_foreground
  join asan-suites

  tsan_checks() {
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    step "ctest-tsan" ctest_in "$root/build-tsan" --timeout 900
  }
  in_background tsan-suites tsan_checks

  heading "Fuzz targets (clang, libFuzzer, ASan + UBSan) and the Python wheel"
  build_fuzz() {
    FUZZ_BUILD_ONLY=1 nice -n "$build_nice" bash scripts/fuzz.sh >"$logs/build-fuzz.log" 2>&1 ||
      { tail -n 60 "$logs/build-fuzz.log"; return 1; }
  }
  step "build-fuzz" build_fuzz
  step "venv" prepare_venv
  # The wheel is built once; the ROS stage installs the same one when its Python matches.
  wheels="$root/build-python/wheels"
  rm -rf "$wheels"
  step "wheel" nice -n "$build_nice" "$venv/bin/pip" wheel -q --no-deps -w "$wheels" "$root"
  flush_foreground
  join tsan-suites

  # The fuzzers take the processor the Python suites leave while they wait on the chip.
  fuzz_runs() { step "fuzz" nice -n "$build_nice" bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"; }
  in_background fuzz fuzz_runs

  heading "Python module"
  # The wheel with its MCAP extra: the glob is expanded first, or "[mcap]" would be read as
  # part of the pattern.
  wheel_with_mcap="$(echo "$wheels"/tarvik-*.whl)[mcap]"
  step "pip-install" "$venv/bin/pip" install -q --disable-pip-version-check \
    "$wheel_with_mcap" selenium prometheus_client smbus2
  export TARVIK_WHEEL_DIR="$wheels"
  step "pytest" "$venv/bin/python" -m pytest -q "$root/tests/python"

  heading "The bno055 command (as pip installed it) and the guides"
  step "bno055-on-path" "$venv/bin/bno055" --sim info
  export TARVIK_BNO055="$venv/bin/bno055"
  step "tool-tests" "$venv/bin/python" -m pytest -q "$root/tests/tool"
  # The wheel's manual page reads clean in groff, and its completion offers `mode` for `bno055 mo`.
  step "manual-page" bash -c 'out=$(groff -man -ww -z "$1" 2>&1) && [ -z "$out" ]' _ \
    "$venv/share/man/man1/bno055.1"
  step "completion" bash -c 'source "$1"; COMP_WORDS=(bno055 mo); COMP_CWORD=1; _bno055
    [ "${COMPREPLY[*]}" = mode ]' _ "$venv/share/bash-completion/completions/bno055"

  heading "bno055 serve in headless Chromium, record and replay"
  # Selenium drives Debian's chromium through chromium-driver; the Prometheus client parses
  # /metrics.
  if command -v chromium >/dev/null && command -v chromedriver >/dev/null; then
    step "serve-tests" "$venv/bin/python" -m pytest -q "$root/tests/serve"
  else
    echo "chromium or chromedriver is missing (scripts/setup.sh installs them)"
    step "serve-tests" false
  fi
  flush_foreground
  join ros-venv

  heading "ROS 2 node against the virtual chip"
  step "ros-node" timeout 1200 bash ros/test/run.sh -q
  flush_foreground
  join fuzz
fi

heading "Summary (wall time of each stage; background stages overlapped the builds)"
failed=()
while read -r name status took; do
  printf '  %-20s %-7s %5d s\n' "$name" "$([ "$status" -eq 0 ] && echo ok || echo FAILED)" "$took"
  [ "$status" -eq 0 ] || failed+=("$name")
done <"$summary"
total=$((SECONDS - run_started))
printf '  %-20s %-7s %5d s (%d min %02d s)\n' "total" "" "$total" $((total / 60)) $((total % 60))
if [ ${#failed[@]} -eq 0 ]; then
  echo "all stages passed"
else
  echo "failed stages: ${failed[*]}"
  exit 1
fi
