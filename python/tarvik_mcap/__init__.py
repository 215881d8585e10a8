# SPDX-License-Identifier: MIT
"""`bno055-mcap REC OUT.mcap`: a recording of `bno055 record` as an MCAP file of ROS 2
messages, on the topics, in the frame and units of the tarvik ROS node, for Foxglove,
PlotJuggler and `ros2 bag`.

Reading the recording needs nothing beyond the standard library; writing the MCAP file
needs the wheel's `mcap` extra (`pip install 'tarvik[mcap]'`).
"""
