# SPDX-License-Identifier: MIT
"""The test rig, without pytest: the virtual chip, the node in its own process, a listener.

The node runs as `tarvik-ros-node` in a child process against `bno055-sim` over its FUSE
i2c-dev file; the listener lives in the calling process and subscribes to the node's
topics and calls its services, so every message crosses DDS between two processes. The
tests (conftest.py) and the benchmark (bench/bench_node.py) share it.
"""

import itertools
import os
import selectors
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import rclpy
from rclpy.executors import SingleThreadedExecutor

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tests" / "support"))
from sim_control import send_command

SIM_START_TIMEOUT_S = 20.0
NODE_STOP_TIMEOUT_S = 20.0
KILL_WAIT_S = 5.0
# Discovery between two processes takes up to ~2 s; generous for a loaded 2-core machine.
MATCH_TIMEOUT_S = 20.0
SPIN_STEP_S = 0.05
_names = itertools.count()


def keep_dds_local():
    """Sets what rclpy.init() reads, also inherited by the node's processes."""
    os.environ.setdefault("ROS_AUTOMATIC_DISCOVERY_RANGE", "LOCALHOST")
    # Away from domain 0, where a developer's own robot may be talking.
    os.environ.setdefault("ROS_DOMAIN_ID", str(100 + os.getpid() % 100))


def unique_name(prefix):
    return f"{prefix}{os.getpid()}_{next(_names)}"


def wait_until(condition, timeout, interval=0.02):
    """Polls `condition` until it holds (True) or `timeout` seconds pass (False)."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def find_sim():
    from_env = os.environ.get("TARVIK_SIM")
    if from_env and os.access(from_env, os.X_OK):
        return from_env
    built = sorted(
        REPO_ROOT.glob("build*/tools/bno055-sim/bno055-sim"),
        key=lambda p: p.stat().st_mtime,
        reverse=True,
    )
    return str(built[0]) if built else shutil.which("bno055-sim")


def node_command():
    """The installed console script of this interpreter's environment."""
    script = Path(sys.executable).parent / "tarvik-ros-node"
    if script.exists():
        return [str(script)]
    return [sys.executable, "-m", "tarvik_ros.main"]


class VirtualChip:
    """A running `bno055-sim serve`: its i2c-dev file or serial port, and its control socket.

    `interface` is the node's parameter of the same name: "i2c" serves an i2c-dev file at
    `path`, "uart" a pseudo-terminal linked from `path`.
    """

    def __init__(self, tool, path, control_path, options, interface="i2c"):
        self.path = str(path)
        self.interface = interface
        self.control_path = str(control_path)
        face = "--uart" if interface == "uart" else "--i2c"
        self._process = subprocess.Popen(
            [tool, "serve", face, self.path, "--control", self.control_path, *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        if not self._wait_for_line(f"{interface} {self.path}"):
            self.stop()
            raise RuntimeError(f"bno055-sim serve did not report its {interface} file")

    def _wait_for_line(self, expected):
        selector = selectors.DefaultSelector()
        selector.register(self._process.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + SIM_START_TIMEOUT_S
        try:
            while time.monotonic() < deadline:
                if not selector.select(timeout=max(deadline - time.monotonic(), 0)):
                    continue
                line = self._process.stdout.readline()
                if not line:
                    return False
                if line.rstrip("\n") == expected:
                    return True
        finally:
            selector.close()
        return False

    def command(self, line):
        """Sends one control command; returns what follows "ok" (fails on an error)."""
        return send_command(self.control_path, line, SIM_START_TIMEOUT_S)

    def register(self, register, page=0):
        return int(self.command(f"peek {page} {register:#x}"), 16)

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        # A daemon that died without unmounting leaves a dead mount behind.
        if self.interface == "i2c" and os.path.ismount(self.path):
            subprocess.run(["fusermount3", "-u", "-z", self.path], check=False)
        if not self._process.stdout.closed:
            self._process.stdout.close()


class NodeProcess:
    """`tarvik-ros-node` in a child process, its output in a file."""

    def __init__(self, namespace, parameters, log_path, extra_args=(), command=None, env=None):
        """`command` replaces the installed console script (a colcon install space's)."""
        self.namespace = namespace
        self.log_path = log_path
        arguments = ["--ros-args", "-r", f"__ns:={namespace}"]
        for name, value in parameters.items():
            arguments += ["-p", f"{name}:={_parameter_text(value)}"]
        self._log = open(log_path, "w")  # noqa: SIM115  (open for the life of the node)
        self.process = subprocess.Popen(
            [*(command or node_command()), *arguments, *extra_args],
            stdout=self._log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            env=env,
        )

    @property
    def pid(self):
        return self.process.pid

    def output(self):
        self._log.flush()
        return Path(self.log_path).read_text()

    def wait(self, timeout=NODE_STOP_TIMEOUT_S):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.close()
            raise AssertionError(
                f"the node did not end within {timeout} s:\n{self.output()}"
            ) from None

    def stop(self, signum=signal.SIGINT):
        if self.process.poll() is None:
            self.process.send_signal(signum)
        return self.wait()

    def close(self):
        """Kills the node if it runs; False when it is still there (blocked in FUSE)."""
        if self.process.poll() is None:
            self.process.kill()
            try:
                self.process.wait(timeout=KILL_WAIT_S)
            except subprocess.TimeoutExpired:
                return False
        self._log.close()
        return True

    def reap(self):
        self.process.wait()
        self._log.close()


def shut_down(nodes, chips):
    """Ends the nodes, then the chips.

    A node whose thread waits in a FUSE request that the simulator never answers cannot die
    before the simulator does: then the chips go first and the nodes are reaped after.
    """
    stuck = [node for node in nodes if not node.close()]
    for chip in chips:
        chip.stop()
    for node in stuck:
        node.reap()


def _parameter_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(_parameter_text(v) for v in value) + "]"
    return str(value)


class Listener:
    """Subscribes to topics of one namespace and keeps what arrives, with arrival times."""

    def __init__(self, namespace):
        self.node = rclpy.create_node(unique_name("listener"), namespace=namespace)
        self._lock = threading.Lock()
        self._received = {}
        self._subscriptions = {}
        # An executor of its own, spun in short steps: close() ends the loop and joins the
        # thread before the node is destroyed, so nothing waits on handles that go away.
        self._executor = SingleThreadedExecutor()
        self._executor.add_node(self.node)
        self._spinning = True
        self._spinner = threading.Thread(target=self._spin, daemon=True)
        self._spinner.start()

    def _spin(self):
        while self._spinning:
            self._executor.spin_once(timeout_sec=SPIN_STEP_S)

    def subscribe(self, message_type, topic, depth=1000):
        """`depth` is a queue depth or a QoSProfile."""
        self._received.setdefault(topic, [])

        def keep(message, topic=topic):
            with self._lock:
                self._received[topic].append((time.time_ns(), message))

        self._subscriptions[topic] = self.node.create_subscription(message_type, topic, keep, depth)

    def publisher_count(self, topic):
        return self._subscriptions[topic].get_publisher_count()

    def wait_matched(self, topics, timeout=MATCH_TIMEOUT_S):
        """Waits until a publisher has matched the subscription of each of `topics`."""
        subscriptions = [self._subscriptions[topic] for topic in topics]
        return wait_until(lambda: all(s.get_publisher_count() > 0 for s in subscriptions), timeout)

    def received(self, topic):
        """(arrival ns, message) pairs so far."""
        with self._lock:
            return list(self._received[topic])

    def messages(self, topic):
        return [message for _, message in self.received(topic)]

    def count(self, topic):
        with self._lock:
            return len(self._received[topic])

    def clear(self):
        with self._lock:
            for messages in self._received.values():
                messages.clear()

    def wait_for(self, topic, count, timeout):
        return wait_until(lambda: self.count(topic) >= count, timeout)

    def call(self, service_type, name, timeout=30.0):
        client = self.node.create_client(service_type, name)
        try:
            assert client.wait_for_service(timeout_sec=MATCH_TIMEOUT_S), f"no service {name}"
            future = client.call_async(service_type.Request())
            assert wait_until(future.done, timeout), f"{name} did not answer"
            return future.result()
        finally:
            self.node.destroy_client(client)

    def close(self):
        self._spinning = False
        self._spinner.join()
        self._executor.shutdown()
        self.node.destroy_node()
