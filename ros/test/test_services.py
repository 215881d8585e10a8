# SPDX-License-Identifier: MIT
"""Calibration file handling and the two services, seen from another process."""

import signal

import pytest
from std_srvs.srv import Trigger

from rig import wait_until
from streams import TURNING, start_streaming

OFFSETS_FIRST_REGISTER = 0x55  # ACC_OFFSET_X_LSB; the block runs to MAG_RADIUS_MSB
OFFSETS_SIZE = 22


def chip_offsets(chip):
    return bytes(chip.register(OFFSETS_FIRST_REGISTER + i) for i in range(OFFSETS_SIZE))


def test_the_calibration_file_is_loaded_into_the_chip_at_start(
    virtual_chip, start_node, listener, tmp_path
):
    stored = bytes(range(1, OFFSETS_SIZE + 1))
    path = tmp_path / "bno055.cal"
    path.write_bytes(stored)
    chip, _ = start_streaming(
        virtual_chip, start_node, listener, *TURNING, calibration_file=str(path)
    )
    assert chip_offsets(chip) == stored


def test_calibration_load_writes_the_file_into_the_chip_now(
    virtual_chip, start_node, listener, tmp_path
):
    path = tmp_path / "bno055.cal"
    chip, _ = start_streaming(
        virtual_chip, start_node, listener, "--motion", "0,0,10", calibration_file=str(path)
    )
    response = listener.call(Trigger, "calibration/load")
    assert not response.success
    assert "does not exist yet" in response.message

    stored = bytes(range(30, 30 + OFFSETS_SIZE))
    path.write_bytes(stored)
    response = listener.call(Trigger, "calibration/load")
    assert response.success, response.message
    assert response.message == f"calibration loaded from {path}"
    assert chip_offsets(chip) == stored
    listener.clear()
    assert listener.wait_for("imu/data", 10, 20.0)


def test_full_calibration_is_saved_once_reached_and_at_shutdown_when_asked(
    virtual_chip, start_node, listener, tmp_path
):
    path = tmp_path / "bno055.cal"
    chip, node = start_streaming(
        virtual_chip,
        start_node,
        listener,
        *TURNING,
        calibration_file=str(path),
        save_calibration_on_shutdown=True,
    )
    assert wait_until(lambda: path.exists() and path.stat().st_size == OFFSETS_SIZE, 30.0)
    assert path.read_bytes() == chip_offsets(chip)

    # Offsets that change after the automatic save reach the file at shutdown.
    chip.command(f"poke 0 {OFFSETS_FIRST_REGISTER:#x} 0x42")
    assert node.stop(signal.SIGTERM) == 0
    assert path.read_bytes()[0] == 0x42
    assert "calibration saved to" in node.output()


def test_calibration_save_writes_the_offsets_now(virtual_chip, start_node, listener, tmp_path):
    path = tmp_path / "saved.cal"
    # Not calibrated, so only the service can have written the file; a part without
    # offsets (--noise off), whose block cannot change by learning between the save and
    # the comparison.
    chip, _ = start_streaming(
        virtual_chip,
        start_node,
        listener,
        "--motion",
        "0,0,10",
        "--noise",
        "off",
        calibration_file=str(path),
    )
    assert not path.exists()
    response = listener.call(Trigger, "calibration/save")
    assert response.success, response.message
    assert response.message == f"calibration saved to {path}"
    assert path.read_bytes() == chip_offsets(chip)
    # The stream pauses for the save only.
    listener.clear()
    assert listener.wait_for("imu/data", 10, 20.0)


def test_calibration_save_without_a_file_says_which_parameter_to_set(
    virtual_chip, start_node, listener
):
    start_streaming(virtual_chip, start_node, listener, *TURNING)
    response = listener.call(Trigger, "calibration/save")
    assert not response.success
    assert "'calibration_file' parameter" in response.message


def test_reset_restarts_the_chip_with_its_placement_and_the_stream_goes_on(
    virtual_chip, start_node, listener
):
    chip, _ = start_streaming(virtual_chip, start_node, listener, *TURNING, placement="P6")
    chip.command("clear-log")
    response = listener.call(Trigger, "reset")
    assert response.success, response.message
    assert "w0:3f:20" in chip.command("log")  # SYS_TRIGGER: RST_SYS
    assert chip.register(0x3D) == 0x0C  # NDOF
    assert (chip.register(0x41), chip.register(0x42)) == (0x21, 0x07)  # P6
    listener.clear()
    assert listener.wait_for("imu/data", 10, 20.0)
    orientation = listener.messages("imu/data")[-1].orientation
    norm = orientation.x**2 + orientation.y**2 + orientation.z**2 + orientation.w**2
    assert norm == pytest.approx(1.0, abs=1e-3)
