"""The ROS 2 node: the chip's AllData stream on standard topics, with diagnostics.

All chip logic (start-up, retries, reconnection, calibration files) lives in the `tarvik`
module; this node configures it from parameters, turns each reading into messages on the
driver's worker thread, reports health once a second and offers two services.
"""

import os
from collections import namedtuple

import tarvik
from rclpy.node import Node
from sensor_msgs.msg import Imu, MagneticField, Temperature
from std_srvs.srv import Trigger

from tarvik_ros.diagnostics import ERROR, OK, WARN, DiagnosticsUpdater
from tarvik_ros.imu_messages import ImuMessages
from tarvik_ros.settings import declare_and_read, reason_not_to_load

NODE_NAME = "tarvik_imu"
QUEUE_DEPTH = 10
DIAGNOSTICS_PERIOD_S = 1.0
# Below this share of the requested rate the stream is reported as too slow.
RATE_WARNING_RATIO = 0.9
# A fused quaternion is a unit quaternion; one far from it (all zero after a chip reset,
# CONFIGMODE outputs) is not an orientation and is not published.
QUATERNION_NORM_TOLERANCE = 0.1
LOG_THROTTLE_S = 5.0

Publishers = namedtuple("Publishers", "data data_raw mag temp")


class ImuNode(Node):
    def __init__(self, **node_options):
        super().__init__(NODE_NAME, **node_options)
        self.settings = declare_and_read(self)
        settings = self.settings
        self.imu = tarvik.BNO055(address=settings.address, device=settings.device)
        self._clock = self.get_clock()
        self._log = self.get_logger()

        publishers = Publishers(
            data=self.create_publisher(Imu, "imu/data", QUEUE_DEPTH),
            data_raw=self.create_publisher(Imu, "imu/data_raw", QUEUE_DEPTH),
            mag=(
                self.create_publisher(MagneticField, "imu/mag", QUEUE_DEPTH)
                if settings.mode.mag
                else None
            ),
            temp=self.create_publisher(Temperature, "imu/temp", QUEUE_DEPTH),
        )
        self._messages = ImuMessages(settings, publishers)

        self._started = False  # begin succeeded once
        self._streaming = False  # the AllData worker runs
        self._closing = False
        self._start_error = "not started yet"
        self._auto_calibration = False
        # Written by the worker's callback, read by the diagnostics task (under the GIL).
        self._published = 0
        self._skipped = 0
        self._callback_errors = 0
        self._previous = _Snapshot(self._clock.now().nanoseconds, 0, 0, self.imu.get_diagnostics())
        self._since = None

        self.create_service(Trigger, "calibration/save", self._save_calibration)
        self.create_service(Trigger, "reset", self._reset)
        self._retry_timer = None
        self.diagnostics = DiagnosticsUpdater(
            self,
            name=f"{self.get_fully_qualified_name()}: BNO055",
            hardware_id=f"BNO055 at 0x{settings.address:02x} on {settings.device}",
        )
        self.diagnostics.add(self._measure)
        self.diagnostics.add(self._stream_task)
        self.diagnostics.add(self._bus_task)
        self.diagnostics.add(self._calibration_task)
        self._diagnostics_timer = self.create_timer(DIAGNOSTICS_PERIOD_S, self.diagnostics.update)

    # --- start and stop ---

    def start_device(self):
        """Starts the chip and the stream; on failure logs why and, with retry_start, retries."""
        if self._try_start():
            return True
        if self.settings.retry_start and self._retry_timer is None:
            self._log.info(f"retrying every {self.settings.retry_period_s:g} s")
            self._retry_timer = self.create_timer(self.settings.retry_period_s, self._retry)
        return False

    def _retry(self):
        if self._try_start():
            self.destroy_timer(self._retry_timer)
            self._retry_timer = None

    def _try_start(self):
        settings = self.settings
        path = settings.calibration_file
        not_loaded = reason_not_to_load(path)
        if path:
            if not_loaded is None:
                # begin() loads the file of an enabled automatic calibration.
                self.imu.enable_auto_calibration(path)
                self._auto_calibration = True
            else:
                self._log.info(f"calibration not loaded: {not_loaded}")
        if not self.imu.begin(settings.mode.op_mode):
            self._start_error = self._start_failure_cause()
            self._log.error(f"could not start the chip: {self._start_error}")
            return False
        self._apply_placement()
        if path and not self._auto_calibration:
            # Armed after begin() so that a missing file is not reported as an error.
            self.imu.enable_auto_calibration(path)
            self._auto_calibration = True
        self._started = True
        self._start_error = ""
        self._start_stream()
        self._log.info(
            f"streaming {settings.mode.name} at {settings.rate_hz:g} Hz from "
            f"0x{settings.address:02x} on {settings.device}, placement {settings.placement}, "
            f"frame {settings.frame_id}"
        )
        return True

    def _apply_placement(self):
        # The driver records the placement and writes it back after every later reset,
        # start-up and reconnection.
        self.imu.set_axis_remap(self.settings.axis_remap)
        self.imu.set_axis_sign(self.settings.axis_sign)

    def _start_failure_cause(self):
        device, address = self.settings.device, self.settings.address
        if not os.path.exists(device):
            return (
                f"{device} does not exist: enable the I2C bus and load the i2c-dev module, "
                "or set the 'device' parameter"
            )
        if not os.access(device, os.R_OK | os.W_OK):
            return f"no permission to open {device}: run in the group that owns it, or as root"
        return (
            f"no BNO055 answered at 0x{address:02x} on {device}: check power, wiring and the "
            "address (0x28, or 0x29 with COM3 high); the driver's lines above say what it saw"
        )

    def _start_stream(self):
        self._streaming = self.imu.start_async_reading(self.settings.rate_hz, self._on_reading)

    def _stop_stream(self):
        if self._streaming:
            self.imu.stop_async_reading()
            self._streaming = False

    def close(self):
        """Stops the stream and, when asked, saves the calibration; safe to call twice."""
        if self._closing:
            return
        self._closing = True
        self._stop_stream()
        if self.settings.save_calibration_on_shutdown and self._started:
            self._save_at_shutdown()

    def _save_at_shutdown(self):
        path = self.settings.calibration_file
        if not path:
            self._log.warning("save_calibration_on_shutdown is set but calibration_file is not")
            return
        status = self.imu.get_calibration_status()
        if status is None or not status.is_fully_calibrated():
            self._log.warning(
                f"calibration not saved at shutdown: the chip is not fully calibrated ({status})"
            )
            return
        if self.imu.save_calibration_file(path):
            self._log.info(f"calibration saved to {path}")
        else:
            self._log.error(f"could not save the calibration to {path}")

    # --- the worker's callback ---

    def _on_reading(self, data):
        """Runs on the driver's worker thread right after each read; must never raise."""
        try:
            stamp_ns = self._clock.now().nanoseconds
            if self._closing:
                return
            if self.settings.mode.fusion and not _is_unit(data.quat):
                self._skipped += 1
                return
            self._messages.publish(data, stamp_ns)
            self._published += 1
        except Exception as error:  # noqa: BLE001  (the module would discard it silently)
            self._callback_errors += 1
            if not self._closing:
                self._log.error(
                    f"publishing a reading failed: {error!r}", throttle_duration_sec=LOG_THROTTLE_S
                )

    # --- services ---

    def _save_calibration(self, request, response):
        path = self.settings.calibration_file
        if not path:
            response.success = False
            response.message = "set the 'calibration_file' parameter to save the calibration"
            return response
        if not self._started:
            response.success = False
            response.message = f"the chip is not running: {self._start_error}"
            return response
        # Saving switches the chip to CONFIGMODE for ~50 ms; readings from that window
        # would be reset values, so the stream pauses meanwhile.
        streaming = self._streaming
        self._stop_stream()
        saved = self.imu.save_calibration_file(path)
        if streaming:
            self._start_stream()
        response.success = saved
        response.message = (
            f"calibration saved to {path}"
            if saved
            else f"could not save the calibration to {path}; the log says why"
        )
        return response

    def _reset(self, request, response):
        if self._retry_timer is not None:
            response.success = False
            response.message = f"the chip has not started yet: {self._start_error}"
            return response
        self._stop_stream()
        restarted = self.imu.reset()  # restores the recorded placement and offsets
        self._start_stream()
        response.success = restarted
        response.message = (
            "chip reset and restarted"
            if restarted
            else "the chip did not come back after the reset; the driver keeps retrying"
        )
        (self._log.info if restarted else self._log.error)(response.message)
        return response

    # --- diagnostics tasks, run in this order once a second ---

    def _measure(self, status):
        """Takes what happened since the previous update, for the tasks that follow."""
        now = _Snapshot(
            self._clock.now().nanoseconds,
            self._published,
            self._skipped,
            self.imu.get_diagnostics(),
        )
        before = self._previous
        self._previous = now
        self._since = _Since(
            seconds=max((now.stamp_ns - before.stamp_ns) / 1e9, 1e-9),
            readings=now.published - before.published,
            skipped=now.skipped - before.skipped,
            failures=(
                now.bus.read_failures
                - before.bus.read_failures
                + now.bus.write_failures
                - before.bus.write_failures
            ),
            reconnections=now.bus.reconnect_attempts - before.bus.reconnect_attempts,
        )
        status.add("read failures", now.bus.read_failures)
        status.add("write failures", now.bus.write_failures)
        status.add("reconnections", now.bus.reconnect_attempts)

    def _stream_task(self, status):
        settings, since = self.settings, self._since
        achieved = since.readings / since.seconds
        status.add("mode", settings.mode.name)
        status.add("placement", settings.placement)
        status.add("requested rate (Hz)", f"{settings.rate_hz:g}")
        status.add("achieved rate (Hz)", f"{achieved:.1f}")
        status.add("readings published", self._published)
        status.add("readings skipped (chip resetting)", self._skipped)
        status.add("publish errors", self._callback_errors)
        if not self._started:
            retry = f", retrying every {settings.retry_period_s:g} s" if self._retry_timer else ""
            status.report(ERROR, f"chip not started: {self._start_error}{retry}")
        elif not self._streaming:
            status.report(ERROR, "the stream is stopped")
        elif since.readings == 0:
            status.report(
                ERROR,
                f"no readings for {since.seconds:.1f} s: the chip does not answer, check its "
                "power and wiring (the driver keeps reconnecting)",
            )
        elif achieved < RATE_WARNING_RATIO * settings.rate_hz:
            status.report(
                WARN,
                f"{achieved:.1f} Hz of {settings.rate_hz:g} Hz requested: the bus or the host "
                "is too slow, lower 'rate' or the load",
            )
        else:
            status.report(OK, f"streaming at {achieved:.1f} Hz")
        if since.skipped > 0:
            status.report(
                WARN,
                f"{since.skipped} readings skipped: the chip was resetting or in CONFIGMODE "
                "(the driver restores it)",
            )

    def _bus_task(self, status):
        since = self._since
        if since.reconnections > 0:
            status.report(
                WARN,
                f"the driver reconnected {since.reconnections} times in the last second: the "
                "chip stopped answering (loose cable, brown-out?)",
            )
        elif since.failures > 0:
            status.report(
                WARN,
                f"{since.failures} failed transfers in the last second (retried): check the "
                "wiring, pull-ups and cable length",
            )

    def _calibration_task(self, status):
        status.add("calibration file", self.settings.calibration_file or "none")
        # Read only while readings flow: with a silent chip the read would wait out retries.
        if not self._streaming or self._since.readings == 0:
            status.add("calibration", "unknown (no readings)")
            return
        calibration = self.imu.get_calibration_status()
        if calibration is None:
            status.add("calibration", "unknown (read failed)")
            return
        levels = {
            "sys": calibration.sys,
            "gyro": calibration.gyro,
            "accel": calibration.accel,
            "mag": calibration.mag,
        }
        for name, level in levels.items():
            status.add(f"calibration {name}", level)
        if self.settings.mode.fusion and calibration.sys == 0:
            status.report(WARN, "orientation not calibrated yet: " + _calibration_hint(levels))


_Snapshot = namedtuple("_Snapshot", "stamp_ns published skipped bus")
_Since = namedtuple("_Since", "seconds readings skipped failures reconnections")


def _is_unit(q):
    norm_squared = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z
    return abs(norm_squared - 1.0) < QUATERNION_NORM_TOLERANCE


_CALIBRATION_ADVICE = {
    "gyro": "hold it still for a few seconds (gyroscope)",
    "accel": "rest it in six different orientations (accelerometer)",
    "mag": "move it in a figure eight (magnetometer)",
}


def _calibration_hint(levels):
    advice = [text for name, text in _CALIBRATION_ADVICE.items() if levels[name] < 3]
    return ", ".join(advice) if advice else "keep it moving gently until the system level rises"
