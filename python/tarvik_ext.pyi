# SPDX-License-Identifier: MIT
"""Companion of the tarvik module: UART handles, stamped readings, log routing and every
diagnostics counter, on tarvik.BNO055 objects."""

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
