# SPDX-License-Identifier: MIT
"""The live view in a real browser (headless Chromium) against the virtual chip: the
orientation it shows, the calibration bars, "stale", the save action, the token."""

import json
import math
import time

import pytest
from selenium.webdriver.common.by import By
from serve_support import wait_for

HEADING_DPS = 30.0
RATE_HZ = 50.0
PERIOD_S = 1.0 / RATE_HZ
# Sent from the server's thread to the page and drawn: generous on a busy machine.
PAGE_TIMEOUT_S = 20.0

BOARD_STATE = """
const d = document.getElementById('board').dataset;
return {seq: Number(d.seq), t: Number(d.t), qw: Number(d.qw), qx: Number(d.qx),
        qy: Number(d.qy), qz: Number(d.qz), roll: Number(d.roll), pitch: Number(d.pitch),
        heading: Number(d.heading)};
"""


def board(browser):
    return browser.execute_script(BOARD_STATE)


def open_page(browser, server, with_token=True):
    browser.get(server.page_url(with_token))
    # A fresh page (a new document even when only the fragment changed).
    browser.refresh()
    wait_for(lambda: board(browser)["seq"] > 0, PAGE_TIMEOUT_S, what="the first reading")


def read_json(run_tool, chip):
    result = run_tool("--i2c", chip.i2c, "read", "--json")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def angle_difference_deg(a_rad, b_rad):
    """a - b in degrees, folded into [-180, 180)."""
    return (math.degrees(a_rad - b_rad) + 180.0) % 360.0 - 180.0


def test_page_orientation_follows_the_chip_within_one_period(browser, chip, serve, run_tool):
    # Without noise, so that a still chip gives the page and a read the very same values.
    sim = chip("--motion", f"0,0,{HEADING_DPS:g}", "--calibrated", "--noise", "off")
    server = serve(["--i2c", sim.i2c], "--rate", f"{RATE_HZ:g}")
    open_page(browser, server)

    # Turning: the page's own readings turn at the known rate (the virtual chip's sense of
    # turning decides the sign) ...
    first = board(browser)
    wait_for(lambda: board(browser)["t"] > first["t"] + 0.5, PAGE_TIMEOUT_S, what="readings")
    second = board(browser)
    page_rate = angle_difference_deg(second["heading"], first["heading"]) / (
        second["t"] - first["t"]
    )
    assert abs(page_rate) == pytest.approx(HEADING_DPS, rel=0.1)
    rate = math.copysign(HEADING_DPS, page_rate)
    # ... and `bno055 read`, taken between t0 and t1, sees the heading the page showed at
    # its reading's time moved on by that rate, give or take one period.
    for _ in range(3):
        page = board(browser)
        t0 = time.monotonic()
        reading = read_json(run_tool, sim)
        t1 = time.monotonic()
        moved = angle_difference_deg(reading["euler"]["heading"], page["heading"]) / rate
        assert t0 - page["t"] - PERIOD_S <= moved <= t1 - page["t"] + PERIOD_S, (
            page,
            reading,
            t0,
            t1,
        )

    # Still, in a pose with roll, pitch and heading: the page shows exactly what a read
    # gives once one period has passed.
    sim.command("motion 9 -6 20")
    time.sleep(1.5)
    sim.command("motion 0 0 0")
    still_since = time.monotonic()
    wait_for(
        lambda: board(browser)["t"] > still_since + PERIOD_S,
        PAGE_TIMEOUT_S,
        what="a reading of the still chip",
    )
    page = board(browser)
    reading = read_json(run_tool, sim)
    for key, value in (("qw", "w"), ("qx", "x"), ("qy", "y"), ("qz", "z")):
        assert page[key] == pytest.approx(reading["quat"][value], abs=1e-6)
    assert page["roll"] == pytest.approx(reading["euler"]["roll"], abs=1e-6)
    assert page["pitch"] == pytest.approx(reading["euler"]["pitch"], abs=1e-6)
    assert page["heading"] == pytest.approx(reading["euler"]["heading"], abs=1e-6)
    assert abs(page["roll"]) > 0.05 and abs(page["pitch"]) > 0.05


def axis_direction(browser, axis):
    """Screen direction (dx right, dy down) from the board's centre to an axis tip."""
    return browser.execute_script(
        """
        const centre = document.getElementById('board').getBoundingClientRect();
        const tip = document.querySelector('.axis.' + arguments[0] + ' span')
            .getBoundingClientRect();
        return [tip.left + tip.width / 2 - centre.left, tip.top + tip.height / 2 - centre.top];
        """,
        axis,
    )


@pytest.mark.parametrize(
    "heading_deg, axis, expected",
    [
        # Heading 0: +y points to magnetic north, up the screen (seen from the south).
        (0.0, "y", "up"),
        (0.0, "x", "right"),
        # Heading 90, clockwise seen from above: +y points east, to the right.
        (90.0, "y", "right"),
        (90.0, "x", "down"),
    ],
)
def test_board_is_drawn_in_the_east_north_up_frame(browser, serve, heading_deg, axis, expected):
    server = serve(["--sim"])
    open_page(browser, server)
    # Yaw about +z from the quaternion is minus the heading (chip-facts.md section 2).
    half = -math.radians(heading_deg) / 2
    browser.execute_script(
        "events.close(); showOrientation({quat: {w: arguments[0], x: 0, y: 0, z: arguments[1]},"
        " euler: {roll: 0, pitch: 0, heading: arguments[2]}, seq: 1, t: 0});",
        math.cos(half),
        math.sin(half),
        math.radians(heading_deg),
    )
    dx, dy = axis_direction(browser, axis)
    direction = {
        "up": dy < -abs(dx),
        "down": dy > abs(dx),
        "right": dx > abs(dy),
    }
    assert direction[expected], (dx, dy)


def bar_levels(browser):
    return {
        sensor: browser.find_element(By.ID, f"calib-{sensor}").get_attribute("data-level")
        for sensor in ("sys", "gyro", "accel", "mag")
    }


def test_calibration_bars_follow_the_chip_and_stale_shows_when_it_falls_silent(
    browser, chip, serve
):
    sim = chip("--motion", "0,0,10")
    server = serve(["--i2c", sim.i2c])
    open_page(browser, server)
    for levels in ((1, 2, 3, 0), (3, 0, 1, 2), (3, 3, 3, 3)):
        sim.command("calibration " + " ".join(map(str, levels)))
        expected = dict(zip(("sys", "gyro", "accel", "mag"), map(str, levels)))
        wait_for(
            lambda expected=expected: bar_levels(browser) == expected,
            PAGE_TIMEOUT_S,
            what=f"the bars to show {levels}",
        )

    status = browser.find_element(By.ID, "status")
    assert status.get_attribute("data-stale") == "false"
    sim.command("silent on")
    silent_at = time.monotonic()
    wait_for(
        lambda: status.get_attribute("data-stale") == "true" and "stale" in status.text,
        5.0,
        interval=0.02,
        what="stale",
    )
    assert time.monotonic() - silent_at <= 2.0
    sim.command("silent off")
    # The driver reconnects by itself; the page is live again.
    wait_for(lambda: status.get_attribute("data-stale") == "false", 60.0, what="live again")


def click_and_wait(browser, button_id):
    result = browser.find_element(By.ID, "action-result")
    browser.execute_script("arguments[0].dataset.state = 'idle'", result)
    browser.find_element(By.ID, button_id).click()
    wait_for(
        lambda: result.get_attribute("data-state") in ("ok", "error"),
        PAGE_TIMEOUT_S,
        what="the action's answer",
    )
    return result.get_attribute("data-state"), result.get_attribute("data-status"), result.text


OFFSET_BLOCK = 0x55
OFFSET_BLOCK_SIZE = 22


def test_save_writes_exactly_the_chips_offset_block(browser, chip, serve, tmp_path):
    sim = chip("--motion", "0,0,10")
    # Distinct bytes, each within the chip's ranges read as little-endian words.
    block = bytes(
        [
            0x11,
            0x00,
            0xF0,
            0xFF,
            0x25,
            0x01,
            0x40,
            0x02,
            0xC0,
            0xFD,
            0x00,
            0x01,
            0x03,
            0x00,
            0xFE,
            0xFF,
            0x02,
            0x00,
            0xE8,
            0x03,
            0x40,
            0x01,
        ]
    )
    calibration = tmp_path / "profiles" / "imu.cal"
    server = serve(["--i2c", sim.i2c], "--calibration-file", str(calibration))
    open_page(browser, server)
    # Set once the server has started the chip (its start-up resets the offsets).
    for i, value in enumerate(block):
        sim.poke(0, OFFSET_BLOCK + i, value)
    state, status, text = click_and_wait(browser, "save-calibration")
    assert (state, status) == ("ok", "200"), text
    assert calibration.read_bytes() == sim.block(0, OFFSET_BLOCK, OFFSET_BLOCK_SIZE) == block


def test_actions_need_the_token_when_bound_beyond_loopback(browser, chip, serve, tmp_path):
    sim = chip("--motion", "0,0,10")
    calibration = tmp_path / "imu.cal"
    server = serve(["--i2c", sim.i2c], "--bind", "0.0.0.0", "--calibration-file", str(calibration))
    assert len(server.token) == 32
    assert server.url.endswith("/") and server.url.startswith("http://")

    # Without the token: the readings flow, the action is refused and writes nothing.
    open_page(browser, server, with_token=False)
    state, status, text = click_and_wait(browser, "save-calibration")
    assert (state, status) == ("error", "403"), text
    assert "token" in text
    assert not calibration.exists()

    # With the address printed at start, the same action runs.
    open_page(browser, server, with_token=True)
    state, status, text = click_and_wait(browser, "save-calibration")
    assert (state, status) == ("ok", "200"), text
    assert calibration.read_bytes() == sim.block(0, OFFSET_BLOCK, OFFSET_BLOCK_SIZE)


def test_screenshot_of_the_live_view(browser, chip, serve, request):
    """Renders the page as the docs show it; written where --screenshot-dir points."""
    out = request.config.getoption("--screenshot-dir", default=None)
    if not out:
        pytest.skip("no --screenshot-dir given")
    sim = chip("--motion-script", "tour")
    server = serve(["--i2c", sim.i2c])
    open_page(browser, server)
    sim.command("calibration 2 3 1 2")
    time.sleep(6)
    browser.save_screenshot(str(out) + "/live-view.png")
