# SPDX-License-Identifier: MIT
"""bno055-mcap REC OUT.mcap: a recording of `bno055 record` as an MCAP file of ROS 2 messages.

The file is written beside OUT under a temporary name and renamed over OUT only once it is
whole, so a failure (a broken recording, a full disk, Ctrl-C) never leaves a half-written
OUT behind, and an OUT that existed stays as it was.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Callable, Iterator

from tarvik_mcap import recording as recording_format
from tarvik_mcap import ros_definitions
from tarvik_mcap.messages import DEFAULT_FRAME_ID, TOPIC_TYPES, Publisher
from tarvik_mcap.readings import mode_of, reading

PROGRAM = "bno055-mcap"
EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130
INSTALL_HINT = (
    "the MCAP libraries are not installed: install the wheel with its mcap extra, "
    "pip install 'tarvik[mcap]' (or pip install mcap mcap-ros2-support)"
)
METADATA_NAME = "bno055_recording"


class ExportError(Exception):
    """A failure to report in one line, without a traceback."""


def _arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description=(
            "Write a recording of `bno055 record` as an MCAP file of ROS 2 messages "
            "(sensor_msgs/Imu on imu/data and imu/data_raw, sensor_msgs/MagneticField on "
            "imu/mag, sensor_msgs/Temperature on imu/temp, diagnostic_msgs/DiagnosticStatus "
            "on imu/calibration), as the tarvik ROS node publishes them, stamped at the "
            "recorded times, for Foxglove, PlotJuggler and ros2 bag."
        ),
        epilog="Example: bno055-mcap robot.bno055rec robot.mcap (docs/record-replay.md)",
    )
    parser.add_argument("recording", metavar="REC", help="the recording to read")
    parser.add_argument("output", metavar="OUT.mcap", help="the MCAP file to write (replaced)")
    parser.add_argument(
        "--frame-id",
        default=DEFAULT_FRAME_ID,
        help=f"frame_id of every message, as the node's parameter (default {DEFAULT_FRAME_ID})",
    )
    arguments = parser.parse_args(argv)
    frame_id = arguments.frame_id
    if not frame_id or frame_id.startswith("/") or any(c.isspace() for c in frame_id):
        parser.error(
            f"--frame-id {frame_id!r}: give a tf2 frame name without a leading '/' or blanks"
        )
    return arguments


def _mcap_writer() -> Callable:
    """mcap_ros2's writer class; the extra may be missing from an installation."""
    try:
        from mcap_ros2.writer import Writer
    except ImportError:
        raise ExportError(INSTALL_HINT) from None
    return Writer


def _checked_steps(path: str, steps: Iterator[recording_format.Step]) -> Iterator:
    """The steps, with a broken line or a failed read reported against the recording."""
    try:
        yield from steps
    except OSError as error:
        raise ExportError(f"{path}: cannot read it: {error.strerror}") from None
    except recording_format.RecordingError as error:
        raise ExportError(f"{path}: {error}") from None


def _check_output(recording_path: str, output_path: str) -> None:
    if os.path.exists(output_path) and os.path.samefile(recording_path, output_path):
        raise ExportError(f"{output_path}: that is the recording itself; name another file")
    if os.path.isdir(output_path):
        raise ExportError(f"{output_path}: is a directory; name a file to write")


def _metadata(header: recording_format.Header, source: str) -> dict:
    return {
        "source": os.path.basename(source),
        "started": header.started,
        "rate_hz": f"{header.rate_hz:g}",
        "chip": ",".join(f"{byte:02x}" for byte in header.chip),
        "firmware": header.firmware,
        "opr_mode": f"{header.opr_mode:02x}",
        "unit_sel": f"{header.unit_sel:02x}",
        "axis_map_config": f"{header.axis_map_config:02x}",
        "axis_map_sign": f"{header.axis_map_sign:02x}",
        "offsets": header.offsets.hex(),
    }


@dataclass
class _Written:
    steps: int = 0
    counts: dict = field(default_factory=dict)  # messages per topic


def _write(writer, header, steps, publisher) -> _Written:
    """Writes the messages of every step; returns what was written."""
    start_ns = header.started_ns or 0
    schemas = {}
    for topic in publisher.topics:
        name = TOPIC_TYPES[topic]
        if name not in schemas:
            schemas[name] = writer.register_msgdef(name, ros_definitions.definition(name))
    written = _Written(counts={topic: 0 for topic in publisher.topics})
    for step in steps:
        written.steps += 1
        stamp_ns = start_ns + step.t_ns
        for message in publisher.messages(reading(step, header.unit_sel), stamp_ns):
            writer.write_message(
                message.topic,
                schemas[message.type_name],
                message.fields,
                log_time=stamp_ns,
                publish_time=stamp_ns,
                sequence=written.counts[message.topic],
            )
            written.counts[message.topic] += 1
    return written


def _temporary_beside(path: str):
    """A new file in OUT's directory, with the permissions a plain open would give it."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        descriptor, temporary = tempfile.mkstemp(
            prefix=f".{os.path.basename(path)}.", suffix=".part", dir=directory
        )
    except OSError as error:
        raise ExportError(f"{path}: cannot write it: {error.strerror}") from None
    umask = os.umask(0)
    os.umask(umask)
    os.fchmod(descriptor, 0o666 & ~umask)
    return os.fdopen(descriptor, "wb"), temporary


def export(recording_path: str, output_path: str, frame_id: str = DEFAULT_FRAME_ID) -> str:
    """Writes the MCAP file; returns the summary line. Raises ExportError."""
    writer_class = _mcap_writer()
    try:
        with open(recording_path, "rb") as source:
            return _export(writer_class, recording_path, source, output_path, frame_id)
    except OSError as error:
        # Failures of the output are reported as such inside; what is left is the recording's.
        raise ExportError(f"{recording_path}: cannot read it: {error.strerror}") from None


def _export(writer_class, recording_path, source, output_path, frame_id) -> str:
    try:
        header, steps = recording_format.read(source)
    except recording_format.RecordingError as error:
        raise ExportError(f"{recording_path}: {error}") from None
    mode = mode_of(header)
    if mode is None:
        raise ExportError(
            f"{recording_path}: recorded with OPR_MODE 0x{header.opr_mode:02x}, in which "
            "the chip measures nothing (CONFIGMODE); record it in a measuring mode"
        )
    _check_output(recording_path, output_path)
    publisher = Publisher(mode, frame_id, f"BNO055 firmware {header.firmware}")
    out, temporary = _temporary_beside(output_path)
    whole = False
    try:
        with out:
            writer = writer_class(out)
            written = _write(writer, header, _checked_steps(recording_path, steps), publisher)
            writer.add_metadata(METADATA_NAME, _metadata(header, recording_path))
            writer.finish()
            out.flush()
            os.fsync(out.fileno())
        if not any(written.counts.values()):
            raise ExportError(
                f"{recording_path}: no step holds a measurement (the chip was resetting, "
                "in CONFIGMODE or in error throughout)"
            )
        os.replace(temporary, output_path)
        whole = True
    except OSError as error:
        raise ExportError(f"{output_path}: cannot write it: {error.strerror}") from None
    finally:
        if not whole:
            os.unlink(temporary)
    return _summary(recording_path, output_path, header, mode, publisher, written)


def _summary(recording_path, output_path, header, mode, publisher, written) -> str:
    skipped = [
        (publisher.not_measuring, "with the chip not measuring"),
        (publisher.not_unit, "without a unit quaternion"),
    ]
    skipped_text = "; ".join(f"{count} skipped {why}" for count, why in skipped if count)
    topics = ", ".join(f"{topic} {count}" for topic, count in written.counts.items())
    return (
        f"{PROGRAM}: {written.steps} steps of {recording_path} ({mode.name}) to "
        f"{output_path}: {topics}"
        + (f" ({skipped_text})" if skipped_text else "")
        + ("" if header.started_ns is not None else "; no start time: stamps from 0")
    )


def main(argv: list[str] | None = None) -> int:
    arguments = _arguments(argv)
    try:
        summary = export(arguments.recording, arguments.output, arguments.frame_id)
    except ExportError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted; {arguments.output} was not written", file=sys.stderr)
        return EXIT_INTERRUPTED
    print(summary, file=sys.stderr)
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
