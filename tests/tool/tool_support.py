# SPDX-License-Identifier: MIT
"""Helpers shared by the bno055 tool's tests (imported by conftest and the tests)."""

import os
import pty
import select
import shutil
import subprocess
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]


def find_program(env_name, program, build_glob):
    """The program named by `env_name`, else on PATH, else the newest in the build dirs."""
    from_env = os.environ.get(env_name)
    if from_env and os.access(from_env, os.X_OK):
        return from_env
    on_path = shutil.which(program)
    if on_path:
        return on_path
    built = sorted(REPO_ROOT.glob(build_glob), key=lambda p: p.stat().st_mtime, reverse=True)
    return str(built[0]) if built else None


def find_sim():
    return find_program("TARVIK_SIM", "bno055-sim", "build*/tools/bno055-sim/bno055-sim")


def find_mcap_command(tool):
    """bno055-mcap: TARVIK_BNO055_MCAP, else the one pip installed beside `tool` (the
    wheel installs both), else the one on PATH; None when there is none."""
    from_env = os.environ.get("TARVIK_BNO055_MCAP")
    if from_env and os.access(from_env, os.X_OK):
        return from_env
    beside = Path(os.path.abspath(tool)).parent / "bno055-mcap"
    if os.access(beside, os.X_OK):
        return str(beside)
    return shutil.which("bno055-mcap")


def link_args(chip, face):
    """The tool's options that reach `chip` over `face` ("i2c" or "uart")."""
    return ["--i2c", chip.i2c] if face == "i2c" else ["--uart", chip.uart]


def run_on_terminal(args, timeout=60):
    """Runs `args` with its output on a terminal of its own (a pty) and returns what it
    drew there, once it has exited with status 0."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen(
        args, stdin=subprocess.DEVNULL, stdout=terminal, stderr=subprocess.PIPE
    )
    os.close(terminal)
    screen = b""
    while True:
        ready, _, _ = select.select([controller], [], [], timeout)
        if not ready:
            break
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # EIO: the program ended and closed the terminal
            break
        if not chunk:
            break
        screen += chunk
    os.close(controller)
    assert process.wait(timeout=timeout) == 0, process.stderr.read()
    process.stderr.close()
    return screen.decode()


# Every subcommand of the tool, in the order its help lists them.
COMMANDS = [
    "info",
    "read",
    "stream",
    "calibrate",
    "calibration",
    "dump",
    "selftest",
    "reset",
    "mode",
    "placement",
    "crystal",
    "scan",
    "doctor",
]
