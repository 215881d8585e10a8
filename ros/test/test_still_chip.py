# SPDX-License-Identifier: MIT
"""A chip whose outputs stand still: at rest without noise (the virtual chip adds none) or
frozen. The node still sends its temperature once a second, sends no repeated sample, and
its diagnostics warn until the outputs change again."""

import itertools
import time

import pytest

from rig import wait_until
from streams import (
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
        (("--calibrated",), None, "motion 0 0 10"),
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
