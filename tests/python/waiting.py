# SPDX-License-Identifier: MIT
"""Waiting for something that background threads do, with generous limits."""

import time


def wait_until(condition, timeout=10.0, interval=0.01):
    """Polls `condition` until it is true (returns True) or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
