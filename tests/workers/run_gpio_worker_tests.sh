#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs worker_gpio_tests inside bno055-sim's private /sys/class/gpio, with the chip's i2c-dev
# file and control socket in a fresh directory. Exit 77 (skipped) where FUSE is unavailable.
#   run_gpio_worker_tests.sh BNO055_SIM WORKER_GPIO_TESTS [GTEST OPTIONS...]
set -u
sim=$1
tests=$2
shift 2
if [ ! -e /dev/fuse ]; then
    echo "SKIPPED: /dev/fuse is missing, the virtual GPIO tree cannot be mounted"
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-gpio-XXXXXX")
trap 'rm -rf "$dir"' EXIT
# The tests name pin 17: the numbering of kernels before 6.6 (GPIO chip base 0).
"$sim" run --gpio --gpio-base 0 --i2c "$dir/i2c" --control "$dir/ctl" --gpio-log "$dir/gpio.log" \
    --timeout 120 -- \
    "$tests" --i2c "$dir/i2c" --control "$dir/ctl" --gpio-log "$dir/gpio.log" "$@"
status=$?
if [ "$status" -eq 3 ]; then
    echo "SKIPPED: bno055-sim cannot mount FUSE or make a mount namespace here"
    exit 77
fi
exit "$status"
