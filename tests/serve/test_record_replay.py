# SPDX-License-Identifier: MIT
"""bno055 record and bno055-sim --replay: the file format (read here independently of the
programs), record -> replay -> record, a replay read through `bno055 stream`, files that
are cut short or changed, a full disk and Ctrl-C."""

import resource
import signal
import struct
import subprocess
import time
import zlib

import pytest

RATE_HZ = 50.0
PERIOD_S = 1.0 / RATE_HZ
# How late a read may come on a busy machine, beyond the period the format allows.
LATENESS_S = 0.1
OUTPUT_FIRST = 0x08
QUATERNION = 0x20
ACCELERATION = 0x08
HEADER_KEYS = {
    "rate",
    "chip",
    "sw",
    "bl",
    "opr_mode",
    "pwr_mode",
    "unit_sel",
    "axis_map_config",
    "axis_map_sign",
    "sys_trigger",
    "offsets",
    "started",
}


def checked(line):
    body, crc = line.rsplit(" ", 1)
    assert int(crc, 16) == zlib.crc32(body.encode()), line
    return body


def parse_recording(path):
    """(header dict, [(t, outputs 0x08..0x35, status 0x38..0x3A)]) of a whole recording."""
    text = path.read_bytes().decode("ascii")
    assert text.endswith("\n")
    lines = text[:-1].split("\n")
    fields = checked(lines[0]).split(" ")
    assert fields[:2] == ["BNO055-RECORDING", "1"]
    header = dict(field.split("=", 1) for field in fields[2:])
    assert set(header) == HEADER_KEYS
    steps = []
    for line in lines[1:]:
        t, outputs, status = checked(line).split(" ")
        steps.append((float(t), bytes.fromhex(outputs), bytes.fromhex(status)))
        assert len(steps[-1][1]) == 0x35 - 0x08 + 1 and len(steps[-1][2]) == 3
    times = [step[0] for step in steps]
    assert times == sorted(times)
    return header, steps


def words(outputs, register, count):
    return struct.unpack_from(f"<{count}h", outputs, register - OUTPUT_FIRST)


def record(run_tool, connection, path, seconds):
    result = run_tool(
        *connection, "record", str(path), "--duration", str(seconds), "--rate", f"{RATE_HZ:g}"
    )
    assert result.returncode == 0, result.stderr
    assert "records in" in result.stderr
    return parse_recording(path)


def match_in_time(recorded, observed, same):
    """Finds each observed (t, value) in the recording (`same(step, value)` says whether a
    step holds it) and returns the recorded index and recorded time minus observed time of
    each."""
    matches = []
    for t, value in observed:
        indices = [index for index, step in enumerate(recorded) if same(step, value)]
        assert indices, f"a value at t={t} that the recording does not hold"
        matches.append((indices[0], recorded[indices[0]][0] - t))
    return matches


def assert_played_at_recorded_times(matches):
    indices = [index for index, _ in matches]
    assert indices == sorted(indices), "the replay went backwards"
    offsets = [offset for _, offset in matches]
    # One recorded step lasts one period; reads come a little late on a busy machine.
    assert max(offsets) - min(offsets) <= PERIOD_S + LATENESS_S, offsets


@pytest.fixture
def moving_recording(chip, run_tool, tmp_path):
    sim = chip("--motion", "7,-5,30")
    path = tmp_path / "moving.bno055rec"
    header, steps = record(run_tool, ["--i2c", sim.i2c], path, 4)
    return path, header, steps


def test_record_then_replay_then_record_again_gives_the_same_images(
    chip, run_tool, tmp_path, moving_recording
):
    path, header, steps = moving_recording
    assert header["chip"] == "a0,fb,32,0f"
    assert header["opr_mode"] == "0c"  # NDOF, as the tool starts the chip
    assert 150 <= len(steps) <= 200
    # The chip moved: hardly two steps alike.
    assert len({step[1] for step in steps}) > 0.9 * len(steps)

    replay = chip("--replay", str(path))
    again_header, again = record(run_tool, ["--i2c", replay.i2c], tmp_path / "again.rec", 2)
    for key in (
        "opr_mode",
        "pwr_mode",
        "unit_sel",
        "axis_map_config",
        "axis_map_sign",
        "offsets",
        "chip",
        "sw",
        "bl",
    ):
        assert again_header[key] == header[key], key
    matches = match_in_time(
        steps, [(t, (o, s)) for t, o, s in again], lambda step, value: step[1:] == value
    )
    assert_played_at_recorded_times(matches)


def test_a_replay_read_through_bno055_stream_gives_the_recorded_values_in_time(
    chip, run_tool, moving_recording
):
    path, _, steps = moving_recording
    replay = chip("--replay", str(path))
    result = run_tool(
        "--i2c",
        replay.i2c,
        "stream",
        "--rate",
        f"{RATE_HZ:g}",
        "--duration",
        "2",
        "--format",
        "csv",
        "--fields",
        "quat,accel",
    )
    assert result.returncode == 0, result.stderr
    rows = [line.split(",") for line in result.stdout.splitlines()[1:]]
    assert len(rows) >= 50

    def decoded(step):
        # Datasheet encodings: quaternion 2^-14, acceleration 0.01 m/s².
        quat = [v / 16384.0 for v in words(step[1], QUATERNION, 4)]
        accel = [v / 100.0 for v in words(step[1], ACCELERATION, 3)]
        return quat + accel

    def same(step, values):
        # The stream prints six significant digits of the driver's floats.
        return all(abs(a - b) <= 1e-4 for a, b in zip(decoded(step), values))

    observed = [(float(row[0]), [float(v) for v in row[2:]]) for row in rows]
    assert_played_at_recorded_times(match_in_time(steps, observed, same))


def replay_refusal(sim_tool, path, tmp_path):
    result = subprocess.run(
        [sim_tool, "serve", "--i2c", str(tmp_path / "i2c"), "--replay", str(path)],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert result.returncode == 1
    return result.stderr.strip()


def test_files_cut_short_or_changed_are_refused_where_they_break(
    sim_tool, tmp_path, moving_recording
):
    path, _, _ = moving_recording
    data = path.read_bytes()
    starts = [0] + [i + 1 for i, byte in enumerate(data) if byte == ord("\n")]
    bad = tmp_path / "bad.rec"

    # Cut inside line 5: refused at line 5, at the byte where the file ends.
    cut = starts[4] + 40
    bad.write_bytes(data[:cut])
    assert f"line 5 (byte {cut}): the line is cut short" in replay_refusal(sim_tool, bad, tmp_path)

    # One digit of line 3 changed: its checksum no longer matches.
    changed = bytearray(data)
    position = starts[2] + 20
    changed[position] = ord("0") if changed[position] != ord("0") else ord("1")
    bad.write_bytes(bytes(changed))
    message = replay_refusal(sim_tool, bad, tmp_path)
    assert f"line 3 (byte {starts[2]}): the line was changed" in message

    cases = [
        (b"", "line 1 (byte 0): the file is empty"),
        (b"hello\n", "line 1 (byte 0): not a recording"),
        (data[: starts[1]], f"line 2 (byte {starts[1]}): the recording holds no step"),
    ]
    for content, expected in cases:
        bad.write_bytes(content)
        assert expected in replay_refusal(sim_tool, bad, tmp_path)
    assert not (tmp_path / "i2c").exists()


def test_a_full_disk_ends_the_recording_with_an_error_and_whole_records(tool, tmp_path):
    path = tmp_path / "full.rec"
    limit = 6000

    def small_disk():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    result = subprocess.run(
        [tool, "--sim", "record", str(path), "--rate", "100", "--duration", "10"],
        capture_output=True,
        text=True,
        timeout=60,
        preexec_fn=small_disk,
        check=False,
    )
    assert result.returncode == 9, result.stderr
    _, steps = parse_recording(path)
    assert path.stat().st_size <= limit
    assert f"ends after {len(steps)} records" in result.stderr


def test_ctrl_c_ends_a_recording_cleanly(tool, tmp_path):
    path = tmp_path / "interrupted.rec"
    process = subprocess.Popen(
        [tool, "--sim", "record", str(path), "--rate", "50"], stderr=subprocess.PIPE, text=True
    )
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (not path.exists() or path.stat().st_size < 2000):
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 0, stderr
    _, steps = parse_recording(path)
    assert f"{len(steps)} records in" in stderr
