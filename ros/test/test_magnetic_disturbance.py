# SPDX-License-Identifier: MIT
"""A magnetic disturbance: the diagnostics say "no" in the Earth's field, WARN with the
reason once the simulator's `mag-disturb` adds a field the learned one does not explain
(the fused heading would follow it), and clear once it ends; a mode without the
magnetometer reports nothing about it."""

import re

from rig import wait_until
from streams import TURNING, WARN, start_streaming, statuses, streaming_normally, values

DIAGNOSTICS_TIMEOUT_S = 20.0
# 30 µT up on the Earth's 20 µT north and 40 µT down: 22.4 µT, an Earth's strength that
# only the field the node learned tells apart.
UP_30 = "mag-disturb 0 0 30"
ENDED = "mag-disturb 0 0 0"
WARNING = re.compile(
    r"magnetic disturbance \(field 22\.4 µT, learned 44\.7 µT\): the heading follows it, "
    r"move the chip away from motors, steel and cables"
)


def latest_status_meets(listener, namespace, condition):
    def meets():
        received = statuses(listener, namespace)
        return bool(received) and condition(received[-1])

    assert wait_until(meets, DIAGNOSTICS_TIMEOUT_S), [
        (s.level, s.message) for s in statuses(listener, namespace)[-3:]
    ]
    return statuses(listener, namespace)[-1]


def learned_and_calm(status):
    reported = values(status)
    return (
        streaming_normally(status)
        and reported.get("magnetic disturbance") == "no"
        and reported.get("learned magnetic field (uT)") == "44.7"
    )


def disturbed(status):
    return status.level == WARN and any(
        WARNING.fullmatch(finding) for finding in status.message.split("; ")
    )


def test_an_extra_field_warns_with_its_reason_until_it_ends(
    virtual_chip, start_node, listener, namespace
):
    chip, _ = start_streaming(virtual_chip, start_node, listener, *TURNING)
    calm = latest_status_meets(listener, namespace, learned_and_calm)
    assert values(calm)["magnetic field (uT)"] == "44.7"

    chip.command(UP_30)
    warned = latest_status_meets(listener, namespace, disturbed)
    assert values(warned)["magnetic disturbance"] == "yes"
    assert values(warned)["magnetic field (uT)"] == "22.4"
    assert values(warned)["learned magnetic field (uT)"] == "44.7", "not learned from it"

    chip.command(ENDED)
    latest_status_meets(listener, namespace, learned_and_calm)


def test_a_mode_without_the_magnetometer_reports_no_verdict(
    virtual_chip, start_node, listener, namespace
):
    chip, _ = start_streaming(
        virtual_chip,
        start_node,
        listener,
        *TURNING,
        mode="IMUPlus",
        topics=("imu/data", "imu/data_raw", "imu/temp"),
    )
    chip.command(UP_30)
    status = latest_status_meets(listener, namespace, streaming_normally)
    assert "magnetic disturbance" not in values(status)
    assert "magnetic" not in status.message
