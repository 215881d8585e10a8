# SPDX-License-Identifier: MIT
"""What each operating mode of the chip measures, so messages claim only what it gives."""

from dataclasses import dataclass

import tarvik


@dataclass(frozen=True)
class ModeInfo:
    name: str  # the module's member name
    op_mode: tarvik.OpMode
    accel: bool
    gyro: bool
    mag: bool
    fusion: bool  # orientation, gravity and linear acceleration
    # How often the outputs the node publishes change (datasheet 3.3, Table 3-14): reading
    # faster only returns the same sample again. The default rate of the node.
    output_rate_hz: float

    @property
    def imu(self) -> bool:
        """Whether the mode gives anything for a sensor_msgs/Imu (acceleration or rate)."""
        return self.accel or self.gyro


def _mode(name, accel, gyro, mag, fusion, output_rate_hz):
    return ModeInfo(name, tarvik.OpMode.__members__[name], accel, gyro, mag, fusion, output_rate_hz)


# Outside fusion the chip keeps its power-on sensor settings: the accelerometer (62.5 Hz
# bandwidth) and the gyroscope (32 Hz) deliver about 100 samples a second, the
# magnetometer 10, read twice as often so that a new sample waits at most 50 ms.
# The datasheet's operating mode table; CONFIGMODE measures nothing and is left out.
# Fusion output rates: IMU 100 Hz, COMPASS 20 Hz, M4G 50 Hz, NDOF_FMC_OFF and NDOF 100 Hz.
MODES = (
    _mode("AccOnly", accel=True, gyro=False, mag=False, fusion=False, output_rate_hz=100.0),
    _mode("MagOnly", accel=False, gyro=False, mag=True, fusion=False, output_rate_hz=20.0),
    _mode("GyroOnly", accel=False, gyro=True, mag=False, fusion=False, output_rate_hz=100.0),
    _mode("AccMag", accel=True, gyro=False, mag=True, fusion=False, output_rate_hz=100.0),
    _mode("AccGyro", accel=True, gyro=True, mag=False, fusion=False, output_rate_hz=100.0),
    _mode("MagGyro", accel=False, gyro=True, mag=True, fusion=False, output_rate_hz=100.0),
    _mode("AMG", accel=True, gyro=True, mag=True, fusion=False, output_rate_hz=100.0),
    _mode("IMUPlus", accel=True, gyro=True, mag=False, fusion=True, output_rate_hz=100.0),
    _mode("Compass", accel=True, gyro=False, mag=True, fusion=True, output_rate_hz=20.0),
    _mode("M4G", accel=True, gyro=False, mag=True, fusion=True, output_rate_hz=50.0),
    _mode("NDOF_FMC_Off", accel=True, gyro=True, mag=True, fusion=True, output_rate_hz=100.0),
    _mode("NDOF", accel=True, gyro=True, mag=True, fusion=True, output_rate_hz=100.0),
)

# The datasheet calls IMUPlus "IMU"; every other datasheet name is a member name in capitals.
_ALIASES = {"IMU": "IMUPLUS"}
_BY_UPPER_NAME = {info.name.upper(): info for info in MODES}


def mode_by_name(name: str) -> ModeInfo | None:
    """The mode named `name` in any letter case (module or datasheet name), or None."""
    key = name.strip().upper()
    return _BY_UPPER_NAME.get(_ALIASES.get(key, key))
