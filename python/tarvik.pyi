# SPDX-License-Identifier: MIT
"""Python bindings for tarvik-linux C++ library"""

# Type stub of the extension module, kept in step with it by tests/python/test_stub.py.
# Enumerations compare equal only to members of the same enumeration, never to int.
# Docstrings appear only where the module has them (some methods and to_euler_degrees);
# the notes on the classes are comments for that reason.

import typing

# What the three enumerations share; pybind11's enumeration base, not a name of the module.
class _Enumeration:
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

# Operating mode of the chip; the value is the OPR_MODE byte.
class OpMode(_Enumeration):
    Config: typing.ClassVar[OpMode]
    AccOnly: typing.ClassVar[OpMode]
    MagOnly: typing.ClassVar[OpMode]
    GyroOnly: typing.ClassVar[OpMode]
    AccMag: typing.ClassVar[OpMode]
    AccGyro: typing.ClassVar[OpMode]
    MagGyro: typing.ClassVar[OpMode]
    AMG: typing.ClassVar[OpMode]
    IMUPlus: typing.ClassVar[OpMode]
    Compass: typing.ClassVar[OpMode]
    M4G: typing.ClassVar[OpMode]
    NDOF_FMC_Off: typing.ClassVar[OpMode]
    NDOF: typing.ClassVar[OpMode]
    __members__: typing.ClassVar[dict[str, OpMode]]

# AXIS_MAP_CONFIG byte of the mounting placements P0 to P7 (placements share values).
class AxisMapConfig(_Enumeration):
    P0: typing.ClassVar[AxisMapConfig]
    P1: typing.ClassVar[AxisMapConfig]
    P2: typing.ClassVar[AxisMapConfig]
    P3: typing.ClassVar[AxisMapConfig]
    P4: typing.ClassVar[AxisMapConfig]
    P5: typing.ClassVar[AxisMapConfig]
    P6: typing.ClassVar[AxisMapConfig]
    P7: typing.ClassVar[AxisMapConfig]
    __members__: typing.ClassVar[dict[str, AxisMapConfig]]

# AXIS_MAP_SIGN byte of the mounting placements P0 to P7.
class AxisMapSign(_Enumeration):
    P0: typing.ClassVar[AxisMapSign]
    P1: typing.ClassVar[AxisMapSign]
    P2: typing.ClassVar[AxisMapSign]
    P3: typing.ClassVar[AxisMapSign]
    P4: typing.ClassVar[AxisMapSign]
    P5: typing.ClassVar[AxisMapSign]
    P6: typing.ClassVar[AxisMapSign]
    P7: typing.ClassVar[AxisMapSign]
    __members__: typing.ClassVar[dict[str, AxisMapSign]]

# Three-axis value; for Euler angles x is roll, y pitch, z heading.
class Vector3:
    x: float
    y: float
    z: float
    def __init__(self, x: float = 0.0, y: float = 0.0, z: float = 0.0) -> None: ...

# Orientation quaternion, scalar first.
class Quaternion:
    w: float
    x: float
    y: float
    z: float
    def __init__(self, w: float = 1.0, x: float = 0.0, y: float = 0.0, z: float = 0.0) -> None: ...

# The chip's calibration levels, each 0 (uncalibrated) to 3 (fully calibrated).
class CalibrationStatus:
    sys: int
    gyro: int
    accel: int
    mag: int
    def is_fully_calibrated(self) -> bool: ...

# Failure counters of a device since it was created.
class Diagnostics:
    write_failures: int
    read_failures: int
    reconnect_attempts: int

# One 18-byte burst: acceleration (m/s^2), magnetic field (uT), angular rate (rad/s).
class RawSensorData:
    accel: Vector3
    mag: Vector3
    gyro: Vector3

# Every output from one 45-byte burst; euler in radians, temp in degrees Celsius.
class AllData:
    accel: Vector3
    mag: Vector3
    gyro: Vector3
    euler: Vector3
    linear_accel: Vector3
    gravity: Vector3
    quat: Quaternion
    temp: int
    def __init__(self) -> None: ...

# One BNO055 on an i2c-dev bus. Readings return None when the chip does not answer.
class BNO055:
    def __init__(
        self, address: int = 40, device: str | bytes | bytearray = "/dev/i2c-1"
    ) -> None: ...
    def begin(self, mode: OpMode = OpMode.NDOF) -> bool: ...
    def reset(self) -> bool: ...
    def set_mode(self, mode: OpMode) -> None: ...
    def get_mode(self) -> OpMode: ...
    def set_ext_crystal_use(self, use_xtal: bool | float | None) -> None: ...
    def set_axis_remap(self, config: AxisMapConfig) -> None:
        """Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or will auto-switch."""
    def set_axis_sign(self, sign: AxisMapSign) -> None:
        """Set axis sign remapping (P0-P7 per datasheet Table 3-37)."""
    def get_accelerometer(self) -> Vector3 | None: ...
    def get_magnetometer(self) -> Vector3 | None: ...
    def get_gyroscope(self) -> Vector3 | None: ...
    def get_euler_angles(self) -> Vector3 | None: ...
    def get_linear_acceleration(self) -> Vector3 | None: ...
    def get_gravity(self) -> Vector3 | None: ...
    def get_quaternion(self) -> Quaternion | None: ...
    def get_temperature(self) -> int | None: ...
    def get_raw_sensor_data(self) -> RawSensorData | None: ...
    def get_all_data(self) -> AllData | None:
        """Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C transactions vs reading sensors individually."""
    def get_calibration_status(self) -> CalibrationStatus | None: ...
    def get_diagnostics(self) -> Diagnostics: ...
    def save_calibration_file(self, filepath: str | bytes | bytearray) -> bool: ...
    def load_calibration_file(self, filepath: str | bytes | bytearray) -> bool: ...
    def enable_auto_calibration(self, filepath: str | bytes | bytearray) -> None: ...
    def disable_auto_calibration(self) -> None: ...
    # The 22-byte offset block, registers 0x55 to 0x6A in order.
    def get_sensor_offsets(self) -> list[int]: ...
    def set_sensor_offsets(self, data: typing.Sequence[int]) -> None: ...
    def enter_suspend_mode(self) -> None: ...
    def enter_normal_mode(self) -> None: ...
    # Callbacks run on the worker thread; whatever they raise is discarded.
    # start_* returns False only when a worker of that kind is already running. The two
    # polling starts raise ValueError for a rate that is not a finite number of at least
    # 1e-09 Hz (0, negative, nan, inf). Start and stop may be called from any thread and
    # from inside any callback of the device: there, stop only tells the worker to end
    # (it is joined by the next start, stop or destruction), and a worker that stopped
    # itself may be started again from its own callback. stop_* outside callbacks waits
    # until the worker has ended: a reading in progress plus a few ms, at any rate.
    # The interrupt worker unexports its pin at stop only if it exported it itself.
    # At interpreter exit, a callback still running after 2 s is not waited for: a
    # RuntimeWarning says so and the exit goes on.
    def start_async_reading(
        self, rate_hz: float, callback: typing.Callable[[AllData], object] | None
    ) -> bool:
        """Start background async polling at rate_hz Hz. Callback(AllData) called from C++ thread with GIL held."""
    def stop_async_reading(self) -> None:
        """Stop the background async reading thread."""
    def start_raw_async_reading(
        self, rate_hz: float, callback: typing.Callable[[RawSensorData], object] | None
    ) -> bool:
        """Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) called from C++ thread."""
    def stop_raw_async_reading(self) -> None:
        """Stop the background raw async reading thread."""
    def start_interrupt_driven_reading(
        self, gpio_pin: int, callback: typing.Callable[[RawSensorData], object] | None
    ) -> bool:
        """Start GPIO IRQ-driven reading on the sysfs GPIO number gpio_pin (/sys/class/gpio). Callback(RawSensorData) fires on rising edge."""
    def stop_interrupt_driven_reading(self) -> None:
        """Stop the GPIO IRQ-driven reading thread."""

def to_euler_degrees(q: Quaternion) -> Vector3:
    """Convert Quaternion to Euler angles in degrees"""

Config: OpMode
AccOnly: OpMode
MagOnly: OpMode
GyroOnly: OpMode
AccMag: OpMode
AccGyro: OpMode
MagGyro: OpMode
AMG: OpMode
IMUPlus: OpMode
Compass: OpMode
M4G: OpMode
NDOF_FMC_Off: OpMode
NDOF: OpMode
# The placements P0 to P7 at module level are AxisMapSign's: it is exported last.
P0: AxisMapSign
P1: AxisMapSign
P2: AxisMapSign
P3: AxisMapSign
P4: AxisMapSign
P5: AxisMapSign
P6: AxisMapSign
P7: AxisMapSign
