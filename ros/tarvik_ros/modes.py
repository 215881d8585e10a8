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


def _mode(name, accel, gyro, mag, fusion):
    return ModeInfo(name, tarvik.OpMode.__members__[name], accel, gyro, mag, fusion)


# The datasheet's operating mode table; CONFIGMODE measures nothing and is left out.
MODES = (
    _mode("AccOnly", accel=True, gyro=False, mag=False, fusion=False),
    _mode("MagOnly", accel=False, gyro=False, mag=True, fusion=False),
    _mode("GyroOnly", accel=False, gyro=True, mag=False, fusion=False),
    _mode("AccMag", accel=True, gyro=False, mag=True, fusion=False),
    _mode("AccGyro", accel=True, gyro=True, mag=False, fusion=False),
    _mode("MagGyro", accel=False, gyro=True, mag=True, fusion=False),
    _mode("AMG", accel=True, gyro=True, mag=True, fusion=False),
    _mode("IMUPlus", accel=True, gyro=True, mag=False, fusion=True),
    _mode("Compass", accel=True, gyro=False, mag=True, fusion=True),
    _mode("M4G", accel=True, gyro=False, mag=True, fusion=True),
    _mode("NDOF_FMC_Off", accel=True, gyro=True, mag=True, fusion=True),
    _mode("NDOF", accel=True, gyro=True, mag=True, fusion=True),
)

# The datasheet calls IMUPlus "IMU"; every other datasheet name is a member name in capitals.
_ALIASES = {"IMU": "IMUPLUS"}
_BY_UPPER_NAME = {info.name.upper(): info for info in MODES}


def mode_by_name(name: str) -> ModeInfo | None:
    """The mode named `name` in any letter case (module or datasheet name), or None."""
    key = name.strip().upper()
    return _BY_UPPER_NAME.get(_ALIASES.get(key, key))
