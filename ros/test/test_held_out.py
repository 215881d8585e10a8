# SPDX-License-Identifier: MIT
"""Held-out subscribers in another process against the node over I2C and UART at 100 Hz:
every topic in one body frame, each sample once, and a clean end."""

import itertools
import math
import signal

import pytest

from streams import EXACT, payload, rotate, stamp_ns, start_streaming

GRAVITY = 9.80665
VERTICAL_FIELD_T = -40e-6  # the virtual chip's Earth field points 40 µT down


def nearest_by_stamp(messages, stamp):
    return min(messages, key=lambda message: abs(stamp_ns(message) - stamp))


@pytest.mark.parametrize(
    "interface, placement, rate",
    [
        ("i2c", "P1", 100.0),
        ("i2c", "P6", 100.0),
        ("uart", "P1", 100.0),
        ("uart", "P3", 100.0),
        # Twice the chip's output rate: every sample is read twice, published once.
        ("i2c", "P2", 200.0),
    ],
)
def test_a_held_out_subscriber_agrees_with_the_node(
    virtual_chip, start_node, listener, interface, placement, rate
):
    """Another process sees every topic in one body frame, each sample once, and a clean end."""
    _, node = start_streaming(
        virtual_chip,
        start_node,
        listener,
        *EXACT,
        "--motion",
        "20,-10,30",
        interface=interface,
        placement=placement,
        rate=rate,
    )
    listener.clear()
    assert listener.wait_for("imu/data", 150, 30.0), node.output()
    assert listener.wait_for("imu/mag", 10, 30.0), node.output()

    data, mag = listener.messages("imu/data"), listener.messages("imu/mag")
    # The field and gravity, turned by the orientation into east-north-up: the field points
    # north and down, the acceleration up, whatever the placement.
    for field_message in mag:
        field = field_message.magnetic_field
        orientation = nearest_by_stamp(data, stamp_ns(field_message)).orientation
        east, north, up = rotate(orientation, (field.x, field.y, field.z))
        # Within 3° of north: the field and the orientation come from readings up to 5 ms
        # apart while the body turns at 37°/s.
        assert abs(math.atan2(east, north)) < math.radians(3), (east, north, up)
        assert up == pytest.approx(VERTICAL_FIELD_T, abs=2e-6)
    for message in data:
        accel = message.linear_acceleration
        turned = rotate(message.orientation, (accel.x, accel.y, accel.z))
        # The turning body adds no centripetal term: the virtual chip turns about its centre.
        assert turned == pytest.approx((0.0, 0.0, GRAVITY), abs=0.1)

    # No sample twice: consecutive messages of each topic differ.
    for topic in ("imu/data", "imu/data_raw", "imu/mag"):
        payloads = [payload(m) for m in listener.messages(topic)]
        repeats = sum(a == b for a, b in itertools.pairwise(payloads))
        assert repeats == 0, topic

    assert node.stop(signal.SIGINT) == 0
    output = node.output()
    assert "publishing a reading failed" not in output
    assert "[ERROR]" not in output
    assert "Background async reading thread stopped." in output  # through the ROS log
