# SPDX-License-Identifier: MIT
"""The node's parameters: declared with descriptors and ranges, checked once at start.

Every parameter is read-only: the chip is configured once, at start, from these values.
A value that cannot work (a mode name the chip does not have, a covariance that is not a
3x3 symmetric matrix, a calibration file in a missing directory) raises `SettingsError`
with a message that names the parameter and says what would be accepted.
"""

import math
import os
from collections.abc import Sequence
from dataclasses import dataclass

import tarvik
from rcl_interfaces.msg import FloatingPointRange, IntegerRange, ParameterDescriptor
from rclpy.exceptions import (
    InvalidParameterTypeException,
    InvalidParameterValueException,
    ParameterException,
)

from tarvik_ros.modes import MODES, ModeInfo, mode_by_name

# The two addresses the chip answers on, chosen by its COM3 pin. A range this tight also
# catches `address: 28` written where 0x28 was meant.
ADDRESS_LOW = 0x28
ADDRESS_HIGH = 0x29
RATE_MIN_HZ = 1.0
RATE_MAX_HZ = 500.0
RATE_FOLLOWS_MODE = 0.0
INTERFACES = ("i2c", "uart")
# The driver's defaults: the first I2C bus, and a USB serial adapter.
DEFAULT_DEVICES = {"i2c": "/dev/i2c-1", "uart": "/dev/ttyUSB0"}
YAW_OFFSET_LIMIT_RAD = 2 * math.pi
RETRY_PERIOD_MIN_S = 0.5
RETRY_PERIOD_MAX_S = 60.0
PLACEMENTS = tuple(f"P{i}" for i in range(8))
COVARIANCE_SIZE = 9
CALIBRATION_FILE_SIZE = 22  # the chip's offset block, nothing else
SYMMETRY_TOLERANCE = 1e-12

STANDARD_GRAVITY = 9.80665  # m/s² per g
# Datasheet noise figures at the chip's power-on filter settings, which `begin` keeps:
# accelerometer 150 µg/√Hz at 62.5 Hz bandwidth, gyroscope 0.014 °/s/√Hz at 32 Hz.
ACCEL_NOISE_DENSITY_G = 150e-6
ACCEL_BANDWIDTH_HZ = 62.5
GYRO_NOISE_DENSITY_DPS = 0.014
GYRO_BANDWIDTH_HZ = 32.0
# The magnetometer resolves about 0.3 µT; twice that as its standard deviation.
MAG_STDDEV_T = 0.6e-6
# The datasheet gives no noise figure for the fused orientation; 2° per axis is a
# deliberately cautious default meant to be replaced by the user's own figure.
ORIENTATION_STDDEV_RAD = math.radians(2.0)
# The temperature register counts whole degrees.
TEMPERATURE_VARIANCE = 1.0


def diagonal(variance: float) -> tuple[float, ...]:
    return (variance, 0.0, 0.0, 0.0, variance, 0.0, 0.0, 0.0, variance)


DEFAULT_ORIENTATION_COVARIANCE = diagonal(ORIENTATION_STDDEV_RAD**2)
DEFAULT_ANGULAR_VELOCITY_COVARIANCE = diagonal(
    math.radians(GYRO_NOISE_DENSITY_DPS * math.sqrt(GYRO_BANDWIDTH_HZ)) ** 2
)
DEFAULT_LINEAR_ACCELERATION_COVARIANCE = diagonal(
    (ACCEL_NOISE_DENSITY_G * STANDARD_GRAVITY * math.sqrt(ACCEL_BANDWIDTH_HZ)) ** 2
)
DEFAULT_MAGNETIC_FIELD_COVARIANCE = diagonal(MAG_STDDEV_T**2)


class SettingsError(ValueError):
    """A parameter value the node cannot run with; the message says which and why."""


@dataclass(frozen=True)
class Settings:
    interface: str
    device: str
    address: int
    frame_id: str
    rate_hz: float
    mode: ModeInfo
    placement: str
    yaw_offset_rad: float
    external_crystal: bool
    calibration_file: str
    save_calibration_on_shutdown: bool
    retry_start: bool
    retry_period_s: float
    orientation_covariance: tuple[float, ...]
    angular_velocity_covariance: tuple[float, ...]
    linear_acceleration_covariance: tuple[float, ...]
    magnetic_field_covariance: tuple[float, ...]
    temperature_variance: float

    @property
    def axis_remap(self) -> tarvik.AxisMapConfig:
        return tarvik.AxisMapConfig.__members__[self.placement]

    @property
    def axis_sign(self) -> tarvik.AxisMapSign:
        return tarvik.AxisMapSign.__members__[self.placement]


def _descriptor(description, *, integer_range=None, floating_point_range=None, constraints=""):
    return ParameterDescriptor(
        description=description,
        read_only=True,
        additional_constraints=constraints,
        integer_range=[integer_range] if integer_range else [],
        floating_point_range=[floating_point_range] if floating_point_range else [],
    )


def _covariance_descriptor(quantity, unit):
    return _descriptor(
        f"Covariance of {quantity} in {unit}, 9 values row-major (REP 145)",
        constraints="3x3 symmetric, finite, non-negative diagonal",
    )


# name, default, descriptor
PARAMETERS = (
    (
        "interface",
        "i2c",
        _descriptor("How the chip is wired: i2c or uart", constraints="i2c or uart"),
    ),
    (
        "device",
        "",
        _descriptor(
            "i2c-dev file (i2c) or serial port (uart) of the chip; empty for /dev/i2c-1 or "
            "/dev/ttyUSB0"
        ),
    ),
    (
        "address",
        ADDRESS_LOW,
        _descriptor(
            "7-bit I2C address of the chip (0x28, or 0x29 with COM3 high)",
            integer_range=IntegerRange(from_value=ADDRESS_LOW, to_value=ADDRESS_HIGH, step=1),
        ),
    ),
    ("frame_id", "imu_link", _descriptor("frame_id of every message: the chip's mounting frame")),
    (
        "rate",
        RATE_FOLLOWS_MODE,
        _descriptor(
            "Readings per second (Hz); 0 follows the mode's output rate (100 Hz in NDOF)",
            floating_point_range=FloatingPointRange(
                from_value=RATE_FOLLOWS_MODE, to_value=RATE_MAX_HZ, step=0.0
            ),
            constraints=f"0, or {RATE_MIN_HZ:g} to {RATE_MAX_HZ:g}",
        ),
    ),
    (
        "mode",
        "NDOF",
        _descriptor(
            "Operating mode by name",
            constraints="one of " + ", ".join(info.name for info in MODES),
        ),
    ),
    (
        "placement",
        "P1",
        _descriptor(
            "Mounting placement P0-P7 (datasheet axis remap table); P1 is the chip's default",
            constraints="P0 to P7",
        ),
    ),
    (
        "yaw_offset",
        0.0,
        _descriptor(
            "Radians added to the published yaw about the world's z axis (east-north-up); "
            "minus the magnetic declination (east positive) refers it to true north",
            floating_point_range=FloatingPointRange(
                from_value=-YAW_OFFSET_LIMIT_RAD, to_value=YAW_OFFSET_LIMIT_RAD, step=0.0
            ),
        ),
    ),
    (
        "external_crystal",
        False,
        _descriptor("Clock the chip from an external 32.768 kHz crystal (if the board has one)"),
    ),
    (
        "calibration_file",
        "",
        _descriptor(
            "22-byte calibration file: loaded at start, saved once fully calibrated; empty for none"
        ),
    ),
    (
        "save_calibration_on_shutdown",
        False,
        _descriptor("Also save the calibration at shutdown when the chip is fully calibrated"),
    ),
    (
        "retry_start",
        False,
        _descriptor("Keep trying to start when no chip answers, instead of exiting"),
    ),
    (
        "retry_period",
        3.0,
        _descriptor(
            "Seconds between start attempts with retry_start",
            floating_point_range=FloatingPointRange(
                from_value=RETRY_PERIOD_MIN_S, to_value=RETRY_PERIOD_MAX_S, step=0.0
            ),
        ),
    ),
    (
        "orientation_covariance",
        list(DEFAULT_ORIENTATION_COVARIANCE),
        _covariance_descriptor("the orientation", "rad²"),
    ),
    (
        "angular_velocity_covariance",
        list(DEFAULT_ANGULAR_VELOCITY_COVARIANCE),
        _covariance_descriptor("the angular velocity", "(rad/s)²"),
    ),
    (
        "linear_acceleration_covariance",
        list(DEFAULT_LINEAR_ACCELERATION_COVARIANCE),
        _covariance_descriptor("the acceleration", "(m/s²)²"),
    ),
    (
        "magnetic_field_covariance",
        list(DEFAULT_MAGNETIC_FIELD_COVARIANCE),
        _covariance_descriptor("the magnetic field", "T²"),
    ),
    (
        "temperature_variance",
        TEMPERATURE_VARIANCE,
        _descriptor(
            "Variance of the temperature in °C² (0 means unknown)",
            floating_point_range=FloatingPointRange(from_value=0.0, to_value=1e6, step=0.0),
        ),
    ),
)

_TYPE_WORDS = {
    str: "a string",
    bool: "true or false",
    int: "an integer",
    float: "a floating-point number (write 100.0, not 100)",
    list: "a list of 9 floating-point numbers (write 0.0, not 0)",
}


def declare_and_read(node) -> Settings:
    """Declares every parameter on `node` and returns the checked values."""
    values = {}
    for name, default, descriptor in PARAMETERS:
        try:
            values[name] = node.declare_parameter(name, default, descriptor).value
        except InvalidParameterTypeException:
            raise SettingsError(
                f"parameter '{name}' has the wrong type: it must be {_TYPE_WORDS[type(default)]}"
            ) from None
        except InvalidParameterValueException as error:
            raise SettingsError(
                f"parameter '{name}': {_range_text(name, descriptor, error)}"
            ) from None
        except ParameterException as error:
            raise SettingsError(f"parameter '{name}': {error}") from None
    return check(values)


def _range_text(name, descriptor, error):
    for ranges in (descriptor.integer_range, descriptor.floating_point_range):
        if ranges:
            low, high = ranges[0].from_value, ranges[0].to_value
            if name == "address":
                return f"must be 0x{low:02x} or 0x{high:02x} (the chip's two addresses)"
            return f"must lie between {low:g} and {high:g}"
    return str(error)


def check(values) -> Settings:
    """Checks what ranges cannot express; `values` maps each parameter name to its value."""
    interface = values["interface"].strip().lower()
    if interface not in INTERFACES:
        raise SettingsError(f"parameter 'interface' = {values['interface']!r}: use i2c or uart")
    device = values["device"] or DEFAULT_DEVICES[interface]
    if "\0" in device:
        raise SettingsError(
            "parameter 'device' must be the path of an i2c-dev file or a serial port"
        )
    rate = float(values["rate"])
    if rate != RATE_FOLLOWS_MODE and rate < RATE_MIN_HZ:
        raise SettingsError(
            f"parameter 'rate': must be 0 (follow the mode) or lie between {RATE_MIN_HZ:g} "
            f"and {RATE_MAX_HZ:g}"
        )
    frame_id = values["frame_id"]
    if not frame_id or frame_id.startswith("/") or any(c.isspace() for c in frame_id):
        raise SettingsError(
            f"parameter 'frame_id' = {frame_id!r}: give a tf2 frame name without a leading "
            "'/' or blanks, e.g. imu_link"
        )
    mode = mode_by_name(values["mode"])
    if mode is None:
        raise SettingsError(
            f"parameter 'mode' = {values['mode']!r} is not a measuring mode; use one of "
            + ", ".join(info.name for info in MODES)
        )
    placement = values["placement"].strip().upper()
    if placement not in PLACEMENTS:
        raise SettingsError(
            f"parameter 'placement' = {values['placement']!r}: use P0 to P7 "
            "(the datasheet's axis remap table; P1 is the chip's default)"
        )
    return Settings(
        interface=interface,
        device=device,
        address=values["address"],
        frame_id=frame_id,
        rate_hz=rate if rate != RATE_FOLLOWS_MODE else mode.output_rate_hz,
        mode=mode,
        placement=placement,
        yaw_offset_rad=float(values["yaw_offset"]),
        external_crystal=values["external_crystal"],
        calibration_file=_check_calibration_file(values["calibration_file"]),
        save_calibration_on_shutdown=values["save_calibration_on_shutdown"],
        retry_start=values["retry_start"],
        retry_period_s=float(values["retry_period"]),
        orientation_covariance=_check_covariance("orientation_covariance", values),
        angular_velocity_covariance=_check_covariance("angular_velocity_covariance", values),
        linear_acceleration_covariance=_check_covariance("linear_acceleration_covariance", values),
        magnetic_field_covariance=_check_covariance("magnetic_field_covariance", values),
        temperature_variance=float(values["temperature_variance"]),
    )


def _check_covariance(name, values) -> tuple[float, ...]:
    matrix: Sequence[float] = tuple(float(v) for v in values[name])
    if len(matrix) != COVARIANCE_SIZE:
        raise SettingsError(
            f"parameter '{name}' has {len(matrix)} values; give 9 (a 3x3 matrix, row by row)"
        )
    if not all(math.isfinite(v) for v in matrix):
        raise SettingsError(f"parameter '{name}' holds a value that is not finite")
    if any(matrix[4 * i] < 0.0 for i in range(3)):
        raise SettingsError(f"parameter '{name}' has a negative variance on its diagonal")
    for row in range(3):
        for column in range(row + 1, 3):
            upper, lower = matrix[3 * row + column], matrix[3 * column + row]
            if abs(upper - lower) > SYMMETRY_TOLERANCE * max(1.0, abs(upper), abs(lower)):
                raise SettingsError(
                    f"parameter '{name}' is not symmetric: element ({row},{column}) = {upper} "
                    f"but ({column},{row}) = {lower}"
                )
    return matrix


def _check_calibration_file(path: str) -> str:
    """An empty path means no file; otherwise its directory must exist and be writable."""
    if not path:
        return ""
    if "\0" in path:
        raise SettingsError("parameter 'calibration_file' contains a NUL character")
    path = os.path.abspath(os.path.expanduser(path))
    directory = os.path.dirname(path)
    if not os.path.isdir(directory):
        raise SettingsError(
            f"parameter 'calibration_file': the directory {directory} does not exist; "
            "create it or choose another path"
        )
    if os.path.exists(path) and not os.path.isfile(path):
        raise SettingsError(f"parameter 'calibration_file': {path} is not a regular file")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise SettingsError(
            f"parameter 'calibration_file': the directory {directory} is not writable, so the "
            "calibration could never be saved"
        )
    return path


def reason_not_to_load(path: str) -> str | None:
    """Why the calibration file will not be loaded at start, or None when it will be."""
    if not path:
        return "no calibration_file is set"
    if not os.path.exists(path):
        return f"{path} does not exist yet; it is written once the chip is fully calibrated"
    size = os.path.getsize(path)
    if size < CALIBRATION_FILE_SIZE:
        return f"{path} holds {size} bytes, not {CALIBRATION_FILE_SIZE}; it will be replaced"
    if not os.access(path, os.R_OK):
        return f"{path} is not readable"
    return None
