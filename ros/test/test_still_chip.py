# SPDX-License-Identifier: MIT
"""A chip whose outputs stand still: at rest without noise (--noise off; a real part's
noise moves its raw outputs at rest) or frozen. The node still sends its temperature once a
second, sends no repeated sample, and its diagnostics warn until the outputs change again.
A still chip with its noise, as a real one, streams at the node's rate without a warning."""

import itertools
import time

import pytest

from rig import wait_until
from streams import (
    EXACT,
    STREAM_TOPICS,
    TURNING,
    WARN,
    stamp_ns,
    statuses,
    streaming_normally,
    subscribe_all,
    values,
)

FIRST_MESSAGE_TIMEOUT_S = 30.0
DIAGNOSTICS_TIMEOUT_S = 20.0
WINDOW_S = 5.0
# Every output register from ACC_DATA_X_LSB (0x08) to TEMP (0x34): zeros but for a unit
# quaternion (w = 2^14 at 0x20) and 25 °C, held whatever the body does.
FROZEN_OUTPUTS = "output 0x08 " + " ".join(
    f"{byte:#04x}" for byte in [0x00] * 24 + [0x00, 0x40] + [0x00] * 18 + [25]
)


def unchanged_warning(status):
    return status.level == WARN and any(
        finding.startswith("outputs unchanged for ") for finding in status.message.split("; ")
    )


def moving_again(status):
    return streaming_normally(status) and "outputs unchanged" not in status.message


def wait_for_latest_status(listener, namespace, condition):
    """Waits until the node's latest diagnostics status meets `condition`."""

    def latest_meets():
        received = statuses(listener, namespace)
        return bool(received) and condition(received[-1])

    assert wait_until(latest_meets, DIAGNOSTICS_TIMEOUT_S), [
        s.message for s in statuses(listener, namespace)
    ]


@pytest.mark.parametrize(
    "chip_options, stop, restart",
    [
        # At rest from the start; then it turns.
        (EXACT, None, "motion 0 0 10"),
        # Turning, then every output register held, then following the motion again.
        (TURNING, FROZEN_OUTPUTS, "unfreeze"),
    ],
    ids=["at rest", "frozen"],
)
def test_still_outputs_keep_the_temperature_coming_and_are_reported_until_they_move(
    virtual_chip, start_node, listener, namespace, chip_options, stop, restart
):
    chip = virtual_chip(*chip_options)
    node = start_node(device=chip.path)
    subscribe_all(listener)
    assert listener.wait_matched(STREAM_TOPICS), node.output()
    assert listener.wait_for("imu/data", 1, FIRST_MESSAGE_TIMEOUT_S), node.output()
    if stop is not None:
        wait_for_latest_status(listener, namespace, moving_again)
        chip.command(stop)

    # Outputs that stand still: the diagnostics say so within a period or two.
    wait_for_latest_status(listener, namespace, unchanged_warning)
    reported = values(statuses(listener, namespace)[-1])
    assert float(reported["outputs unchanged for (s)"]) > 0.1
    assert int(reported["readings unchanged (not published)"]) > 0

    # Over a few seconds of still outputs: the temperature about once a second, each stamped
    # with a reading of its own, and not one repeated sample on the other topics.
    listener.clear()
    time.sleep(WINDOW_S)
    temperatures = listener.messages("imu/temp")
    assert 3 <= len(temperatures) <= 7, len(temperatures)
    assert all(message.temperature == 25.0 for message in temperatures)
    stamps = [stamp_ns(message) for message in temperatures]
    # Once a second by the readings' own stamps; a stalled worker may stretch a gap.
    assert all(0.5e9 < later - earlier < 3e9 for earlier, later in itertools.pairwise(stamps))
    for topic in ("imu/data", "imu/data_raw", "imu/mag"):
        assert listener.count(topic) == 0, topic
    assert all(unchanged_warning(s) for s in statuses(listener, namespace)), [
        s.message for s in statuses(listener, namespace)
    ]

    # Outputs that change again clear the warning.
    chip.command(restart)
    assert listener.wait_for("imu/data", 10, FIRST_MESSAGE_TIMEOUT_S), node.output()
    listener.clear()
    wait_for_latest_status(listener, namespace, moving_again)
    assert float(values(statuses(listener, namespace)[-1])["outputs unchanged for (s)"]) < 0.1


def test_a_still_chip_with_noise_streams_at_the_rate_without_a_warning(
    virtual_chip, start_node, listener, namespace
):
    chip = virtual_chip("--calibrated")  # at rest, with the part's noise
    node = start_node(device=chip.path, rate=50.0)
    subscribe_all(listener)
    assert listener.wait_matched(STREAM_TOPICS), node.output()
    assert listener.wait_for("imu/data", 10, FIRST_MESSAGE_TIMEOUT_S), node.output()
    wait_for_latest_status(listener, namespace, moving_again)

    listener.clear()
    time.sleep(WINDOW_S)
    # At least half the rate on every raw topic: a loaded machine may slow the stream down,
    # but a still chip without noise would send nothing here.
    # The magnetometer refreshes at 20 Hz in NDOF.
    for topic, rate_hz in (("imu/data", 50.0), ("imu/data_raw", 50.0), ("imu/mag", 20.0)):
        assert listener.count(topic) >= 0.5 * rate_hz * WINDOW_S, (topic, listener.count(topic))
    assert 3 <= len(listener.messages("imu/temp")) <= 7
    assert not any(unchanged_warning(s) for s in statuses(listener, namespace)), [
        s.message for s in statuses(listener, namespace)
    ]
