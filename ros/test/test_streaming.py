"""What a subscriber in another process receives: units, frames, stamps, quaternion order."""

import itertools
import math
import re
import subprocess
import sys
from pathlib import Path

import pytest

from streams import (
    stamp_ns,
    start_streaming,
    statuses,
    streaming_normally,
    values,
    yaw_pitch_roll,
)

GRAVITY = 9.80665
# The virtual chip's Earth field: 20 µT north, 40 µT down; its still body has heading 0,
# so the chip's x axis points north and the field reads (20, 0, -40) µT.
FIELD_T = (20e-6, 0.0, -40e-6)
# Output encodings: 0.01 m/s², 1/16 µT, 1/16 °/s, 2^-14.
ACCEL_TOLERANCE = 0.011
FIELD_TOLERANCE_T = 0.07e-6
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


def assert_diagonal(covariance, variance, first=None):
    expected = [variance, 0, 0, 0, variance, 0, 0, 0, variance]
    if first is not None:
        expected[0] = first
    assert list(covariance) == pytest.approx(expected, rel=1e-3)


def test_every_topic_carries_si_units_in_the_configured_frame(
    virtual_chip, start_node, listener, namespace
):
    start_streaming(
        virtual_chip, start_node, listener, "--calibrated", frame_id="sensor_frame", rate=50.0
    )
    for topic in ("imu/data_raw", "imu/mag", "imu/temp"):
        assert listener.wait_for(topic, 20, 20.0), topic
    assert listener.wait_for("/diagnostics", 2, 20.0)

    data = listener.messages("imu/data")
    for message in [*data, *listener.messages("imu/data_raw")]:
        assert message.header.frame_id == "sensor_frame"
        acceleration = message.linear_acceleration  # gravity included, z up at rest
        assert acceleration.x == pytest.approx(0.0, abs=ACCEL_TOLERANCE)
        assert acceleration.y == pytest.approx(0.0, abs=ACCEL_TOLERANCE)
        assert acceleration.z == pytest.approx(GRAVITY, abs=ACCEL_TOLERANCE)
        rate = message.angular_velocity
        assert (rate.x, rate.y, rate.z) == pytest.approx((0, 0, 0), abs=RATE_TOLERANCE)
        assert_diagonal(message.angular_velocity_covariance, DEFAULT_VARIANCES["angular_velocity"])
        assert_diagonal(
            message.linear_acceleration_covariance, DEFAULT_VARIANCES["linear_acceleration"]
        )

    # At rest with the x axis north: east-north-up yaw is +90°, no roll or pitch.
    yaw, pitch, roll = yaw_pitch_roll(data[-1].orientation)
    assert (yaw, pitch, roll) == pytest.approx((math.pi / 2, 0, 0), abs=1e-3)
    assert_diagonal(data[-1].orientation_covariance, DEFAULT_VARIANCES["orientation"])
    # The raw stream claims no orientation (REP 145).
    assert_diagonal(listener.messages("imu/data_raw")[-1].orientation_covariance, 0.0, first=-1)

    for message in listener.messages("imu/mag"):
        assert message.header.frame_id == "sensor_frame"
        field = message.magnetic_field
        assert (field.x, field.y, field.z) == pytest.approx(FIELD_T, abs=FIELD_TOLERANCE_T)
        assert_diagonal(message.magnetic_field_covariance, DEFAULT_VARIANCES["magnetic_field"])
    for message in listener.messages("imu/temp"):
        assert message.header.frame_id == "sensor_frame"
        assert (message.temperature, message.variance) == (25.0, 1.0)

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
    reported = values(status)
    assert reported["requested rate (Hz)"] == "50"
    assert 25.0 < float(reported["achieved rate (Hz)"]) < 55.0
    assert [reported[f"calibration {name}"] for name in ("sys", "gyro", "accel", "mag")] == [
        "3"
    ] * 4
    assert reported["read failures"] == "0"


def encode_quaternion(w, x, y, z):
    raw = [round(component / QUATERNION_LSB) for component in (w, x, y, z)]
    return [byte for value in raw for byte in (value & 0xFF, (value >> 8) & 0xFF)]


def test_quaternion_goes_out_as_x_y_z_w_relative_to_east_north_up(
    virtual_chip, start_node, listener
):
    chip, _ = start_streaming(virtual_chip, start_node, listener, "--calibrated")
    w, x, y, z = 0.7, 0.1, -0.5, 0.5  # the chip's (w, x, y, z), all components different
    chip.command("output 0x20 " + " ".join(f"{b:#04x}" for b in encode_quaternion(w, x, y, z)))
    listener.clear()
    assert listener.wait_for("imu/data", 10, 20.0)

    # The chip's Earth frame is x north, y west, z up; east-north-up is it turned by +90°
    # about z: (cos 45°, 0, 0, sin 45°) * (w, x, y, z).
    half = math.sqrt(0.5)
    expected = (half * (x - y), half * (y + x), half * (z + w), half * (w - z))
    orientation = listener.messages("imu/data")[-1].orientation
    published = (orientation.x, orientation.y, orientation.z, orientation.w)
    assert published == pytest.approx(expected, abs=2 * QUATERNION_LSB)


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
    start_streaming(
        virtual_chip, start_node, listener, "--calibrated", "--motion", ",".join(map(str, rates))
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
    start_streaming(virtual_chip, start_node, listener, "--calibrated", rate=50.0)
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
    match = re.match(r"imu/data +([\d.]+) Hz  yaw +90\.00  pitch +-?0\.00  roll +-?0\.00 deg", last)
    assert match, result.stdout
    # At least half the rate, and healthy: a loaded machine may slow the stream down.
    assert 25.0 < float(match.group(1)) < 60.0
    assert "[OK] streaming at" in last or "[WARN]" in last and "Hz of 50 Hz requested" in last
