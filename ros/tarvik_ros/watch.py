# SPDX-License-Identifier: MIT
"""`tarvik-ros-watch`: a one-line-per-second view of the node, for machines without ros2cli.

    tarvik-ros-watch [--namespace /robot] [--seconds N]

Prints the imu/data rate, the orientation as yaw, pitch, roll in degrees (east-north-up),
and the node's diagnostics level and message.
"""

import argparse
import math
import time

import rclpy
from diagnostic_msgs.msg import DiagnosticArray
from rclpy.executors import ExternalShutdownException
from sensor_msgs.msg import Imu

LEVELS = {b"\x00": "OK", b"\x01": "WARN", b"\x02": "ERROR", b"\x03": "STALE"}


def yaw_pitch_roll_degrees(q):
    yaw = math.atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z))
    pitch = math.asin(max(-1.0, min(1.0, 2 * (q.w * q.y - q.x * q.z))))
    roll = math.atan2(2 * (q.w * q.x + q.y * q.z), 1 - 2 * (q.x * q.x + q.y * q.y))
    return tuple(math.degrees(angle) for angle in (yaw, pitch, roll))


def main(args=None):
    parser = argparse.ArgumentParser(description="Watch tarvik-ros-node's imu/data")
    parser.add_argument("--namespace", default="/", help="the node's namespace")
    parser.add_argument("--seconds", type=float, default=0.0, help="stop after this; 0: never")
    options = parser.parse_args(args)

    rclpy.init()
    node = rclpy.create_node("tarvik_watch", namespace=options.namespace)
    latest = {"count": 0, "imu": None, "status": None}

    def on_imu(message):
        latest["count"] += 1
        latest["imu"] = message

    def on_diagnostics(message):
        for status in message.status:
            if status.name.endswith("tarvik_imu: BNO055"):
                latest["status"] = status

    node.create_subscription(Imu, "imu/data", on_imu, 100)
    node.create_subscription(DiagnosticArray, "/diagnostics", on_diagnostics, 10)
    started = last = time.monotonic()
    try:
        while rclpy.ok():
            rclpy.spin_once(node, timeout_sec=0.1)
            now = time.monotonic()
            if now - last < 1.0:
                continue
            rate = latest["count"] / (now - last)
            latest["count"], last = 0, now
            line = f"imu/data {rate:6.1f} Hz"
            if latest["imu"] is not None:
                yaw, pitch, roll = yaw_pitch_roll_degrees(latest["imu"].orientation)
                line += f"  yaw {yaw:7.2f}  pitch {pitch:6.2f}  roll {roll:7.2f} deg"
            if latest["status"] is not None:
                status = latest["status"]
                line += f"  [{LEVELS.get(status.level, '?')}] {status.message}"
            print(line, flush=True)
            if options.seconds and now - started >= options.seconds:
                break
    except (KeyboardInterrupt, ExternalShutdownException):
        pass
    finally:
        node.destroy_node()
        rclpy.try_shutdown()


if __name__ == "__main__":
    main()
