# SPDX-License-Identifier: MIT
"""A recorded step's registers in engineering units, and what the recorded mode measures.

The recorder keeps the registers as the chip held them, in the units its UNIT_SEL chose
(datasheet 3.6.1, Table 3-11): `bno055 record` takes over a running chip, which another
program may have set to mg, rad/s or Fahrenheit. Everything here comes out in the units
of the ROS node: m/s² (gravity included), rad/s, tesla, degrees Celsius, and the unit
quaternion (w, x, y, z) that turns body vectors into east-north-up.
"""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass
from typing import Tuple

from tarvik_mcap.recording import OUTPUT_FIRST, STATUS_FIRST, Header, Step

Vector = Tuple[float, float, float]

# Output registers (datasheet 4.2, page 0), each axis a little-endian signed 16-bit word.
ACC_DATA = 0x08
MAG_DATA = 0x0E
GYR_DATA = 0x14
QUA_DATA = 0x20  # w, x, y, z
TEMP = 0x34  # signed byte
CALIB_STAT = 0x35  # sys bits 7-6, gyro 5-4, accel 3-2, mag 1-0
SYS_STATUS = 0x39

# UNIT_SEL bits (datasheet 4.3); bit 2 (Euler) and bit 7 (orientation convention)
# change only the Euler angles, which the messages do not carry.
UNIT_SEL_ACC_MG = 0x01
UNIT_SEL_GYR_RPS = 0x02
UNIT_SEL_TEMP_F = 0x10

# Scales (datasheet 3.6.4 and 3.6.5): one LSB of each output in each unit.
STANDARD_GRAVITY = 9.80665  # m/s² per g
M_S2_PER_LSB = 0.01  # 1 m/s² = 100 LSB
M_S2_PER_LSB_MG = 1e-3 * STANDARD_GRAVITY  # 1 mg = 1 LSB
TESLA_PER_LSB = 1e-6 / 16  # 1 µT = 16 LSB
RAD_S_PER_LSB_DPS = math.radians(1 / 16)  # 1 dps = 16 LSB
RAD_S_PER_LSB_RPS = 1 / 900  # 1 rps = 900 LSB
QUATERNION_PER_LSB = 2.0**-14  # 1 quaternion unit = 2^14 LSB
FAHRENHEIT_PER_LSB = 2.0  # 1 °C = 1 LSB, 2 °F = 1 LSB

# SYS_STATUS values (datasheet 4.3) of a chip that measures; every other value (idle in
# CONFIGMODE, booting after a reset, error, self-test) comes with output registers that hold
# no measurement.
SYSTEM_FUSION_RUNNING = 5
SYSTEM_RUNNING_WITHOUT_FUSION = 6
MEASURING_STATUSES = (SYSTEM_FUSION_RUNNING, SYSTEM_RUNNING_WITHOUT_FUSION)

OPR_MODE_MASK = 0x0F  # bits 3-0 of OPR_MODE
CALIBRATION_SENSORS = ("sys", "gyro", "accel", "mag")


@dataclass(frozen=True)
class Mode:
    """An operating mode and what the chip measures in it (datasheet 3.3)."""

    name: str  # as `bno055 mode` and the node's `mode` parameter spell it
    accel: bool
    gyro: bool
    mag: bool
    fusion: bool  # orientation

    @property
    def imu(self) -> bool:
        """Whether the mode gives anything for a sensor_msgs/Imu (acceleration or rate)."""
        return self.accel or self.gyro


# By the OPR_MODE value; CONFIGMODE (0) measures nothing and is left out.
MODES = {
    0x01: Mode("ACCONLY", accel=True, gyro=False, mag=False, fusion=False),
    0x02: Mode("MAGONLY", accel=False, gyro=False, mag=True, fusion=False),
    0x03: Mode("GYROONLY", accel=False, gyro=True, mag=False, fusion=False),
    0x04: Mode("ACCMAG", accel=True, gyro=False, mag=True, fusion=False),
    0x05: Mode("ACCGYRO", accel=True, gyro=True, mag=False, fusion=False),
    0x06: Mode("MAGGYRO", accel=False, gyro=True, mag=True, fusion=False),
    0x07: Mode("AMG", accel=True, gyro=True, mag=True, fusion=False),
    0x08: Mode("IMU", accel=True, gyro=True, mag=False, fusion=True),
    0x09: Mode("COMPASS", accel=True, gyro=False, mag=True, fusion=True),
    0x0A: Mode("M4G", accel=True, gyro=False, mag=True, fusion=True),
    0x0B: Mode("NDOF_FMC_OFF", accel=True, gyro=True, mag=True, fusion=True),
    0x0C: Mode("NDOF", accel=True, gyro=True, mag=True, fusion=True),
}


def mode_of(header: Header) -> Mode | None:
    """The recorded operating mode, or None for CONFIGMODE and values the chip does not have."""
    return MODES.get(header.opr_mode & OPR_MODE_MASK)


@dataclass(frozen=True)
class Reading:
    accel: Vector  # m/s², gravity included
    gyro: Vector  # rad/s
    mag: Vector  # T
    quat: tuple[float, float, float, float]  # w, x, y, z as the registers hold them
    temperature_c: float
    calibration: tuple[int, int, int, int]  # sys, gyro, accel, mag, 0..3
    measuring: bool  # SYS_STATUS says the chip was running a measuring mode

    @property
    def fully_calibrated(self) -> bool:
        return all(level == 3 for level in self.calibration)


def _words(outputs: bytes, register: int, count: int) -> tuple[int, ...]:
    return struct.unpack_from(f"<{count}h", outputs, register - OUTPUT_FIRST)


def _scaled(outputs: bytes, register: int, scale: float) -> Vector:
    x, y, z = _words(outputs, register, 3)
    return (x * scale, y * scale, z * scale)


def reading(step: Step, unit_sel: int) -> Reading:
    """The step's outputs in the node's units, whatever units the chip was set to."""
    outputs = step.outputs
    accel_scale = M_S2_PER_LSB_MG if unit_sel & UNIT_SEL_ACC_MG else M_S2_PER_LSB
    gyro_scale = RAD_S_PER_LSB_RPS if unit_sel & UNIT_SEL_GYR_RPS else RAD_S_PER_LSB_DPS
    temperature = struct.unpack_from("<b", outputs, TEMP - OUTPUT_FIRST)[0]
    if unit_sel & UNIT_SEL_TEMP_F:
        temperature = (temperature * FAHRENHEIT_PER_LSB - 32.0) * 5.0 / 9.0
    calib = outputs[CALIB_STAT - OUTPUT_FIRST]
    return Reading(
        accel=_scaled(outputs, ACC_DATA, accel_scale),
        gyro=_scaled(outputs, GYR_DATA, gyro_scale),
        mag=_scaled(outputs, MAG_DATA, TESLA_PER_LSB),
        quat=tuple(c * QUATERNION_PER_LSB for c in _words(outputs, QUA_DATA, 4)),
        temperature_c=float(temperature),
        calibration=(calib >> 6 & 3, calib >> 4 & 3, calib >> 2 & 3, calib & 3),
        measuring=step.status[SYS_STATUS - STATUS_FIRST] in MEASURING_STATUSES,
    )
