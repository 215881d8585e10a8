# SPDX-License-Identifier: MIT
"""The ROS 2 message definitions the MCAP file carries as its schemas (encoding ros2msg).

A schema holds the message's own .msg text, then every type it uses, each after a line of
80 '=' and a line "MSG: package/Type", in the order they first appear: the form rosbag2
writes and that Foxglove, PlotJuggler and `ros2 bag` read. The fields are those of ROS 2's
sensor_msgs, std_msgs, geometry_msgs, builtin_interfaces and diagnostic_msgs (Jazzy); the
comments of the original files are left out.
"""

from __future__ import annotations

SEPARATOR = "=" * 80

# The fields of each type, as its .msg file declares them.
_FIELDS: dict[str, str] = {
    "builtin_interfaces/Time": "int32 sec\nuint32 nanosec\n",
    "std_msgs/Header": "builtin_interfaces/Time stamp\nstring frame_id\n",
    "geometry_msgs/Quaternion": "float64 x 0\nfloat64 y 0\nfloat64 z 0\nfloat64 w 1\n",
    "geometry_msgs/Vector3": "float64 x\nfloat64 y\nfloat64 z\n",
    "sensor_msgs/Imu": (
        "std_msgs/Header header\n"
        "geometry_msgs/Quaternion orientation\n"
        "float64[9] orientation_covariance\n"
        "geometry_msgs/Vector3 angular_velocity\n"
        "float64[9] angular_velocity_covariance\n"
        "geometry_msgs/Vector3 linear_acceleration\n"
        "float64[9] linear_acceleration_covariance\n"
    ),
    "sensor_msgs/MagneticField": (
        "std_msgs/Header header\n"
        "geometry_msgs/Vector3 magnetic_field\n"
        "float64[9] magnetic_field_covariance\n"
    ),
    "sensor_msgs/Temperature": "std_msgs/Header header\nfloat64 temperature\nfloat64 variance\n",
    "diagnostic_msgs/KeyValue": "string key\nstring value\n",
    "diagnostic_msgs/DiagnosticStatus": (
        "byte OK=0\n"
        "byte WARN=1\n"
        "byte ERROR=2\n"
        "byte STALE=3\n"
        "byte level\n"
        "string name\n"
        "string message\n"
        "string hardware_id\n"
        "diagnostic_msgs/KeyValue[] values\n"
    ),
}

IMU = "sensor_msgs/msg/Imu"
MAGNETIC_FIELD = "sensor_msgs/msg/MagneticField"
TEMPERATURE = "sensor_msgs/msg/Temperature"
DIAGNOSTIC_STATUS = "diagnostic_msgs/msg/DiagnosticStatus"


def _short(name: str) -> str:
    """ "sensor_msgs/msg/Imu" -> "sensor_msgs/Imu", the name a .msg file uses."""
    package, _, type_name = name.partition("/msg/")
    return f"{package}/{type_name}" if type_name else name


def _used_types(short_name: str) -> list[str]:
    """The types a definition uses, depth first, each once, in the order they appear."""
    found: list[str] = []

    def visit(name: str) -> None:
        for line in _FIELDS[name].splitlines():
            field_type = line.split()[0].split("[")[0]
            if "/" in field_type and field_type not in found:
                found.append(field_type)
                visit(field_type)

    visit(short_name)
    return found


def definition(name: str) -> str:
    """The schema text of the message type `name` (e.g. "sensor_msgs/msg/Imu")."""
    short_name = _short(name)
    parts = [_FIELDS[short_name]]
    for used in _used_types(short_name):
        parts.append(f"{SEPARATOR}\nMSG: {used}\n{_FIELDS[used]}")
    return "".join(parts)
