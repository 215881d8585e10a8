# SPDX-License-Identifier: MIT
"""Companion of the tarvik module: UART handles, stamped readings, log routing, every
diagnostics counter and the magnetic disturbance check, on tarvik.BNO055 objects."""

import logging
from typing import Callable, Optional, Union

import tarvik

class StampedReading:
    """One AllData reading with its read time and number"""

    @property
    def data(self) -> tarvik.AllData: ...
    @property
    def read_end_ns(self) -> int: ...
    @property
    def sequence(self) -> int: ...
    @property
    def calibration(self) -> Optional[tarvik.CalibrationStatus]: ...

class ChipRevision:
    """The chip's identification registers"""

    @property
    def chip_id(self) -> int: ...
    @property
    def accel_id(self) -> int: ...
    @property
    def mag_id(self) -> int: ...
    @property
    def gyro_id(self) -> int: ...
    @property
    def software(self) -> int: ...
    @property
    def bootloader(self) -> int: ...
    @property
    def firmware(self) -> str: ...

class MagneticDisturbance:
    """What a MagneticCheck found in one reading"""

    @property
    def disturbed(self) -> bool: ...
    @property
    def failed(self) -> bool: ...
    @property
    def cause(self) -> str: ...
    @property
    def field_ut(self) -> float: ...
    @property
    def reference_ut(self) -> Optional[float]: ...
    @property
    def dip_deg(self) -> Optional[float]: ...
    @property
    def reference_dip_deg(self) -> Optional[float]: ...
    @property
    def reason(self) -> str: ...
    @property
    def text(self) -> str: ...

class MagneticCheck:
    """Flags a magnetic disturbance: the field's strength and dip against the Earth's range
    and against what was learned while the magnetometer was calibrated (level 3). Feed every
    reading in time order. Not synchronised: one check per consumer."""

    def __init__(self, judge_each_reading: bool = False) -> None: ...
    def update(
        self,
        reading: tarvik.AllData,
        calibration: Optional[tarvik.CalibrationStatus],
        time_ns: int,
    ) -> MagneticDisturbance: ...
    def update_raw(
        self,
        reading: tarvik.RawSensorData,
        calibration: Optional[tarvik.CalibrationStatus],
        time_ns: int,
    ) -> MagneticDisturbance: ...
    def update_vectors(
        self,
        field: tarvik.Vector3,
        gravity: tarvik.Vector3,
        accel: tarvik.Vector3,
        rate: tarvik.Vector3,
        calibration: Optional[tarvik.CalibrationStatus],
        time_ns: int,
    ) -> MagneticDisturbance: ...
    @property
    def result(self) -> MagneticDisturbance: ...
    def reset(self) -> None: ...

class LogRoute:
    """Driver log lines on their way to logging"""

    def close(self, timeout_s: float = 2.0) -> None: ...

def open_uart(
    device: str = "/dev/ttyUSB0",
    baud_rate: int = 115200,
    timeout_s: float = 0.1,
    low_latency: bool = False,
) -> tarvik.BNO055: ...
def start_stamped_reading(
    device: tarvik.BNO055, rate_hz: float, callback: Callable[[StampedReading], object]
) -> bool: ...
def diagnostics(device: tarvik.BNO055) -> dict[str, int]: ...
def chip_revision(device: tarvik.BNO055) -> Optional[ChipRevision]: ...
def route_logs(
    device: tarvik.BNO055, logger: Union[logging.Logger, str] = "tarvik"
) -> LogRoute: ...
