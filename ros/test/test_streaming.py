# SPDX-License-Identifier: MIT
"""What a subscriber in another process receives: units, frames, stamps, quaternion order,
one message per sample, and the same body frame on every topic."""

import itertools
import math
import re
import subprocess
import sys
from pathlib import Path

import pytest
from diagnostic_msgs.msg import DiagnosticStatus
from rclpy.qos import DurabilityPolicy, QoSProfile, ReliabilityPolicy

from rig import wait_until
from streams import (
    EXACT,
    OK,
    ROLLING,
    TURNING,
    stamp_ns,
    start_streaming,
    statuses,
    streaming_normally,
    values,
)

GRAVITY = 9.80665
# The virtual chip's Earth field: 20 µT horizontal (north), 40 µT down.
HORIZONTAL_FIELD_T = 20e-6
VERTICAL_FIELD_T = -40e-6
# Output encodings: 0.01 m/s², 1/16 µT, 1/16 °/s, 2^-14.
ACCEL_TOLERANCE = 0.011
FIELD_TOLERANCE_T = 0.1e-6
RATE_TOLERANCE = math.radians(1 / 16) * 1.01
QUATERNION_LSB = 2.0**-14

# Defaults from the datasheet's figures: 2° orientation noise, gyroscope 0.014 °/s/√Hz over
# 32 Hz, accelerometer 150 µg/√Hz over 62.5 Hz, magnetometer 0.6 µT.
DEFAULT_VARIANCES = {
    "orientation": 1.2185e-3,
    "angular_velocity": 1.9106e-6,
    "linear_acceleration": 1.3524e-4,
    "magnetic_field": 3.6e-13,
}


def assert_diagonal(covariance, variance):
    expected = [variance, 0, 0, 0, variance, 0, 0, 0, variance]
    assert list(covariance) == pytest.approx(expected, rel=1e-3)


def test_every_topic_carries_si_units_in_the_configured_frame(
    virtual_chip, start_node, listener, namespace
):
    start_streaming(
        virtual_chip,
        start_node,
        listener,
        *ROLLING,
        frame_id="sensor_frame",
        rate=50.0,
    )
    for topic in ("imu/data_raw", "imu/mag"):
        assert listener.wait_for(topic, 20, 20.0), topic
    assert listener.wait_for("/diagnostics", 3, 20.0)

    data = listener.messages("imu/data")
    for message in [*data, *listener.messages("imu/data_raw")]:
        assert message.header.frame_id == "sensor_frame"
        acceleration = message.linear_acceleration  # gravity included, m/s²
        assert acceleration.x == pytest.approx(0.0, abs=ACCEL_TOLERANCE)
        assert math.hypot(acceleration.y, acceleration.z) == pytest.approx(GRAVITY, abs=0.02)
        rate = message.angular_velocity
        assert (rate.x, rate.y, rate.z) == pytest.approx(
            (math.radians(10), 0, 0), abs=RATE_TOLERANCE
        )
        assert_diagonal(message.angular_velocity_covariance, DEFAULT_VARIANCES["angular_velocity"])
        assert_diagonal(
            message.linear_acceleration_covariance, DEFAULT_VARIANCES["linear_acceleration"]
        )
    assert_diagonal(data[-1].orientation_covariance, DEFAULT_VARIANCES["orientation"])
    # The raw stream claims no orientation (REP 145): -1 in element 0, zeros elsewhere.
    raw = listener.messages("imu/data_raw")[-1]
    assert list(raw.orientation_covariance) == [-1.0] + [0.0] * 8

    for message in listener.messages("imu/mag"):
        assert message.header.frame_id == "sensor_frame"
        field = message.magnetic_field
        strength = math.hypot(field.x, field.y, field.z)
        assert strength == pytest.approx(
            math.hypot(HORIZONTAL_FIELD_T, VERTICAL_FIELD_T), abs=FIELD_TOLERANCE_T
        )
        assert_diagonal(message.magnetic_field_covariance, DEFAULT_VARIANCES["magnetic_field"])
    temperatures = listener.received("imu/temp")
    for _, message in temperatures:
        assert message.header.frame_id == "sensor_frame"
        assert (message.temperature, message.variance) == (25.0, 1.0)
    # About once a second, not with every reading.
    seconds = (temperatures[-1][0] - listener.received("imu/data")[0][0]) / 1e9
    assert len(temperatures) <= seconds + 2

    # Stamps: taken at the read, increasing, before arrival, and shared by one reading.
    stamps = [stamp_ns(message) for message in data]
    assert all(later > earlier for earlier, later in itertools.pairwise(stamps))
    for arrival_ns, message in listener.received("imu/data"):
        # Within seconds: the clock and unit are right; stalls of a busy machine fit in.
        assert 0 < arrival_ns - stamp_ns(message) < 5_000_000_000
    for topic in ("imu/data_raw", "imu/mag", "imu/temp"):
        assert {stamp_ns(m) for m in listener.messages(topic)} & set(stamps), topic

    status = statuses(listener, namespace)[-1]
    assert streaming_normally(status), status.message
    assert re.fullmatch(r"BNO055 firmware \d+\.\d+ at 0x28 on .*", status.hardware_id)
    reported = values(status)
    assert reported["requested rate (Hz)"] == "50"
    assert 25.0 < float(reported["achieved rate (Hz)"]) < 55.0
    # The levels the worker read with the stream.
    assert [reported[f"calibration {name}"] for name in ("sys", "gyro", "accel", "mag")] == [
        "3"
    ] * 4
    for counter in ("read failures", "chip resets detected", "reset records skipped"):
        assert reported[counter] == "0", counter


def test_a_late_subscriber_gets_the_calibration_levels(virtual_chip, start_node, listener):
    start_streaming(virtual_chip, start_node, listener, *TURNING)
    latched = QoSProfile(
        depth=1,
        reliability=ReliabilityPolicy.RELIABLE,
        durability=DurabilityPolicy.TRANSIENT_LOCAL,
    )
    # Joins after the node published the levels (with the first reading, seconds ago).
    late = []
    listener.node.create_subscription(DiagnosticStatus, "imu/calibration", late.append, latched)
    assert wait_until(lambda: late, 20.0)
    status = late[-1]
    assert status.level == OK
    assert values(status) == {"sys": "3", "gyro": "3", "accel": "3", "mag": "3"}


def encode_quaternion(w, x, y, z):
    raw = [round(component / QUATERNION_LSB) for component in (w, x, y, z)]
    return [byte for value in raw for byte in (value & 0xFF, (value >> 8) & 0xFF)]


@pytest.mark.parametrize("yaw_offset", [0.0, math.pi / 2, -0.3])
def test_the_quaternion_goes_out_as_the_chip_gives_it_turned_by_yaw_offset(
    virtual_chip, start_node, listener, yaw_offset
):
    chip, _ = start_streaming(virtual_chip, start_node, listener, *TURNING, yaw_offset=yaw_offset)
    w, x, y, z = 0.7, 0.1, -0.5, 0.5  # the chip's (w, x, y, z), all components different
    norm = math.sqrt(w * w + x * x + y * y + z * z)
    chip.command("output 0x20 " + " ".join(f"{b:#04x}" for b in encode_quaternion(w, x, y, z)))

    # The chip's frame is east-north-up already; the offset turns it about the world's z:
    # (cos a/2, 0, 0, sin a/2) ⊗ (w, x, y, z), renormalised.
    a, c = math.cos(yaw_offset / 2), math.sin(yaw_offset / 2)
    expected = tuple(v / norm for v in (a * x - c * y, a * y + c * x, a * z + c * w, a * w - c * z))

    def published():
        orientation = listener.messages("imu/data")[-1].orientation
        return (orientation.x, orientation.y, orientation.z, orientation.w)

    assert wait_until(
        lambda: published() == pytest.approx(expected, abs=2 * QUATERNION_LSB), 20.0
    ), (published(), expected)


def rotation_since(first, later):
    """Rotation vector (rad) of first⁻¹ ⊗ later: the turn in the body's own axes."""
    w0, v0 = first.w, (-first.x, -first.y, -first.z)
    w1, v1 = later.w, (later.x, later.y, later.z)
    w = w0 * w1 - sum(a * b for a, b in zip(v0, v1))
    cross = (
        v0[1] * v1[2] - v0[2] * v1[1],
        v0[2] * v1[0] - v0[0] * v1[2],
        v0[0] * v1[1] - v0[1] * v1[0],
    )
    v = [w0 * b + w1 * a + c for a, b, c in zip(v0, v1, cross)]
    if w < 0:
        w, v = -w, [-c for c in v]
    norm = math.sqrt(sum(c * c for c in v))
    if norm == 0:
        return (0.0, 0.0, 0.0)
    angle = 2 * math.atan2(norm, w)
    return tuple(c / norm * angle for c in v)


def test_orientation_turns_as_the_angular_velocity_says(virtual_chip, start_node, listener):
    # Body rates about x, y, z in °/s. Turning at a constant body rate, the orientation
    # after t seconds is q0 ⊗ exp(ω t / 2): the body-frame turn grows as ω t.
    rates = (20.0, -10.0, 30.0)
    # The virtual chip's motion is given as roll (about y), pitch (about x) and heading
    # (clockwise, so minus the turn about z) rates.
    motion = (rates[1], rates[0], -rates[2])
    start_streaming(
        virtual_chip, start_node, listener, *EXACT, "--motion", ",".join(map(str, motion))
    )
    listener.clear()
    assert listener.wait_for("imu/data", 100, 30.0)
    data = listener.messages("imu/data")[:100]
    expected = tuple(math.radians(rate) for rate in rates)
    for message in data:
        velocity = message.angular_velocity
        assert (velocity.x, velocity.y, velocity.z) == pytest.approx(expected, abs=RATE_TOLERANCE)

    # Least-squares slope through the origin of the turn against the header stamps.
    times = [(stamp_ns(m) - stamp_ns(data[0])) / 1e9 for m in data]
    turns = [rotation_since(data[0].orientation, m.orientation) for m in data]
    slope = tuple(
        sum(t * turn[axis] for t, turn in zip(times, turns)) / sum(t * t for t in times)
        for axis in range(3)
    )
    assert slope == pytest.approx(expected, abs=0.03)


def test_the_watch_tool_shows_the_rate_orientation_and_health(
    virtual_chip, start_node, listener, namespace
):
    start_streaming(virtual_chip, start_node, listener, *TURNING, rate=50.0)
    watch = Path(sys.executable).parent / "tarvik-ros-watch"
    result = subprocess.run(
        [str(watch), "--namespace", namespace, "--seconds", "4"],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    last = result.stdout.splitlines()[-1]
    match = re.match(
        r"imu/data +([\d.]+) Hz  yaw +-?[\d.]+  pitch +-?0\.00  roll +-?0\.00 deg", last
    )
    assert match, result.stdout
    # At least half the rate, and healthy: a loaded machine may slow the stream down.
    assert 25.0 < float(match.group(1)) < 60.0
    assert "[OK] streaming at" in last or "[WARN]" in last and "Hz of 50 Hz requested" in last
