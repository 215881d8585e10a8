# SPDX-License-Identifier: MIT
"""Fixtures for the bno055 tool's system tests: the tool, and bno055-sim serving the
virtual chip as an i2c-dev file (FUSE) and a UART on a pseudo-terminal.

The tool is found through TARVIK_BNO055, then PATH, then the repository's build
directories; bno055-sim through TARVIK_SIM, then PATH, then the build directories. Tests
that need the simulator's faces skip with the reason when it, or /dev/fuse, is missing.
"""

import os
import selectors
import subprocess
import sys
import time

import pytest
from tool_support import REPO_ROOT, find_program, find_sim

sys.path.insert(0, str(REPO_ROOT / "tests" / "support"))
from sim_control import SimControl

START_TIMEOUT_S = 20.0
STOP_TIMEOUT_S = 10.0
RUN_TIMEOUT_S = 60.0


@pytest.fixture(scope="session")
def tool():
    found = find_program("TARVIK_BNO055", "bno055", "build*/tools/bno055/bno055")
    if found is None:
        pytest.skip("bno055 not found: build it (cmake --build build --target bno055)")
    return found


@pytest.fixture(scope="session")
def sim_tool():
    if not os.path.exists("/dev/fuse"):
        pytest.skip("/dev/fuse is missing: the virtual chip's i2c-dev file needs FUSE")
    found = find_sim()
    if found is None:
        pytest.skip("bno055-sim not found: build it or point TARVIK_SIM at it")
    return found


class Chip(SimControl):
    """A running `bno055-sim serve`: its device paths and its control socket."""

    def __init__(self, i2c, uart, control):
        super().__init__(control, START_TIMEOUT_S)
        self.i2c = i2c
        self.uart = uart
        self.control = control


def _read_ready_lines(process, expected, timeout):
    """Reads stdout until every line in `expected` was printed; returns what it saw.

    Reads the descriptor itself: a buffered readline would take several ready lines at
    once and leave the selector waiting for data that has already arrived.
    """
    seen = b""
    missing = set(expected)
    fd = process.stdout.fileno()
    selector = selectors.DefaultSelector()
    selector.register(fd, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    try:
        while missing and time.monotonic() < deadline:
            if not selector.select(timeout=max(deadline - time.monotonic(), 0)):
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            seen += chunk
            missing -= set(seen.decode().splitlines())
    finally:
        selector.close()
    return not missing, seen.decode()


@pytest.fixture
def chip(sim_tool, tmp_path):
    """Factory: chip(*options) serves a virtual chip over I2C and UART; returns a Chip."""
    started = []

    def start(*options):
        index = len(started)
        i2c = str(tmp_path / f"i2c-{index}")
        uart = str(tmp_path / f"tty-{index}")
        control = str(tmp_path / f"ctl-{index}")
        process = subprocess.Popen(
            [sim_tool, "serve", "--i2c", i2c, "--uart", uart, "--control", control, *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        started.append((process, i2c))
        expected = [f"i2c {i2c}", f"uart {uart}", f"control {control}"]
        ready, seen = _read_ready_lines(process, expected, START_TIMEOUT_S)
        if not ready:
            pytest.fail(f"bno055-sim serve did not report its faces; it printed {seen!r}")
        return Chip(i2c, uart, control)

    yield start
    for process, i2c in started:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if os.path.ismount(i2c):
            subprocess.run(
                ["fusermount3", "-u", "-z", i2c],
                check=False,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
        process.stdout.close()


@pytest.fixture
def run_tool(tool):
    """run_tool(*args, env=None) runs bno055 to its end; returns the CompletedProcess."""

    def run(*args, env=None, timeout=RUN_TIMEOUT_S):
        return subprocess.run(
            [tool, *args],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env,
            check=False,
        )

    return run
