# SPDX-License-Identifier: MIT
"""Fixtures for `bno055 serve`, `bno055 record` and the simulator's replay: the tool and
bno055-sim from the tool tests, a running server, and a headless Chromium through Selenium.

Chromium and its driver come from Debian (chromium, chromium-driver), Selenium and the
Prometheus client from PyPI (scripts/test.sh installs them into the test venv). Browser
tests skip with the reason when the browser is truly missing.
"""

import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

TOOL_TESTS = Path(__file__).resolve().parents[1] / "tool"
sys.path.insert(0, str(TOOL_TESTS))

# The tool tests' fixtures (tool, sim_tool, chip, run_tool), shared rather than copied.
_spec = importlib.util.spec_from_file_location("tool_conftest", TOOL_TESTS / "conftest.py")
_tool_conftest = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_tool_conftest)
tool = _tool_conftest.tool
sim_tool = _tool_conftest.sim_tool
chip = _tool_conftest.chip
run_tool = _tool_conftest.run_tool

SERVE_START_TIMEOUT_S = 30.0
SERVE_STOP_TIMEOUT_S = 15.0
URL_LINE = re.compile(r"^bno055 serve: (http://(\S+?):(\d+)/)(#token=([0-9a-f]+))? ")


class Server:
    """A running `bno055 serve`: where it listens and its token (empty on loopback)."""

    def __init__(self, process, url, port, token):
        self.process = process
        self.url = url
        self.port = port
        self.token = token
        self.base = f"http://127.0.0.1:{port}"

    def page_url(self, with_token=True):
        page = self.base + "/"
        return page + f"#token={self.token}" if with_token and self.token else page

    def get(self, path, headers=None):
        """(status, body text) of a GET on the loopback address."""
        return self.request("GET", path, headers=headers)

    def request(self, method, path, body=None, headers=None):
        request = urllib.request.Request(
            self.base + path, data=body, method=method, headers=headers or {}
        )
        try:
            with urllib.request.urlopen(request, timeout=20) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()


@pytest.fixture
def serve(tool, tmp_path):
    """Factory: serve(*tool_args, *serve_args) starts `bno055 ... serve --port 0`."""
    started = []

    def start(connection, *options):
        process = subprocess.Popen(
            [tool, *connection, "serve", "--port", "0", *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        started.append(process)
        deadline = time.monotonic() + SERVE_START_TIMEOUT_S
        line = ""
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if line or process.poll() is not None:
                break
        match = URL_LINE.match(line)
        if not match:
            process.kill()
            pytest.fail(
                f"bno055 serve did not print its address: {line!r} {process.stderr.read()!r}"
            )
        return Server(process, match.group(1), int(match.group(3)), match.group(5) or "")

    yield start
    for process in started:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            try:
                status = process.wait(timeout=SERVE_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                pytest.fail("bno055 serve did not stop on SIGINT")
            assert status == 0, process.stderr.read()
        process.stdout.close()
        process.stderr.close()


def _browser_paths():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None
    )
    return chromium, driver


@pytest.fixture(scope="session")
def browser():
    """Headless Chromium driven by Selenium, one for the whole session."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("Selenium is not installed (pip install selenium)")
    chromium, driver_path = _browser_paths()
    if not chromium or not driver_path:
        pytest.skip("Chromium or its driver is missing (Debian: chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1280,1000",
        "--no-first-run",
        "--disable-background-networking",
    ):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    yield driver
    driver.quit()


def pytest_addoption(parser):
    parser.addoption(
        "--screenshot-dir", default=None, help="write the live view's screenshot for the docs there"
    )
