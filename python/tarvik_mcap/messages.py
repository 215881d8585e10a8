# SPDX-License-Identifier: MIT
"""The messages the tarvik ROS node would have published for a recording.

Same topics, types, frame, units, covariances and publishing rules as the node
(ros/tarvik_ros: imu_messages.py, node.py, settings.py) with its default parameters, so a
recording and a live node look the same in a viewer:

- `imu/data` (sensor_msgs/Imu with orientation) in the fusion modes, `imu/data_raw` (the
  same without orientation) in modes with the accelerometer or the gyroscope, `imu/mag`
  (sensor_msgs/MagneticField) in modes with the magnetometer, `imu/temp`
  (sensor_msgs/Temperature) in every mode, and `imu/calibration`
  (diagnostic_msgs/DiagnosticStatus, OK when all four levels are 3, else WARN) whenever
  the levels change.
- A sample goes out once: a topic gets a message only when its part of the reading
  changed. The temperature goes out about once a second, changed or not.
- In fusion modes a reading whose quaternion is more than 1 % from unit length is no
  orientation (a reset's zeros, a transfer gone wrong) and is dropped; the others go out
  renormalised. The node's default yaw offset of zero leaves them as the chip gives them.
- A step in which the chip was not measuring (SYS_STATUS neither "fusion running" nor
  "running without fusion": CONFIGMODE, a reset, an error) is dropped, as the driver
  drops such readings before they reach the node.

The node reads the calibration levels once a second; the recording has them at every step,
so a change shows here at the step that first holds it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Iterator

from tarvik_mcap import ros_definitions
from tarvik_mcap.readings import CALIBRATION_SENSORS, Mode, Reading

# The node's defaults (ros/tarvik_ros/settings.py, ros/config/tarvik_ros.yaml).
DEFAULT_FRAME_ID = "imu_link"
NODE_NAME = "/tarvik_imu"
STANDARD_GRAVITY = 9.80665  # m/s² per g
# Datasheet noise figures at the chip's power-on filter settings: accelerometer
# 150 µg/√Hz at 62.5 Hz bandwidth, gyroscope 0.014 °/s/√Hz at 32 Hz; the magnetometer
# resolves about 0.3 µT, twice that as its standard deviation; 2° per axis for the fused
# orientation, for which the datasheet gives no figure; whole degrees for the temperature.
ORIENTATION_VARIANCE = math.radians(2.0) ** 2
ANGULAR_VELOCITY_VARIANCE = math.radians(0.014 * math.sqrt(32.0)) ** 2
LINEAR_ACCELERATION_VARIANCE = (150e-6 * STANDARD_GRAVITY * math.sqrt(62.5)) ** 2
MAGNETIC_FIELD_VARIANCE = 0.6e-6**2
TEMPERATURE_VARIANCE = 1.0
# A quantity the mode does not measure: -1 in element 0 (REP 145).
UNKNOWN_COVARIANCE = (-1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
QUATERNION_NORM_TOLERANCE = 0.01
TEMPERATURE_PERIOD_NS = 1_000_000_000
NS_PER_S = 1_000_000_000
# diagnostic_msgs/DiagnosticStatus levels.
DIAGNOSTIC_OK = 0
DIAGNOSTIC_WARN = 1

TOPIC_DATA = "imu/data"
TOPIC_DATA_RAW = "imu/data_raw"
TOPIC_MAG = "imu/mag"
TOPIC_TEMP = "imu/temp"
TOPIC_CALIBRATION = "imu/calibration"
TOPIC_TYPES = {
    TOPIC_DATA: ros_definitions.IMU,
    TOPIC_DATA_RAW: ros_definitions.IMU,
    TOPIC_MAG: ros_definitions.MAGNETIC_FIELD,
    TOPIC_TEMP: ros_definitions.TEMPERATURE,
    TOPIC_CALIBRATION: ros_definitions.DIAGNOSTIC_STATUS,
}


def diagonal(variance: float) -> tuple[float, ...]:
    return (variance, 0.0, 0.0, 0.0, variance, 0.0, 0.0, 0.0, variance)


@dataclass(frozen=True)
class Message:
    topic: str
    stamp_ns: int  # header stamp, log time and publish time
    fields: dict[str, object]  # the message as mcap_ros2's writer takes it

    @property
    def type_name(self) -> str:
        return TOPIC_TYPES[self.topic]


def topics_of(mode: Mode) -> tuple[str, ...]:
    """The topics the node publishes in `mode`, in the order of its publishers."""
    wanted = (
        (TOPIC_DATA, mode.fusion),
        (TOPIC_DATA_RAW, mode.imu),
        (TOPIC_MAG, mode.mag),
        (TOPIC_TEMP, True),
        (TOPIC_CALIBRATION, True),
    )
    return tuple(topic for topic, published in wanted if published)


def _vector(values) -> dict[str, float]:
    x, y, z = values
    return {"x": x, "y": y, "z": z}


class Publisher:
    """Turns recorded readings, in order, into the messages the node would publish."""

    def __init__(self, mode: Mode, frame_id: str, hardware_id: str):
        self._mode = mode
        self._frame_id = frame_id
        self._hardware_id = hardware_id
        self._topics = topics_of(mode)
        self._angular_velocity_covariance = (
            diagonal(ANGULAR_VELOCITY_VARIANCE) if mode.gyro else UNKNOWN_COVARIANCE
        )
        self._linear_acceleration_covariance = (
            diagonal(LINEAR_ACCELERATION_VARIANCE) if mode.accel else UNKNOWN_COVARIANCE
        )
        self._previous_motion = None
        self._previous_quat = None
        self._previous_mag = None
        self._next_temperature_ns: int | None = None
        self._previous_calibration = None
        self.not_measuring = 0  # steps dropped: the chip was not measuring
        self.not_unit = 0  # steps dropped: no unit quaternion

    @property
    def topics(self) -> tuple[str, ...]:
        return self._topics

    def messages(self, reading: Reading, stamp_ns: int) -> Iterator[Message]:
        """The messages of one reading taken at `stamp_ns` (ns since the Unix epoch)."""
        if not reading.measuring:
            self.not_measuring += 1
            return
        header = {
            "stamp": {"sec": stamp_ns // NS_PER_S, "nanosec": stamp_ns % NS_PER_S},
            "frame_id": self._frame_id,
        }
        if reading.calibration != self._previous_calibration:
            self._previous_calibration = reading.calibration
            yield Message(TOPIC_CALIBRATION, stamp_ns, self._calibration(reading))
        quat = None
        if self._mode.fusion:
            w, x, y, z = reading.quat
            norm = math.sqrt(w * w + x * x + y * y + z * z)
            if abs(norm - 1.0) > QUATERNION_NORM_TOLERANCE:
                self.not_unit += 1
                return
            quat = (w / norm, x / norm, y / norm, z / norm)
        motion = (reading.accel, reading.gyro)
        mag = reading.mag if self._mode.mag else None
        motion_changed = motion != self._previous_motion
        orientation_changed = motion_changed or quat != self._previous_quat
        mag_changed = mag != self._previous_mag
        changed = orientation_changed or mag_changed
        if self._next_temperature_ns is None or stamp_ns >= self._next_temperature_ns:
            self._next_temperature_ns = stamp_ns + TEMPERATURE_PERIOD_NS
            yield Message(TOPIC_TEMP, stamp_ns, self._temperature(header, reading))
        if not changed:
            return
        self._previous_motion, self._previous_quat, self._previous_mag = motion, quat, mag
        if orientation_changed and TOPIC_DATA in self._topics:
            yield Message(TOPIC_DATA, stamp_ns, self._imu(header, motion, quat))
        if motion_changed and TOPIC_DATA_RAW in self._topics:
            yield Message(TOPIC_DATA_RAW, stamp_ns, self._imu(header, motion, None))
        if mag_changed and TOPIC_MAG in self._topics:
            yield Message(
                TOPIC_MAG,
                stamp_ns,
                {
                    "header": header,
                    "magnetic_field": _vector(mag),
                    "magnetic_field_covariance": diagonal(MAGNETIC_FIELD_VARIANCE),
                },
            )

    def _imu(self, header, motion, quat):
        accel, gyro = motion
        if quat is None:
            # The node's Imu on imu/data_raw keeps the message's default orientation.
            orientation, orientation_covariance = (0.0, 0.0, 0.0, 1.0), UNKNOWN_COVARIANCE
        else:
            w, x, y, z = quat
            orientation, orientation_covariance = (x, y, z, w), diagonal(ORIENTATION_VARIANCE)
        return {
            "header": header,
            "orientation": dict(zip("xyzw", orientation)),
            "orientation_covariance": orientation_covariance,
            "angular_velocity": _vector(gyro),
            "angular_velocity_covariance": self._angular_velocity_covariance,
            "linear_acceleration": _vector(accel),
            "linear_acceleration_covariance": self._linear_acceleration_covariance,
        }

    @staticmethod
    def _temperature(header, reading):
        return {
            "header": header,
            "temperature": reading.temperature_c,
            "variance": TEMPERATURE_VARIANCE,
        }

    def _calibration(self, reading):
        levels = list(zip(CALIBRATION_SENSORS, reading.calibration))
        return {
            "level": DIAGNOSTIC_OK if reading.fully_calibrated else DIAGNOSTIC_WARN,
            "name": f"{NODE_NAME}: BNO055 calibration",
            "message": " ".join(f"{name} {level}" for name, level in levels),
            "hardware_id": self._hardware_id,
            "values": [{"key": name, "value": str(level)} for name, level in levels],
        }
