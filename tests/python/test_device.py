# SPDX-License-Identifier: MIT
"""The device methods against the virtual chip over its i2c-dev file. Expected values come
from the chip's output encodings (datasheet units), not from the driver's arithmetic."""

import math
import time

import pytest
import tarvik
from waiting import wait_until

OPR_MODE = 0x3D
PWR_MODE = 0x3E
AXIS_MAP_CONFIG = 0x41
AXIS_MAP_SIGN = 0x42
OUTPUTS_FIRST = 0x08

# Output registers 0x08..0x34 in datasheet encodings (LSB first):
OUTPUT_BLOCK = bytes(
    [0xE8, 0x03, 0x00, 0x00, 0x18, 0xFC]  # accel 1000, 0, -1000 x 0.01 m/s^2
    + [0x10, 0x00, 0xF0, 0xFF, 0x20, 0x03]  # mag 16, -16, 800 x 1/16 uT
    + [0x10, 0x00, 0xF0, 0xFF, 0x00, 0x00]  # gyro 16, -16, 0 x 1/16 dps
    + [0x40, 0x01, 0xC0, 0xFF, 0x80, 0x00]  # heading 320, roll -64, pitch 128 x 1/16 deg
    + [0x00, 0x20, 0x00, 0xE0, 0x00, 0x20, 0x00, 0x00]  # quaternion 8192, -8192, 8192, 0 x 2^-14
    + [0x64, 0x00, 0x9C, 0xFF, 0x00, 0x00]  # linear accel 100, -100, 0 x 0.01 m/s^2
    + [0x00, 0x00, 0x00, 0x00, 0xD4, 0x03]  # gravity 0, 0, 980 x 0.01 m/s^2
    + [0xE7]  # temperature -25 C
)
ACCEL = (10.0, 0.0, -10.0)
MAG = (1.0, -1.0, 50.0)
GYRO = (math.radians(1.0), math.radians(-1.0), 0.0)
EULER = (math.radians(-4.0), math.radians(8.0), math.radians(20.0))  # roll, pitch, heading
QUAT = (0.5, -0.5, 0.5, 0.0)
LINEAR = (1.0, -1.0, 0.0)
GRAVITY = (0.0, 0.0, 9.8)
TEMPERATURE = -25


def xyz(vector):
    return (vector.x, vector.y, vector.z)


def wxyz(quaternion):
    return (quaternion.w, quaternion.x, quaternion.y, quaternion.z)


def approx(values):
    return pytest.approx(values, rel=1e-6, abs=1e-6)


@pytest.fixture
def started(chip):
    device = tarvik.BNO055(0x28, chip.path)
    assert device.begin() is True
    return device, chip


@pytest.fixture
def frozen(started):
    device, chip = started
    assert len(OUTPUT_BLOCK) == 45
    chip.freeze_outputs(OUTPUTS_FIRST, OUTPUT_BLOCK)
    return device, chip


def test_begin_starts_the_chip_in_ndof(started):
    device, chip = started
    assert device.get_mode() == tarvik.OpMode.NDOF
    assert chip.register(0, OPR_MODE) == 0x0C


def test_begin_with_another_mode_and_reset(chip):
    device = tarvik.BNO055(device=chip.path)
    assert device.begin(tarvik.OpMode.IMUPlus) is True
    assert device.get_mode() == tarvik.OpMode.IMUPlus
    assert device.reset() is True
    assert chip.register(0, OPR_MODE) == int(tarvik.OpMode.IMUPlus)


def test_single_readings_decode_the_chip_encodings(frozen):
    device, _ = frozen
    assert xyz(device.get_accelerometer()) == approx(ACCEL)
    assert xyz(device.get_magnetometer()) == approx(MAG)
    assert xyz(device.get_gyroscope()) == approx(GYRO)
    assert xyz(device.get_euler_angles()) == approx(EULER)
    assert xyz(device.get_linear_acceleration()) == approx(LINEAR)
    assert xyz(device.get_gravity()) == approx(GRAVITY)
    assert wxyz(device.get_quaternion()) == approx(QUAT)
    temperature = device.get_temperature()
    assert temperature == TEMPERATURE and type(temperature) is int


def test_bursts_decode_the_chip_encodings(frozen):
    device, _ = frozen
    data = device.get_all_data()
    assert isinstance(data, tarvik.AllData)
    assert xyz(data.accel) == approx(ACCEL)
    assert xyz(data.mag) == approx(MAG)
    assert xyz(data.gyro) == approx(GYRO)
    assert xyz(data.euler) == approx(EULER)
    assert xyz(data.linear_accel) == approx(LINEAR)
    assert xyz(data.gravity) == approx(GRAVITY)
    assert wxyz(data.quat) == approx(QUAT)
    assert data.temp == TEMPERATURE
    assert repr(data) == "<AllData accel=(10.000000,0.000000,-10.000000) temp=-25>"

    raw = device.get_raw_sensor_data()
    assert isinstance(raw, tarvik.RawSensorData)
    assert (xyz(raw.accel), xyz(raw.mag), xyz(raw.gyro)) == (
        approx(ACCEL),
        approx(MAG),
        approx(GYRO),
    )


def test_results_are_new_objects_owning_their_values(frozen):
    device, _ = frozen
    first = device.get_all_data()
    first.accel.x = 123.0
    second = device.get_all_data()
    assert second is not first
    assert second.accel.x == pytest.approx(10.0)
    assert first.accel.x == 123.0


def test_a_still_chip_feels_gravity_along_z(virtual_chip):
    # Calibrated, so the part's offsets are gone; the raw accelerometer and the linear
    # acceleration still carry its noise (about 0.012 m/s² rms per axis), the fused
    # gravity does not. A wrong unit or axis is off by far more than the bounds.
    chip = virtual_chip("--calibrated")
    device = tarvik.BNO055(0x28, chip.path)
    assert device.begin() is True
    gravity = device.get_gravity()
    assert gravity.z == pytest.approx(9.8, abs=0.05)
    assert abs(gravity.x) < 0.05 and abs(gravity.y) < 0.05
    assert xyz(device.get_accelerometer()) == pytest.approx(xyz(gravity), abs=0.1)
    assert xyz(device.get_linear_acceleration()) == pytest.approx((0, 0, 0), abs=0.1)
    assert xyz(device.get_gyroscope()) == pytest.approx((0, 0, 0), abs=0.01)
    quaternion = device.get_quaternion()
    assert sum(c * c for c in wxyz(quaternion)) == pytest.approx(1.0, abs=0.01)


def test_set_mode_with_a_member_or_an_instance_is_the_same_call(started):
    device, chip = started
    device.set_mode(tarvik.OpMode.AMG)
    assert chip.register(0, OPR_MODE) == 0x07
    device.set_mode(tarvik.OpMode(12))
    assert chip.register(0, OPR_MODE) == 0x0C
    device.set_mode(tarvik.OpMode.Config)
    assert device.get_mode() == tarvik.OpMode.Config


def test_axis_placement_and_crystal(started):
    device, chip = started
    device.set_axis_remap(tarvik.AxisMapConfig.P0)
    device.set_axis_sign(tarvik.P6)
    assert chip.register(0, AXIS_MAP_CONFIG) == 0x21
    assert chip.register(0, AXIS_MAP_SIGN) == 0x07
    assert chip.register(0, OPR_MODE) == 0x0C  # back in the mode it was in
    for argument, written in [(True, "80"), (None, "00"), (2, "80"), (0.0, "00")]:
        chip.command("clear-log")
        device.set_ext_crystal_use(argument)
        assert f"w0:3f:{written}" in chip.command("log")


def test_suspend_and_wake_up(started):
    device, chip = started
    assert device.enter_suspend_mode() is None
    assert chip.register(0, PWR_MODE) == 0x02
    assert device.enter_normal_mode() is None
    assert chip.register(0, PWR_MODE) == 0x00
    # Suspend recorded CONFIGMODE as the mode to return to.
    assert device.get_mode() == tarvik.OpMode.Config


def test_address_and_device_reach_the_driver(chip):
    device = tarvik.BNO055(0x29, chip.path)
    assert device.get_temperature() is None  # nothing answers at 0x29
    assert int(chip.stats()["i2c-slave"], 16) == 0x29
    assert device.get_diagnostics().read_failures > 0


def test_counters_show_a_failed_attempt(started):
    device, chip = started
    before = device.get_diagnostics()
    chip.command("fail 1 nak reads")
    assert device.get_accelerometer() is not None  # the retry succeeds
    after = device.get_diagnostics()
    assert after.read_failures == before.read_failures + 1
    assert after.write_failures == before.write_failures


@pytest.mark.parametrize("levels", [(3, 3, 3, 3), (3, 2, 1, 0), (0, 3, 3, 3)])
def test_calibration_status(started, levels):
    device, chip = started
    chip.command("calibration " + " ".join(map(str, levels)))
    status = device.get_calibration_status()
    assert (status.sys, status.gyro, status.accel, status.mag) == levels
    assert status.is_fully_calibrated() is (levels == (3, 3, 3, 3))
    assert repr(status) == "<CalibrationStatus sys={} gyro={} accel={} mag={}>".format(*levels)


def test_a_turning_chip_reports_its_rate_and_a_changing_heading(virtual_chip):
    # Calibrated: the gyroscope's zero-rate offset (up to 1 dps) is gone, its noise
    # (0.08 dps rms) is far inside the bound.
    chip = virtual_chip("--motion", "0,0,45", "--calibrated")
    device = tarvik.BNO055(device=chip.path)
    assert device.begin()
    # The heading grows clockwise seen from above, so a heading rate of 45 degrees per
    # second is a right-handed turn of -45 degrees per second about the chip's z axis.
    assert device.get_gyroscope().z == pytest.approx(-math.radians(45), abs=0.01)
    first = device.get_euler_angles().z
    time.sleep(0.2)
    second = device.get_euler_angles().z
    turned = math.degrees(second - first) % 360
    assert 4 < turned < 180


def test_a_calibrated_chip_reports_full_calibration(virtual_chip):
    chip = virtual_chip("--calibrated")
    device = tarvik.BNO055(device=chip.path)
    assert device.begin()
    assert device.get_calibration_status().is_fully_calibrated()


@pytest.mark.parametrize("kind", [list, tuple, bytes, bytearray])
def test_offset_block_round_trip(started, kind):
    device, chip = started
    block = [(7 * i + 3) % 256 for i in range(22)]
    block[0], block[1] = 0xFE, 0xFF  # accel_offset_x -2
    assert device.set_sensor_offsets(kind(block)) is None
    offsets = device.get_sensor_offsets()
    assert type(offsets) is list and offsets == block
    assert [chip.register(0, 0x55 + i) for i in range(22)] == block
    assert device.get_mode() == tarvik.OpMode.NDOF  # the block is written in CONFIGMODE and back


@pytest.mark.parametrize("path_kind", [str, bytes])
def test_calibration_file_round_trip(started, tmp_path, path_kind):
    device, _ = started
    first = list(range(100, 122))
    device.set_sensor_offsets(first)
    path = tmp_path / "calibration.bin"
    argument = str(path) if path_kind is str else str(path).encode()
    assert device.save_calibration_file(argument) is True
    assert path.read_bytes() == bytes(first)

    device.set_sensor_offsets([0] * 22)
    assert device.load_calibration_file(argument) is True
    assert device.get_sensor_offsets() == first


def test_a_short_calibration_file_is_refused(started, tmp_path, capfd):
    device, _ = started
    device.set_sensor_offsets(list(range(22)))
    path = tmp_path / "short.bin"
    path.write_bytes(bytes(21))
    assert device.load_calibration_file(str(path)) is False
    assert device.get_sensor_offsets() == list(range(22))
    assert f"Invalid calibration file size (expected 22 bytes): {path}" in capfd.readouterr().err


def test_automatic_calibration_saves_once_fully_calibrated(virtual_chip, tmp_path):
    chip = virtual_chip("--calibrated")
    device = tarvik.BNO055(device=chip.path)
    path = tmp_path / "auto.bin"
    device.enable_auto_calibration(str(path))
    assert device.begin()  # the file is missing: begin still succeeds
    block = list(range(50, 72))
    device.set_sensor_offsets(block)
    assert device.start_async_reading(50, None)
    try:
        assert wait_until(lambda: path.exists() and path.stat().st_size == 22)
    finally:
        device.stop_async_reading()
    assert path.read_bytes() == bytes(block)
    device.disable_auto_calibration()
