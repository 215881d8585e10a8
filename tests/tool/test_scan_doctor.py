# SPDX-License-Identifier: MIT
"""scan finds the chip on the virtual chip's i2c-dev file and pty (and leaves a serial port
as it found it); doctor counts failed reads and silently wrong bytes apart, and gives the
board's advice from a board laid out under BNO055_TOOL_ROOT."""

import json
import os
import termios

NO_CHIP = 5
FINDINGS = 10


def board(tmp_path, model=None, cmdline="", getty=None, gpio=None):
    """A system root with the given device-tree model, kernel command line, serial login
    and GPIO chips; returns the environment that makes the tool look at it."""
    root = tmp_path / "root"
    (root / "proc" / "device-tree").mkdir(parents=True)
    (root / "dev").mkdir()
    if model is not None:
        (root / "proc" / "device-tree" / "model").write_bytes(model.encode() + b"\0")
    (root / "proc" / "cmdline").write_text(cmdline + "\n")
    if getty is not None:
        wants = root / "etc" / "systemd" / "system" / "getty.target.wants"
        wants.mkdir(parents=True)
        (wants / f"serial-getty@{getty}.service").write_text("")
    for name, (base, label, count) in (gpio or {}).items():
        chip = root / "sys" / "class" / "gpio" / name
        chip.mkdir(parents=True)
        (chip / "base").write_text(f"{base}\n")
        (chip / "label").write_text(f"{label}\n")
        (chip / "ngpio").write_text(f"{count}\n")
    return root, dict(os.environ, BNO055_TOOL_ROOT=str(root))


def serial_settings(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def test_scan_of_named_devices_prints_what_answered_and_the_next_command(chip, run_tool):
    served = chip()
    before = serial_settings(served.uart)
    result = run_tool("scan", served.i2c, served.uart)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(f"found a BNO055 on {served.i2c} at 0x28 (software 0x")
    assert lines[0].endswith(f"; next: bno055 --i2c {served.i2c} --address 0x28 info")
    assert lines[1] == f"{served.i2c} at 0x29: no answer"
    assert lines[2].startswith(f"found a BNO055 on {served.uart} (")
    assert lines[2].endswith(f"; next: bno055 --uart {served.uart} info")
    assert serial_settings(served.uart) == before
    # The command it proposes works as printed.
    proposed = lines[0].split("; next: bno055 ")[1].split()
    assert run_tool(*proposed).returncode == 0


def test_scan_without_arguments_tries_the_usual_places(chip, run_tool, tmp_path):
    served = chip()
    root, env = board(tmp_path)
    (root / "dev" / "i2c-3").symlink_to(served.i2c)
    (root / "dev" / "ttyUSB0").symlink_to(served.uart)
    result = run_tool("scan", "--json", env=env)
    assert result.returncode == 0, result.stderr
    found = [
        (p["device"], p["address"], p["answer"], p["command"]) for p in json.loads(result.stdout)
    ]
    assert found == [
        ("/dev/i2c-3", "0x28", "bno055", "bno055 --i2c /dev/i2c-3 --address 0x28 info"),
        ("/dev/i2c-3", "0x29", "none", None),
        ("/dev/ttyUSB0", None, "bno055", "bno055 --uart /dev/ttyUSB0 info"),
    ]


def test_scan_that_finds_nothing_says_so_with_its_exit_status(chip, run_tool, tmp_path):
    served = chip()
    served.command("silent on")
    _, env = board(tmp_path)
    assert run_tool("scan", env=env).returncode == NO_CHIP
    result = run_tool("scan", served.uart)
    assert result.returncode == NO_CHIP
    assert result.stdout == f"{served.uart}: no answer\n"
    assert "no BNO055 answers on the 1 places tried" in result.stderr


def findings(result):
    report = json.loads(result.stdout)
    return report, {(f["check"], f["level"]) for f in report["findings"]}


def test_doctor_on_a_sound_link_finds_no_fault(chip, run_tool, tmp_path):
    served = chip()
    _, env = board(tmp_path, model="Raspberry Pi 5 Model B Rev 1.0")
    result = run_tool(
        "--i2c", served.i2c, "doctor", "--reads", "50", "--burst-seconds", "0.2", "--json", env=env
    )
    assert result.returncode == 0, result.stdout
    report, seen = findings(result)
    assert not report["faults"]
    assert {("identity", "ok"), ("burst-rate", "ok"), ("chip-status", "ok")} <= seen
    texts = [f["text"] for f in report["findings"]]
    assert "50 identity reads: 0 failed, 0 wrong bytes in 0 reads, 0 attempts retried" in texts
    assert "Raspberry Pi 5 Model B Rev 1.0: its I2C controller handles clock stretching" in texts


def test_doctor_counts_wrong_bytes_apart_from_failed_reads(chip, run_tool, tmp_path):
    served = chip()
    served.poke(0, 0x01, 0x7B)  # ACC_ID arrives with a bit flipped
    _, env = board(tmp_path, model="Raspberry Pi 4 Model B Rev 1.4")
    result = run_tool(
        "--i2c", served.i2c, "doctor", "--reads", "20", "--burst-seconds", "0.1", env=env
    )
    assert result.returncode == FINDINGS
    lines = result.stdout.splitlines()
    assert any(
        line.startswith(
            "fault   identity    20 identity reads: 0 failed, 20 wrong bytes in 20 reads"
        )
        for line in lines
    ), result.stdout
    assert any("ACC_ID reads 0x7B most of the time, not 0xFB" in line for line in lines)
    assert any("dtoverlay=i2c-gpio,bus=3" in line for line in lines)


def test_doctor_names_a_login_console_on_the_serial_port_and_the_gpio_base(
    chip, run_tool, tmp_path
):
    served = chip()
    name = os.path.basename(served.uart)
    _, env = board(
        tmp_path,
        model="Raspberry Pi 3 Model B Plus Rev 1.3",
        getty=name,
        gpio={"gpiochip512": (512, "pinctrl-bcm2835", 54)},
    )
    result = run_tool(
        "--uart", served.uart, "doctor", "--reads", "5", "--burst-seconds", "0.1", "--json", env=env
    )
    assert result.returncode == FINDINGS
    report, seen = findings(result)
    assert ("console", "fault") in seen
    texts = [f["text"] for f in report["findings"]]
    assert any(f"serial-getty@{name}" in text for text in texts)
    assert "gpiochip512 'pinctrl-bcm2835': 54 lines from sysfs number 512 " in " ".join(
        t + " " for t in texts
    )
    # Over the UART the I2C advice does not apply.
    assert not any("i2c-gpio" in text for text in texts)


def test_doctor_reports_an_unreachable_chip_as_a_fault(run_tool, tmp_path):
    _, env = board(tmp_path)
    result = run_tool("--i2c", str(tmp_path / "i2c-9"), "doctor", "--json", env=env)
    assert result.returncode == FINDINGS
    _, seen = findings(result)
    assert ("device", "fault") in seen and ("chip", "fault") in seen
