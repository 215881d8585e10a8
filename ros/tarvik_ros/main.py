# SPDX-License-Identifier: MIT
"""Entry point of `tarvik-ros-node`.

Exit status: 0 after a clean shutdown (SIGINT, SIGTERM), 1 when no chip could be started
(without retry_start) or the tarvik module is missing, 2 when a parameter is refused.
"""

import signal
import sys

EXIT_NO_CHIP = 1
EXIT_BAD_PARAMETER = 2
# How often the spin loop returns to Python, where a signal's handler runs.
SPIN_STEP_S = 0.1

INSTALL_HINT = """\
tarvik-ros-node needs the tarvik driver module ({missing} is missing from {python}).
Install it into this Python environment from the tarvik repository:

    {python} -m pip install /path/to/tarvik

(pip builds it from source: a C++17 compiler and CMake are needed.)"""


def _driver_modules_missing():
    """The name of the first driver module that cannot be imported, or None."""
    for name in ("tarvik", "tarvik_ext"):
        try:
            __import__(name)
        except ModuleNotFoundError as error:
            if error.name == name:
                return name
            raise
    return None


def main(args=None):
    missing = _driver_modules_missing()
    if missing is not None:
        print(INSTALL_HINT.format(missing=missing, python=sys.executable), file=sys.stderr)
        return EXIT_NO_CHIP

    import rclpy
    from rclpy.executors import SingleThreadedExecutor
    from rclpy.signals import SignalHandlerOptions

    from tarvik_ros.node import NODE_NAME, ImuNode
    from tarvik_ros.settings import SettingsError

    # rclpy's own handlers would shut the context down at once, while the driver's worker
    # may be publishing. These only ask the loop below to end: it stops the worker first,
    # then shuts the context down.
    rclpy.init(
        args=sys.argv if args is None else args,
        signal_handler_options=SignalHandlerOptions.NO,
    )
    stop_requested = []

    def request_stop(signum, frame):
        stop_requested.append(signum)

    previous_handlers = {
        signum: signal.signal(signum, request_stop) for signum in (signal.SIGINT, signal.SIGTERM)
    }
    try:
        try:
            node = ImuNode()
        except SettingsError as error:
            rclpy.logging.get_logger(NODE_NAME).fatal(f"refused: {error}")
            return EXIT_BAD_PARAMETER
        status = 0
        executor = SingleThreadedExecutor()
        try:
            if node.start_device() or node.settings.retry_start:
                executor.add_node(node)
                while not stop_requested and rclpy.ok():
                    executor.spin_once(timeout_sec=SPIN_STEP_S)
            else:
                status = EXIT_NO_CHIP
        finally:
            # Stop the worker before the node, its publishers and the context go away.
            node.close()
            executor.shutdown()
            node.destroy_node()
        return status
    finally:
        rclpy.try_shutdown()
        for signum, handler in previous_handlers.items():
            signal.signal(signum, handler)


if __name__ == "__main__":
    sys.exit(main())
