# SPDX-License-Identifier: MIT
"""ROS 2 node for the BNO055, on the `tarvik` driver module."""
