# SPDX-License-Identifier: MIT
"""Parameters: bad values stop the node at start with a message naming the parameter."""

from pathlib import Path

import pytest

from rig import wait_until
from streams import (
    ROLLING,
    STREAM_TOPICS,
    TURNING,
    start_streaming,
    statuses,
    subscribe_all,
    values,
)

EXIT_BAD_PARAMETER = 2
EXAMPLE_PARAMETERS = Path(__file__).resolve().parents[1] / "config" / "tarvik_ros.yaml"


@pytest.mark.parametrize(
    "parameters, expected",
    [
        ({"rate": 0.5}, "parameter 'rate': must be 0 (follow the mode) or lie between 1 and 500"),
        ({"rate": 600.0}, "parameter 'rate': must lie between 0 and 500"),
        ({"interface": "spi"}, "parameter 'interface' = 'spi': use i2c or uart"),
        ({"yaw_offset": 7.0}, "parameter 'yaw_offset': must lie between -6.28319 and 6.28319"),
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
        virtual_chip,
        start_node,
        listener,
        *TURNING,
        mode="imu",
        placement="p0",
        topics=("imu/data", "imu/data_raw", "imu/temp"),
    )
    assert chip.register(0x3D) == 0x08  # OPR_MODE: IMU (IMUPlus)
    assert (chip.register(0x41), chip.register(0x42)) == (0x21, 0x04)  # placement P0
    assert listener.publisher_count("imu/mag") == 0  # IMU mode leaves the magnetometer off
    data = listener.messages("imu/data")[-1]
    assert data.orientation_covariance[0] > 0  # fused orientation
    assert data.orientation.w != 0 or data.orientation.z != 0


UNKNOWN = [-1.0] + [0.0] * 8


@pytest.mark.parametrize(
    "mode, rate, first_topic, absent, unknown",
    [
        # No fusion: no imu/data at all; the raw stream claims no orientation.
        ("ACCGYRO", "100", "imu/data_raw", ("imu/data", "imu/mag"), ("orientation",)),
        # Accelerometer only: the angular velocity is unknown too.
        (
            "ACCONLY",
            "100",
            "imu/data_raw",
            ("imu/data", "imu/mag"),
            ("orientation", "angular_velocity"),
        ),
        # The magnetometer alone gives no Imu message.
        ("MAGONLY", "20", "imu/mag", ("imu/data", "imu/data_raw"), ()),
        # COMPASS fuses at 20 Hz; the default rate follows it.
        ("COMPASS", "20", "imu/data", (), ("angular_velocity",)),
    ],
)
def test_each_mode_publishes_what_it_measures_at_its_own_rate(
    virtual_chip, start_node, listener, namespace, mode, rate, first_topic, absent, unknown
):
    start_streaming(
        virtual_chip,
        start_node,
        listener,
        *ROLLING,
        mode=mode,
        topics=(first_topic,),
    )
    for topic in absent:
        assert listener.publisher_count(topic) == 0, topic
    assert wait_until(lambda: statuses(listener, namespace), 20.0)
    assert values(statuses(listener, namespace)[-1])["requested rate (Hz)"] == rate
    if first_topic.startswith("imu/data"):
        message = listener.messages(first_topic)[-1]
        for quantity in ("orientation", "angular_velocity", "linear_acceleration"):
            covariance = list(getattr(message, f"{quantity}_covariance"))
            assert (covariance == UNKNOWN) == (quantity in unknown), quantity


def test_the_example_parameters_file_starts_the_node(virtual_chip, start_node, listener, namespace):
    chip = virtual_chip(*TURNING)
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
