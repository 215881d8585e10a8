# SPDX-License-Identifier: MIT
"""The recording file of `bno055 record`, version 1 (docs/record-replay.md), read strictly.

One header line, then one line per step; every line ends with a space, the CRC-32 of the
text before that space in 8 lower-case hex digits, and a line feed:

    BNO055-RECORDING 1 rate=100 chip=a0,fb,32,0f sw=0311 ... started=2026-12-16T17:50:00Z 4c1d2a9e
    0.010012 <92 hex digits: registers 0x08-0x35> <6 hex digits: 0x38-0x3A> 9a0b1c2d

A file that breaks the format is refused at its first bad line, named by its number (from
1) and the byte offset (from 0) where it breaks, as bno055-sim refuses it: a changed or cut
file must never turn into plausible-looking messages.
"""

from __future__ import annotations

import re
import zlib
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import BinaryIO, Callable, Iterator

MAGIC = "BNO055-RECORDING"
VERSION = "1"
# Registers ACC_DATA_X_LSB (0x08) to CALIB_STAT (0x35), and SYS_CLK_STATUS (0x38) to
# SYS_ERR (0x3A).
OUTPUT_FIRST = 0x08
OUTPUT_SIZE = 0x35 - 0x08 + 1
STATUS_FIRST = 0x38
STATUS_SIZE = 0x3A - 0x38 + 1
OFFSET_BLOCK_SIZE = 22
CRC_DIGITS = 8
NS_PER_S = 1_000_000_000
# The recorder writes the time with "%.6f" and the start with "%Y-%m-%dT%H:%M:%SZ".
TIME_TEXT = re.compile(r"(\d+)(?:\.(\d{1,9}))?")
STARTED_FORMAT = "%Y-%m-%dT%H:%M:%SZ"
NO_START_TIME = "-"
NOT_PRINTABLE_ASCII = re.compile(rb"[^\x20-\x7e]")
HEX_DIGITS = re.compile(r"[0-9a-f]*")


class RecordingError(Exception):
    """A file that is not a whole recording: where it breaks and why."""

    def __init__(self, line: int, byte: int, reason: str):
        super().__init__(f"line {line} (byte {byte}): {reason}")
        self.line = line
        self.byte = byte
        self.reason = reason


@dataclass(frozen=True)
class Header:
    rate_hz: float
    chip: tuple[int, int, int, int]  # CHIP_ID, ACC_ID, MAG_ID, GYR_ID
    software: int  # SW_REV_ID, MSB then LSB: 0x0311 is firmware 3.11
    bootloader: int
    opr_mode: int
    pwr_mode: int
    unit_sel: int
    axis_map_config: int
    axis_map_sign: int
    sys_trigger: int
    offsets: bytes
    started: str  # UTC, ISO 8601, or "-" when the recorder had no time

    @property
    def started_ns(self) -> int | None:
        """The start as nanoseconds since the Unix epoch, or None without a start time."""
        if self.started == NO_START_TIME:
            return None
        moment = datetime.strptime(self.started, STARTED_FORMAT).replace(tzinfo=timezone.utc)
        return int(moment.timestamp()) * NS_PER_S

    @property
    def firmware(self) -> str:
        """The firmware version as the datasheet writes it, e.g. 3.11."""
        return f"{self.software >> 8:x}.{self.software & 0xFF:02x}"


@dataclass(frozen=True)
class Step:
    t_ns: int  # since the start of the recording, on the recorder's monotonic clock
    outputs: bytes  # registers 0x08..0x35
    status: bytes  # registers 0x38..0x3A


class _Line:
    """One line being read: its number and where it starts, to name it in errors."""

    def __init__(self, number: int, start: int, text: str):
        self.number = number
        self.start = start
        self.text = text

    def fail(self, column: int, reason: str) -> RecordingError:
        return RecordingError(self.number, self.start + column, reason)


def _hex(line: _Line, column: int, text: str, size: int, what: str) -> bytes:
    """Exactly `size` bytes as 2*size lower-case hex digits (what the recorder writes)."""
    if len(text) != 2 * size:
        raise line.fail(column, f"{what}: {2 * size} hex digits expected, {len(text)} found")
    digits = HEX_DIGITS.match(text).end()
    if digits != len(text):
        raise line.fail(column + digits, f"{what}: not a hex digit")
    return bytes.fromhex(text)


def _checked_body(line: _Line) -> str:
    """The line without its checksum, once the checksum is checked."""
    space = line.text.rfind(" ")
    if space < 0 or len(line.text) - space - 1 != CRC_DIGITS:
        raise line.fail(len(line.text), "no checksum at the end of the line")
    body = line.text[:space]
    stored = _hex(line, space + 1, line.text[space + 1 :], CRC_DIGITS // 2, "checksum")
    if int.from_bytes(stored, "big") != zlib.crc32(body.encode("ascii")):
        raise line.fail(0, "the line was changed (its checksum does not match)")
    return body


def _words(text: str) -> list[tuple[int, str]]:
    """Space-separated words with the column each starts at."""
    return [(match.start(), match.group()) for match in re.finditer(r"[^ ]+", text)]


def _rate(line: _Line, column: int, text: str) -> float:
    try:
        rate = float(text)
    except ValueError:
        rate = float("nan")
    if not rate > 0.0 or rate == float("inf"):
        raise line.fail(column, "rate: not a positive number")
    return rate


def _chip(line: _Line, column: int, text: str) -> tuple[int, int, int, int]:
    parts = text.split(",")
    if len(text) != 11 or len(parts) != 4:
        raise line.fail(column, "chip: four hex bytes separated by commas expected")
    return tuple(_hex(line, column + 3 * i, part, 1, "chip")[0] for i, part in enumerate(parts))


def _started(line: _Line, column: int, text: str) -> str:
    if text != NO_START_TIME:
        try:
            datetime.strptime(text, STARTED_FORMAT)
        except ValueError:
            raise line.fail(column, "started: not a UTC time like 2026-12-16T17:50:00Z") from None
    return text


def _byte_parser(name: str) -> Callable[[_Line, int, str], int]:
    return lambda line, column, text: _hex(line, column, text, 1, name)[0]


# Each header field: its name in the file, the Header member it fills, how it is read.
_HEADER_FIELDS: tuple[tuple[str, str, Callable[[_Line, int, str], object]], ...] = (
    ("rate", "rate_hz", _rate),
    ("chip", "chip", _chip),
    ("sw", "software", lambda line, c, text: int.from_bytes(_hex(line, c, text, 2, "sw"), "big")),
    ("bl", "bootloader", _byte_parser("bl")),
    ("opr_mode", "opr_mode", _byte_parser("opr_mode")),
    ("pwr_mode", "pwr_mode", _byte_parser("pwr_mode")),
    ("unit_sel", "unit_sel", _byte_parser("unit_sel")),
    ("axis_map_config", "axis_map_config", _byte_parser("axis_map_config")),
    ("axis_map_sign", "axis_map_sign", _byte_parser("axis_map_sign")),
    ("sys_trigger", "sys_trigger", _byte_parser("sys_trigger")),
    ("offsets", "offsets", lambda line, c, text: _hex(line, c, text, OFFSET_BLOCK_SIZE, "offsets")),
    ("started", "started", _started),
)
_HEADER_PARSERS = {key: (member, parse) for key, member, parse in _HEADER_FIELDS}


def _header(line: _Line) -> Header:
    if not line.text.startswith(MAGIC + " "):
        raise line.fail(0, f"not a recording (it does not start with {MAGIC})")
    body = _checked_body(line)
    fields = _words(body)
    if len(fields) < 2 or fields[1][1] != VERSION:
        found = fields[1][1] if len(fields) >= 2 else "missing"
        column = fields[1][0] if len(fields) >= 2 else len(body)
        raise line.fail(column, f"recording version {found} (this program reads version {VERSION})")
    values = {}
    for column, word in fields[2:]:
        key, equals, value = word.partition("=")
        if not equals or key not in _HEADER_PARSERS:
            raise line.fail(column, f"unknown header field '{key}'")
        member, parse = _HEADER_PARSERS[key]
        if member in values:
            raise line.fail(column, f"header field '{key}' given twice")
        values[member] = parse(line, column + len(key) + 1, value)
    for key, (member, _) in _HEADER_PARSERS.items():
        if member not in values:
            raise line.fail(len(body), f"header field '{key}' missing")
    return Header(**values)


def _time_ns(line: _Line, text: str) -> int:
    match = TIME_TEXT.fullmatch(text)
    if match is None:
        raise line.fail(0, f"not a time in seconds: '{text[:20]}'")
    whole, fraction = match.group(1), match.group(2) or ""
    return int(whole) * NS_PER_S + int(fraction.ljust(9, "0"))


def _step(line: _Line, previous_ns: int) -> Step:
    body = _checked_body(line)
    fields = _words(body)
    if len(fields) != 3 or " ".join(word for _, word in fields) != body:
        raise line.fail(0, "a step has a time, the output registers and the status registers")
    t_ns = _time_ns(line, fields[0][1])
    if t_ns < previous_ns:
        raise line.fail(0, "the time goes backwards")
    outputs = _hex(line, fields[1][0], fields[1][1], OUTPUT_SIZE, "output registers")
    status = _hex(line, fields[2][0], fields[2][1], STATUS_SIZE, "status registers")
    return Step(t_ns, outputs, status)


class _Lines:
    """The lines of a recording file, read one at a time, checked for a line end and for
    bytes the format never holds, and numbered with their byte offsets."""

    def __init__(self, file: BinaryIO):
        self._file = file
        self.number = 0  # of the last line read
        self.offset = 0  # where the next line starts

    def next(self) -> _Line | None:
        raw = self._file.readline()
        if not raw:
            return None
        self.number += 1
        start = self.offset
        self.offset += len(raw)
        if not raw.endswith(b"\n"):
            raise RecordingError(
                self.number, self.offset, "the line is cut short (the file ends inside it)"
            )
        stray = NOT_PRINTABLE_ASCII.search(raw, 0, len(raw) - 1)
        if stray is not None:
            raise RecordingError(
                self.number, start + stray.start(), "a byte that is not of the format"
            )
        return _Line(self.number, start, raw[:-1].decode("ascii"))


def _steps(lines: _Lines) -> Iterator[Step]:
    previous_ns = 0
    while True:
        line = lines.next()
        if line is None:
            break
        step = _step(line, previous_ns)
        previous_ns = step.t_ns
        yield step
    if lines.number < 2:
        raise RecordingError(lines.number + 1, lines.offset, "the recording holds no step")


def read(file: BinaryIO) -> tuple[Header, Iterator[Step]]:
    """The header of the recording in `file` (opened in binary), and its steps as they are
    read. Raises RecordingError, here or while the steps are read, at the first line that
    is cut short, changed, out of order or not of the format, and at the end of a file
    without a step; OSError when the file cannot be read."""
    lines = _Lines(file)
    first = lines.next()
    if first is None:
        raise RecordingError(1, 0, "the file is empty")
    return _header(first), _steps(lines)
