# SPDX-License-Identifier: MIT
"""The ROS 2 node: the chip's AllData stream on standard topics, with diagnostics.

All chip logic (start-up, retries, reconnection, calibration files) lives in the `tarvik`
module; this node configures it from parameters, turns each new reading into messages on
the driver's worker thread, reports health once a second and offers three services. What
it needs beyond `tarvik`'s own surface (the UART handle, readings stamped at the read,
driver log lines, every counter) comes from the companion module `tarvik_ext`.
"""

import logging
import os
import time
from collections import namedtuple

import tarvik
import tarvik_ext
from diagnostic_msgs.msg import DiagnosticStatus, KeyValue
from rclpy.node import Node
from rclpy.qos import (
    DurabilityPolicy,
    QoSProfile,
    ReliabilityPolicy,
)
from rclpy.qos_overriding_options import QoSOverridingOptions
from sensor_msgs.msg import Imu, MagneticField, Temperature
from std_srvs.srv import Trigger

from tarvik_ros.diagnostics import ERROR, OK, WARN, DiagnosticsUpdater
from tarvik_ros.imu_messages import ImuMessages, Outcome
from tarvik_ros.settings import declare_and_read, reason_not_to_load

NODE_NAME = "tarvik_imu"
QUEUE_DEPTH = 10
DIAGNOSTICS_PERIOD_S = 1.0
# Below this share of the requested rate the stream is reported as too slow.
RATE_WARNING_RATIO = 0.9
LOG_THROTTLE_S = 5.0
# Outputs that have not changed for this many sample periods are reported. A real chip's
# sensor noise (about one step of the accelerometer and the gyroscope per sample) changes
# some output with every sample, even at rest; a single repeat is normal, because the
# worker's reads are not aligned with the chip's output clock and a read can fall in the
# same period as the one before. Ten periods of identical outputs (0.1 s at 100 Hz, 0.5 s
# at 20 Hz) leave room for that jitter and still mean a frozen chip, or a noiseless one
# such as the virtual chip at rest, well within the first diagnostics period.
UNCHANGED_OUTPUT_PERIODS = 10
DRIVER_LOGGER = "tarvik"
LOG_ROUTE_CLOSE_TIMEOUT_S = 2.0
CALIBRATION_SENSORS = ("sys", "gyro", "accel", "mag")

Publishers = namedtuple("Publishers", "data data_raw mag temp")


def sensor_qos():
    """Reliable by default, like most of ROS; users may switch a topic to best effort."""
    return QoSProfile(depth=QUEUE_DEPTH, reliability=ReliabilityPolicy.RELIABLE)


def latched_qos():
    """The last calibration status reaches subscribers that join later."""
    return QoSProfile(
        depth=1,
        reliability=ReliabilityPolicy.RELIABLE,
        durability=DurabilityPolicy.TRANSIENT_LOCAL,
    )


class _RosLogHandler(logging.Handler):
    """Hands the driver's lines (Python logging, through tarvik_ext) to the ROS log."""

    def __init__(self, ros_logger):
        super().__init__()
        self._ros_logger = ros_logger

    def emit(self, record):
        text = record.getMessage()
        if record.levelno >= logging.ERROR:
            self._ros_logger.error(text)
        elif record.levelno >= logging.WARNING:
            self._ros_logger.warning(text)
        else:
            self._ros_logger.info(text)


class ImuNode(Node):
    def __init__(self, **node_options):
        super().__init__(NODE_NAME, **node_options)
        self.settings = declare_and_read(self)
        settings = self.settings
        if settings.interface == "uart":
            self.imu = tarvik_ext.open_uart(settings.device)
        else:
            self.imu = tarvik.BNO055(address=settings.address, device=settings.device)
        self._clock = self.get_clock()
        self._log = self.get_logger()
        self._log_handler, self._log_route = self._route_driver_logs()

        mode = settings.mode
        overriding = QoSOverridingOptions.with_default_policies()

        def sensor_publisher(message_type, topic, wanted):
            if not wanted:
                return None
            return self.create_publisher(
                message_type, topic, sensor_qos(), qos_overriding_options=overriding
            )

        publishers = Publishers(
            data=sensor_publisher(Imu, "imu/data", mode.fusion),
            data_raw=sensor_publisher(Imu, "imu/data_raw", mode.imu),
            mag=sensor_publisher(MagneticField, "imu/mag", mode.mag),
            temp=sensor_publisher(Temperature, "imu/temp", True),
        )
        self._messages = ImuMessages(settings, publishers)
        self._calibration_publisher = self.create_publisher(
            DiagnosticStatus, "imu/calibration", latched_qos()
        )

        self._started = False  # begin succeeded once
        self._streaming = False  # the AllData worker runs
        self._closing = False
        self._start_error = "not started yet"
        self._auto_calibration = False
        # Written by the worker's callback, read by the diagnostics task (under the GIL).
        self._counts = {outcome: 0 for outcome in Outcome}
        self._callback_errors = 0
        self._calibration = None  # the levels the worker read last
        self._published_calibration = None
        # Whether the field is still the Earth's, judged on the worker thread for every
        # reading of a mode that runs the magnetometer; the latest finding, for diagnostics.
        self._magnetic_check = tarvik_ext.MagneticCheck() if settings.mode.mag else None
        self._magnetic = None
        # CLOCK_MONOTONIC ns of the last reading and of the last one whose outputs changed,
        # as one tuple so that the diagnostics task never sees half an update.
        self._output_times = None
        # A sample period is the slower of the mode's output period and the reading period:
        # read slower than the chip updates, every reading of a live chip is new.
        sample_period_s = 1.0 / min(settings.mode.output_rate_hz, settings.rate_hz)
        self._unchanged_limit_s = UNCHANGED_OUTPUT_PERIODS * sample_period_s
        self._previous = self._snapshot()
        self._since = None

        self.create_service(Trigger, "calibration/save", self._save_calibration)
        self.create_service(Trigger, "calibration/load", self._load_calibration)
        self.create_service(Trigger, "reset", self._reset)
        self._retry_timer = None
        self.diagnostics = DiagnosticsUpdater(
            self,
            name=f"{self.get_fully_qualified_name()}: BNO055",
            hardware_id=self._hardware_id(None),
        )
        self.diagnostics.add(self._measure)
        self.diagnostics.add(self._stream_task)
        self.diagnostics.add(self._bus_task)
        self.diagnostics.add(self._calibration_task)
        self.diagnostics.add(self._magnetic_task)
        self._diagnostics_timer = self.create_timer(DIAGNOSTICS_PERIOD_S, self.diagnostics.update)

    def _route_driver_logs(self):
        # One Python logger per node, so two nodes in one process keep their lines apart.
        self._driver_logger_name = DRIVER_LOGGER + self.get_fully_qualified_name().replace("/", ".")
        driver_logger = logging.getLogger(self._driver_logger_name)
        driver_logger.setLevel(logging.INFO)
        driver_logger.propagate = False
        handler = _RosLogHandler(self._log)
        driver_logger.addHandler(handler)
        return handler, tarvik_ext.route_logs(self.imu, driver_logger)

    def _hardware_id(self, revision):
        settings = self.settings
        where = (
            f"UART {settings.device}"
            if settings.interface == "uart"
            else f"0x{settings.address:02x} on {settings.device}"
        )
        firmware = f" firmware {revision.firmware}" if revision is not None else ""
        return f"BNO055{firmware} at {where}"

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
        self._configure()
        if path and not self._auto_calibration:
            # Armed after begin() so that a missing file is not reported as an error.
            self.imu.enable_auto_calibration(path)
            self._auto_calibration = True
        revision = tarvik_ext.chip_revision(self.imu)
        self.diagnostics.hardware_id = self._hardware_id(revision)
        self._started = True
        self._start_error = ""
        self._start_stream()
        self._log.info(
            f"streaming {settings.mode.name} at {settings.rate_hz:g} Hz from "
            f"{self.diagnostics.hardware_id}, placement {settings.placement}, "
            f"frame {settings.frame_id}"
        )
        return True

    def _configure(self):
        # The driver records these and writes them back after every later reset, start-up
        # and reconnection.
        self.imu.set_axis_remap(self.settings.axis_remap)
        self.imu.set_axis_sign(self.settings.axis_sign)
        if self.settings.external_crystal:
            self.imu.set_ext_crystal_use(True)

    def _start_failure_cause(self):
        settings = self.settings
        device = settings.device
        uart = settings.interface == "uart"
        if not os.path.exists(device):
            if uart:
                return (
                    f"{device} does not exist: check the serial port (e.g. /dev/serial0 on a "
                    "Raspberry Pi with the serial console off), or set the 'device' parameter"
                )
            return (
                f"{device} does not exist: enable the I2C bus and load the i2c-dev module, "
                "or set the 'device' parameter"
            )
        if not os.access(device, os.R_OK | os.W_OK):
            return f"no permission to open {device}: run in the group that owns it, or as root"
        if uart:
            return (
                f"no BNO055 answered on {device}: check power, wiring (TX to RX), and that "
                "PS1 is high for the UART; the driver's lines above say what it saw"
            )
        return (
            f"no BNO055 answered at 0x{settings.address:02x} on {device}: check power, wiring "
            "and the address (0x28, or 0x29 with COM3 high); the driver's lines above say "
            "what it saw"
        )

    def _start_stream(self):
        self._streaming = tarvik_ext.start_stamped_reading(
            self.imu, self.settings.rate_hz, self._on_reading
        )

    def _stop_stream(self):
        if self._streaming:
            self.imu.stop_async_reading()
            self._streaming = False

    def close(self):
        """Stops the stream and, when asked, saves the calibration; safe to call twice.

        Runs before the ROS context goes down, so no reading is published into a closed one.
        """
        if self._closing:
            return
        self._closing = True
        self._stop_stream()
        if self.settings.save_calibration_on_shutdown and self._started:
            self._save_at_shutdown()
        # The driver's last lines reach the ROS log before the node goes away.
        self._log_route.close(LOG_ROUTE_CLOSE_TIMEOUT_S)
        logging.getLogger(self._driver_logger_name).removeHandler(self._log_handler)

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

    def _ros_stamp_ns(self, read_end_ns):
        """The node clock's time of a CLOCK_MONOTONIC instant shortly before now."""
        age_ns = time.monotonic_ns() - read_end_ns
        return self._clock.now().nanoseconds - max(age_ns, 0)

    def _on_reading(self, reading):
        """Runs on the driver's worker thread right after each read; must never raise."""
        if self._closing:
            return
        try:
            stamp_ns = self._ros_stamp_ns(reading.read_end_ns)
            if reading.calibration is not None:
                self._calibration = reading.calibration
                self._publish_calibration(reading.calibration)
            outcome = self._messages.publish(reading.data, stamp_ns)
            self._counts[outcome] += 1
            if self._magnetic_check is not None:
                self._magnetic = self._magnetic_check.update(
                    reading.data, reading.calibration, reading.read_end_ns
                )
            self._note_output_times(outcome, reading.read_end_ns)
        except Exception as error:  # noqa: BLE001  (the module would discard it silently)
            if self._closing or not self.context.ok():
                return  # shutting down: the publishers are going away
            self._callback_errors += 1
            self._log.error(
                f"publishing a reading failed: {error!r}", throttle_duration_sec=LOG_THROTTLE_S
            )

    def _note_output_times(self, outcome, read_end_ns):
        if outcome is Outcome.PUBLISHED:
            self._output_times = (read_end_ns, read_end_ns)
        elif outcome is Outcome.UNCHANGED and self._output_times is not None:
            self._output_times = (read_end_ns, self._output_times[1])

    def _publish_calibration(self, calibration):
        levels = tuple(getattr(calibration, name) for name in CALIBRATION_SENSORS)
        if levels == self._published_calibration:
            return
        self._published_calibration = levels
        self._calibration_publisher.publish(
            DiagnosticStatus(
                level=OK if calibration.is_fully_calibrated() else WARN,
                name=f"{self.get_fully_qualified_name()}: BNO055 calibration",
                hardware_id=self.diagnostics.hardware_id,
                message=" ".join(f"{n} {v}" for n, v in zip(CALIBRATION_SENSORS, levels)),
                values=[KeyValue(key=n, value=str(v)) for n, v in zip(CALIBRATION_SENSORS, levels)],
            )
        )

    # --- services ---

    def _calibration_service_refusal(self):
        if not self.settings.calibration_file:
            return "set the 'calibration_file' parameter to save or load the calibration"
        if not self._started:
            return f"the chip is not running: {self._start_error}"
        return None

    def _paused(self, operation):
        """Runs `operation` with the stream paused: it switches the chip to CONFIGMODE for
        ~50 ms, whose readings would be reset values."""
        streaming = self._streaming
        self._stop_stream()
        try:
            return operation()
        finally:
            if streaming:
                self._start_stream()

    def _save_calibration(self, request, response):
        refusal = self._calibration_service_refusal()
        path = self.settings.calibration_file
        response.success = refusal is None and self._paused(
            lambda: self.imu.save_calibration_file(path)
        )
        response.message = refusal or (
            f"calibration saved to {path}"
            if response.success
            else f"could not save the calibration to {path}; the log says why"
        )
        return response

    def _load_calibration(self, request, response):
        refusal = self._calibration_service_refusal()
        path = self.settings.calibration_file
        if refusal is None:
            refusal = reason_not_to_load(path)
        response.success = refusal is None and self._paused(
            lambda: self.imu.load_calibration_file(path)
        )
        response.message = refusal or (
            f"calibration loaded from {path}"
            if response.success
            else f"could not load the calibration from {path}; the log says why"
        )
        return response

    def _reset(self, request, response):
        if self._retry_timer is not None:
            response.success = False
            response.message = f"the chip has not started yet: {self._start_error}"
            return response
        # Restores the recorded placement, crystal and offsets.
        restarted = self._paused(self.imu.reset)
        response.success = restarted
        response.message = (
            "chip reset and restarted"
            if restarted
            else "the chip did not come back after the reset; the driver keeps retrying"
        )
        (self._log.info if restarted else self._log.error)(response.message)
        return response

    # --- diagnostics tasks, run in this order once a second ---

    def _snapshot(self):
        return _Snapshot(
            self._clock.now().nanoseconds,
            dict(self._counts),
            tarvik_ext.diagnostics(self.imu),
        )

    def _measure(self, status):
        """Takes what happened since the previous update, for the tasks that follow."""
        now = self._snapshot()
        before = self._previous
        self._previous = now

        def delta(counter):
            return now.bus[counter] - before.bus[counter]

        read = {outcome: now.counts[outcome] - before.counts[outcome] for outcome in Outcome}
        self._since = _Since(
            seconds=max((now.stamp_ns - before.stamp_ns) / 1e9, 1e-9),
            readings=sum(read.values()),
            published=read[Outcome.PUBLISHED],
            not_unit=read[Outcome.NOT_UNIT],
            failures=delta("read_failures") + delta("write_failures"),
            reconnections=delta("reconnect_attempts"),
            resets=delta("chip_resets_detected"),
            reset_records=delta("reset_records_skipped"),
        )
        for name, value in now.bus.items():
            status.add(name.replace("_", " "), value)

    def _stream_task(self, status):
        settings, since = self.settings, self._since
        achieved = since.readings / since.seconds
        status.add("interface", settings.interface)
        status.add("mode", settings.mode.name)
        status.add("placement", settings.placement)
        status.add("requested rate (Hz)", f"{settings.rate_hz:g}")
        status.add("achieved rate (Hz)", f"{achieved:.1f}")
        status.add("published rate (Hz)", f"{since.published / since.seconds:.1f}")
        status.add("readings published", self._counts[Outcome.PUBLISHED])
        status.add("readings unchanged (not published)", self._counts[Outcome.UNCHANGED])
        status.add("readings dropped (not a unit quaternion)", self._counts[Outcome.NOT_UNIT])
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
        self._report_unchanged_outputs(status, since)
        if since.not_unit > 0:
            status.report(
                WARN,
                f"{since.not_unit} readings dropped: their quaternion was more than 1 % from "
                "unit length (corrupted transfers?)",
            )

    def _report_unchanged_outputs(self, status, since):
        """WARN while the readings that keep arriving all repeat the same outputs."""
        times = self._output_times
        unchanged_s = (times[0] - times[1]) / 1e9 if times is not None else 0.0
        status.add("outputs unchanged for (s)", f"{unchanged_s:.1f}")
        # Without readings the ERROR above already says what is wrong.
        if self._streaming and since.readings > 0 and unchanged_s > self._unchanged_limit_s:
            status.report(
                WARN,
                f"outputs unchanged for {unchanged_s:.1f} s (frozen, or a perfectly still "
                "chip without noise)",
            )

    def _bus_task(self, status):
        since = self._since
        if since.resets > 0:
            status.report(
                WARN,
                f"the chip reset itself {since.resets} times in the last second (brown-out, "
                "reset line?); the driver restored its configuration",
            )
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
        if since.reset_records > 0:
            status.report(
                WARN,
                f"{since.reset_records} readings skipped: the chip was resetting or in "
                "CONFIGMODE (the driver restores it)",
            )

    def _calibration_task(self, status):
        status.add("calibration file", self.settings.calibration_file or "none")
        # The levels the worker read with the stream: no chip call on the executor here.
        calibration = self._calibration
        if calibration is None or not self._streaming:
            status.add("calibration", "unknown (no readings)")
            return
        levels = {name: getattr(calibration, name) for name in CALIBRATION_SENSORS}
        for name, level in levels.items():
            status.add(f"calibration {name}", level)
        if self.settings.mode.fusion and calibration.sys == 0:
            status.report(WARN, "orientation not calibrated yet: " + _calibration_hint(levels))

    def _magnetic_task(self, status):
        """WARN while the field is not the Earth's: the fused heading follows it."""
        if self._magnetic_check is None:
            return
        finding = self._magnetic
        if finding is None or not self._streaming:
            status.add("magnetic disturbance", "unknown (no readings)")
            return
        judged = finding.cause not in ("no_field", "not_calibrated")
        status.add(
            "magnetic disturbance",
            "yes" if finding.disturbed else ("no" if judged else f"not judged ({finding.reason})"),
        )
        status.add("magnetic field (uT)", f"{finding.field_ut:.1f}")
        learned = finding.reference_ut
        status.add(
            "learned magnetic field (uT)", "not yet" if learned is None else f"{learned:.1f}"
        )
        if finding.disturbed:
            status.report(
                WARN,
                f"magnetic disturbance ({finding.text}): the heading follows it, move the chip "
                "away from motors, steel and cables",
            )


_Snapshot = namedtuple("_Snapshot", "stamp_ns counts bus")
_Since = namedtuple(
    "_Since",
    "seconds readings published not_unit failures reconnections resets reset_records",
)


_CALIBRATION_ADVICE = {
    "gyro": "hold it still for a few seconds (gyroscope)",
    "accel": "rest it in six different orientations (accelerometer)",
    "mag": "move it in a figure eight (magnetometer)",
}


def _calibration_hint(levels):
    advice = [text for name, text in _CALIBRATION_ADVICE.items() if levels[name] < 3]
    return ", ".join(advice) if advice else "keep it moving gently until the system level rises"
