# SPDX-License-Identifier: MIT
"""stream: CSV and JSONL formats, the fields and how they are read, the summary, Ctrl-C,
line buffering into a pipe, and a quiet end when the reader of the pipe goes away."""

import csv
import io
import json
import signal
import subprocess

import pytest
from tool_support import link_args, run_on_terminal

ALL_COLUMNS = (
    "t,seq,euler_roll,euler_pitch,euler_heading,quat_w,quat_x,quat_y,quat_z,accel_x,accel_y,accel_z,"
    "mag_x,mag_y,mag_z,gyro_x,gyro_y,gyro_z,linear_x,linear_y,linear_z,"
    "gravity_x,gravity_y,gravity_z,temp,calib_sys,calib_gyro,calib_accel,calib_mag,"
    "magnetic_disturbance"
)


def check_times_and_sequence(rows):
    times = [float(row["t"]) for row in rows]
    seqs = [int(row["seq"]) for row in rows]
    assert times == sorted(times)
    assert seqs == sorted(set(seqs)), "seq increases strictly"
    assert seqs[0] == 0


def test_csv_stream_has_the_documented_columns_and_a_summary(run_tool):
    result = run_tool("--sim", "stream", "--rate", "50", "--duration", "2", "--format", "csv")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == ALL_COLUMNS
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    # 100 periods in 2 s; a busy machine may skip some, never add any.
    assert 50 <= len(rows) <= 100
    check_times_and_sequence(rows)
    assert int(rows[-1]["seq"]) < 100  # periods 0..99 begin within the 2 s
    for row in rows:
        assert float(row["gravity_z"]) == pytest.approx(9.81, abs=0.01)
        assert 0 <= int(row["calib_mag"]) <= 3
        assert row["magnetic_disturbance"] == "false"
    # The virtual chip turns about its vertical axis: the heading grows.
    assert float(rows[-1]["euler_heading"]) > float(rows[0]["euler_heading"])
    summary = result.stderr.strip().splitlines()[-1]
    assert summary.startswith(f"bno055 stream: {len(rows)} samples in 2.00 s")
    assert "50.0 Hz asked" in summary and "longest gap" in summary
    assert "0 read failures, 0 reconnections" in summary


def test_jsonl_stream_carries_the_same_keys(run_tool):
    result = run_tool(
        "--sim",
        "stream",
        "--rate",
        "20",
        "--duration",
        "0.5",
        "--format",
        "jsonl",
        "--fields",
        "quat,calib,euler",
    )
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert records
    assert list(records[0]) == [
        "t",
        "seq",
        "euler_roll",
        "euler_pitch",
        "euler_heading",
        "quat_w",
        "quat_x",
        "quat_y",
        "quat_z",
        "calib_sys",
        "calib_gyro",
        "calib_accel",
        "calib_mag",
    ]
    check_times_and_sequence(records)


@pytest.mark.parametrize(
    "fields, transfer, plan",
    [
        ("euler", "r0:1a:6", "single vector"),
        ("accel,gyro", "r0:08:18", "18-byte raw burst"),
        ("euler,accel", "r0:08:45", "45-byte burst"),
    ],
)
@pytest.mark.parametrize("face", ["i2c", "uart"])
def test_fields_choose_between_single_vectors_and_bursts(
    chip, run_tool, face, fields, transfer, plan
):
    served = chip()
    link = link_args(served, face)
    assert run_tool(*link, "reset").returncode == 0
    served.command("clear-log")
    result = run_tool(
        *link, "stream", "--rate", "20", "--duration", "0.3", "--format", "csv", "--fields", fields
    )
    assert result.returncode == 0, result.stderr
    assert f"({plan})" in result.stderr
    header = result.stdout.splitlines()[0].split(",")
    assert header[:2] == ["t", "seq"]
    assert {column.split("_")[0] for column in header[2:]} == set(fields.split(","))
    reads = {entry for entry in served.command("log").split()[1:] if entry.startswith("r0:")}
    measurement_reads = {entry for entry in reads if not entry.startswith("r0:00:")}
    # The attach reads identification and mode registers; every measurement is one transfer.
    assert transfer in measurement_reads
    burst_shapes = {"r0:1a:6", "r0:08:18", "r0:08:45"} - {transfer}
    assert not (measurement_reads & burst_shapes)


def test_ctrl_c_ends_the_stream_with_a_summary_and_status_0(tool):
    process = subprocess.Popen(
        [tool, "--sim", "stream", "--rate", "20", "--format", "csv"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Lines arrive one by one through the pipe while the stream runs: line buffered.
        header = process.stdout.readline()
        first = process.stdout.readline()
        second = process.stdout.readline()
        assert header.startswith("t,seq,")
        assert first.split(",")[1] == "0" and second.split(",")[1] == "1"
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0
    assert "bno055 stream:" in errors and "samples in" in errors
    assert "Traceback" not in errors and "error" not in errors.lower()


def test_a_closed_pipe_ends_the_stream_quietly(tool, tmp_path):
    errors = tmp_path / "stderr"
    script = (
        f'"{tool}" --sim stream --rate 100 --format csv 2>"{errors}" | head -n 3; '
        'echo "status ${PIPESTATUS[0]}"'
    )
    result = subprocess.run(
        ["bash", "-c", script], capture_output=True, text=True, timeout=60, check=False
    )
    lines = result.stdout.splitlines()
    assert len(lines) == 4, result.stdout
    assert lines[0].startswith("t,seq,")
    assert lines[-1] == "status 0"
    assert errors.read_text() == ""


def test_bad_stream_options_are_usage_errors(run_tool):
    for args in (["--rate", "0"], ["--fields", "euler,bogus"], ["--format", "xml"]):
        result = run_tool("--sim", "stream", "--duration", "0.1", *args)
        assert result.returncode == 2, (args, result.stderr)


def test_a_stream_that_loses_the_chip_midway_fails_and_says_how_many(chip, run_tool, tool):
    served = chip()
    assert run_tool("--i2c", served.i2c, "mode", "NDOF").returncode == 0
    process = subprocess.Popen(
        [tool, "--i2c", served.i2c, "stream", "--rate", "20", "--duration", "1.5"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert process.stdout.readline().startswith("t,seq,")
        assert process.stdout.readline().split(",")[1] == "0"
        served.command("fault-rate 1 nak reads")  # the chip is gone from here on
        output, errors = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 1
    summary, error = errors.strip().splitlines()[-2:]
    samples = int(summary.split(" samples in ")[0].rsplit(" ", 1)[1])
    failed = int(summary.split(" failed samples")[0].rsplit(" ", 1)[1])
    assert samples >= 1 and failed >= 1
    assert samples == 1 + len(output.splitlines())
    assert error == (
        f"bno055: {failed} of {failed + samples} samples failed; the data is incomplete"
    )


def test_the_achieved_rate_counts_the_periods_a_short_run_offers(run_tool):
    # 0.25 s at 10 Hz offers the periods at 0, 0.1 and 0.2 s: three samples are 10 Hz.
    result = run_tool("--sim", "stream", "--rate", "10", "--duration", "0.25", "--format", "csv")
    assert result.returncode == 0, result.stderr
    samples = len(result.stdout.splitlines()) - 1
    summary = result.stderr.strip().splitlines()[-1]
    assert summary.startswith(
        f"bno055 stream: {samples} samples in 0.25 s, {samples * 10 / 3:.1f} Hz achieved "
        "(10.0 Hz asked)"
    )


def test_on_a_terminal_the_stream_is_a_compact_table_in_degrees(tool):
    screen = run_on_terminal([tool, "--sim", "stream", "--rate", "10", "--duration", "0.35"])
    lines = screen.splitlines()
    assert lines[0].split() == [
        "t",
        "seq",
        "roll",
        "pitch",
        "heading",
        "cal_sys",
        "cal_gyr",
        "cal_acc",
        "cal_mag",
    ]
    assert all(len(line) <= 80 for line in lines)
    # The virtual chip turns at 10 °/s: about 3° in 0.3 s in degrees, 0.05 in radians.
    headings = [float(line.split()[4]) for line in lines[1:]]
    assert all(0.0 <= heading < 360.0 for heading in headings)
    turned = (headings[-1] - headings[0]) % 360.0
    assert 1.0 < min(turned, 360.0 - turned) < 10.0


def test_frozen_outputs_are_reset_and_the_stream_moves_on(chip, run_tool, tool):
    served = chip()
    assert run_tool("--i2c", served.i2c, "mode", "NDOF").returncode == 0
    resets_before = int(served.command("counts").split()[-1])
    process = subprocess.Popen(
        [tool, "--verbose", "--i2c", served.i2c, "stream", "--rate", "50", "--duration", "5",
         "--format", "jsonl", "--fields", "accel,gyro"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert json.loads(process.stdout.readline())["seq"] == 0
        served.command("freeze-outputs")
        output, errors = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    samples = [json.loads(line) for line in output.splitlines()]
    keys = ("accel_x", "accel_y", "accel_z", "gyro_x", "gyro_y", "gyro_z")
    values = [tuple(sample[k] for k in keys) for sample in samples]
    # Frozen for about a second, then the still chip's noise again after the reset.
    assert len(set(values[-20:])) > 1, "the outputs move again"
    assert errors.count("outputs frozen") == 1, errors
    summary = [line for line in errors.splitlines() if line.startswith("bno055 stream:")]
    assert "1 reset for frozen outputs" in summary[0]
    resets = int(served.command("counts").split()[-1])
    assert resets == resets_before + 1, "the driver's one RST_SYS"
