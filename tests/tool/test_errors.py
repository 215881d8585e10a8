# SPDX-License-Identifier: MIT
"""One clear line and a distinct exit status for each way of not reaching the chip."""

import grp
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
from tool_support import COMMANDS

NO_SUCH_DEVICE = 3
PERMISSION_DENIED = 4
NO_CHIP = 5
WRONG_CHIP = 6


def one_line(result):
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    return lines[0]


@pytest.mark.parametrize("option", ["--i2c", "--uart"])
def test_a_missing_device_is_named(run_tool, tmp_path, option):
    missing = str(tmp_path / "nothing-here")
    result = run_tool(option, missing, "info")
    assert result.returncode == NO_SUCH_DEVICE
    assert one_line(result) == f"bno055: {missing}: no such device"


def test_no_chip_at_the_address(chip, run_tool):
    served = chip()
    result = run_tool("--i2c", served.i2c, "--address", "0x29", "info")
    assert result.returncode == NO_CHIP
    assert one_line(result) == (
        f"bno055: {served.i2c} at address 0x29: no chip answers "
        "(try --address 0x28, or find it with: bno055 scan)"
    )


def test_a_silent_chip_on_the_uart(chip, run_tool):
    served = chip()
    served.command("silent on")
    result = run_tool("--uart", served.uart, "info")
    assert result.returncode == NO_CHIP
    assert one_line(result) == (
        f"bno055: {served.uart}: no chip answers (find it with: bno055 scan)"
    )


@pytest.mark.parametrize("face", ["i2c", "uart"])
def test_another_chip_id(chip, run_tool, face):
    served = chip()
    served.poke(0, 0x00, 0x55)
    path = served.i2c if face == "i2c" else served.uart
    result = run_tool(f"--{face}", path, "info")
    assert result.returncode == WRONG_CHIP
    assert one_line(result).endswith(": wrong chip id 0x55 (a BNO055 answers 0xA0)")


# The user `nobody` (uid 65534, primary group 65534 in the passwd file) runs the tool with
# no supplementary groups. A device of group 20 (dialout on Debian) is a group to join; a
# device of its own primary group, while the process runs with group 20, is a group the
# user is in by the database but not in this login, as after `usermod -aG` without a new
# login.
@pytest.mark.parametrize(
    "device_gid, process_gid, advice",
    [
        (20, 65534, "join the group '{group}': sudo usermod -aG {group} $USER, then log in again"),
        (
            65534,
            20,
            (
                "you are in the group '{group}', but this login predates it: log out and in "
                "again, or: newgrp {group}"
            ),
        ),
    ],
)
def test_permission_denied_says_what_to_do_about_the_group(tool, device_gid, process_gid, advice):
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        pytest.skip("needs root and setpriv to run the tool as another user")
    # The other user must be able to reach the file's directory, which pytest's are not.
    directory = Path(tempfile.mkdtemp(prefix="tarvik-cli-perm-"))
    directory.chmod(0o755)
    device = directory / "i2c-9"
    device.write_bytes(b"")
    os.chown(device, 0, device_gid)
    device.chmod(0o660)
    try:
        result = subprocess.run(
            [
                setpriv,
                "--reuid=65534",
                f"--regid={process_gid}",
                "--clear-groups",
                tool,
                "--i2c",
                str(device),
                "info",
            ],
            capture_output=True,
            text=True,
            timeout=60,
            check=False,
        )
    finally:
        shutil.rmtree(directory)
    if result.returncode in (126, 127):
        pytest.skip("the unprivileged user cannot run the built tool here")
    assert result.returncode == PERMISSION_DENIED
    group = grp.getgrgid(device_gid).gr_name
    assert one_line(result) == (
        f"bno055: {device}: permission denied ({advice.format(group=group)})"
    )


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["frobnicate"],
        ["--address", "0x99", "info"],
        ["--address", "0x05", "info"],
        ["--uart", "/nonexistent/tty", "--baud", "4800", "info"],
        ["mode", "TURBO"],
        ["placement", "P9"],
        ["--sim", "--i2c", "/dev/i2c-1", "info"],
    ],
)
def test_usage_errors(run_tool, args):
    result = run_tool(*args)
    assert result.returncode == 2, result.stderr


def test_every_subcommand_help_shows_an_example(run_tool):
    for command in COMMANDS:
        result = run_tool(command, "--help")
        assert result.returncode == 0
        assert "Example:\n  bno055 " in result.stdout, command
    top = run_tool("--help")
    assert "Exit status:" in top.stdout


def test_version(run_tool):
    result = run_tool("--version")
    assert result.returncode == 0
    assert re.fullmatch(r"bno055 \(tarvik\) \d+\.\d+\.\d+\n", result.stdout)
