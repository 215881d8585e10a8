# SPDX-License-Identifier: MIT
"""The control socket of a running `bno055-sim serve`: one client for every Python suite
(tests/python, tests/tool and the ROS node's ros/test), which add tests/support to their
import path.

Each command is one line on a fresh connection; the answer is one line, "ok" with what
follows it, or an error, which fails the calling test.
"""

import socket

TIMEOUT_S = 20.0


def send_command(control_path, line, timeout=TIMEOUT_S):
    """Sends `line` to the socket at `control_path`; returns what follows "ok"."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(timeout)
        connection.connect(str(control_path))
        connection.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = connection.recv(4096)
            if not chunk:
                break
            reply += chunk
    text = reply.decode().strip()
    if text != "ok" and not text.startswith("ok "):
        raise AssertionError(f"{line!r} -> {text!r}")
    return text[3:]


class SimControl:
    """Register access and commands through one simulator's control socket."""

    def __init__(self, control_path, timeout=TIMEOUT_S):
        self.control_path = str(control_path)
        self.timeout = timeout

    def command(self, line):
        return send_command(self.control_path, line, self.timeout)

    def peek(self, page, register):
        return int(self.command(f"peek {page} {register:#x}"), 16)

    def poke(self, page, register, value):
        self.command(f"poke {page} {register:#x} {value:#x}")

    def block(self, page, first, count):
        return bytes(self.peek(page, first + i) for i in range(count))
