# SPDX-License-Identifier: MIT
"""bno055-mcap: a recording as an MCAP file of ROS 2 messages, read back with the reference
MCAP reader (PyPI `mcap` with mcap_ros2's DecoderFactory).

The recording is read here independently of the command (the documented text format,
decoded with the datasheet's encodings), and the topics, stamps, values, frame and
covariances of the file must be what the ROS node publishes for those readings with its
default parameters (ros/config/tarvik_ros.yaml). Broken recordings and unwritable outputs
end with one line naming the file and leave no OUT behind.

The MCAP libraries are the wheel's `mcap` extra: without them these tests skip.
"""

import math
import os
import re
import struct
import subprocess
import sys
import zlib
from datetime import datetime, timezone
from decimal import Decimal

import pytest
from tool_support import REPO_ROOT, find_mcap_command

mcap_reader = pytest.importorskip(
    "mcap.reader", reason="the mcap extra is not installed (pip install 'tarvik[mcap]')"
)
ros2_decoder = pytest.importorskip(
    "mcap_ros2.decoder", reason="the mcap extra is not installed (pip install 'tarvik[mcap]')"
)

RATE_HZ = 50
NS_PER_S = 10**9
OUTPUT_FIRST = 0x08
# Output registers and their datasheet encodings (UNIT_SEL 0x00).
ACC, MAG, GYR, QUA, TEMP, CALIB_STAT = 0x08, 0x0E, 0x14, 0x20, 0x34, 0x35
M_S2_PER_LSB = 0.01
TESLA_PER_LSB = 1e-6 / 16
DEG_S_PER_LSB = 1 / 16
QUATERNION_PER_LSB = 1 / 16384
SYS_STATUS_FUSION_RUNNING = 5
NODE_SETTINGS = REPO_ROOT / "ros" / "config" / "tarvik_ros.yaml"
NDOF = 0x0C
ALL_TOPICS = {"imu/data", "imu/data_raw", "imu/mag", "imu/temp", "imu/calibration"}
TOPIC_TYPES = {
    "imu/data": "sensor_msgs/msg/Imu",
    "imu/data_raw": "sensor_msgs/msg/Imu",
    "imu/mag": "sensor_msgs/msg/MagneticField",
    "imu/temp": "sensor_msgs/msg/Temperature",
    "imu/calibration": "diagnostic_msgs/msg/DiagnosticStatus",
}
EXPORT_TIMEOUT_S = 120


@pytest.fixture(scope="module")
def mcap_command(tool):
    found = find_mcap_command(tool)
    if found is None:
        # The extra is there, so the wheel is: a missing command is a packaging fault.
        pytest.fail(
            f"bno055-mcap is neither beside {tool} nor on PATH: the wheel installs it "
            "(TARVIK_BNO055_MCAP names another)"
        )
    return found


def export(command, *args):
    return subprocess.run(
        [command, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=EXPORT_TIMEOUT_S,
        check=False,
    )


# --- the recording, read here from its documented format ---


def checked(line):
    body, crc = line.rsplit(" ", 1)
    assert int(crc, 16) == zlib.crc32(body.encode()), line
    return body


def read_recording(path):
    """(header fields, start in ns since the epoch, [(t_ns, outputs, status)])."""
    lines = path.read_text("ascii").splitlines()
    fields = checked(lines[0]).split(" ")
    header = dict(field.split("=", 1) for field in fields[2:])
    started = datetime.fromisoformat(header["started"].replace("Z", "+00:00"))
    start_ns = int(started.timestamp()) * NS_PER_S
    steps = []
    for line in lines[1:]:
        t, outputs, status = checked(line).split(" ")
        steps.append((int(Decimal(t) * NS_PER_S), bytes.fromhex(outputs), bytes.fromhex(status)))
    return header, start_ns, steps


def words(outputs, register, count):
    return struct.unpack_from(f"<{count}h", outputs, register - OUTPUT_FIRST)


def register(outputs, address):
    return outputs[address - OUTPUT_FIRST]


def write_recording(path, steps, opr_mode=NDOF, unit_sel=0x00):
    """A recording in the documented format, for cases a live chip does not give at will:
    steps are (t_ns, outputs, status)."""
    header = (
        f"BNO055-RECORDING 1 rate={RATE_HZ} chip=a0,fb,32,0f sw=0311 bl=15 "
        f"opr_mode={opr_mode:02x} pwr_mode=00 unit_sel={unit_sel:02x} axis_map_config=24 "
        f"axis_map_sign=00 sys_trigger=00 offsets={'00' * 22} started=2026-12-16T17:50:00Z"
    )
    lines = [header] + [
        f"{t_ns // 1000 / 1e6:.6f} {outputs.hex()} {status.hex()}"
        for t_ns, outputs, status in steps
    ]
    path.write_text("".join(f"{line} {zlib.crc32(line.encode()):08x}\n" for line in lines))


def outputs_of(
    accel=(0, 0, 981),
    mag=(0, 320, -640),
    gyro=(0, 0, 0),
    quat=(16384, 0, 0, 0),
    temp=25,
    calib=0x00,
):
    """Output registers 0x08..0x35 holding these register values (linear acceleration,
    gravity and Euler angles zero)."""
    data = bytearray(0x35 - 0x08 + 1)
    struct.pack_into("<3h", data, ACC - OUTPUT_FIRST, *accel)
    struct.pack_into("<3h", data, MAG - OUTPUT_FIRST, *mag)
    struct.pack_into("<3h", data, GYR - OUTPUT_FIRST, *gyro)
    struct.pack_into("<4h", data, QUA - OUTPUT_FIRST, *quat)
    struct.pack_into("<bB", data, TEMP - OUTPUT_FIRST, temp, calib)
    return bytes(data)


def status_of(sys_status=SYS_STATUS_FUSION_RUNNING):
    return bytes([0x00, sys_status, 0x00])


# --- the MCAP file, read with the reference reader ---


def read_mcap(path):
    """{topic: [(log_time, publish_time, message)]} and the file's summary."""
    by_topic = {}
    with open(path, "rb") as file:
        reader = mcap_reader.make_reader(file, decoder_factories=[ros2_decoder.DecoderFactory()])
        summary = reader.get_summary()
        profile = reader.get_header().profile
        for schema, channel, message, decoded in reader.iter_decoded_messages():
            assert (channel.message_encoding, schema.encoding) == ("cdr", "ros2msg")
            assert schema.name == TOPIC_TYPES[channel.topic]
            by_topic.setdefault(channel.topic, []).append(
                (message.log_time, message.publish_time, decoded)
            )
    assert profile == "ros2"
    return by_topic, summary


def node_defaults():
    """frame_id, covariances and temperature variance from the node's parameters file."""
    values = {}
    for line in NODE_SETTINGS.read_text().splitlines():
        match = re.match(r"\s*(\w+):\s*(\[[^\]]*\]|[^\s#]+)", line)
        if match:
            values[match.group(1)] = match.group(2)

    def numbers(name):
        return [float(v) for v in values[name].strip("[]").split(",")]

    return {
        "frame_id": values["frame_id"],
        "orientation": numbers("orientation_covariance"),
        "angular_velocity": numbers("angular_velocity_covariance"),
        "linear_acceleration": numbers("linear_acceleration_covariance"),
        "magnetic_field": numbers("magnetic_field_covariance"),
        "temperature": float(values["temperature_variance"]),
    }


def assert_close(actual, expected, rel=1e-9, abs_=1e-12):
    assert len(actual) == len(expected)
    for a, e in zip(actual, expected):
        assert math.isclose(a, e, rel_tol=rel, abs_tol=abs_), (actual, expected)


def xyz(vector):
    return (vector.x, vector.y, vector.z)


def stamp_ns(message):
    return message.header.stamp.sec * NS_PER_S + message.header.stamp.nanosec


def changed_steps(steps, part):
    """The steps whose `part` of the outputs differs from the step before (all the first)."""
    chosen, previous = [], None
    for step in steps:
        if part(step) != previous:
            chosen.append(step)
        previous = part(step)
    return chosen


# --- a live recording ---


def test_a_recording_of_the_moving_chip_reads_back_as_the_node_publishes_it(
    chip, run_tool, mcap_command, tmp_path
):
    sim = chip("--motion", "7,-5,30")
    recording = tmp_path / "moving.bno055rec"
    result = run_tool(
        "--i2c", sim.i2c, "record", str(recording), "--duration", "4", "--rate", str(RATE_HZ)
    )
    assert result.returncode == 0, result.stderr
    header, start_ns, steps = read_recording(recording)
    assert header["opr_mode"] == "0c" and header["unit_sel"] == "00"
    out = tmp_path / "moving.mcap"
    result = export(mcap_command, recording, out)
    assert result.returncode == 0, result.stderr
    assert f"{len(steps)} steps of {recording} (NDOF) to {out}" in result.stderr

    topics, summary = read_mcap(out)
    assert set(topics) == ALL_TOPICS
    assert summary.statistics.message_count == sum(len(m) for m in topics.values())
    defaults = node_defaults()
    by_stamp = {start_ns + t_ns: (outputs, status) for t_ns, outputs, status in steps}
    for topic, messages in topics.items():
        for log_time, publish_time, message in messages:
            assert log_time == publish_time, topic
            if topic != "imu/calibration":
                assert stamp_ns(message) == log_time, topic
                assert message.header.frame_id == defaults["frame_id"], topic
            assert log_time in by_stamp, f"{topic}: a stamp that is no recorded time"

    def stamps(topic):
        return [log_time for log_time, _, _ in topics[topic]]

    def step_stamps(chosen):
        return [start_ns + t_ns for t_ns, _, _ in chosen]

    # One message per new sample: a topic gets a step when its registers changed.
    motion = changed_steps(steps, lambda s: (words(s[1], ACC, 3), words(s[1], GYR, 3)))
    orientation = changed_steps(
        steps, lambda s: (words(s[1], ACC, 3), words(s[1], GYR, 3), words(s[1], QUA, 4))
    )
    field = changed_steps(steps, lambda s: words(s[1], MAG, 3))
    calibration = changed_steps(steps, lambda s: register(s[1], CALIB_STAT))
    assert stamps("imu/data") == step_stamps(orientation)
    assert stamps("imu/data_raw") == step_stamps(motion)
    assert stamps("imu/mag") == step_stamps(field)
    assert stamps("imu/calibration") == step_stamps(calibration)
    # The chip moved and calibrated: the checks above had something to compare.
    assert len(motion) > 0.9 * len(steps)
    assert len(field) >= 4 * 15  # the magnetometer's 20 Hz
    assert len(calibration) >= 2

    # The temperature about once a second: the first step, then the first one a second on.
    temperature_stamps = stamps("imu/temp")
    assert temperature_stamps[0] == start_ns + steps[0][0]
    for earlier, later in zip(temperature_stamps, temperature_stamps[1:]):
        skipped = [s for s in by_stamp if earlier < s < later]
        assert later - earlier >= NS_PER_S and all(s - earlier < NS_PER_S for s in skipped)
    assert len(temperature_stamps) >= 3

    for _, _, message in topics["imu/data"] + topics["imu/data_raw"]:
        outputs, _ = by_stamp[stamp_ns(message)]
        assert_close(
            xyz(message.linear_acceleration), [v * M_S2_PER_LSB for v in words(outputs, ACC, 3)]
        )
        assert_close(
            xyz(message.angular_velocity),
            [math.radians(v * DEG_S_PER_LSB) for v in words(outputs, GYR, 3)],
        )
        assert_close(message.angular_velocity_covariance, defaults["angular_velocity"], rel=1e-5)
        assert_close(
            message.linear_acceleration_covariance, defaults["linear_acceleration"], rel=1e-5
        )
    for _, _, message in topics["imu/data"]:
        outputs, _ = by_stamp[stamp_ns(message)]
        w, x, y, z = (v * QUATERNION_PER_LSB for v in words(outputs, QUA, 4))
        norm = math.sqrt(w * w + x * x + y * y + z * z)
        assert abs(norm - 1) < 0.01
        o = message.orientation
        assert_close((o.x, o.y, o.z, o.w), [c / norm for c in (x, y, z, w)])
        assert_close(message.orientation_covariance, defaults["orientation"], rel=1e-5)
    for _, _, message in topics["imu/data_raw"]:
        o = message.orientation
        assert (o.x, o.y, o.z, o.w) == (0.0, 0.0, 0.0, 1.0)
        assert list(message.orientation_covariance) == [-1.0] + [0.0] * 8
    for _, _, message in topics["imu/mag"]:
        outputs, _ = by_stamp[stamp_ns(message)]
        assert_close(
            xyz(message.magnetic_field), [v * TESLA_PER_LSB for v in words(outputs, MAG, 3)]
        )
        assert_close(message.magnetic_field_covariance, defaults["magnetic_field"], rel=1e-5)
    for _, _, message in topics["imu/temp"]:
        outputs, _ = by_stamp[stamp_ns(message)]
        assert message.temperature == struct.unpack("b", bytes([register(outputs, TEMP)]))[0]
        assert message.variance == defaults["temperature"]
    for log_time, _, message in topics["imu/calibration"]:
        calib = register(by_stamp[log_time][0], CALIB_STAT)
        levels = {
            "sys": calib >> 6,
            "gyro": calib >> 4 & 3,
            "accel": calib >> 2 & 3,
            "mag": calib & 3,
        }
        assert {kv.key: kv.value for kv in message.values} == {k: str(v) for k, v in levels.items()}
        assert message.level == (0 if calib == 0xFF else 1)  # OK, or WARN
        assert message.message == " ".join(f"{k} {v}" for k, v in levels.items())
        assert message.hardware_id == "BNO055 firmware 3.11"


# --- recordings made here: modes, units, steps without a measurement ---


@pytest.mark.parametrize(
    "opr_mode, topics, unmeasured",
    [
        # mode, the node's topics in it, Imu covariances that are -1 (not measured)
        (0x01, {"imu/data_raw", "imu/temp", "imu/calibration"}, {"angular_velocity"}),
        (0x02, {"imu/mag", "imu/temp", "imu/calibration"}, set()),
        (0x03, {"imu/data_raw", "imu/temp", "imu/calibration"}, {"linear_acceleration"}),
        (0x07, {"imu/data_raw", "imu/mag", "imu/temp", "imu/calibration"}, set()),
        (0x08, {"imu/data", "imu/data_raw", "imu/temp", "imu/calibration"}, set()),
        (0x09, ALL_TOPICS, {"angular_velocity"}),
        (0x0C, ALL_TOPICS, set()),
    ],
    ids=["ACCONLY", "MAGONLY", "GYROONLY", "AMG", "IMU", "COMPASS", "NDOF"],
)
def test_each_mode_gets_the_topics_its_sensors_feed(
    mcap_command, tmp_path, opr_mode, topics, unmeasured
):
    recording = tmp_path / "mode.rec"
    steps = [
        (0, outputs_of(gyro=(16, 0, 0)), status_of()),
        (
            20_000_000,
            outputs_of(gyro=(32, 0, 0), accel=(1, 0, 981), mag=(0, 330, -640)),
            status_of(),
        ),
    ]
    write_recording(recording, steps, opr_mode=opr_mode)
    out = tmp_path / "mode.mcap"
    result = export(mcap_command, recording, out)
    assert result.returncode == 0, result.stderr
    found, _ = read_mcap(out)
    assert set(found) == topics
    for topic in {"imu/data", "imu/data_raw"} & topics:
        for _, _, message in found[topic]:
            for quantity in ("angular_velocity", "linear_acceleration"):
                first = getattr(message, f"{quantity}_covariance")[0]
                assert (first == -1.0) == (quantity in unmeasured), (topic, quantity)


@pytest.mark.parametrize(
    "unit_sel, accel, gyro, temp, expected",
    [
        # UNIT_SEL, register values, and the same in m/s², rad/s and °C (datasheet 3.6.1)
        (
            0x00,
            (981, -100, 0),
            (16, -900, 0),
            25,
            ((9.81, -1.0, 0.0), (math.radians(1), -math.radians(56.25), 0.0), 25.0),
        ),
        (
            0x01,
            (1000, -500, 0),
            (16, 0, 0),
            25,
            ((9.80665, -4.903325, 0.0), (math.radians(1), 0.0, 0.0), 25.0),
        ),
        (0x02, (981, 0, 0), (900, -450, 0), 25, ((9.81, 0.0, 0.0), (1.0, -0.5, 0.0), 25.0)),
        (0x10, (981, 0, 0), (0, 0, 0), 40, ((9.81, 0.0, 0.0), (0.0, 0.0, 0.0), (80 - 32) * 5 / 9)),
    ],
    ids=["m/s2-dps-C", "mg", "rps", "Fahrenheit"],
)
def test_values_come_out_in_si_units_whatever_the_chip_was_set_to(
    mcap_command, tmp_path, unit_sel, accel, gyro, temp, expected
):
    recording = tmp_path / "units.rec"
    write_recording(
        recording,
        [(0, outputs_of(accel=accel, gyro=gyro, temp=temp), status_of())],
        unit_sel=unit_sel,
    )
    out = tmp_path / "units.mcap"
    assert export(mcap_command, recording, out).returncode == 0
    found, _ = read_mcap(out)
    ((_, _, imu),) = found["imu/data"]
    ((_, _, temperature),) = found["imu/temp"]
    assert_close(xyz(imu.linear_acceleration), expected[0])
    assert_close(xyz(imu.angular_velocity), expected[1])
    assert math.isclose(temperature.temperature, expected[2])


def test_steps_without_a_measurement_are_left_out(mcap_command, tmp_path):
    recording = tmp_path / "reset.rec"
    steps = [
        (0, outputs_of(gyro=(1, 0, 0)), status_of()),
        # A reset: CONFIGMODE's zeros, the system idle.
        (20_000_000, bytes(46), status_of(0)),
        # A quaternion far from unit length.
        (40_000_000, outputs_of(gyro=(2, 0, 0), quat=(8000, 0, 0, 0)), status_of()),
        (60_000_000, outputs_of(gyro=(3, 0, 0)), status_of()),
    ]
    write_recording(recording, steps)
    out = tmp_path / "reset.mcap"
    result = export(mcap_command, recording, out)
    assert result.returncode == 0, result.stderr
    assert (
        "1 skipped with the chip not measuring; 1 skipped without a unit quaternion"
        in result.stderr
    )
    found, _ = read_mcap(out)
    start_ns = int(datetime(2026, 12, 16, 17, 50, tzinfo=timezone.utc).timestamp()) * NS_PER_S
    assert [t for t, _, _ in found["imu/data"]] == [start_ns, start_ns + 60_000_000]
    assert [t for t, _, _ in found["imu/data_raw"]] == [start_ns, start_ns + 60_000_000]


# --- failures ---


def recording_lines(tmp_path):
    """A small valid recording: (path, its bytes, the offset where each line starts)."""
    path = tmp_path / "good.rec"
    write_recording(
        path, [(i * 20_000_000, outputs_of(gyro=(i, 0, 0)), status_of()) for i in range(5)]
    )
    data = path.read_bytes()
    starts = [0] + [i + 1 for i, byte in enumerate(data) if byte == ord("\n")]
    return path, data, starts


def _changed_line_3(data, starts):
    changed = bytearray(data)
    position = starts[2] + 20
    changed[position] = ord("0") if changed[position] != ord("0") else ord("1")
    return bytes(changed), f"line 3 (byte {starts[2]}): the line was changed"


def _cut_in_line_4(data, starts):
    cut = starts[3] + 30
    return data[:cut], f"line 4 (byte {cut}): the line is cut short"


def _not_a_recording(data, starts):
    return b"hello\n", "line 1 (byte 0): not a recording"


def _configmode(data, starts):
    lines = data.decode().splitlines()
    body = checked(lines[0]).replace("opr_mode=0c", "opr_mode=00")
    header = f"{body} {zlib.crc32(body.encode()):08x}\n"
    return (header + "\n".join(lines[1:]) + "\n").encode(), "the chip measures nothing"


def _never_measuring(data, starts):
    lines = data.decode().splitlines()
    steps = []
    for line in lines[1:]:
        t, outputs, _ = checked(line).split(" ")
        body = f"{t} {outputs} {status_of(0).hex()}"
        steps.append(f"{body} {zlib.crc32(body.encode()):08x}")
    return ("\n".join(lines[:1] + steps) + "\n").encode(), "no step holds a measurement"


@pytest.mark.parametrize(
    "broken",
    [_changed_line_3, _cut_in_line_4, _not_a_recording, _configmode, _never_measuring],
    ids=["changed", "cut-short", "not-a-recording", "configmode", "never-measuring"],
)
def test_a_broken_recording_is_refused_naming_file_and_line_and_out_is_left_as_it_was(
    mcap_command, tmp_path, broken
):
    _, data, starts = recording_lines(tmp_path)
    content, expected = broken(data, starts)
    bad = tmp_path / "bad.rec"
    bad.write_bytes(content)
    out = tmp_path / "out.mcap"
    out.write_bytes(b"an earlier export")
    result = export(mcap_command, bad, out)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1, result.stderr
    assert result.stderr.startswith(f"bno055-mcap: {bad}: ") and expected in result.stderr
    assert out.read_bytes() == b"an earlier export"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.rec", "good.rec", "out.mcap"]


def test_a_missing_recording_or_an_unwritable_output_is_one_clear_line(mcap_command, tmp_path):
    good, _, _ = recording_lines(tmp_path)
    cases = [
        (
            tmp_path / "missing.rec",
            tmp_path / "out.mcap",
            "missing.rec: cannot read it: No such file",
        ),
        (good, tmp_path / "no-such-dir" / "out.mcap", "out.mcap: cannot write it: No such file"),
        (good, tmp_path, f"{tmp_path}: is a directory"),
        (good, good, "that is the recording itself"),
    ]
    for recording, out, expected in cases:
        result = export(mcap_command, recording, out)
        assert result.returncode == 1, (recording, out)
        assert result.stderr.count("\n") == 1 and expected in result.stderr, result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good.rec"]


def test_without_the_mcap_extra_the_command_says_how_to_install_it(mcap_command, tmp_path):
    good, _, _ = recording_lines(tmp_path)
    # The command under its own interpreter, with the MCAP libraries made unimportable.
    with open(mcap_command) as script:
        shebang = script.readline()
    interpreter = shebang[2:].strip() if shebang.startswith("#!") else ""
    if not os.access(interpreter, os.X_OK) or not os.path.basename(interpreter).startswith(
        "python"
    ):
        interpreter = sys.executable  # a launcher in another form: the venv running the tests
    hide = (
        "import runpy, sys; "
        "sys.modules.update(dict.fromkeys(['mcap', 'mcap_ros2', 'mcap_ros2.writer'])); "
        "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')"
    )
    result = subprocess.run(
        [interpreter, "-c", hide, mcap_command, str(good), str(tmp_path / "out.mcap")],
        capture_output=True,
        text=True,
        timeout=EXPORT_TIMEOUT_S,
        check=False,
    )
    assert result.returncode == 1, result.stderr
    assert "pip install 'tarvik[mcap]'" in result.stderr
    assert not (tmp_path / "out.mcap").exists()
