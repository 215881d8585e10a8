#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the fault soak under bno055-sim: the chip on the FUSE i2c-dev file or on a pty UART,
# its /sys/class/gpio tree (INT pulsed at --irq-hz) and its control socket, all private to
# this run.
#
#   bench/soak/run_soak.sh i2c|uart [--duration S] [--seed N] [--out DIR] [-- bench_soak args]
#
# BUILD (default: build) names the build directory. The summary goes to stdout and to
# DIR/soak-<link>-<seed>.txt, the JSON to DIR/soak-<link>-<seed>.json and the driver's
# log to DIR/soak-<link>-<seed>.log (DIR defaults to the current directory).
# Exit status: bench_soak's (0 targets met, 2 missed, 1 error), 3 when FUSE or mounting is
# not available.
set -euo pipefail

link=${1:-}
case "$link" in
  i2c | uart) shift ;;
  *)
    echo "usage: $0 i2c|uart [--duration S] [--seed N] [--out DIR] [-- bench_soak args]" >&2
    exit 1
    ;;
esac
duration=600
seed=1
out=.
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "$0: unknown option $1" >&2; exit 1 ;;
  esac
done

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
sim=$build/tools/bno055-sim/bno055-sim
soak=$build/bench/soak/bench_soak
for program in "$sim" "$soak"; do
  [ -x "$program" ] || { echo "$0: $program is missing (build the targets bno055-sim and bench_soak)" >&2; exit 1; }
done
[ -e /dev/fuse ] || { echo "$0: /dev/fuse is missing" >&2; exit 3; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
name=soak-$link-$seed
scratch=$(mktemp -d /tmp/soak-run-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
control=$scratch/control
# Ends the run if the soak hangs: its own time, the warm-up and the last window, and room.
limit=$(awk -v d="$duration" 'BEGIN { print int(d * 1.5 + 180) }')

# The datasheet's boot time (650 ms) and, over UART, a real chip's quirks.
# INT is pulsed by the simulator's test control on pin 17 (GPIO numbering from 0).
chip=(--boot-ms 650 --calibrated --irq-hz 50 --gpio-base 0 --seed "$seed" --control "$control" --timeout "$limit")
if [ "$link" = i2c ]; then
  face=(--i2c "$scratch/i2c")
  target=(--i2c "$scratch/i2c")
else
  face=(--uart "$scratch/tty" --realistic-uart)
  target=(--uart "$scratch/tty")
fi

set +e
"$sim" run --gpio "${face[@]}" "${chip[@]}" -- \
  "$soak" "${target[@]}" --control "$control" --duration "$duration" --seed "$seed" \
  --calibration-file "$scratch/calibration.bin" --json "$out/$name.json" --log "$out/$name.log" \
  "${extra[@]}" | tee "$out/$name.txt"
status=${PIPESTATUS[0]}
set -e
exit "$status"
