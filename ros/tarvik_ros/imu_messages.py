# SPDX-License-Identifier: MIT
"""The sensor topics: messages made once and refilled for every reading that is new.

Conventions (REP 103, REP 145): vectors in the chip's body frame as its placement remaps it
(`frame_id`), the same for every topic; angular velocity in rad/s, acceleration in m/s²
with gravity included, magnetic field in tesla, orientation as (x, y, z, w) relative to
east-north-up. The chip's fused quaternion already refers to east-north-up with magnetic
north (heading 0 when the remapped +y axis points north) and turns body vectors into it, so
it goes out as the chip gives it, turned only by the `yaw_offset` parameter about the
world's z axis. A quantity the mode does not measure gets covariance -1 in element 0 and
zeros elsewhere.

The chip refreshes its outputs at a fixed rate (100 Hz for fusion, 20 Hz for the
magnetometer in NDOF); reading faster returns the same sample again. A sample is published
once: a topic is filled only when its part of the reading changed. `imu/temp` goes out about
once a second from the latest reading, changed or not, so it keeps coming from a chip whose
other outputs stand still.
"""

import enum
import math

from builtin_interfaces.msg import Time
from sensor_msgs.msg import Imu, MagneticField, Temperature

TESLA_PER_MICROTESLA = 1e-6
UNKNOWN_COVARIANCE = (-1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
# A fused quaternion is a unit quaternion to within the 2^-14 steps of its registers; one
# further from unit length than this is not an orientation (a transfer that went wrong, the
# zeros of a chip resetting) and its reading is dropped.
QUATERNION_NORM_TOLERANCE = 0.01
TEMPERATURE_PERIOD_NS = 1_000_000_000


class Outcome(enum.Enum):
    PUBLISHED = "published"
    # The chip had not updated since the previous reading (only its temperature may have
    # gone out, on its once-a-second schedule).
    UNCHANGED = "unchanged"
    NOT_UNIT = "not a unit quaternion"


def _vector(v):
    return (v.x, v.y, v.z)


class ImuMessages:
    """Fills and publishes the messages of one reading; used by the worker's callback only.

    rclpy serialises a message inside `publish`, so the same objects are refilled for the
    next reading. All headers share one `Time` object, updated in place per reading. A
    topic nobody subscribes to is neither filled nor serialised.
    """

    def __init__(self, settings, publishers):
        mode = settings.mode
        self._data_publisher = publishers.data  # None in modes without fusion
        self._raw_publisher = publishers.data_raw  # None without accelerometer and gyroscope
        self._mag_publisher = publishers.mag  # None without magnetometer
        self._temp_publisher = publishers.temp
        self._fusion = mode.fusion
        half_offset = settings.yaw_offset_rad / 2
        self._offset_w, self._offset_z = math.cos(half_offset), math.sin(half_offset)
        self._stamp = Time()

        self.data = self._imu(settings, with_orientation=True) if self._data_publisher else None
        self.data_raw = self._imu(settings, with_orientation=False)
        self.mag = MagneticField()
        self.mag.header.frame_id = settings.frame_id
        self.mag.header.stamp = self._stamp
        self.mag.magnetic_field_covariance = settings.magnetic_field_covariance
        self.temp = Temperature()
        self.temp.header.frame_id = settings.frame_id
        self.temp.header.stamp = self._stamp
        self.temp.variance = settings.temperature_variance

        self._previous_motion = None  # (accel, gyro) of the last reading
        self._previous_quat = None
        self._previous_mag = None
        self._next_temperature_ns = None

    def _imu(self, settings, with_orientation):
        mode = settings.mode
        message = Imu()
        message.header.frame_id = settings.frame_id
        message.header.stamp = self._stamp
        message.orientation_covariance = (
            settings.orientation_covariance if with_orientation else UNKNOWN_COVARIANCE
        )
        message.angular_velocity_covariance = (
            settings.angular_velocity_covariance if mode.gyro else UNKNOWN_COVARIANCE
        )
        message.linear_acceleration_covariance = (
            settings.linear_acceleration_covariance if mode.accel else UNKNOWN_COVARIANCE
        )
        return message

    def publish(self, data, stamp_ns):
        """Publishes what is new in one `tarvik.AllData` read at `stamp_ns` (node clock)."""
        quat = None
        if self._fusion:
            q = data.quat
            norm = math.sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z)
            if abs(norm - 1.0) > QUATERNION_NORM_TOLERANCE:
                return Outcome.NOT_UNIT
            quat = (q.w / norm, q.x / norm, q.y / norm, q.z / norm)
        motion = (_vector(data.accel), _vector(data.gyro))
        mag = _vector(data.mag) if self._mag_publisher is not None else None
        motion_changed = motion != self._previous_motion
        orientation_changed = motion_changed or quat != self._previous_quat
        mag_changed = mag != self._previous_mag
        changed = orientation_changed or mag_changed
        # The temperature goes out on its own schedule, from unchanged readings too: a chip at
        # rest without noise, or a frozen one, still shows it is there and how warm it is.
        temperature_due = self._next_temperature_ns is None or stamp_ns >= self._next_temperature_ns
        if not (changed or temperature_due):
            return Outcome.UNCHANGED
        self._stamp.sec, self._stamp.nanosec = divmod(stamp_ns, 1_000_000_000)
        if temperature_due:
            self._publish_temperature(data, stamp_ns)
        if not changed:
            return Outcome.UNCHANGED
        self._previous_motion, self._previous_quat, self._previous_mag = motion, quat, mag

        publisher = self._data_publisher
        if orientation_changed and publisher is not None and publisher.get_subscription_count():
            _fill_motion(self.data, motion)
            self._fill_orientation(self.data.orientation, quat)
            publisher.publish(self.data)
        publisher = self._raw_publisher
        if motion_changed and publisher is not None and publisher.get_subscription_count():
            _fill_motion(self.data_raw, motion)
            publisher.publish(self.data_raw)
        if mag_changed and self._mag_publisher.get_subscription_count():
            field = self.mag.magnetic_field
            field.x, field.y, field.z = (c * TESLA_PER_MICROTESLA for c in mag)
            self._mag_publisher.publish(self.mag)
        return Outcome.PUBLISHED

    def _publish_temperature(self, data, stamp_ns):
        self._next_temperature_ns = stamp_ns + TEMPERATURE_PERIOD_NS
        if self._temp_publisher.get_subscription_count():
            self.temp.temperature = float(data.temp)
            self._temp_publisher.publish(self.temp)

    def _fill_orientation(self, orientation, quat):
        """Sets `orientation` to R_z(yaw_offset) ⊗ q: the chip's orientation in the world
        frame turned by the offset about its z axis."""
        w, x, y, z = quat
        a, c = self._offset_w, self._offset_z
        orientation.w = a * w - c * z
        orientation.x = a * x - c * y
        orientation.y = a * y + c * x
        orientation.z = a * z + c * w


def _fill_motion(message, motion):
    accel, gyro = motion
    velocity = message.angular_velocity
    velocity.x, velocity.y, velocity.z = gyro
    acceleration = message.linear_acceleration
    acceleration.x, acceleration.y, acceleration.z = accel
