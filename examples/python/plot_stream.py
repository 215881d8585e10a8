#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws a recorded stream of BNO055 readings as a PNG.

    plot_stream.py STREAM [-o PICTURE.png] [--title TEXT]

STREAM is CSV with a header line or JSON Lines (one object per reading), as written by
`bno055 stream --format csv|jsonl` or by examples/python/record_stream.py. Four panels
share the time axis: the Euler angles in degrees (the chip's own: heading clockwise from
magnetic north of its +y axis, roll about y, pitch about x; docs/orientation.md), the
accelerometer in m/s², the gyroscope in degrees per second, and the four calibration
levels (0 to 3). A panel whose values the
stream does not carry says so instead of staying empty. Needs matplotlib; draws with the
Agg backend, so no display is needed. Exits with 1 when the stream has no readings.
"""

import argparse
import csv
import json
import math
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # after use(): the backend is chosen first

DEGREES_PER_RADIAN = 180.0 / math.pi

# Where each plotted quantity may come from: (column, factor to the plotted unit), the first
# column the stream has wins. Names cover `bno055 stream` and record_stream.py.
TIME = ("t", "time", "timestamp", "t_s")
PANELS = [
    {
        "title": "Orientation",
        "unit": "Euler angle (°)",
        "wraps": True,
        "lines": {
            "roll (about y)": [
                ("roll_deg", 1.0),
                ("euler_roll_deg", 1.0),
                ("euler_x_deg", 1.0),
                ("euler_roll", DEGREES_PER_RADIAN),
                ("euler_x", DEGREES_PER_RADIAN),
                ("euler_roll_rad", DEGREES_PER_RADIAN),
            ],
            "pitch (about x)": [
                ("pitch_deg", 1.0),
                ("euler_pitch_deg", 1.0),
                ("euler_y_deg", 1.0),
                ("euler_pitch", DEGREES_PER_RADIAN),
                ("euler_y", DEGREES_PER_RADIAN),
                ("euler_pitch_rad", DEGREES_PER_RADIAN),
            ],
            "heading (clockwise)": [
                ("heading_deg", 1.0),
                ("euler_heading_deg", 1.0),
                ("euler_z_deg", 1.0),
                ("euler_heading", DEGREES_PER_RADIAN),
                ("euler_z", DEGREES_PER_RADIAN),
                ("euler_heading_rad", DEGREES_PER_RADIAN),
            ],
        },
    },
    {
        "title": "Accelerometer",
        "unit": "acceleration (m/s²)",
        "lines": {axis: [(f"accel_{axis}", 1.0), (f"accel_{axis}_mps2", 1.0)] for axis in "xyz"},
    },
    {
        "title": "Gyroscope",
        "unit": "angular rate (°/s)",
        "lines": {
            axis: [
                (f"gyro_{axis}_dps", 1.0),
                (f"gyro_{axis}", DEGREES_PER_RADIAN),
                (f"gyro_{axis}_rads", DEGREES_PER_RADIAN),
            ]
            for axis in "xyz"
        },
    },
    {
        "title": "Calibration",
        "unit": "level (0–3)",
        "lines": {
            sensor: [
                (f"calib_{sensor}", 1.0),
                (f"calibration_{sensor}", 1.0),
                (f"cal_{sensor}", 1.0),
            ]
            for sensor in ("sys", "gyro", "accel", "mag")
        },
        "limits": (-0.2, 3.2),
    },
]


def flatten(record, prefix=""):
    """{"euler": {"x": 1}} -> {"euler_x": 1}; lists become name_0, name_1, ..."""
    flat = {}
    items = record.items() if isinstance(record, dict) else enumerate(record)
    for key, value in items:
        name = f"{prefix}{key}"
        if isinstance(value, (dict, list)):
            flat.update(flatten(value, name + "_"))
        else:
            flat[name] = value
    return flat


def read_stream(path):
    """The readings as flat dicts, from CSV or JSON Lines (told apart by the first character)."""
    text = Path(path).read_text(encoding="utf-8")
    first = text.lstrip()[:1]
    if first in ("{", "["):
        return [flatten(json.loads(line)) for line in text.splitlines() if line.strip()]
    rows = csv.DictReader(line for line in text.splitlines() if not line.startswith("#"))
    return list(rows)


def number(value):
    try:
        result = float(value)
    except (TypeError, ValueError):
        return math.nan
    return result


def column(rows, candidates):
    """The first candidate column the rows have, scaled; None when none is there."""
    for name, factor in candidates:
        if rows and name in rows[0]:
            return [number(row.get(name)) * factor for row in rows]
    return None


def break_wraps(values):
    """A jump of more than half a turn is a wrap (359° -> 0°): no line is drawn across it."""
    broken = []
    for previous, value in zip([math.nan] + values, values):
        broken.append(math.nan if abs(value - previous) > 180.0 else value)
    return broken


def times(rows):
    values = column(rows, [(name, 1.0) for name in TIME])
    if values is None:  # no time stamps: plot against the reading's index
        return list(range(len(rows))), "reading"
    start = next((v for v in values if not math.isnan(v)), 0.0)
    return [v - start for v in values], "time (s)"


def draw(rows, picture, title):
    x, x_label = times(rows)
    figure, axes = plt.subplots(len(PANELS), 1, sharex=True, figsize=(10, 11), dpi=100)
    for panel, ax in zip(PANELS, axes):
        drawn = 0
        for label, candidates in panel["lines"].items():
            values = column(rows, candidates)
            if values is not None:
                if panel.get("wraps"):
                    values = break_wraps(values)
                ax.plot(x, values, label=label, linewidth=1.2)
                drawn += 1
        ax.set_title(panel["title"], loc="left", fontsize=11)
        ax.set_ylabel(panel["unit"])
        ax.grid(True, alpha=0.3)
        if "limits" in panel:
            ax.set_ylim(*panel["limits"])
        if drawn:
            ax.legend(loc="upper right", fontsize=8, ncol=len(panel["lines"]))
        else:
            ax.text(
                0.5,
                0.5,
                "not in this stream",
                ha="center",
                va="center",
                transform=ax.transAxes,
                color="grey",
            )
    axes[-1].set_xlabel(x_label)
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(picture)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("stream", help="CSV or JSON Lines file of readings")
    parser.add_argument("-o", "--output", help="the PNG to write (default: STREAM with .png)")
    parser.add_argument("--title", default=None, help="the picture's title")
    args = parser.parse_args(argv)

    try:
        rows = read_stream(args.stream)
    except (OSError, ValueError, csv.Error) as error:
        print(f"plot_stream: cannot read {args.stream}: {error}", file=sys.stderr)
        return 1
    if not rows:
        print(f"plot_stream: {args.stream} holds no readings", file=sys.stderr)
        return 1
    picture = args.output or str(Path(args.stream).with_suffix(".png"))
    draw(rows, picture, args.title or f"BNO055 stream: {Path(args.stream).name}")
    print(f"{picture}: {len(rows)} readings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
