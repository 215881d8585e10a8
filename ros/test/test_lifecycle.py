# SPDX-License-Identifier: MIT
"""Start without a chip, shutdown on signals, and what the stream survives."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from rig import wait_until
from streams import (
    ERROR,
    TURNING,
    start_streaming,
    statuses,
    streaming_normally,
    subscribe_all,
)

EXIT_NO_CHIP = 1
# Generous: the driver's recovery from a fault takes seconds, the machine may be loaded.
RECOVERY_TIMEOUT_S = 60.0


def test_without_a_chip_the_node_says_why_and_exits_non_zero(start_node, tmp_path):
    path = tmp_path / "i2c-missing"
    node = start_node(device=str(path))
    assert node.wait() == EXIT_NO_CHIP
    assert f"could not start the chip: {path} does not exist" in node.output()


def test_without_a_serial_port_the_node_names_it(start_node, tmp_path):
    path = tmp_path / "ttyMissing"
    node = start_node(interface="uart", device=str(path))
    assert node.wait() == EXIT_NO_CHIP
    assert f"could not start the chip: {path} does not exist: check the serial port" in (
        node.output()
    )


def test_a_chip_on_another_address_is_reported_as_no_answer(virtual_chip, start_node):
    chip = virtual_chip("--address", "0x29")
    node = start_node(device=chip.path, address=0x28)
    assert node.wait() == EXIT_NO_CHIP
    assert f"could not start the chip: no BNO055 answered at 0x28 on {chip.path}" in node.output()


def test_with_retry_start_the_node_waits_for_the_chip_and_reports_meanwhile(
    virtual_chip, start_node, listener, namespace, tmp_path
):
    path = tmp_path / "i2c-late"
    node = start_node(device=str(path), retry_start=True, retry_period=0.5)
    subscribe_all(listener)
    assert wait_until(lambda: len(statuses(listener, namespace)) >= 2, 30.0), node.output()
    status = statuses(listener, namespace)[-1]
    assert status.level == ERROR
    assert status.message.startswith(f"chip not started: {path} does not exist")
    assert status.message.endswith("retrying every 0.5 s")

    virtual_chip(*TURNING, path=path)
    assert listener.wait_for("imu/data", 10, 30.0), node.output()
    listener.clear()
    assert wait_until(lambda: statuses(listener, namespace), 10.0)
    assert wait_until(lambda: streaming_normally(statuses(listener, namespace)[-1]), 10.0)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_stops_the_worker_and_ends_the_node_cleanly(
    virtual_chip, start_node, listener, signum
):
    _, node = start_streaming(virtual_chip, start_node, listener, *TURNING, rate=200.0)
    assert node.stop(signum) == 0
    output = node.output()
    # The driver's own line, through the ROS log; nothing published into a closed context.
    assert "Background async reading thread stopped." in output
    assert "publishing a reading failed" not in output
    assert "[ERROR]" not in output


def test_without_the_tarvik_module_the_node_says_how_to_install_it(tmp_path):
    # The node's entry point in an interpreter where `import tarvik` fails.
    script = tmp_path / "without_tarvik.py"
    script.write_text(
        "import sys\n"
        "sys.modules['tarvik'] = None\n"
        "from tarvik_ros.main import main\n"
        "sys.exit(main([]))\n"
    )
    result = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=60, check=False
    )
    assert result.returncode == EXIT_NO_CHIP
    assert "Traceback" not in result.stderr
    assert "needs the tarvik driver module (tarvik is missing" in result.stderr
    assert f"{sys.executable} -m pip install" in result.stderr


def _unit(orientation):
    norm = orientation.x**2 + orientation.y**2 + orientation.z**2 + orientation.w**2
    return abs(norm - 1.0) < 1e-2


@pytest.mark.parametrize(
    "fault, repair",
    [("reset", None), ("silent on", "silent off"), ("link off", "link on")],
)
def test_the_stream_recovers_from_a_fault_and_diagnostics_tell(
    virtual_chip, start_node, listener, namespace, fault, repair
):
    chip, node = start_streaming(virtual_chip, start_node, listener, *TURNING, placement="P3")
    before = listener.count("imu/data")
    chip.command(fault)
    if repair:
        # Long enough for at least one diagnostics period without readings.
        assert wait_until(
            lambda: any(s.level == ERROR for s in statuses(listener, namespace)), 30.0
        ), node.output()
        assert (
            "no readings"
            in [s for s in statuses(listener, namespace) if s.level == ERROR][-1].message
        )
        chip.command(repair)
    assert listener.wait_for("imu/data", before + 50, RECOVERY_TIMEOUT_S), node.output()
    # The chip runs as configured again, and nothing but orientations was published.
    assert chip.register(0x3D) == 0x0C  # NDOF
    assert (chip.register(0x41), chip.register(0x42)) == (0x21, 0x02)  # P3
    assert all(_unit(message.orientation) for message in listener.messages("imu/data"))
    listener.clear()
    assert wait_until(
        lambda: (
            statuses(listener, namespace) and streaming_normally(statuses(listener, namespace)[-1])
        ),
        30.0,
    ), [s.message for s in statuses(listener, namespace)]


def test_the_node_runs_from_a_colcon_install_space(virtual_chip, start_node, listener):
    """ros/test/run.sh builds the package with colcon and names the install space."""
    install = os.environ.get("TARVIK_ROS_COLCON_INSTALL")
    if not install:
        pytest.skip("no colcon install space: run ros/test/run.sh, which builds one")
    package = Path(install) / "tarvik_ros"
    script = package / "lib" / "tarvik_ros" / "tarvik-ros-node"
    (site_packages,) = package.glob("lib/python3*/site-packages")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(site_packages), env.get("PYTHONPATH")]))
    chip = virtual_chip(*TURNING)
    node = start_node(command=[str(script)], env=env, device=chip.path)
    subscribe_all(listener)
    assert listener.wait_for("imu/data", 10, 30.0), node.output()
    assert node.stop(signal.SIGINT) == 0
