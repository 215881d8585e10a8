#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every libFuzzer target (clang, ASan + UBSan) in build-fuzz and runs each for
# SECONDS (default 30) on a scratch copy of its checked-in seed corpus, so the seeds (the
# crashes found so far among them) are replayed first. Fails when a target does not build,
# has no corpus, or finds a crash, leak, timeout or broken invariant; the input that did it
# is kept in build-fuzz/fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS]          all targets
#   FUZZ_TARGETS="a b" scripts/fuzz.sh only these
#   FUZZ_JOBS=2 scripts/fuzz.sh 600    two targets at a time
#   FUZZ_BUILD_ONLY=1 scripts/fuzz.sh  build them, run nothing
set -uo pipefail
seconds=${1:-30}
cd "$(dirname "$0")/.."
root=$(pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${JOBS:-$(nproc)}
parallel=${FUZZ_JOBS:-1}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 -g1: a third of the compile time of -O2 -g under the sanitizers, and lines in reports.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DTARVIK_BUILD_FUZZ=ON -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_EXAMPLES=OFF \
  -DTARVIK_BUILD_BENCH=OFF -DTARVIK_BUILD_PYTHON=OFF >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target tarvik_fuzzers || exit 1
[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0

targets=${FUZZ_TARGETS:-$(cat "$build/fuzz/targets.txt")}
artifacts="$build/fuzz/artifacts"
logs="$build/fuzz/logs"
mkdir -p "$artifacts" "$logs"
scratch=$(mktemp -d /tmp/tarvik-fuzz-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

fuzz_one() {  # NAME: runs one target, prints its summary, returns its status
  local name=$1 binary="$build/fuzz/bin/$1" corpus="$root/fuzz/corpus/$1"
  local log="$logs/$name.log"
  if [ ! -x "$binary" ] || [ ! -d "$corpus" ]; then
    echo "---- fuzz $name: no binary or no corpus in fuzz/corpus/$name/"
    return 1
  fi
  cp -r "$corpus" "$scratch/$name"
  "$binary" "$scratch/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" >"$log" 2>&1
  local status=$?
  local execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    echo "---- fuzz $name: ok (${execs:-?} runs in ${seconds} s, ${cov:-no coverage line})"
  else
    echo "---- fuzz $name: FAILED (status $status); log $log:"
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written' "$log" | head -20
  fi
  return $status
}

for name in $targets; do
  # Each target's status goes to a file: `wait -n` may reap a job before we ask for it.
  (fuzz_one "$name"; echo $? >"$scratch/$name.status") &
  # Keep at most FUZZ_JOBS targets running.
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n
  done
done
wait
failed=()
for name in $targets; do
  [ "$(cat "$scratch/$name.status" 2>/dev/null)" = 0 ] || failed+=("$name")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
echo "fuzzing passed: $(echo $targets | wc -w) targets, ${seconds} s each"
