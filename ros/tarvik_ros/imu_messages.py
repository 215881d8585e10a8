"""The four sensor topics: messages made once and refilled for every reading.

Conventions (REP 103, REP 145): vectors in the chip's mounting frame (`frame_id`), angular
velocity in rad/s, acceleration in m/s² with gravity included, magnetic field in tesla,
orientation as (x, y, z, w) relative to an east-north-up world frame. A quantity the
operating mode does not measure gets -1 as element 0 of its covariance.

The chip's fused quaternion is relative to its own Earth frame: x north, y west, z up
(heading 0 when the chip's x axis points north, growing counter-clockwise seen from above).
East-north-up is that frame turned by +90° about z, so the published orientation is
R_z(90°) ⊗ q; yaw 0 then means the x axis points east, as REP 103 asks.
"""

import math

from builtin_interfaces.msg import Time
from sensor_msgs.msg import Imu, MagneticField, Temperature

TESLA_PER_MICROTESLA = 1e-6
UNKNOWN_COVARIANCE = -1.0
# Components of the unit quaternion of +90° about z: (w, x, y, z) = (c, 0, 0, c).
_HALF_SQRT2 = math.sqrt(0.5)


class ImuMessages:
    """Fills and publishes the messages of one reading; owned by the worker's callback.

    rclpy serialises a message inside `publish`, so the same objects can be refilled for the
    next reading. All four headers share one `Time` object, updated in place per reading.
    A topic nobody subscribes to is neither filled nor serialised.
    """

    def __init__(self, settings, publishers):
        self._data_publisher = publishers.data
        self._raw_publisher = publishers.data_raw
        self._mag_publisher = publishers.mag  # None when the mode leaves the magnetometer off
        self._temp_publisher = publishers.temp
        self._fusion = settings.mode.fusion
        self._stamp = Time()

        self.data = self._imu(settings, with_orientation=self._fusion)
        self.data_raw = self._imu(settings, with_orientation=False)
        self.mag = MagneticField()
        self.mag.header.frame_id = settings.frame_id
        self.mag.header.stamp = self._stamp
        self.mag.magnetic_field_covariance = settings.magnetic_field_covariance
        self.temp = Temperature()
        self.temp.header.frame_id = settings.frame_id
        self.temp.header.stamp = self._stamp
        self.temp.variance = settings.temperature_variance

    def _imu(self, settings, with_orientation):
        message = Imu()
        message.header.frame_id = settings.frame_id
        message.header.stamp = self._stamp
        if with_orientation:
            message.orientation_covariance = settings.orientation_covariance
        else:
            message.orientation_covariance[0] = UNKNOWN_COVARIANCE
        message.angular_velocity_covariance = settings.angular_velocity_covariance
        message.linear_acceleration_covariance = settings.linear_acceleration_covariance
        mode = settings.mode
        if not mode.gyro:
            message.angular_velocity_covariance[0] = UNKNOWN_COVARIANCE
        if not mode.accel:
            message.linear_acceleration_covariance[0] = UNKNOWN_COVARIANCE
        return message

    def publish(self, data, stamp_ns):
        """Publishes one `tarvik.AllData` read at `stamp_ns` (nanoseconds of the node clock)."""
        self._stamp.sec, self._stamp.nanosec = divmod(stamp_ns, 1_000_000_000)
        if self._data_publisher.get_subscription_count():
            _fill_motion(self.data, data)
            if self._fusion:
                _fill_orientation(self.data.orientation, data.quat)
            self._data_publisher.publish(self.data)
        if self._raw_publisher.get_subscription_count():
            _fill_motion(self.data_raw, data)
            self._raw_publisher.publish(self.data_raw)
        if self._mag_publisher is not None and self._mag_publisher.get_subscription_count():
            mag, field = data.mag, self.mag.magnetic_field
            field.x = mag.x * TESLA_PER_MICROTESLA
            field.y = mag.y * TESLA_PER_MICROTESLA
            field.z = mag.z * TESLA_PER_MICROTESLA
            self._mag_publisher.publish(self.mag)
        if self._temp_publisher.get_subscription_count():
            self.temp.temperature = float(data.temp)
            self._temp_publisher.publish(self.temp)


def _fill_motion(message, data):
    gyro, velocity = data.gyro, message.angular_velocity
    velocity.x, velocity.y, velocity.z = gyro.x, gyro.y, gyro.z
    accel, acceleration = data.accel, message.linear_acceleration
    acceleration.x, acceleration.y, acceleration.z = accel.x, accel.y, accel.z


def _fill_orientation(orientation, q):
    """Sets `orientation` to R_z(90°) ⊗ q: from the chip's north-west-up to east-north-up."""
    w, x, y, z = q.w, q.x, q.y, q.z
    orientation.x = _HALF_SQRT2 * (x - y)
    orientation.y = _HALF_SQRT2 * (y + x)
    orientation.z = _HALF_SQRT2 * (z + w)
    orientation.w = _HALF_SQRT2 * (w - z)
