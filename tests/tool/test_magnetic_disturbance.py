# SPDX-License-Identifier: MIT
"""The magnetic disturbance flag in `read --json` and `stream` (JSONL and CSV): false in
the Earth's field, true once the simulator's `mag-disturb` adds a field, false again after
it ends; absent when the field is not read."""

import csv
import io
import json
import re
import subprocess

# 30 µT down on the Earth's 20 µT north and 40 µT down: 72.8 µT, beyond any Earth's field.
DOWN_30 = "mag-disturb 0 0 -30"
# 30 µT up: 22.4 µT, an Earth's strength, told apart only by the field the check learned.
UP_30 = "mag-disturb 0 0 30"
ENDED = "mag-disturb 0 0 0"
STREAM_TIMEOUT_S = 60


def read_flag(run_tool, served):
    result = run_tool("--i2c", served.i2c, "read", "--json")
    assert result.returncode == 0, result.stderr
    reading = json.loads(result.stdout)
    assert list(reading)[-1] == "magnetic_disturbance"
    return reading["magnetic_disturbance"]


def test_a_single_read_judges_the_field_against_the_earths_range(chip, run_tool):
    served = chip("--calibrated")
    assert read_flag(run_tool, served) is False
    served.command(DOWN_30)
    assert read_flag(run_tool, served) is True
    table = run_tool("--i2c", served.i2c, "read")
    # 72.8 µT with the noise of a real part.
    assert re.search(
        r"^disturbance   yes, field 7\d\.\d µT, outside the Earth's 22-67 µT$",
        table.stdout,
        re.MULTILINE,
    )
    served.command(ENDED)
    assert read_flag(run_tool, served) is False


def test_a_magnetometer_not_yet_calibrated_is_not_judged(chip, run_tool):
    served = chip()  # levels climb from 0; the part's own offsets are in the field
    served.command(DOWN_30)
    assert read_flag(run_tool, served) is False
    table = run_tool("--i2c", served.i2c, "read")
    assert "disturbance   not judged (magnetometer not calibrated)" in table.stdout


def test_the_stream_flags_a_field_the_learned_one_does_not_explain(chip, tool):
    served = chip("--calibrated", "--motion", "0,0,20")
    process = subprocess.Popen(
        [
            tool,
            "--i2c",
            served.i2c,
            "stream",
            "--rate",
            "20",
            "--duration",
            "12",
            "--format",
            "jsonl",
            "--fields",
            "mag,gravity,calib",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    lines = []
    sent = {}
    try:
        for text in process.stdout:
            line = json.loads(text)
            lines.append(line)
            # The reference is learned in the first second; the field then changes at 4 s.
            if "up" not in sent and line["t"] >= 4.0:
                served.command(UP_30)
                sent["up"] = line["t"]
            if "ended" not in sent and "up" in sent and line["magnetic_disturbance"]:
                served.command(ENDED)
                sent["ended"] = line["t"]
        _, errors = process.communicate(timeout=STREAM_TIMEOUT_S)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0, errors
    assert list(lines[0])[-1] == "magnetic_disturbance"
    before = [line for line in lines if line["t"] <= sent["up"]]
    assert before and not any(line["magnetic_disturbance"] for line in before)
    assert "ended" in sent, "the flag rose"
    # Within 2 s of the command (the flag itself needs 0.3 s of readings) ...
    assert sent["ended"] - sent["up"] <= 2.0
    # ... and down again within 3 s of its end, to stay down.
    after = [line for line in lines if line["t"] > sent["ended"]]
    cleared = next(line["t"] for line in after if not line["magnetic_disturbance"])
    assert cleared - sent["ended"] <= 3.0
    assert not any(line["magnetic_disturbance"] for line in after if line["t"] >= cleared)


def test_the_csv_stream_appends_the_column_only_when_the_field_is_read(run_tool):
    with_field = run_tool(
        "--sim",
        "stream",
        "--rate",
        "20",
        "--duration",
        "0.3",
        "--format",
        "csv",
        "--fields",
        "euler,mag",
    )
    assert with_field.returncode == 0, with_field.stderr
    rows = list(csv.DictReader(io.StringIO(with_field.stdout)))
    assert list(rows[0])[-1] == "magnetic_disturbance"
    assert {row["magnetic_disturbance"] for row in rows} == {"false"}

    without = run_tool(
        "--sim",
        "stream",
        "--rate",
        "20",
        "--duration",
        "0.3",
        "--format",
        "jsonl",
        "--fields",
        "euler,gravity",
    )
    assert without.returncode == 0, without.stderr
    assert all(
        "magnetic_disturbance" not in json.loads(line) for line in without.stdout.splitlines()
    )
