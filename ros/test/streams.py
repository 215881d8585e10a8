# SPDX-License-Identifier: MIT
"""Helpers shared by the test files: subscribing to every topic and reading diagnostics."""

import math

from diagnostic_msgs.msg import DiagnosticArray, DiagnosticStatus
from sensor_msgs.msg import Imu, MagneticField, Temperature

TOPICS = {
    "imu/data": Imu,
    "imu/data_raw": Imu,
    "imu/mag": MagneticField,
    "imu/temp": Temperature,
    "imu/calibration": DiagnosticStatus,
    "/diagnostics": DiagnosticArray,
}
# Published in NDOF, the default mode.
STREAM_TOPICS = ("imu/data", "imu/data_raw", "imu/mag", "imu/temp")
FIRST_READINGS_TIMEOUT_S = 30.0
# The streams are checked against the body's exact values to the encodings' LSB, so the
# chip runs without a real part's noise, offsets and warm-up (--noise off).
EXACT = ("--calibrated", "--noise", "off")
# A slow turn about the vertical: every output but acceleration and temperature changes.
TURNING = (*EXACT, "--motion", "0,0,10")
# Turning at 10°/s about the body's x axis (the chip's pitch; the virtual chip's motion is
# roll, pitch, heading rates): gravity and the field turn in the body's y-z plane, so every
# sensor gives new samples.
ROLLING = (*EXACT, "--motion", "0,10,0")
OK, WARN, ERROR = b"\x00", b"\x01", b"\x02"


def subscribe_all(listener):
    for topic, message_type in TOPICS.items():
        listener.subscribe(message_type, topic)


def start_streaming(
    virtual_chip,
    start_node,
    listener,
    *chip_options,
    interface="i2c",
    topics=STREAM_TOPICS,
    **parameters,
):
    """A chip, the node on it, and the listener matched and receiving; returns (chip, node).

    With "--noise off" a chip at rest gives the same sample again and again, which the node
    publishes once: pass "--motion" among such `chip_options` for a stream. With its noise
    (the default) a chip at rest streams like a real one.
    """
    chip = virtual_chip(*chip_options, interface=interface)
    node = start_node(device=chip.path, interface=interface, **parameters)
    subscribe_all(listener)
    assert listener.wait_matched(topics), node.output()
    assert listener.wait_for(topics[0], 10, FIRST_READINGS_TIMEOUT_S), node.output()
    return chip, node


def statuses(listener, namespace):
    """The node's DiagnosticStatus entries received so far, oldest first."""
    name = f"{namespace}/tarvik_imu: BNO055"
    return [
        status
        for message in listener.messages("/diagnostics")
        for status in message.status
        if status.name == name
    ]


def streaming_normally(status):
    """OK, or only short of the requested rate: a loaded machine slows the stream down."""
    if status.level == OK:
        return True
    return status.level == WARN and all(
        "Hz requested" in finding for finding in status.message.split("; ")
    )


def values(status):
    return {pair.key: pair.value for pair in status.values}


def yaw_pitch_roll(q):
    """Z-Y-X angles in radians of a geometry_msgs Quaternion."""
    yaw = math.atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z))
    pitch = math.asin(max(-1.0, min(1.0, 2 * (q.w * q.y - q.x * q.z))))
    roll = math.atan2(2 * (q.w * q.x + q.y * q.z), 1 - 2 * (q.x * q.x + q.y * q.y))
    return yaw, pitch, roll


def rotate(q, v):
    """Vector `v` turned by the geometry_msgs Quaternion `q` (body frame into world frame)."""
    w, x, y, z = q.w, q.x, q.y, q.z
    vx, vy, vz = v
    # t = 2 (q_vec × v); v' = v + w t + q_vec × t
    tx, ty, tz = 2 * (y * vz - z * vy), 2 * (z * vx - x * vz), 2 * (x * vy - y * vx)
    return (
        vx + w * tx + (y * tz - z * ty),
        vy + w * ty + (z * tx - x * tz),
        vz + w * tz + (x * ty - y * tx),
    )


def payload(message):
    """What a message says apart from its header, for telling repeated samples apart."""
    fields = [
        getattr(message, name)
        for name in ("orientation", "angular_velocity", "linear_acceleration", "magnetic_field")
        if hasattr(message, name)
    ]
    return tuple(
        tuple(getattr(f, c) for c in ("x", "y", "z", "w") if hasattr(f, c)) for f in fields
    )


def stamp_ns(message):
    return message.header.stamp.sec * 1_000_000_000 + message.header.stamp.nanosec
