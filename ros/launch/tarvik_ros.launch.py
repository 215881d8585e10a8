# SPDX-License-Identifier: MIT
"""Starts tarvik-ros-node with the parameters of config/tarvik_ros.yaml.

ros2 launch tarvik_ros tarvik_ros.launch.py device:=/dev/i2c-1 params_file:=my.yaml
ros2 launch tarvik_ros tarvik_ros.launch.py interface:=uart device:=/dev/serial0
"""

import os

from ament_index_python.packages import get_package_share_directory
from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument
from launch.substitutions import LaunchConfiguration
from launch_ros.actions import Node
from launch_ros.parameter_descriptions import ParameterValue


def generate_launch_description():
    default_params = os.path.join(
        get_package_share_directory("tarvik_ros"), "config", "tarvik_ros.yaml"
    )
    return LaunchDescription(
        [
            DeclareLaunchArgument(
                "params_file", default_value=default_params, description="parameters YAML"
            ),
            DeclareLaunchArgument("interface", default_value="i2c", description="i2c or uart"),
            DeclareLaunchArgument(
                "device",
                default_value="",
                description="i2c-dev file or serial port (empty: /dev/i2c-1 or /dev/ttyUSB0)",
            ),
            Node(
                package="tarvik_ros",
                executable="tarvik-ros-node",
                name="tarvik_imu",
                output="screen",
                emulate_tty=True,
                parameters=[
                    LaunchConfiguration("params_file"),
                    {
                        "interface": LaunchConfiguration("interface"),
                        # As text: an empty value means "the interface's default device".
                        "device": ParameterValue(LaunchConfiguration("device"), value_type=str),
                    },
                ],
                # SIGINT first: the node stops its worker and saves calibration if asked.
                sigterm_timeout="10",
            ),
        ]
    )
