# SPDX-License-Identifier: MIT
"""info, read, dump, selftest, reset, mode and placement against bno055-sim over the FUSE
i2c-dev file and the UART pseudo-terminal: decoded output and --json against the chip's
registers as the simulator's control socket reports them."""

import json
import math

import pytest
from tool_support import link_args

FACES = ["i2c", "uart"]

# Output registers 0x08..0x34 frozen at datasheet encodings: acceleration 1 m/s² = 100 LSB,
# field 1 µT = 16 LSB, rate 1 dps = 16 LSB, Euler 1° = 16 LSB (heading, roll, pitch),
# quaternion 1 = 2^14 LSB, temperature 1 °C = 1 LSB.
FROZEN_WORDS = {
    "accel": (1000, -500, 981),  # 10.00, -5.00, 9.81 m/s²
    "mag": (160, -320, 16),  # 10, -20, 1 µT
    "gyro": (16, 32, -16),  # 1, 2, -1 dps
    "euler": (2880, 160, -80),  # heading 180°, roll 10°, pitch -5°
    "quat": (16384, 0, 0, 0),  # identity
    "linear": (100, 0, -100),  # 1, 0, -1 m/s²
    "gravity": (0, 0, 981),
}
FROZEN_TEMP = 25


def frozen_bytes():
    data = bytearray()
    for name in ("accel", "mag", "gyro", "euler", "quat", "linear", "gravity"):
        for word in FROZEN_WORDS[name]:
            data += (word & 0xFFFF).to_bytes(2, "little")
    data.append(FROZEN_TEMP)
    assert len(data) == 45
    return bytes(data)


def started_chip(chip, run_tool, face):
    """A virtual chip that `bno055 reset` has started in NDOF."""
    served = chip()
    result = run_tool(*link_args(served, face), "reset")
    assert result.returncode == 0, result.stderr
    assert "NDOF" in result.stdout
    return served


@pytest.mark.parametrize("face", FACES)
def test_info_json_reports_the_chips_registers(chip, run_tool, face):
    served = started_chip(chip, run_tool, face)
    served.command("calibration 3 2 1 0")
    result = run_tool(*link_args(served, face), "info", "--json")
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert info["chip_id"] == served.peek(0, 0x00) == 0xA0
    assert (info["accel_id"], info["mag_id"], info["gyro_id"]) == tuple(
        served.peek(0, r) for r in (0x01, 0x02, 0x03)
    )
    assert info["software_revision"] == served.peek(0, 0x05) << 8 | served.peek(0, 0x04)
    assert info["mode"] == {"value": 0x0C, "name": "NDOF"}
    assert info["mode"]["value"] == served.peek(0, 0x3D)
    assert info["units"]["value"] == served.peek(0, 0x3B) == 0x00
    assert info["units"]["acceleration"] == "m/s²"
    assert info["placement"] == {"name": "P1", "axis_map_config": 0x24, "axis_map_sign": 0x00}
    assert info["self_test"]["value"] == served.peek(0, 0x36)
    assert info["system_status"]["value"] == served.peek(0, 0x39)
    assert info["calibration"] == {"sys": 3, "gyro": 2, "accel": 1, "mag": 0}


def test_info_puts_status_error_and_self_test_into_words(chip, run_tool):
    served = started_chip(chip, run_tool, "i2c")
    served.poke(0, 0x39, 0x01)  # SYS_STATUS: system error
    served.poke(0, 0x3A, 0x0A)  # SYS_ERR: sensor configuration error
    served.poke(0, 0x36, 0x0D)  # ST_RESULT: magnetometer bit clear
    result = run_tool("--i2c", served.i2c, "info")
    assert result.returncode == 0, result.stderr
    text = result.stdout
    assert "system error (SYS_STATUS 0x01)" in text
    assert "sensor configuration error (SYS_ERR 0x0A)" in text
    assert "magnetometer self-test failed" in text
    assert "accelerometer passed" in text
    assert "NDOF (OPR_MODE 0x0C)" in text


def test_info_on_a_chip_never_started_shows_configmode_and_does_not_start_it(chip, run_tool):
    served = chip()
    result = run_tool("--i2c", served.i2c, "info", "--json")
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert info["mode"]["name"] == "CONFIGMODE"
    assert info["units"]["orientation"] == "Android"  # UNIT_SEL's power-on value 0x80
    assert served.peek(0, 0x3D) == 0x00


@pytest.mark.parametrize("face", FACES)
def test_read_decodes_datasheet_encodings(chip, run_tool, face):
    served = started_chip(chip, run_tool, face)
    served.command("output 0x08 " + " ".join(f"{b:#04x}" for b in frozen_bytes()))
    served.command("calibration 3 3 2 1")

    result = run_tool(*link_args(served, face), "read", "--json")
    assert result.returncode == 0, result.stderr
    reading = json.loads(result.stdout)
    approx = pytest.approx
    assert reading["accel"] == approx({"x": 10.0, "y": -5.0, "z": 9.81}, abs=1e-4)
    assert reading["mag"] == approx({"x": 10.0, "y": -20.0, "z": 1.0}, abs=1e-4)
    deg = math.pi / 180
    assert reading["gyro"] == approx({"x": deg, "y": 2 * deg, "z": -deg}, abs=1e-5)
    assert reading["euler"] == approx(
        {"roll": 10 * deg, "pitch": -5 * deg, "heading": math.pi}, abs=1e-5
    )
    assert reading["quat"] == approx({"w": 1.0, "x": 0.0, "y": 0.0, "z": 0.0})
    assert reading["linear"] == approx({"x": 1.0, "y": 0.0, "z": -1.0}, abs=1e-4)
    assert reading["temp"] == FROZEN_TEMP
    assert reading["calib"] == {"sys": 3, "gyro": 3, "accel": 2, "mag": 1}

    table = run_tool(*link_args(served, face), "read")
    assert table.returncode == 0, table.stderr
    assert "heading  180.00" in table.stdout
    assert "m/s²" in table.stdout and "µT" in table.stdout and "dps" in table.stdout

    raw = run_tool(*link_args(served, face), "read", "--raw", "--json")
    assert raw.returncode == 0, raw.stderr
    counts = json.loads(raw.stdout)
    assert counts["accel"] == {"x": 1000, "y": -500, "z": 981}
    assert counts["euler"] == {"heading": 2880, "roll": 160, "pitch": -80}
    assert counts["temp"] == FROZEN_TEMP


def test_read_starts_a_chip_that_is_in_configmode(chip, run_tool):
    served = chip()
    result = run_tool("--i2c", served.i2c, "read", "--mode", "IMU")
    assert result.returncode == 0, result.stderr
    assert "starting it in IMU" in result.stderr
    assert served.peek(0, 0x3D) == 0x08


@pytest.mark.parametrize("face", FACES)
def test_dump_lists_both_pages_and_leaves_the_chip_on_page_0_in_its_mode(chip, run_tool, face):
    served = started_chip(chip, run_tool, face)
    served.command("output 0x08 " + " ".join(f"{b:#04x}" for b in frozen_bytes()))
    served.command("calibration 1 1 1 1")  # held, so CALIB_STAT stands still
    served.poke(1, 0x09, 0x6D)  # MAG_Config, a page-1 value page 0 cannot show

    result = run_tool(*link_args(served, face), "dump", "--json")
    assert result.returncode == 0, result.stderr
    registers = json.loads(result.stdout)["registers"]
    names = {(r["page"], r["name"]): r for r in registers}
    assert names[(0, "CHIP_ID")]["value"] == 0xA0
    assert names[(0, "MAG_RADIUS_MSB")]["address"] == 0x6A
    assert names[(1, "MAG_Config")]["value"] == 0x6D
    assert names[(1, "PAGE_ID")]["value"] == 1
    for register in registers:
        if register["address"] in (0x07, 0x37) and register["name"] in ("PAGE_ID", "INT_STA"):
            continue  # PAGE_ID peeks as the current page; INT_STA clears on read
        expected = served.peek(register["page"], register["address"])
        assert register["value"] == expected, register
    assert served.peek(0, 0x07) == 0  # PAGE_ID
    assert served.peek(0, 0x3D) == 0x0C  # still NDOF

    table = run_tool(*link_args(served, face), "dump")
    assert table.returncode == 0, table.stderr
    assert "page 1" in table.stdout
    assert "0x09  MAG_Config         0x6D" in table.stdout


def test_selftest_reports_each_part_and_fails_with_its_exit_status(chip, run_tool):
    served = started_chip(chip, run_tool, "i2c")
    passed = run_tool("--i2c", served.i2c, "selftest", "--json")
    assert passed.returncode == 0, passed.stderr
    report = json.loads(passed.stdout)
    assert report["passed"] is True
    assert report["microcontroller"] is True
    assert served.peek(0, 0x3D) == 0x0C  # back in NDOF

    served.poke(0, 0x36, 0x0B)  # gyroscope bit clear
    failed = run_tool("--i2c", served.i2c, "selftest")
    assert failed.returncode == 8
    assert "gyroscope        FAILED" in failed.stdout
    assert "magnetometer     passed" in failed.stdout


@pytest.mark.parametrize("face", FACES)
def test_reset_mode_and_placement_change_the_chip(chip, run_tool, face):
    served = chip()
    link = link_args(served, face)
    assert run_tool(*link, "reset", "--mode", "IMU").returncode == 0
    assert served.peek(0, 0x3D) == 0x08

    shown = run_tool(*link, "mode", "--json")
    assert json.loads(shown.stdout) == {"mode": "IMU", "value": 8}
    assert run_tool(*link, "mode", "compass").returncode == 0
    assert served.peek(0, 0x3D) == 0x09
    assert run_tool(*link, "mode", "7").stdout == "AMG (OPR_MODE 0x07)\n"

    placed = run_tool(*link, "placement", "P2")
    assert placed.returncode == 0, placed.stderr
    assert (served.peek(0, 0x41), served.peek(0, 0x42)) == (0x24, 0x06)
    assert served.peek(0, 0x3D) == 0x07  # back in the mode it was in
    assert run_tool(*link, "placement").stdout == (
        "P2 (x=-x,y=-y,z=z; AXIS_MAP_CONFIG 0x24, AXIS_MAP_SIGN 0x06)\n"
    )


def test_mode_on_a_chip_never_started_starts_it_with_the_drivers_units(chip, run_tool):
    served = chip()
    result = run_tool("--i2c", served.i2c, "mode", "NDOF")
    assert result.returncode == 0, result.stderr
    assert served.peek(0, 0x3D) == 0x0C
    assert served.peek(0, 0x3B) == 0x00


@pytest.mark.parametrize(
    "axes, config, sign, name, shown_axes",
    [
        ("x=-y,y=x,z=z", 0x21, 0x04, "P0", "x=-y,y=x,z=z"),
        ("x=-x,y=-y,z=z", 0x24, 0x06, "P2", "x=-x,y=-y,z=z"),
        ("x=y,y=x,z=-z", 0x21, 0x01, "P5", "x=y,y=x,z=-z"),
        ("x=x,y=z,z=-y", 0x18, 0x01, None, "x=x,y=z,z=-y"),  # standing on its edge
        ("Z=Y, X=-Z, Y=-X", 0x12, 0x06, None, "x=-z,y=-x,z=y"),
    ],
)
def test_placement_takes_an_explicit_axis_map(chip, run_tool, axes, config, sign, name, shown_axes):
    served = started_chip(chip, run_tool, "i2c")
    result = run_tool("--i2c", served.i2c, "placement", axes, "--json")
    assert result.returncode == 0, result.stderr
    shown = json.loads(result.stdout)
    assert (served.peek(0, 0x41), served.peek(0, 0x42)) == (config, sign)
    assert (shown["axis_map_config"], shown["axis_map_sign"]) == (config, sign)
    assert shown["placement"] == name
    assert shown["axes"] == shown_axes
    assert served.peek(0, 0x3D) == 0x0C  # back in NDOF


@pytest.mark.parametrize(
    "axes, why",
    [
        ("x=y,y=x,z=z", "left-handed"),
        ("x=-x,y=y,z=z", "left-handed"),
        ("x=x,y=x,z=z", "each chip axis may be used once"),
        ("x=x,y=y", "give all three output axes"),
        ("x=w,y=y,z=z", "write each output axis as the chip axis it is"),
    ],
)
def test_placement_refuses_maps_the_chip_cannot_use(chip, run_tool, axes, why):
    served = started_chip(chip, run_tool, "i2c")
    result = run_tool("--i2c", served.i2c, "placement", axes)
    assert result.returncode == 2
    assert why in result.stderr
    assert (served.peek(0, 0x41), served.peek(0, 0x42)) == (0x24, 0x00)


@pytest.mark.parametrize("face", FACES)
def test_crystal_sets_the_clock_source_and_the_chip_returns_to_its_mode(chip, run_tool, face):
    served = started_chip(chip, run_tool, face)
    link = link_args(served, face)
    assert run_tool(*link, "crystal").stdout == "internal (SYS_TRIGGER 0x00)\n"
    assert run_tool(*link, "crystal", "external").stdout == "external (SYS_TRIGGER 0x80)\n"
    assert served.peek(0, 0x3F) & 0x80
    assert served.peek(0, 0x3D) == 0x0C
    shown = run_tool(*link, "crystal", "internal", "--json")
    assert json.loads(shown.stdout) == {"crystal": "internal"}
    assert not served.peek(0, 0x3F) & 0x80
