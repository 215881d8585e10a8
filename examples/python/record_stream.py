#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Records BNO055 readings from the tarvik module as JSON Lines or CSV.

    record_stream.py [--i2c /dev/i2c-1] [--address 0x28] [--rate 50] [--duration 10]
                     [--format jsonl|csv] [-o FILE]

Starts the chip in NDOF fusion mode and reads every output in the background at RATE.
Each reading becomes one line: t (monotonic seconds), seq, roll_deg, pitch_deg,
heading_deg, accel_x/y/z (m/s²), gyro_x/y/z (rad/s), mag_x/y/z (µT), temp_c and the four
calibration levels calib_sys/gyro/accel/mag (read twice a second). plot_stream.py draws
the file. Exits with 1 when the chip does not start or no reading arrives.
"""

import argparse
import csv
import json
import math
import sys
import threading
import time

import tarvik

CALIBRATION_REFRESH_S = 0.5
COLUMNS = (
    ["t", "seq", "roll_deg", "pitch_deg", "heading_deg"]
    + [f"{q}_{a}" for q in ("accel", "gyro", "mag") for a in "xyz"]
    + ["temp_c", "calib_sys", "calib_gyro", "calib_accel", "calib_mag"]
)


class Recorder:
    """The callback: runs on the driver's worker thread and turns a reading into a row."""

    def __init__(self):
        self._lock = threading.Lock()
        self._levels = (None, None, None, None)
        self.rows = []

    def set_calibration(self, status):
        with self._lock:
            self._levels = (status.sys, status.gyro, status.accel, status.mag)

    def __call__(self, data):
        now = time.monotonic()
        degrees = [math.degrees(v) for v in (data.euler.x, data.euler.y, data.euler.z)]
        values = [getattr(getattr(data, q), a) for q in ("accel", "gyro", "mag") for a in "xyz"]
        with self._lock:
            row = [now, len(self.rows), *degrees, *values, data.temp, *self._levels]
            self.rows.append(dict(zip(COLUMNS, row)))


def write(rows, out, form):
    if form == "csv":
        writer = csv.DictWriter(out, fieldnames=COLUMNS, lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    else:
        for row in rows:
            out.write(json.dumps(row) + "\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--i2c", default="/dev/i2c-1")
    parser.add_argument("--address", type=lambda text: int(text, 0), default=0x28)
    parser.add_argument("--rate", type=float, default=50.0, help="readings per second")
    parser.add_argument("--duration", type=float, default=10.0)
    parser.add_argument("--format", choices=("jsonl", "csv"), default="jsonl")
    parser.add_argument("-o", "--output", help="the file to write (default: standard output)")
    args = parser.parse_args(argv)

    imu = tarvik.BNO055(address=args.address, device=args.i2c)
    if not imu.begin(tarvik.OpMode.NDOF):
        print(
            f"record_stream: no BNO055 starts at {args.i2c}, address {args.address:#04x}",
            file=sys.stderr,
        )
        return 1
    recorder = Recorder()
    imu.start_async_reading(args.rate, recorder)
    deadline = time.monotonic() + args.duration
    try:
        while time.monotonic() < deadline:
            try:
                recorder.set_calibration(imu.get_calibration_status())
            except RuntimeError:
                pass  # a missed status read leaves the last levels in place
            time.sleep(min(CALIBRATION_REFRESH_S, max(deadline - time.monotonic(), 0)))
    except KeyboardInterrupt:
        pass
    finally:
        imu.stop_async_reading()
    if not recorder.rows:
        print("record_stream: no reading arrived", file=sys.stderr)
        return 1
    if args.output:
        with open(args.output, "w", encoding="utf-8", newline="") as out:
            write(recorder.rows, out, args.format)
    else:
        write(recorder.rows, sys.stdout, args.format)
    return 0


if __name__ == "__main__":
    sys.exit(main())
