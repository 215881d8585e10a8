"""Helpers shared by the test files: subscribing to every topic and reading diagnostics."""

import math

from diagnostic_msgs.msg import DiagnosticArray
from sensor_msgs.msg import Imu, MagneticField, Temperature

TOPICS = {
    "imu/data": Imu,
    "imu/data_raw": Imu,
    "imu/mag": MagneticField,
    "imu/temp": Temperature,
    "/diagnostics": DiagnosticArray,
}
# Published in every mode (imu/mag only when the mode measures the field).
STREAM_TOPICS = ("imu/data", "imu/data_raw", "imu/temp")
FIRST_READINGS_TIMEOUT_S = 30.0
OK, WARN, ERROR = b"\x00", b"\x01", b"\x02"


def subscribe_all(listener):
    for topic, message_type in TOPICS.items():
        listener.subscribe(message_type, topic)


def start_streaming(virtual_chip, start_node, listener, *chip_options, **parameters):
    """A chip, the node on it, and the listener matched and receiving; returns (chip, node)."""
    chip = virtual_chip(*chip_options)
    node = start_node(device=chip.path, **parameters)
    subscribe_all(listener)
    assert listener.wait_matched(STREAM_TOPICS), node.output()
    assert listener.wait_for("imu/data", 10, FIRST_READINGS_TIMEOUT_S), node.output()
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


def stamp_ns(message):
    return message.header.stamp.sec * 1_000_000_000 + message.header.stamp.nanosec
