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
    """

    def __init__(self, settings, publishers):
        self._publish_data = publishers.data.publish
        self._publish_raw = publishers.data_raw.publish
        self._publish_mag = publishers.mag.publish if publishers.mag else None
        self._publish_temp = publishers.temp.publish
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

        gyro = data.gyro
        accel = data.accel
        for message in (self.data, self.data_raw):
            velocity = message.angular_velocity
            velocity.x, velocity.y, velocity.z = gyro.x, gyro.y, gyro.z
            acceleration = message.linear_acceleration
            acceleration.x, acceleration.y, acceleration.z = accel.x, accel.y, accel.z
        if self._fusion:
            q = data.quat
            w, x, y, z = q.w, q.x, q.y, q.z
            orientation = self.data.orientation
            orientation.x = _HALF_SQRT2 * (x - y)
            orientation.y = _HALF_SQRT2 * (y + x)
            orientation.z = _HALF_SQRT2 * (z + w)
            orientation.w = _HALF_SQRT2 * (w - z)
        self._publish_data(self.data)
        self._publish_raw(self.data_raw)

        if self._publish_mag is not None:
            mag = data.mag
            field = self.mag.magnetic_field
            field.x = mag.x * TESLA_PER_MICROTESLA
            field.y = mag.y * TESLA_PER_MICROTESLA
            field.z = mag.z * TESLA_PER_MICROTESLA
            self._publish_mag(self.mag)

        self.temp.temperature = float(data.temp)
        self._publish_temp(self.temp)
