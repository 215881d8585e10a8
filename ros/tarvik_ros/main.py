"""Entry point of `tarvik-ros-node`.

Exit status: 0 after a clean shutdown (SIGINT, SIGTERM), 1 when no chip could be started
(without retry_start), 2 when a parameter is refused.
"""

import sys

import rclpy
from rclpy.executors import ExternalShutdownException

from tarvik_ros.node import NODE_NAME, ImuNode
from tarvik_ros.settings import SettingsError

EXIT_NO_CHIP = 1
EXIT_BAD_PARAMETER = 2


def main(args=None):
    # rclpy's own handlers turn SIGINT and SIGTERM into a shutdown that ends spin().
    rclpy.init(args=sys.argv if args is None else args)
    try:
        node = ImuNode()
    except SettingsError as error:
        rclpy.logging.get_logger(NODE_NAME).fatal(f"refused: {error}")
        rclpy.try_shutdown()
        return EXIT_BAD_PARAMETER
    status = 0
    try:
        if node.start_device() or node.settings.retry_start:
            rclpy.spin(node)
        else:
            status = EXIT_NO_CHIP
    except (KeyboardInterrupt, ExternalShutdownException):
        pass
    finally:
        # Stop the worker before the node and its publishers go away.
        node.close()
        node.destroy_node()
        rclpy.try_shutdown()
    return status


if __name__ == "__main__":
    sys.exit(main())
