#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Live orientation of a BNO055 through the tarvik module.

    orientation.py [--i2c /dev/i2c-1] [--address 0x28] [--duration N]

Starts the chip in NDOF fusion mode and reads it in the background at about 20 Hz. Every
reading prints roll, pitch and heading in degrees and the four calibration levels (system,
gyroscope, accelerometer, magnetometer; each 0 to 3). Runs for N seconds, or until Ctrl-C
without --duration, then stops the background reading. Exits with 1 when the chip does not
start or no reading arrives.
"""

import argparse
import math
import sys
import threading
import time

import tarvik

READINGS_PER_SECOND = 20
# The calibration levels change slowly; the main thread refreshes them at this interval.
CALIBRATION_REFRESH_S = 0.5


def i2c_address(text):
    value = int(text, 0)
    if not 0 <= value <= 0x7F:
        raise argparse.ArgumentTypeError(f"{text} is not a 7-bit I2C address")
    return value


def positive_seconds(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return value


class LivePrinter:
    """The callback: runs on the driver's worker thread, once per reading."""

    def __init__(self):
        self._lock = threading.Lock()
        self._calibration = None
        self.readings = 0

    def set_calibration(self, status):
        with self._lock:
            self._calibration = status

    def __call__(self, data):
        with self._lock:
            status = self._calibration
            self.readings += 1
        if status is None:
            levels = "calibration unknown"
        else:
            levels = (
                f"calibration sys {status.sys} gyro {status.gyro} "
                f"accel {status.accel} mag {status.mag}"
            )
        # The chip reports Euler angles in radians: x roll, y pitch, z heading.
        print(
            f"roll {math.degrees(data.euler.x):7.2f}  pitch {math.degrees(data.euler.y):7.2f}"
            f"  heading {math.degrees(data.euler.z):7.2f} deg   {levels}",
            flush=True,
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--i2c", default="/dev/i2c-1", help="i2c-dev device (default %(default)s)")
    parser.add_argument(
        "--address", type=i2c_address, default=0x28, help="I2C address of the chip (default 0x28)"
    )
    parser.add_argument(
        "--duration", type=positive_seconds, help="how long to run (default: until Ctrl-C)"
    )
    args = parser.parse_args()

    imu = tarvik.BNO055(address=args.address, device=args.i2c)
    if not imu.begin(tarvik.OpMode.NDOF):
        print(f"no BNO055 at address 0x{args.address:02X} on {args.i2c}", file=sys.stderr)
        return 1

    printer = LivePrinter()
    printer.set_calibration(imu.get_calibration_status())
    if not imu.start_async_reading(READINGS_PER_SECOND, printer):
        print("background reading is already running", file=sys.stderr)
        return 1

    deadline = None if args.duration is None else time.monotonic() + args.duration
    try:
        while deadline is None or time.monotonic() < deadline:
            remaining = CALIBRATION_REFRESH_S
            if deadline is not None:
                remaining = min(remaining, deadline - time.monotonic())
            time.sleep(max(remaining, 0.0))
            printer.set_calibration(imu.get_calibration_status())
    except KeyboardInterrupt:
        pass
    finally:
        imu.stop_async_reading()

    if printer.readings == 0:
        print("no reading arrived from the chip", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
