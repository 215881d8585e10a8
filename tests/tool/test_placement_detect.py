# SPDX-License-Identifier: MIT
"""The mounting wizard, `bno055 placement --detect [--apply]`, driven on a terminal as a
person drives it: the test reads each question, puts the robot in the pose asked for (the
simulator's `attitude` control) and presses Enter.

The robot is bno055-sim with the chip mounted on it (`mounting MAP`: the placement that
makes the outputs follow the robot). Every one of the 24 ways a chip can sit square in a
robot is found, applied, and then the outputs follow the robot: roll, pitch and heading
read the robot's, and gravity points the robot's way. One simulator serves every case, so
each case also starts from the placement the case before it applied, which the wizard
must see through."""

import contextlib
import itertools
import json
import math
import os
import pty
import select
import selectors
import signal
import subprocess
import sys
import time

import pytest
from tool_support import REPO_ROOT

sys.path.insert(0, str(REPO_ROOT / "tests" / "support"))
from sim_control import SimControl

START_TIMEOUT_S = 20.0
STEP_TIMEOUT_S = 30.0
AVERAGE = ["--average", "0.2"]

# Datasheet Table 3-37 as maps: each output axis as the chip axis it reads.
DATASHEET = {
    "P0": "x=-y,y=x,z=z",
    "P1": "x=x,y=y,z=z",
    "P2": "x=-x,y=-y,z=z",
    "P3": "x=y,y=-x,z=z",
    "P4": "x=x,y=-y,z=-z",
    "P5": "x=y,y=x,z=-z",
    "P6": "x=-y,y=-x,z=-z",
    "P7": "x=-x,y=y,z=-z",
}


def rotations():
    """The 24 maps of axes onto signed axes that are rotations (no mirror images)."""
    maps = []
    for sources in itertools.permutations(range(3)):
        swaps = sum(1 for i in range(3) for j in range(i + 1, 3) if sources[i] > sources[j])
        for signs in itertools.product((1, -1), repeat=3):
            if (-1) ** swaps * math.prod(signs) == 1:
                maps.append(
                    ",".join(
                        f"{out}={'-' if sign < 0 else ''}{'xyz'[src]}"
                        for out, src, sign in zip("xyz", sources, signs)
                    )
                )
    return maps


NAMES = {axes: name for name, axes in DATASHEET.items()}
MOUNTINGS = rotations()
assert len(MOUNTINGS) == 24 and set(DATASHEET.values()) <= set(MOUNTINGS)


def register_bytes(axes):
    """AXIS_MAP_CONFIG and AXIS_MAP_SIGN of a map (datasheet 3.4): the chip axis of output
    x in bits 1-0, y in 3-2, z in 5-4; the sign of x in bit 2, y in bit 1, z in bit 0."""
    config = sign = 0
    for index, part in enumerate(axes.split(",")):
        config |= "xyz".index(part[-1]) << (2 * index)
        if "-" in part:
            sign |= 1 << (2 - index)
    return config, sign


class Terminal:
    """A program on a terminal of its own: what it shows is read, keys are pressed."""

    def __init__(self, args):
        self.controller, terminal = pty.openpty()
        self.process = subprocess.Popen(
            args, stdin=terminal, stdout=terminal, stderr=terminal, close_fds=True
        )
        os.close(terminal)
        self.screen = ""
        self.seen = 0  # what expect() has matched so far ends here

    def _read(self, timeout):
        ready, _, _ = select.select([self.controller], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.controller, 4096)
        except OSError:  # EIO: the program ended and closed the terminal
            return None
        if not chunk:
            return None
        self.screen += chunk.decode(errors="replace").replace("\r\n", "\n")
        return True

    def expect(self, text, timeout=STEP_TIMEOUT_S):
        """Waits until `text` shows after what was matched before."""
        deadline = time.monotonic() + timeout
        while text not in self.screen[self.seen :]:
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                raise AssertionError(f"{text!r} did not show; the screen:\n{self.screen}")
        self.seen = self.screen.index(text, self.seen) + len(text)

    def press_enter(self):
        # Enter sends a carriage return; the terminal hands the program a newline.
        os.write(self.controller, b"\r")

    def finish(self, timeout=STEP_TIMEOUT_S):
        """Reads until the program ends; returns its exit status."""
        deadline = time.monotonic() + timeout
        while self._read(max(deadline - time.monotonic(), 0)):
            pass
        status = self.process.wait(timeout=max(deadline - time.monotonic(), 1))
        os.close(self.controller)
        return status


class Robot(SimControl):
    """bno055-sim serving the chip as an i2c-dev file, with its control socket."""

    def __init__(self, i2c, control):
        super().__init__(control, START_TIMEOUT_S)
        self.i2c = i2c

    def pose(self, roll, pitch, heading):
        self.command(f"attitude {roll} {pitch} {heading}")

    def placement(self):
        return self.peek(0, 0x41), self.peek(0, 0x42)


def _wait_for_lines(process, lines):
    seen = b""
    selector = selectors.DefaultSelector()
    selector.register(process.stdout.fileno(), selectors.EVENT_READ)
    deadline = time.monotonic() + START_TIMEOUT_S
    try:
        while not set(lines) <= set(seen.decode().splitlines()):
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(timeout=left):
                pytest.fail(f"bno055-sim did not report its faces; it printed {seen!r}")
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                pytest.fail(f"bno055-sim ended; it printed {seen!r}")
            seen += chunk
    finally:
        selector.close()


@contextlib.contextmanager
def serve_robot(sim_tool, directory, *options):
    i2c, control = str(directory / "i2c"), str(directory / "ctl")
    process = subprocess.Popen(
        [sim_tool, "serve", "--i2c", i2c, "--control", control, *options],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    try:
        _wait_for_lines(process, [f"i2c {i2c}", f"control {control}"])
        yield Robot(i2c, control)
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if os.path.ismount(i2c):
            subprocess.run(["fusermount3", "-u", "-z", i2c], check=False)
        process.stdout.close()


@pytest.fixture(scope="module")
def robot(sim_tool, tmp_path_factory):
    """A chip as a real part is: noise, and the offsets of an uncalibrated accelerometer
    (up to 80 mg, which tilt each reading by a few degrees)."""
    with serve_robot(sim_tool, tmp_path_factory.mktemp("robot")) as served:
        yield served


@pytest.fixture(scope="module")
def exact_robot(sim_tool, tmp_path_factory):
    """A chip that reads the modelled body exactly, for the numbers the wizard prints."""
    with serve_robot(sim_tool, tmp_path_factory.mktemp("exact"), "--noise", "off") as served:
        yield served


def start_wizard(tool, robot, *options):
    return Terminal([tool, "--i2c", robot.i2c, "placement", "--detect", *AVERAGE, *options])


def answer(terminal, robot, step, pose):
    """Waits for step 1 or 2, puts the robot in `pose` and presses Enter."""
    terminal.expect(f"Step {step} of 2")
    terminal.expect("Press Enter when ready.")
    robot.pose(*pose)
    terminal.press_enter()


LEVEL = (0, 0, 0)
NOSE_UP = (0, 30, 0)


@pytest.mark.parametrize("axes", MOUNTINGS, ids=lambda axes: NAMES.get(axes, axes))
def test_every_square_mounting_is_found_and_applied(tool, run_tool, robot, axes):
    robot.command(f"mounting {axes}")
    before = robot.placement()
    wizard = start_wizard(tool, robot, "--apply")
    terminal_shows = "power-on placement P1" if before == (0x24, 0x00) else "turned back"
    wizard.expect(terminal_shows)
    answer(wizard, robot, 1, LEVEL)
    answer(wizard, robot, 2, NOSE_UP)
    name = NAMES.get(axes, "custom")
    wizard.expect(f"detected placement: {name} ({axes}; ")
    wizard.expect("applied: the outputs follow the robot now")
    assert wizard.finish() == 0, wizard.screen
    assert robot.placement() == register_bytes(axes)

    # The outputs follow the robot: its roll, pitch and heading, and gravity its way.
    robot.pose(20, 30, 40)
    result = run_tool("--i2c", robot.i2c, "read", "--json")
    assert result.returncode == 0, result.stderr
    reading = json.loads(result.stdout)
    deg = math.pi / 180
    assert reading["euler"] == pytest.approx(
        {"roll": 20 * deg, "pitch": 30 * deg, "heading": 40 * deg}, abs=0.2 * deg
    )
    g = 9.80665
    assert reading["gravity"] == pytest.approx(
        {
            "x": -g * math.sin(20 * deg),  # the right side lowered
            "y": g * math.cos(20 * deg) * math.sin(30 * deg),  # the front raised
            "z": g * math.cos(20 * deg) * math.cos(30 * deg),
        },
        abs=0.05,
    )


def test_without_apply_the_placement_is_shown_with_the_command_that_sets_it(tool, exact_robot):
    robot = exact_robot
    robot.command("mounting P5")
    robot.poke(0, 0x3D, 0x00)  # CONFIGMODE, where the outputs read zero
    placement = robot.placement()
    wizard = start_wizard(tool, robot)
    wizard.expect("CONFIGMODE, which does not read both")
    answer(wizard, robot, 1, LEVEL)
    wizard.expect("Up is the chip's -z.")
    answer(wizard, robot, 2, (0, 25, 0))
    wizard.expect("The front rose by 25.0 degrees; the front is the chip's +x.")
    wizard.expect("detected placement: P5 (x=y,y=x,z=-z; AXIS_MAP_CONFIG 0x21, AXIS_MAP_SIGN 0x01)")
    wizard.expect("right is the chip's +y, front its +x, up its -z")
    wizard.expect(f"apply it with: bno055 --i2c {robot.i2c} placement P5")
    assert wizard.finish() == 0, wizard.screen
    assert robot.placement() == placement, "nothing was written"
    assert robot.peek(0, 0x3D) == 0x00, "the chip is back in the mode it was found in"


def test_json_carries_the_placement_and_the_axes(tool, exact_robot):
    robot = exact_robot
    robot.command("mounting x=z,y=-x,z=-y")
    wizard = start_wizard(tool, robot, "--json")
    answer(wizard, robot, 1, (0, 0, 120))
    answer(wizard, robot, 2, (0, 40, 120))
    assert wizard.finish() == 0, wizard.screen
    result = json.loads(wizard.screen[wizard.screen.index("{") :])
    assert result == {
        "placement": None,
        "axes": "x=z,y=-x,z=-y",
        "axis_map_config": register_bytes("x=z,y=-x,z=-y")[0],
        "axis_map_sign": register_bytes("x=z,y=-x,z=-y")[1],
        "right": "+z",
        "front": "-x",
        "up": "-y",
        "tilt_degrees": 40.0,
        "applied": False,
    }


def tilt_about_a_turned_axis(degrees, turned):
    """Roll and pitch of a chip whose robot raised its front by `degrees`, the chip being
    turned by `turned` degrees about the vertical: the tilt is about an axis between the
    chip's x and y."""
    t, a = math.radians(degrees), math.radians(turned)
    # Gravity seen by the chip: cos t up plus sin t toward the front, which lies in the
    # chip's x-y plane at `turned` from +y.
    gx, gy, gz = math.sin(t) * math.sin(a), math.sin(t) * math.cos(a), math.cos(t)
    roll = math.degrees(math.asin(-gx))
    pitch = math.degrees(math.atan2(gy, gz))
    return round(roll, 3), round(pitch, 3), 0


@pytest.mark.parametrize(
    "level, raised, says",
    [
        (
            LEVEL,
            (0, 6, 0),
            (
                "the front rose by only 6.0 degrees, too little to tell which way it points: raise "
                "it by 20 to 45 degrees (at least 15.0) and run again"
            ),
        ),
        (
            # A chip turned 45 degrees about the robot's x axis: level, up lies between
            # its y and z.
            (0, 45, 0),
            NOSE_UP,
            (
                "up is 45.0 degrees from the chip's nearest axis (+y): the robot is not level, or "
                "the chip is mounted at an angle about a horizontal axis; no placement fits a chip "
                "mounted at an angle; only a rotation of its readings in software can help"
            ),
        ),
        (
            LEVEL,
            tilt_about_a_turned_axis(30, 45),
            (
                "the front is 45.0 degrees from the chip's nearest axis (+x): the chip is mounted "
                "at an angle about the vertical; no placement fits a chip mounted at an angle; "
                "only a rotation of its readings in software can help"
            ),
        ),
    ],
    ids=["tilt too small", "turned about x", "turned about the vertical"],
)
def test_what_no_placement_can_fix_is_refused_and_said(tool, exact_robot, level, raised, says):
    robot = exact_robot
    robot.command("mounting P1")
    placement = robot.placement()
    wizard = start_wizard(tool, robot, "--apply")
    answer(wizard, robot, 1, level)
    if level == LEVEL:
        answer(wizard, robot, 2, raised)
    wizard.expect(f"bno055: {says}")
    assert wizard.finish() == 1, wizard.screen
    assert robot.placement() == placement, "nothing was applied"


def test_a_robot_that_moves_is_told_so_and_asked_again(tool, robot):
    robot.command("mounting P2")
    wizard = start_wizard(tool, robot, "--apply")
    wizard.expect("Step 1 of 2")
    wizard.expect("Press Enter when ready.")
    robot.command("motion 0 0 20")  # turning right at 20 degrees a second
    wizard.press_enter()
    wizard.expect("The robot moved while it was measured (turning at up to ")
    wizard.expect(" degrees/s). Hold it still and measure again.")
    peak = float(wizard.screen[: wizard.seen].rsplit("turning at up to ", 1)[1].split()[0])
    assert 19 <= peak <= 22, "20 degrees a second, and the gyroscope's offset and noise"
    wizard.expect("Press Enter when ready.")
    robot.pose(*LEVEL)
    wizard.press_enter()
    answer(wizard, robot, 2, NOSE_UP)
    wizard.expect("detected placement: P2 (x=-x,y=-y,z=z;")
    assert wizard.finish() == 0, wizard.screen
    assert robot.placement() == register_bytes(DATASHEET["P2"])


def test_ctrl_c_at_a_question_leaves_the_chip_as_it_was_found(tool, exact_robot):
    robot = exact_robot
    robot.poke(0, 0x3D, 0x00)  # CONFIGMODE: the wizard measures in AMG
    placement = robot.placement()
    wizard = start_wizard(tool, robot, "--apply")
    wizard.expect("it measures in AMG and returns to CONFIGMODE after")
    wizard.expect("Press Enter when ready.")
    assert robot.peek(0, 0x3D) == 0x07, "AMG while it asks"
    wizard.process.send_signal(signal.SIGINT)
    wizard.expect("bno055: placement detection interrupted; the chip keeps its placement and mode")
    assert wizard.finish() == 130, wizard.screen
    assert robot.peek(0, 0x3D) == 0x00
    assert robot.placement() == placement


def test_without_a_person_to_press_enter_it_fails_clearly(tool, robot):
    result = subprocess.run(
        [tool, "--i2c", robot.i2c, "placement", "--detect"],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=STEP_TIMEOUT_S,
        check=False,
    )
    assert result.returncode == 1
    assert result.stderr.endswith(
        "bno055: no answer: the wizard waits for Enter on its standard input before each step\n"
    )
