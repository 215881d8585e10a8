# SPDX-License-Identifier: MIT
"""The companion module tarvik_ext against the virtual chip: UART handles, stamped
readings, log routing, every counter and the chip's revision, on tarvik.BNO055 objects."""

import logging
import re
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
        "configuration_records_skipped",
        "frozen_outputs_detected",
    ):
        assert counters[name] == 0, name
    assert not any(name.startswith("counter_") for name in counters), counters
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


def test_the_magnetic_check_flags_an_extra_field_and_clears_when_it_goes(virtual_chip):
    chip = virtual_chip("--calibrated", "--motion", "0,0,20")
    device = tarvik.BNO055(device=chip.path)
    assert device.begin()
    check = tarvik_ext.MagneticCheck()
    findings = []

    def judge(reading):
        findings.append(check.update(reading.data, reading.calibration, reading.read_end_ns))

    assert tarvik_ext.start_stamped_reading(device, 50.0, judge)
    try:
        assert wait_until(lambda: findings and findings[-1].reference_ut is not None, 10.0)
        assert not any(found.disturbed for found in findings)
        assert findings[-1].reference_ut == pytest.approx(44.72, abs=0.5)
        assert findings[-1].reference_dip_deg == pytest.approx(63.4, abs=1.0)
        assert findings[-1].cause == "none" and findings[-1].text == "no disturbance"

        chip.command("mag-disturb 0 0 30")  # 30 µT up: the 40 µT down shrinks to 10
        assert wait_until(lambda: findings[-1].disturbed, 10.0)
        raised = findings[-1]
        assert raised.failed and raised.cause == "strength_changed"
        assert raised.field_ut == pytest.approx(22.36, abs=1.0)
        assert raised.reason == "field strength differs from the one learned"
        assert re.fullmatch(r"field 2\d\.\d µT, learned 4\d\.\d µT", raised.text)

        chip.command("mag-disturb 0 0 0")
        assert wait_until(lambda: not findings[-1].disturbed, 10.0)
    finally:
        device.stop_async_reading()
    assert check.result.cause == "none"
    check.reset()
    assert check.result.reference_ut is None


def test_a_magnetic_check_of_one_reading_judges_it_alone(chip):
    device = tarvik.BNO055(device=chip.path)
    assert device.begin()
    alone = tarvik_ext.MagneticCheck(judge_each_reading=True)
    # Nothing learned and no levels given: the Earth's range is the measure.
    strong = alone.update_vectors(
        tarvik.Vector3(0.0, 20.0, -70.0),
        tarvik.Vector3(0.0, 0.0, 9.81),
        tarvik.Vector3(),
        tarvik.Vector3(),
        None,
        0,
    )
    assert strong.disturbed and strong.cause == "outside_earth_range"
    assert strong.dip_deg == pytest.approx(74.05, abs=0.01) and strong.reference_ut is None
    # The chip's own levels: a magnetometer still at level 0 is not judged.
    levels = device.get_calibration_status()
    assert levels.mag < 3
    raw = device.get_raw_sensor_data()
    found = alone.update_raw(raw, levels, 1)
    assert not found.disturbed and found.cause == "not_calibrated"
