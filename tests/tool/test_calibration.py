# SPDX-License-Identifier: MIT
"""calibrate and calibration show/save/load: the file is the 22 bytes the chip reports,
offsets in units, the timeout's exit status, and the terminal display through a pty."""

import json
import os
import signal
import subprocess

import pytest
from tool_support import link_args, run_on_terminal

OFFSETS_FIRST = 0x55
OFFSETS_LEN = 22
# accel x 100 LSB (1 m/s² = 100 LSB: 101.97 mg), mag x 160 (10 µT), gyro x 32 (2 dps),
# radii 1000 and 480, the other fields small.
BLOCK = bytes(
    [
        0x64,
        0x00,
        0xF6,
        0xFF,
        0x05,
        0x00,
        0xA0,
        0x00,
        0x10,
        0x00,
        0xF0,
        0xFF,
        0x20,
        0x00,
        0x00,
        0x00,
        0xF0,
        0xFF,
        0xE8,
        0x03,
        0xE0,
        0x01,
    ]
)


def poke_block(served, block):
    for i, value in enumerate(block):
        served.poke(0, OFFSETS_FIRST + i, value)


def started(chip, run_tool, face="i2c"):
    served = chip()
    assert run_tool(*link_args(served, face), "reset").returncode == 0
    return served


@pytest.mark.parametrize("face", ["i2c", "uart"])
def test_calibrate_saves_the_block_the_chip_reports(chip, run_tool, tmp_path, face):
    served = started(chip, run_tool, face)
    poke_block(served, BLOCK)
    path = tmp_path / "imu.cal"
    result = run_tool(*link_args(served, face), "calibrate", "--timeout", "60", "--save", str(path))
    assert result.returncode == 0, result.stderr
    assert path.read_bytes() == served.block(0, OFFSETS_FIRST, OFFSETS_LEN) == BLOCK
    lines = result.stdout.splitlines()
    # Not a terminal: one plain line per change of the levels, climbing to 3.
    assert lines[0].endswith("system 0, gyroscope 0, accelerometer 0, magnetometer 0")
    assert any(
        line.endswith("system 3, gyroscope 3, accelerometer 3, magnetometer 3") for line in lines
    )
    assert not any("\x1b" in line for line in lines)
    assert f"saved the 22-byte calibration to {path}" in result.stdout
    assert "magnetometer offset   x    10.000" in result.stdout
    assert served.peek(0, 0x3D) == 0x0C


def test_calibrate_default_file_goes_under_the_users_config_directory(run_tool, tmp_path):
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"))
    result = run_tool("--sim", "calibrate", "--timeout", "60", env=env)
    assert result.returncode == 0, result.stderr
    saved = tmp_path / "config" / "tarvik" / "bno055-calibration.bin"
    assert saved.stat().st_size == OFFSETS_LEN


def test_calibrate_times_out_with_its_exit_status_and_saves_nothing(chip, run_tool, tmp_path):
    served = started(chip, run_tool)
    served.command("calibration 3 3 3 2")  # held below full calibration
    path = tmp_path / "never.cal"
    result = run_tool("--i2c", served.i2c, "calibrate", "--timeout", "1", "--save", str(path))
    assert result.returncode == 7
    assert "calibration not complete after 1 s" in result.stderr
    assert "magnetometer 2" in result.stderr
    assert not path.exists()


def test_calibrate_draws_bars_on_a_terminal(tool, tmp_path):
    text = run_on_terminal(
        [tool, "--sim", "calibrate", "--timeout", "60", "--save", str(tmp_path / "c.cal")]
    )
    assert "\x1b[5F" in text  # the four bars and the read line are redrawn in place
    assert "magnetometer   [........................] 0/3  draw figures of eight in the air" in text
    assert "gyroscope      [########################] 3/3  done" in text
    assert "hold still for a few seconds" in text
    assert "move slowly through six orientations" in text


def test_calibration_show_save_and_load(chip, run_tool, tmp_path):
    served = started(chip, run_tool)
    poke_block(served, BLOCK)

    shown = run_tool("--i2c", served.i2c, "calibration", "show", "--json")
    assert shown.returncode == 0, shown.stderr
    offsets = json.loads(shown.stdout)
    assert offsets["raw"]["accel_offset_x"] == 100
    assert offsets["raw"]["accel_offset_y"] == -10
    assert offsets["raw"]["mag_radius"] == 480
    assert offsets["accel_offset_mg"]["x"] == pytest.approx(101.972, abs=1e-3)
    assert offsets["mag_offset_ut"]["x"] == pytest.approx(10.0)
    assert offsets["gyro_offset_dps"]["x"] == pytest.approx(2.0)
    assert offsets["accel_radius"] == 1000
    assert served.peek(0, 0x3D) == 0x0C  # CONFIGMODE only for the read

    saved = tmp_path / "saved.cal"
    assert run_tool("--i2c", served.i2c, "calibration", "save", str(saved)).returncode == 0
    assert saved.read_bytes() == BLOCK

    other = bytes(range(1, OFFSETS_LEN + 1))
    loaded = tmp_path / "other.cal"
    loaded.write_bytes(other)
    result = run_tool("--i2c", served.i2c, "calibration", "load", str(loaded))
    assert result.returncode == 0, result.stderr
    assert served.block(0, OFFSETS_FIRST, OFFSETS_LEN) == other
    assert served.peek(0, 0x3D) == 0x0C


@pytest.mark.parametrize("content", [None, b"\x01" * 21])
def test_calibration_load_refuses_a_missing_or_short_file(run_tool, tmp_path, content):
    path = tmp_path / "bad.cal"
    if content is not None:
        path.write_bytes(content)
    result = run_tool("--sim", "calibration", "load", str(path))
    assert result.returncode == 9
    assert result.stderr.startswith(f"bno055: {path}")
    assert len(result.stderr.splitlines()) == 1


def test_calibrate_in_imu_mode_waits_for_the_gyroscope_and_accelerometer_only(
    chip, run_tool, tmp_path
):
    served = chip()
    assert run_tool("--i2c", served.i2c, "mode", "IMU").returncode == 0
    served.command("calibration 0 3 3 0")  # held: no magnetometer, so no system level
    path = tmp_path / "imu.cal"
    result = run_tool("--i2c", served.i2c, "calibrate", "--timeout", "30", "--save", str(path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0].endswith("gyroscope 3, accelerometer 3")
    assert "magnetometer 0" not in result.stdout
    assert path.stat().st_size == OFFSETS_LEN


@pytest.mark.parametrize(
    "setup, args, status, message",
    [
        ([], ["--mode", "AMG"], 2, "--mode AMG: the chip calibrates in a fusion mode only"),
        (["mode", "AMG"], [], 1, "the chip runs in AMG, a mode without fusion"),
    ],
)
def test_calibrate_refuses_modes_without_fusion(chip, run_tool, setup, args, status, message):
    served = chip()
    if setup:
        assert run_tool("--i2c", served.i2c, *setup).returncode == 0
    result = run_tool("--i2c", served.i2c, "calibrate", "--timeout", "5", *args)
    assert result.returncode == status
    assert message in result.stderr


def test_calibrate_warns_when_the_mode_asked_for_is_not_the_running_one(chip, run_tool, tmp_path):
    served = started(chip, run_tool)  # NDOF
    path = tmp_path / "c.cal"
    result = run_tool(
        "--i2c", served.i2c, "calibrate", "--mode", "IMU", "--timeout", "60", "--save", str(path)
    )
    assert result.returncode == 0, result.stderr
    assert "warning: the chip runs in NDOF, not in IMU" in result.stderr
    assert served.peek(0, 0x3D) == 0x0C


def calibrating_below_full(chip, run_tool, tool):
    """A started virtual chip held below full calibration, and `calibrate` running on it."""
    served = started(chip, run_tool)
    served.command("calibration 1 1 1 1")
    process = subprocess.Popen(
        [tool, "--i2c", served.i2c, "calibrate"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    return served, process


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_calibrate_ends_on_a_signal_with_its_status(chip, run_tool, tool, sig, status):
    _, process = calibrating_below_full(chip, run_tool, tool)
    first = process.stdout.readline()  # the first levels: the loop runs
    assert first.endswith("system 1, gyroscope 1, accelerometer 1, magnetometer 1\n")
    process.send_signal(sig)
    _, errors = process.communicate(timeout=30)
    assert process.returncode == status
    assert "calibration " + ("terminated" if status == 143 else "interrupted") in errors


def test_calibrate_shows_failed_reads(chip, run_tool, tool):
    served, process = calibrating_below_full(chip, run_tool, tool)
    try:
        assert "system 1" in process.stdout.readline()
        served.command("fault-rate 1 nak reads")
        failure = process.stdout.readline()  # the next line: the read that failed
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert failure.endswith("the calibration status could not be read (1 failed reads)\n")
    assert process.returncode == 143
