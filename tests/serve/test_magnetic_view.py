# SPDX-License-Identifier: MIT
"""The magnetic disturbance in `bno055 serve`: the health event, /metrics and the page's
health panel say "no" in the Earth's field, "yes (why)" once the simulator's
`mag-disturb` adds a field the learned one does not explain, and "no" again after."""

import http.client
import json
import re
import time

from prometheus_client.parser import text_string_to_metric_families
from selenium.webdriver.common.by import By
from serve_support import wait_for

# 30 µT up on the Earth's 20 µT north and 40 µT down: 22.4 µT, an Earth's strength that
# only the field learned in the first second tells apart.
UP_30 = "mag-disturb 0 0 30"
ENDED = "mag-disturb 0 0 0"
# The flag rises after 0.3 s of readings and falls after 1 s; generous on a busy machine.
TIMEOUT_S = 20.0
# The check learns the field from the first second of readings: at 50 Hz, three seconds
# of them leave it learned whatever the machine's load.
LEARNED_AFTER_READINGS = 150
REASON = re.compile(r"field 2\d\.\d µT, learned 4\d\.\d µT")


def health_until(server, wanted, timeout=TIMEOUT_S):
    """The first health event for which wanted(event) holds; fails after `timeout`."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    deadline = time.monotonic() + timeout
    try:
        connection.request("GET", "/events")
        response = connection.getresponse()
        name = None
        while time.monotonic() < deadline:
            line = response.readline().decode().rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: ") and name == "health":
                event = json.loads(line[6:])
                if wanted(event):
                    return event
    finally:
        connection.close()
    raise AssertionError(f"no health event as wanted within {timeout} s")


def magnetic_metric(server):
    status, text = server.get("/metrics")
    assert status == 200
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            if sample.name == "bno055_magnetic_disturbance":
                return sample.value
    return None


def test_health_and_metrics_carry_the_flag_and_its_reason(chip, serve):
    sim = chip("--calibrated", "--motion", "0,0,20")
    server = serve(["--i2c", sim.i2c], "--rate", "50")
    calm = health_until(
        server,
        lambda e: e["readings"] >= LEARNED_AFTER_READINGS and e["magnetic_disturbance"] is False,
    )
    assert calm["magnetic_disturbance_reason"] is None
    assert magnetic_metric(server) == 0

    sim.command(UP_30)
    raised = health_until(server, lambda e: e["magnetic_disturbance"] is True)
    assert REASON.fullmatch(raised["magnetic_disturbance_reason"])
    assert magnetic_metric(server) == 1

    sim.command(ENDED)
    calm = health_until(server, lambda e: e["magnetic_disturbance"] is False)
    assert calm["magnetic_disturbance_reason"] is None


def test_a_mode_without_the_magnetometer_has_no_verdict(serve):
    server = serve(["--sim"], "--rate", "50")
    status, text = server.request("POST", "/api/mode", body=b"IMU")
    assert status == 200, text
    event = health_until(server, lambda e: e["mode"] == "IMU" and e["readings"] > 0)
    event = health_until(server, lambda e: e["readings"] > event["readings"])
    assert event["magnetic_disturbance"] is None
    assert magnetic_metric(server) is None


def test_the_page_shows_yes_with_the_reason_then_no(browser, chip, serve):
    sim = chip("--calibrated", "--motion", "0,0,20")
    server = serve(["--i2c", sim.i2c], "--rate", "50")
    browser.get(server.page_url())
    browser.refresh()
    cell = browser.find_element(By.ID, "magnetic")
    wait_for(lambda: cell.text == "no", TIMEOUT_S, what="'no' in the Earth's field")
    health_until(server, lambda e: e["readings"] >= LEARNED_AFTER_READINGS)
    assert cell.text == "no"
    sim.command(UP_30)
    wait_for(lambda: cell.text.startswith("yes ("), TIMEOUT_S, what="'yes' with the field added")
    assert re.fullmatch(r"yes \(" + REASON.pattern + r"\)", cell.text)
    assert "warning" in cell.get_attribute("class")
    sim.command(ENDED)
    wait_for(lambda: cell.text == "no", TIMEOUT_S, what="'no' once the field is gone")
    assert "warning" not in cell.get_attribute("class")
