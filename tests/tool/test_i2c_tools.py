# SPDX-License-Identifier: MIT
"""The virtual chip as i2c-tools and smbus2 see it on a Raspberry Pi's bus.

Both name buses by number, so each test runs its commands under
`bno055-sim run --i2c-bus N`, which gives them a private mount namespace whose /dev/i2c-N
is the chip's i2c-dev file. The bus offers what a Pi's I2C controller offers: plain I2C
and the SMBus kinds the kernel emulates on it.

Needs root (for the mount namespace), /dev/fuse, bno055-sim, Debian's i2c-tools and the
smbus2 module. Without them the tests skip, except in CI, where they must run.
"""

import errno
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

RUN_TIMEOUT_S = 60
CHIP = 0x28
# ACC_ID, MAG_ID, GYR_ID follow CHIP_ID; SW_REV_ID 0x0311 is stored low byte first.
IDENTITY = [0xA0, 0xFB, 0x32, 0x0F, 0x11, 0x03]
TEMP_SOURCE = 0x40  # writable in CONFIGMODE, where the chip starts
AXIS_MAP_CONFIG_RESET = 0x24  # register 0x41, after TEMP_SOURCE
OFFSETS = 0x55  # the offset block, writable in CONFIGMODE


def _missing(reason):
    if os.environ.get("CI"):
        pytest.fail(f"{reason} (CI must run these tests)")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def bus_number():
    """The lowest bus number from 7 up that the host has no /dev/i2c-N for."""
    if os.geteuid() != 0:
        _missing("not root: `bno055-sim run --i2c-bus` needs a private mount namespace")
    for tool in ("i2cdetect", "i2cget", "i2cset", "i2cdump"):
        if shutil.which(tool) is None:
            _missing(f"{tool} is missing (Debian package i2c-tools)")
    return next(n for n in range(7, 256) if not os.path.exists(f"/dev/i2c-{n}"))


@pytest.fixture
def on_bus(sim_tool, bus_number):
    """on_bus(*command, sim_options=()) runs a command with the chip on bus N (the
    command may say {bus}); returns its CompletedProcess after asserting status 0."""

    def run(*command, sim_options=(), expect_status=0):
        argv = [word.replace("{bus}", str(bus_number)) for word in command]
        result = subprocess.run(
            [sim_tool, "run", "--i2c-bus", str(bus_number), *sim_options, "--", *argv],
            capture_output=True,
            text=True,
            timeout=RUN_TIMEOUT_S,
            check=False,
        )
        # bno055-sim's own ready line comes first on stdout.
        ready = f"i2c /dev/i2c-{bus_number}\n"
        assert result.stdout.startswith(ready), result.stdout + result.stderr
        result.stdout = result.stdout[len(ready) :]
        assert result.returncode == expect_status, f"{argv}\n{result.stdout}{result.stderr}"
        return result

    return run


def answering_addresses(table):
    """The addresses an i2cdetect table shows as answering."""
    found = set()
    for line in table.splitlines()[1:]:
        match = re.match(r"^([0-7]0):(.*)$", line)
        assert match, f"not an i2cdetect row: {line!r}"
        base, cells = int(match.group(1), 16), match.group(2)
        for index in range(16):
            cell = cells[index * 3 : index * 3 + 3].strip()
            if cell not in ("", "--"):
                found.add((base + index, cell))
    return found


def dumped_registers(dump):
    """Register -> value from an i2cdump table (rows 00..f0, 16 values each)."""
    registers = {}
    for line in dump.splitlines()[1:]:
        match = re.match(r"^([0-9a-f]0): ((?:[0-9a-fX]{2} ){15}[0-9a-fX]{2})", line)
        assert match, f"not an i2cdump row: {line!r}"
        for index, cell in enumerate(match.group(2).split()):
            registers[int(match.group(1), 16) + index] = int(cell, 16)
    return registers


def test_i2cdetect_lists_the_functions_of_a_raspberry_pis_bus(on_bus):
    listing = on_bus("i2cdetect", "-F", "{bus}").stdout
    functions = dict(re.findall(r"^(.+?)\s+(yes|no)$", listing, re.MULTILINE))
    assert functions == {
        "I2C": "yes",
        "SMBus Quick Command": "yes",
        "SMBus Send Byte": "yes",
        "SMBus Receive Byte": "yes",
        "SMBus Write Byte": "yes",
        "SMBus Read Byte": "yes",
        "SMBus Write Word": "yes",
        "SMBus Read Word": "yes",
        "SMBus Process Call": "yes",
        "SMBus Block Write": "yes",
        # The kernel cannot emulate a read sized by its first byte on plain I2C.
        "SMBus Block Read": "no",
        "SMBus Block Process Call": "no",
        "SMBus PEC": "yes",
        "I2C Block Write": "yes",
        "I2C Block Read": "yes",
    }, listing


@pytest.mark.parametrize(
    "probe, sim_options, expected",
    [
        pytest.param([], [], {(0x28, "28")}, id="default probes"),
        pytest.param(["-q"], [], {(0x28, "28")}, id="quick writes"),
        pytest.param(["-r"], [], {(0x28, "28")}, id="byte reads"),
        pytest.param(["-a", "-q"], [], {(0x28, "28")}, id="every address"),
        pytest.param([], ["--address", "0x29"], {(0x29, "29")}, id="address pin high"),
    ],
)
def test_i2cdetect_finds_exactly_the_chip(on_bus, probe, sim_options, expected):
    table = on_bus("i2cdetect", "-y", *probe, "{bus}", sim_options=sim_options).stdout
    assert answering_addresses(table) == expected, table


def test_i2cget_reads_bytes_words_and_blocks_from_the_register_pointer(on_bus):
    script = (
        "i2cget -y {bus} 0x28 0x00; "  # byte data
        "i2cget -y {bus} 0x28 0x00 w; "  # word data: ACC_ID is the high byte
        "i2cget -y {bus} 0x28 0x00 i 4; "  # I2C block
        "i2cget -y {bus} 0x28 0x01 c; "  # send byte 0x01, then receive it
        "i2cget -y {bus} 0x28"  # receive byte: the pointer moved on to 0x02
    )
    lines = on_bus("bash", "-c", script).stdout.split("\n")
    assert lines[:5] == ["0xa0", "0xfba0", "0xa0 0xfb 0x32 0x0f", "0xfb", "0x32"], lines


def test_i2cset_writes_what_the_chip_keeps_and_not_what_it_ignores(on_bus):
    script = (
        "i2cset -y -r {bus} 0x28 0x40 0x01; "  # TEMP_SOURCE, read back by i2cset
        "i2cset -y {bus} 0x28 0x55 0xbeef w; "
        "i2cset -y {bus} 0x28 0x57 0x01 0x02 0x03 i; "
        "i2cget -y {bus} 0x28 0x55 i 5; "
        "i2cset -y {bus} 0x28 0x00 0x55; "  # CHIP_ID is read-only: acknowledged, kept
        "i2cget -y {bus} 0x28 0x00"
    )
    lines = on_bus("bash", "-c", script).stdout.split("\n")
    assert lines[0] == "Value 0x01 written, readback matched", lines
    assert lines[1:3] == ["0xef 0xbe 0x01 0x02 0x03", "0xa0"], lines


def test_i2cdump_shows_the_power_on_register_table_in_every_mode(on_bus):
    # Calibrated: CALIB_STAT holds still, so two dumps must agree byte for byte.
    script = "i2cdump -y {bus} 0x28; echo; i2cdump -y {bus} 0x28 i"
    by_byte, by_block = on_bus("bash", "-c", script, sim_options=["--calibrated"]).stdout.split(
        "\n\n"
    )
    registers = dumped_registers(by_byte)
    assert [registers[r] for r in range(len(IDENTITY))] == IDENTITY
    assert registers[0x35] == 0xFF  # CALIB_STAT, every level 3
    assert registers[0x36] == 0x0F  # ST_RESULT: every self-test passed
    assert registers[0x3B] == 0x80  # UNIT_SEL
    assert registers[0x3D] == 0x00  # OPR_MODE: CONFIGMODE
    assert registers[0x41] == AXIS_MAP_CONFIG_RESET
    assert dumped_registers(by_block) == registers


def test_i2cdump_refuses_smbus_block_reads_as_on_a_pi(on_bus):
    result = on_bus("i2cdump", "-y", "{bus}", "0x28", "s", expect_status=1)
    assert "does not have SMBus block read capability" in result.stderr, result.stderr


SMBUS2_SCRIPT = """
import errno, json, sys
from smbus2 import SMBus

bus_number = int(sys.argv[1])
seen = {}
with SMBus(bus_number) as bus:
    seen["byte"] = bus.read_byte_data(0x28, 0x00)
    seen["word"] = bus.read_word_data(0x28, 0x00)
    seen["block"] = bus.read_i2c_block_data(0x28, 0x00, 32)
    seen["one_by_one"] = [bus.read_byte_data(0x28, r) for r in range(32)]
    bus.write_byte_data(0x28, 0x40, 0x01)
    seen["pointer_after_write"] = bus.read_byte(0x28)
    seen["written_byte"] = bus.read_byte_data(0x28, 0x40)
    bus.write_i2c_block_data(0x28, 0x55, [1, 2, 3, 4, 5, 6])
    seen["written_block"] = bus.read_i2c_block_data(0x28, 0x55, 6)
    for name, call in [
        ("absent", lambda: bus.read_byte_data(0x29, 0x00)),
        ("absent_quick", lambda: bus.write_quick(0x29)),
        ("block_read", lambda: bus.read_block_data(0x28, 0x00)),
    ]:
        try:
            call()
            seen[name] = "answered"
        except OSError as error:
            seen[name] = errno.errorcode[error.errno]
    bus.pec = True
    try:
        bus.read_byte_data(0x28, 0x00)
        seen["with_pec"] = "answered"
    except OSError as error:
        seen["with_pec"] = errno.errorcode[error.errno]
print(json.dumps(seen))
"""


def test_smbus2_reads_and_writes_the_chip_as_on_a_pi(on_bus):
    try:
        import smbus2  # noqa: F401
    except ImportError:
        _missing("the Python module smbus2 is missing (pip install smbus2)")
    output = on_bus(sys.executable, "-c", SMBUS2_SCRIPT, "{bus}").stdout
    seen = json.loads(output)
    assert seen["byte"] == 0xA0
    assert seen["word"] == 0xFBA0
    assert seen["block"][: len(IDENTITY)] == IDENTITY
    assert seen["block"] == seen["one_by_one"], "a block read takes consecutive registers"
    assert seen["pointer_after_write"] == AXIS_MAP_CONFIG_RESET, "the pointer moved past 0x40"
    assert seen["written_byte"] == 0x01
    assert seen["written_block"] == [1, 2, 3, 4, 5, 6]
    assert seen["absent"] in ("ENXIO", "EREMOTEIO")
    assert seen["absent_quick"] in ("ENXIO", "EREMOTEIO")
    assert seen["block_read"] == errno.errorcode[errno.EOPNOTSUPP]
    # The chip sends no PEC: the byte after CHIP_ID fails the check.
    assert seen["with_pec"] == "EBADMSG"


def test_a_bus_number_the_host_has_is_refused(on_bus, sim_tool):
    # Inside the first run, /dev/i2c-N exists: a second run must not hide it.
    result = on_bus(sim_tool, "run", "--i2c-bus", "{bus}", "--", "true", expect_status=1)
    assert "exists here" in result.stderr, result.stderr
