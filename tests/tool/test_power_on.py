# SPDX-License-Identifier: MIT
"""A chip in its power-on state (CONFIGMODE) is started without a reset, so a calibration
profile restored after power-up stays in use; calibration files are exactly 22 bytes, and
profiles the chip would reject are warned about before they are written."""

import pytest
from tool_support import link_args

OFFSETS_FIRST = 0x55
OFFSETS_LEN = 22
OPR_MODE = 0x3D
UNIT_SEL = 0x3B
AXIS_MAP_CONFIG = 0x41
SYS_TRIGGER = 0x3F
CONFIGMODE, IMU, NDOF = 0x00, 0x08, 0x0C
FILE_ERROR = 9


def profile(mag_offset_x=160, accel_radius=1000, mag_radius=480):
    """A 22-byte profile: small offsets, the given magnetometer offset x and radii."""
    words = [100, -10, 5, mag_offset_x, 16, -16, 32, 0, -16, accel_radius, mag_radius]
    return b"".join(w.to_bytes(2, "little", signed=True) for w in words)


def offsets(served):
    return served.block(0, OFFSETS_FIRST, OFFSETS_LEN)


@pytest.mark.parametrize("face", ["i2c", "uart"])
def test_a_profile_loaded_at_power_on_survives_the_next_commands(chip, run_tool, tmp_path, face):
    served = chip()
    assert served.peek(0, OPR_MODE) == CONFIGMODE
    served.poke(0, AXIS_MAP_CONFIG, 0x21)  # placed as P0/P3/P5/P6 by an earlier user
    served.poke(0, SYS_TRIGGER, 0x80)  # external crystal
    path = tmp_path / "imu.cal"
    path.write_bytes(profile())
    link = link_args(served, face)

    loaded = run_tool(*link, "calibration", "load", str(path))
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout == f"loaded the calibration from {path} into the chip; it runs in NDOF\n"
    assert served.peek(0, OPR_MODE) == NDOF
    assert served.peek(0, UNIT_SEL) == 0x00

    for command in (["read"], ["stream", "--duration", "0.2"], ["mode", "IMU"], ["info"]):
        result = run_tool(*link, *command)
        assert result.returncode == 0, (command, result.stderr)
        assert offsets(served) == profile(), command
    assert served.peek(0, OPR_MODE) == IMU
    assert served.peek(0, AXIS_MAP_CONFIG) == 0x21
    assert served.peek(0, SYS_TRIGGER) & 0x80


def test_load_starts_the_chip_in_the_mode_asked_for(chip, run_tool, tmp_path):
    served = chip()
    path = tmp_path / "imu.cal"
    path.write_bytes(profile())
    result = run_tool("--i2c", served.i2c, "calibration", "load", str(path), "--mode", "IMU")
    assert result.returncode == 0, result.stderr
    assert served.peek(0, OPR_MODE) == IMU
    assert offsets(served) == profile()


@pytest.mark.parametrize("face", ["i2c", "uart"])
def test_reading_a_chip_in_configmode_starts_it_without_a_reset(chip, run_tool, face):
    served = chip()
    for i, value in enumerate(profile()):
        served.poke(0, OFFSETS_FIRST + i, value)
    result = run_tool(*link_args(served, face), "read", "--json")
    assert result.returncode == 0, result.stderr
    assert "starting it in NDOF (no reset" in result.stderr
    assert served.peek(0, OPR_MODE) == NDOF
    assert offsets(served) == profile()


def test_only_reset_resets(chip, run_tool):
    served = chip()
    for i, value in enumerate(profile()):
        served.poke(0, OFFSETS_FIRST + i, value)
    assert run_tool("--i2c", served.i2c, "reset").returncode == 0
    assert offsets(served) == bytes(OFFSETS_LEN)


@pytest.mark.parametrize(
    "content",
    [b"", b"\x01" * 21, b"\x01" * 23, b"calibration notes, not a profile\n"],
    ids=["empty", "21 bytes", "23 bytes", "a text file"],
)
def test_a_file_of_another_size_is_refused_and_the_chip_left_untouched(
    chip, run_tool, tmp_path, content
):
    served = chip()
    served.command("clear-log")
    path = tmp_path / "notes.txt"
    path.write_bytes(content)
    result = run_tool("--i2c", served.i2c, "calibration", "load", str(path))
    assert result.returncode == FILE_ERROR
    assert result.stderr.startswith(f"bno055: {path}: not a calibration file (")
    assert "holds exactly 22" in result.stderr
    assert served.peek(0, OPR_MODE) == CONFIGMODE
    assert offsets(served) == bytes(OFFSETS_LEN)
    assert served.command("log") == "0"  # not one transfer reached the chip


@pytest.mark.parametrize(
    "block, warning",
    [
        (profile(mag_offset_x=6401), "magnetometer offset 6401 LSB is beyond +-6400 LSB"),
        (profile(accel_radius=1001), "accelerometer radius 1001 LSB is beyond +-1000 LSB"),
        (profile(mag_radius=961), "magnetometer radius 961 LSB is beyond +-960 LSB"),
        (profile(mag_radius=0), "magnetometer radius 0: a profile restored with it puts"),
    ],
)
def test_a_profile_the_chip_would_reject_is_warned_about_before_it_is_written(
    chip, run_tool, tmp_path, block, warning
):
    served = chip()
    path = tmp_path / "odd.cal"
    path.write_bytes(block)
    result = run_tool("--i2c", served.i2c, "calibration", "load", str(path))
    assert result.stderr.splitlines()[0].startswith(f"bno055: warning: {path}: {warning}")
    assert offsets(served) == block


def test_a_sound_profile_loads_without_warnings(chip, run_tool, tmp_path):
    served = chip()
    path = tmp_path / "imu.cal"
    path.write_bytes(profile())
    result = run_tool("--i2c", served.i2c, "calibration", "load", str(path))
    assert result.returncode == 0
    assert result.stderr == ""
