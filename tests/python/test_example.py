# SPDX-License-Identifier: MIT
"""examples/python/orientation.py drives the virtual chip as it would drive a real one."""

import re
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "python" / "orientation.py"
LINE = re.compile(
    r"^roll +-?\d+\.\d\d  pitch +-?\d+\.\d\d  heading +-?\d+\.\d\d deg   "
    r"calibration sys [0-3] gyro [0-3] accel [0-3] mag [0-3]$"
)


def run_example(*arguments, timeout=60):
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *arguments],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


def test_prints_live_orientation_for_the_given_time(virtual_chip):
    chip = virtual_chip("--calibrated")
    result = run_example("--i2c", chip.path, "--address", "0x28", "--duration", "1")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) >= 10  # about 20 a second
    assert all(LINE.match(line) for line in lines), lines[:3]
    assert lines[-1].endswith("calibration sys 3 gyro 3 accel 3 mag 3")
    # A still chip lies flat: no roll, no pitch.
    roll, pitch = (float(v) for v in re.findall(r"(?:roll|pitch) +(-?\d+\.\d\d)", lines[-1]))
    assert abs(roll) < 1 and abs(pitch) < 1
    assert "Traceback" not in result.stderr


def test_a_missing_device_is_reported(tmp_path):
    missing = tmp_path / "no-i2c"
    result = run_example("--i2c", str(missing), "--address", "0x29", "--duration", "1")
    assert result.returncode == 1
    assert result.stderr.rstrip("\n").endswith(f"no BNO055 at address 0x29 on {missing}")
    assert result.stdout == ""


def test_rejects_an_address_that_is_not_7_bit():
    result = run_example("--address", "0x80", "--duration", "1")
    assert result.returncode == 2
    assert "is not a 7-bit I2C address" in result.stderr


def test_the_readme_example_runs(virtual_chip):
    readme = (EXAMPLE.parents[2] / "README.md").read_text()
    code = readme.split("```python\n", 1)[1].split("```", 1)[0]
    chip = virtual_chip("--calibrated")
    assert '"/dev/i2c-1"' in code
    result = subprocess.run(
        [sys.executable, "-c", code.replace('"/dev/i2c-1"', repr(chip.path))],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("<Vector3 x=")
    assert lines[1] == "<CalibrationStatus sys=3 gyro=3 accel=3 mag=3>"
    assert len(lines) >= 2 + 25  # about 50 readings in the second
    assert all(re.fullmatch(r"<Vector3 x=\S+ y=\S+ z=\S+> -?\d+", line) for line in lines[2:])
