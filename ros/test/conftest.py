# SPDX-License-Identifier: MIT
"""Fixtures: the virtual chip, the node under test in its own process, and a listener.

Each test gets its own namespace. DDS stays on this machine
(ROS_AUTOMATIC_DISCOVERY_RANGE=LOCALHOST); test/run.sh also runs the suite in a network
namespace with only loopback up.
"""

import os

import pytest
import rclpy

from rig import (
    Listener,
    NodeProcess,
    VirtualChip,
    find_sim,
    keep_dds_local,
    shut_down,
    unique_name,
)

keep_dds_local()


@pytest.fixture(scope="session")
def sim_tool():
    if not os.path.exists("/dev/fuse"):
        pytest.skip("/dev/fuse is missing: the virtual chip's i2c-dev file needs FUSE")
    tool = find_sim()
    if tool is None:
        pytest.skip("bno055-sim not found: build it or point TARVIK_SIM at it")
    return tool


@pytest.fixture
def chips():
    """Every chip a test started, for the node fixture's shutdown."""
    return []


@pytest.fixture
def virtual_chip(sim_tool, tmp_path, chips):
    """Factory: virtual_chip(*options, path=None, interface="i2c") serves a chip."""

    def start(*options, path=None, interface="i2c"):
        index = len(chips)
        chip = VirtualChip(
            sim_tool,
            path or tmp_path / f"{interface}-{index}",
            tmp_path / f"control-{index}",
            options,
            interface,
        )
        chips.append(chip)
        return chip

    yield start
    for chip in chips:
        chip.stop()


@pytest.fixture
def namespace():
    return "/" + unique_name("t")


@pytest.fixture
def start_node(namespace, tmp_path, chips):
    """Factory: start_node(device=..., rate=100.0, ...) runs the node with those parameters."""
    nodes = []

    def start(*extra_args, command=None, env=None, **parameters):
        log_path = tmp_path / f"node-{len(nodes)}.log"
        node = NodeProcess(namespace, parameters, log_path, extra_args, command, env)
        nodes.append(node)
        return node

    yield start
    shut_down(nodes, chips)


@pytest.fixture(scope="session")
def ros_context():
    rclpy.init()
    yield
    rclpy.try_shutdown()


@pytest.fixture
def listener(ros_context, namespace):
    listening = Listener(namespace)
    yield listening
    listening.close()
