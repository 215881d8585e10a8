# SPDX-License-Identifier: MIT
"""A link that is gone while three workers run: each failure is reported, but a repeated
message is written once and then with its count at most once a second, instead of the
thousands of lines a second that every failed attempt of every worker would give."""

import json
import os
from pathlib import Path

FLOOD_SECONDS = 4

# Runs under `bno055-sim run --gpio`, so the interrupt worker waits on a real value file.
BODY = """
import json, os, socket, sys, time
import tarvik
from waiting import wait_until

imu = tarvik.BNO055(device=sys.argv[1])
assert imu.begin()

def control(line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(sys.argv[2])
        connection.sendall(line.encode() + b"\\n")
        assert connection.recv(4096).startswith(b"ok")

counts = {"all": 0, "raw": 0, "irq": 0}
def counter(kind):
    def count(data):
        counts[kind] += 1
    return count

assert imu.start_interrupt_driven_reading(17, counter("irq"))
assert imu.start_async_reading(200, counter("all"))
assert imu.start_raw_async_reading(200, counter("raw"))
assert wait_until(lambda: all(n >= 10 for n in counts.values()), timeout=20)
os.write(2, b"=== link off\\n")
control("link off")
time.sleep(float(sys.argv[3]))
os.write(2, b"=== link on\\n")
control("link on")
at_return = dict(counts)
resumed = wait_until(lambda: counts["all"] >= at_return["all"] + 10, timeout=20)
imu.stop_interrupt_driven_reading()
imu.stop_async_reading()
imu.stop_raw_async_reading()
print(json.dumps({"resumed": resumed}))
"""


def test_a_link_gone_for_four_seconds_gives_a_few_lines_a_second(
    sim_tool, tmp_path, run_python, monkeypatch
):
    here, inherited = str(Path(__file__).parent), os.environ.get("PYTHONPATH")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [here, inherited])))
    path = str(tmp_path / "i2c-flood")
    control = str(tmp_path / "control-flood")
    # GPIO 17 as kernels before 6.6 number the lines (chip base 0).
    gpio = ("--gpio", "--gpio-base", "0", "--irq-hz", "50")
    prefix = (sim_tool, "run", "--i2c", path, "--control", control, *gpio)
    result = run_python(
        BODY, prefix=(*prefix, "--"), args=(path, control, str(FLOOD_SECONDS)), timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.strip().splitlines()[-1]) == {"resumed": True}
    lines = result.stderr.splitlines()
    during = lines[lines.index("=== link off") + 1 : lines.index("=== link on")]
    driver_lines = [line for line in during if line.startswith("[tarvik::BNO055] ")]
    assert len(driver_lines) > 3  # the failures are reported
    assert len(driver_lines) < 100, "\n".join(driver_lines[:40])
    assert any("(repeated " in line for line in driver_lines), "\n".join(driver_lines)
    assert any("Async burst read failed" in line for line in driver_lines)
