# SPDX-License-Identifier: MIT
"""The companion module tarvik_ext against the virtual chip: UART handles, stamped
readings, log routing, every counter and the chip's revision, on tarvik.BNO055 objects."""

import logging
import subprocess
import sys
import time

import pytest
import tarvik
import tarvik_ext
from conftest import SIM_START_TIMEOUT_S, _stop, _wait_for_line
from waiting import wait_until

SW_REV_ID_LSB = 0x04
SW_REV_ID_MSB = 0x05
ASYNC_STARTED = "Starting background async reading thread..."
ASYNC_STOPPED = "Background async reading thread stopped."


@pytest.fixture
def uart_chip(sim_tool, tmp_path):
    """A virtual chip on a pseudo-terminal; yields the path of its serial port."""
    link = str(tmp_path / "tty")
    process = subprocess.Popen(
        [sim_tool, "serve", "--uart", link, "--calibrated", "--motion", "0,0,20"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    ready, output = _wait_for_line(process, f"uart {link}", SIM_START_TIMEOUT_S)
    if not ready:
        _stop(process, link)
        pytest.fail(f"bno055-sim serve did not report its serial port; it printed {output!r}")
    yield link
    _stop(process, link)


def test_importing_the_companion_leaves_the_tarvik_surface_alone():
    names = [name for name in dir(tarvik) if not name.startswith("_")]
    assert "open_uart" not in names and "StampedReading" not in names
    assert tarvik_ext.open_uart.__module__ == "tarvik_ext"


def test_open_uart_gives_a_regular_device_that_runs_the_chip(uart_chip):
    device = tarvik_ext.open_uart(uart_chip)
    assert type(device) is tarvik.BNO055
    assert device.begin(tarvik.OpMode.NDOF)
    assert device.get_mode() == tarvik.OpMode.NDOF
    accel = device.get_accelerometer()
    assert accel.z == pytest.approx(9.81, abs=0.05)


@pytest.mark.parametrize(
    "settings",
    [{"baud_rate": 57600}, {"timeout_s": 0.0}, {"timeout_s": 30.0}],
    ids=lambda s: str(s),
)
def test_open_uart_refuses_settings_the_port_cannot_take(settings):
    with pytest.raises(ValueError):
        tarvik_ext.open_uart("/dev/ttyUSB0", **settings)


def test_stamped_readings_are_numbered_and_stamped_at_the_read(virtual_chip):
    chip = virtual_chip("--calibrated", "--motion", "0,0,20")
    device = tarvik.BNO055(device=chip.path)
    assert device.begin()
    readings = []

    def keep(reading):
        readings.append((reading, time.monotonic_ns()))

    started = time.monotonic_ns()
    assert tarvik_ext.start_stamped_reading(device, 100.0, keep)
    assert wait_until(lambda: len(readings) >= 5)
    # Hold the interpreter lock for long stretches: a reading that waits for it to be
    # delivered keeps the time of its transfer.
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.2)
    try:
        busy_until = time.monotonic() + 0.5
        while time.monotonic() < busy_until:
            pass
    finally:
        sys.setswitchinterval(switch_interval)
    assert wait_until(lambda: len(readings) >= 20)
    device.stop_async_reading()

    assert [reading.sequence for reading, _ in readings] == list(range(len(readings)))
    previous = started
    for reading, entered in readings:
        assert isinstance(reading.data, tarvik.AllData)
        assert previous < reading.read_end_ns <= entered
        previous = reading.read_end_ns
    assert max(entered - reading.read_end_ns for reading, entered in readings) > 50_000_000
    first = readings[0][0]
    assert first.calibration is not None and first.calibration.is_fully_calibrated()
    assert readings[1][0].calibration is None


def test_driver_lines_reach_python_logging_until_the_route_closes(virtual_chip, run_python):
    chip = virtual_chip("--calibrated")
    result = run_python(
        f"""
        import logging, sys, tarvik, tarvik_ext
        lines = []
        class Keep(logging.Handler):
            def emit(self, record):
                lines.append((record.levelno, record.name, record.getMessage()))
        logger = logging.getLogger("driver.under.test")
        logger.addHandler(Keep())
        logger.setLevel(logging.INFO)
        device = tarvik.BNO055(device={chip.path!r})
        route = tarvik_ext.route_logs(device, logger)
        assert device.begin()
        assert device.start_async_reading(50.0, None)
        device.stop_async_reading()
        route.close()
        print(lines)
        assert (logging.INFO, "driver.under.test", {ASYNC_STARTED!r}) in lines
        assert (logging.INFO, "driver.under.test", {ASYNC_STOPPED!r}) in lines
        # After the close the driver writes its standard-error line again.
        assert device.start_async_reading(50.0, None)
        device.stop_async_reading()
        """
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"[tarvik::BNO055] [INFO] {ASYNC_STOPPED}" in result.stderr
    # Before the close the lines went to logging only.
    assert result.stderr.count(ASYNC_STARTED) == 1


def test_a_logger_that_raises_loses_its_line_and_nothing_else(virtual_chip, run_python):
    chip = virtual_chip("--calibrated")
    result = run_python(
        f"""
        import tarvik, tarvik_ext
        class Broken:
            def log(self, level, text, *args):
                raise RuntimeError("broken logger")
        device = tarvik.BNO055(device={chip.path!r})
        route = tarvik_ext.route_logs(device, Broken())
        assert device.begin()
        assert device.start_async_reading(50.0, None)
        device.stop_async_reading()
        route.close()
        print("done")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


def test_every_counter_is_shown_by_name_and_counts_failures(virtual_chip):
    chip = virtual_chip("--calibrated")
    device = tarvik.BNO055(device=chip.path)
    assert device.begin()
    counters = tarvik_ext.diagnostics(device)
    for name in (
        "write_failures",
        "read_failures",
        "reconnect_attempts",
        "chip_resets_detected",
        "reset_records_skipped",
    ):
        assert counters[name] == 0, name
    assert all(isinstance(value, int) for value in counters.values())
    plain = device.get_diagnostics()
    assert counters["read_failures"] == plain.read_failures

    chip.command("silent on")
    assert device.get_accelerometer() is None
    chip.command("silent off")
    assert tarvik_ext.diagnostics(device)["read_failures"] > 0


def test_chip_revision_reads_the_identification_registers(virtual_chip):
    chip = virtual_chip()
    device = tarvik.BNO055(device=chip.path)
    assert device.begin()
    revision = tarvik_ext.chip_revision(device)
    assert revision.chip_id == 0xA0
    software = chip.register(0, SW_REV_ID_MSB) << 8 | chip.register(0, SW_REV_ID_LSB)
    assert revision.software == software == 0x0311
    assert revision.firmware == "3.11"


def test_chip_revision_is_none_without_a_chip(tmp_path):
    device = tarvik.BNO055(device=str(tmp_path / "no-such-bus"))
    assert tarvik_ext.chip_revision(device) is None


def test_route_logs_takes_a_logger_name(virtual_chip, caplog):
    chip = virtual_chip("--calibrated")
    device = tarvik.BNO055(device=chip.path)
    route = tarvik_ext.route_logs(device, "tarvik.test_ext")
    with caplog.at_level(logging.INFO, logger="tarvik.test_ext"):
        assert device.begin()
        assert device.start_async_reading(50.0, None)
        device.stop_async_reading()
        route.close()
    assert ASYNC_STOPPED in [record.getMessage() for record in caplog.records]
