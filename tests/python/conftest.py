# SPDX-License-Identifier: MIT
"""Shared fixtures: the virtual chip (bno055-sim) and child Python processes.

bno055-sim is found through the TARVIK_SIM environment variable, then PATH, then the
repository's build directories. Tests that need it skip with the reason when it, or
/dev/fuse, is missing.
"""

import os
import selectors
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tests" / "support"))
from sim_control import send_command

SIM_START_TIMEOUT_S = 20.0
SIM_STOP_TIMEOUT_S = 10.0


def find_sim_tool():
    from_env = os.environ.get("TARVIK_SIM")
    if from_env and os.access(from_env, os.X_OK):
        return from_env
    on_path = shutil.which("bno055-sim")
    if on_path:
        return on_path
    built = sorted(
        REPO_ROOT.glob("build*/tools/bno055-sim/bno055-sim"),
        key=lambda p: p.stat().st_mtime,
        reverse=True,
    )
    return str(built[0]) if built else None


@pytest.fixture(scope="session")
def sim_tool():
    if not os.path.exists("/dev/fuse"):
        pytest.skip("/dev/fuse is missing: the virtual chip's i2c-dev file needs FUSE")
    tool = find_sim_tool()
    if tool is None:
        pytest.skip(
            "bno055-sim not found: build it (cmake --build build --target bno055-sim) "
            "or point TARVIK_SIM at it"
        )
    return tool


def _wait_for_line(process, expected, timeout):
    """Reads the process's stdout until `expected` appears; returns what it printed."""
    seen = []
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not selector.select(timeout=max(deadline - time.monotonic(), 0)):
                continue
            line = process.stdout.readline()
            if not line:
                break
            seen.append(line)
            if line.rstrip("\n") == expected:
                return True, seen
    finally:
        selector.close()
    return False, seen


def _stop(process, mount_point):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=SIM_STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    # A daemon that died without unmounting leaves a dead mount behind.
    if os.path.ismount(mount_point) or not os.path.exists(mount_point):
        subprocess.run(
            ["fusermount3", "-u", "-z", mount_point],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            check=False,
        )
    if process.stdout:
        process.stdout.close()


class VirtualChip:
    """A running `bno055-sim serve`: its i2c-dev file and its control socket."""

    def __init__(self, path, control_path):
        self.path = path
        self.control_path = control_path

    def command(self, line):
        """Sends one control command and returns the reply after "ok" (fails on an error)."""
        return send_command(self.control_path, line, SIM_START_TIMEOUT_S)

    def register(self, page, register):
        return int(self.command(f"peek {page} {register:#x}"), 16)

    def freeze_outputs(self, first_register, data):
        self.command(f"output {first_register:#x} " + " ".join(f"{b:#04x}" for b in data))

    def stats(self):
        words = self.command("stats").split()
        return dict(zip(words[::2], words[1::2]))


@pytest.fixture
def virtual_chip(sim_tool, tmp_path):
    """Factory: virtual_chip(*options) serves a chip and returns a VirtualChip."""
    started = []

    def start(*options):
        index = len(started)
        path = str(tmp_path / f"i2c-{index}")
        control_path = str(tmp_path / f"control-{index}")
        process = subprocess.Popen(
            [sim_tool, "serve", "--i2c", path, "--control", control_path, *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        started.append((process, path))
        ready, output = _wait_for_line(process, f"i2c {path}", SIM_START_TIMEOUT_S)
        if not ready:
            pytest.fail(f"bno055-sim serve did not report its i2c file; it printed {output!r}")
        return VirtualChip(path, control_path)

    yield start
    for process, path in started:
        _stop(process, path)


@pytest.fixture
def chip(virtual_chip):
    """A still virtual chip that has just been powered up."""
    return virtual_chip()


@pytest.fixture
def run_python(tmp_path):
    """Runs a Python snippet in a child interpreter (optionally under `bno055-sim run`).

    Returns the CompletedProcess; a child that hangs fails the test instead of the suite.
    """

    def run(code, *, prefix=(), args=(), timeout=60):
        script = tmp_path / f"child_{time.monotonic_ns()}.py"
        script.write_text(textwrap.dedent(code))
        command = [*prefix, sys.executable, str(script), *args]
        try:
            return subprocess.run(
                command, capture_output=True, text=True, timeout=timeout, check=False
            )
        except subprocess.TimeoutExpired as expired:
            pytest.fail(f"child process hung for {timeout} s: {command}\n{expired.stderr!r}")

    return run
