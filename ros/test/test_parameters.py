"""Parameters: bad values stop the node at start with a message naming the parameter."""

from pathlib import Path

import pytest

from streams import STREAM_TOPICS, start_streaming, subscribe_all

EXIT_BAD_PARAMETER = 2
EXAMPLE_PARAMETERS = Path(__file__).resolve().parents[1] / "config" / "tarvik_ros.yaml"


@pytest.mark.parametrize(
    "parameters, expected",
    [
        ({"rate": 0.5}, "parameter 'rate': must lie between 1 and 500"),
        ({"rate": 100}, "parameter 'rate' has the wrong type: it must be a floating-point"),
        ({"address": 28}, "parameter 'address': must be 0x28 or 0x29"),
        ({"mode": "Config"}, "parameter 'mode' = 'Config' is not a measuring mode; use one of"),
        ({"mode": "NDOF9"}, "parameter 'mode' = 'NDOF9' is not a measuring mode"),
        ({"placement": "P8"}, "parameter 'placement' = 'P8': use P0 to P7"),
        ({"frame_id": "/imu"}, "parameter 'frame_id' = '/imu': give a tf2 frame name"),
        ({"retry_period": 0.1}, "parameter 'retry_period': must lie between 0.5 and 60"),
        (
            {"orientation_covariance": [0.1, 0.0, 0.0]},
            "parameter 'orientation_covariance' has 3 values; give 9",
        ),
        (
            {"linear_acceleration_covariance": [1.0, 0.5, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]},
            "parameter 'linear_acceleration_covariance' is not symmetric",
        ),
        (
            {"angular_velocity_covariance": [-1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]},
            "parameter 'angular_velocity_covariance' has a negative variance",
        ),
        (
            {"calibration_file": "/nonexistent-tarvik-dir/bno055.cal"},
            "parameter 'calibration_file': the directory /nonexistent-tarvik-dir does not exist",
        ),
    ],
    ids=lambda value: str(value)[:40],
)
def test_a_bad_value_is_refused_at_start_with_a_clear_message(start_node, parameters, expected):
    # The device does not exist either: a refused parameter must be reported before that.
    node = start_node(device="/nonexistent/i2c-9", **parameters)
    assert node.wait() == EXIT_BAD_PARAMETER
    output = node.output()
    assert "refused: " + expected in output, output
    assert "could not start the chip" not in output


def test_names_in_any_case_and_the_datasheet_mode_name_are_accepted(
    virtual_chip, start_node, listener
):
    chip, _ = start_streaming(
        virtual_chip, start_node, listener, "--calibrated", mode="imu", placement="p0"
    )
    assert chip.register(0x3D) == 0x08  # OPR_MODE: IMU (IMUPlus)
    assert (chip.register(0x41), chip.register(0x42)) == (0x21, 0x04)  # placement P0
    assert listener.count("imu/mag") == 0  # IMU mode leaves the magnetometer off
    data = listener.messages("imu/data")[-1]
    assert data.orientation_covariance[0] > 0  # fused orientation
    assert data.orientation.w != 0 or data.orientation.z != 0


def test_a_mode_without_fusion_marks_the_orientation_unknown(virtual_chip, start_node, listener):
    start_streaming(virtual_chip, start_node, listener, "--calibrated", mode="ACCGYRO")
    data = listener.messages("imu/data")[-1]
    assert data.orientation_covariance[0] == -1.0
    assert data.angular_velocity_covariance[0] > 0
    assert data.linear_acceleration.z == pytest.approx(9.81, abs=0.02)


def test_the_example_parameters_file_starts_the_node(virtual_chip, start_node, listener, namespace):
    chip = virtual_chip("--calibrated")
    custom = [0.5, 0.0, 0.0, 0.0, 0.25, 0.0, 0.0, 0.0, 0.125]
    # -p after the file wins.
    node = start_node(
        "--params-file",
        str(EXAMPLE_PARAMETERS),
        "-p",
        f"device:={chip.path}",
        "-p",
        f"orientation_covariance:={custom}".replace(" ", ""),
    )
    subscribe_all(listener)
    assert listener.wait_matched(STREAM_TOPICS), node.output()
    assert listener.wait_for("imu/data", 10, 30.0), node.output()
    data = listener.messages("imu/data")[-1]
    assert data.header.frame_id == "imu_link"
    assert list(data.orientation_covariance) == custom
