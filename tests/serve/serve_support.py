# SPDX-License-Identifier: MIT
"""Helpers shared by the serve tests (imported by conftest and the tests)."""

import time

import pytest


def wait_for(condition, timeout, interval=0.05, what="the condition"):
    """Polls `condition` until it returns something true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)
