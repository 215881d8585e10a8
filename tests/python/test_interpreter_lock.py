# SPDX-License-Identifier: MIT
"""The interpreter lock around the driver: every method runs its driver call without it, so
a call that waits out a silent chip freezes neither other Python threads nor Ctrl-C; and
callbacks of two devices that stop or drop each other's workers never wait for each other.
Scenarios that would hang when broken run in a child interpreter."""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import tarvik

# Calls that wait out a silent chip: retries, then a reconnection that polls for it.
SLOW_CALLS = {
    "get_temperature": lambda imu: imu.get_temperature(),
    "get_calibration_status": lambda imu: imu.get_calibration_status(),
    "set_axis_remap": lambda imu: imu.set_axis_remap(tarvik.AxisMapConfig.P2),
    "begin": lambda imu: imu.begin(),
}


@pytest.mark.parametrize("call", SLOW_CALLS)
def test_other_threads_run_while_a_call_waits_for_a_silent_chip(chip, call):
    imu = tarvik.BNO055(device=chip.path)
    assert imu.begin()
    chip.command("silent on")
    ticks = []
    finish = threading.Event()

    def ticker():
        while not finish.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    counting = threading.Thread(target=ticker)
    counting.start()
    try:
        time.sleep(0.05)
        began = time.monotonic()
        SLOW_CALLS[call](imu)
        ended = time.monotonic()
    finally:
        finish.set()
        counting.join()
        chip.command("silent off")
    took = ended - began
    assert took > 0.3, f"{call} returned after {took:.3f} s: the chip was not waited for"
    during = [t for t in ticks if began <= t <= ended]
    # The longest pause of the ticker, across the call's start and end.
    stamps = [began, *during, ended]
    longest = max(b - a for a, b in zip(stamps, stamps[1:]))
    assert len(during) >= 10 and longest < took / 2, (
        f"the ticker ran {len(during)} times in {took:.2f} s, longest pause {longest:.2f} s"
    )


def run_child_script(run_python, code, *paths, timeout=60):
    here = str(Path(__file__).parent)
    inherited = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = here if not inherited else os.pathsep.join([here, inherited])
    try:
        result = run_python(code, args=paths, timeout=timeout)
    finally:
        if inherited is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = inherited
    assert result.returncode == 0, result.stderr
    for sign in ["Traceback", "Fatal Python error", "terminate called", "Segmentation"]:
        assert sign not in result.stderr, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


CTRL_C_CHILD = """
import json, os, signal, sys, threading, time
import tarvik

imu = tarvik.BNO055(device=sys.argv[1])
assert imu.begin()
print("ready", flush=True)
sys.stdin.readline()  # the test has silenced the chip
calling = threading.Event()
call_took = []

def slow():
    calling.set()
    began = time.monotonic()
    imu.get_temperature()
    call_took.append(time.monotonic() - began)

sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

worker = threading.Thread(target=slow)
worker.start()
assert calling.wait(10)
threading.Timer(0.2, interrupt).start()
try:
    threading.Event().wait(60)
    latency = None
except KeyboardInterrupt:
    latency = time.monotonic() - sent[0]
worker.join()
print(json.dumps({"latency": latency, "call": call_took[0]}))
"""


def test_ctrl_c_reaches_the_main_thread_while_another_waits_for_a_silent_chip(chip, tmp_path):
    script = tmp_path / "ctrl_c_child.py"
    script.write_text(CTRL_C_CHILD)
    child = subprocess.Popen(
        [sys.executable, str(script), chip.path],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        chip.command("silent on")
        out, err = child.communicate("go\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        chip.command("silent off")
    assert child.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    assert report["latency"] is not None
    assert report["call"] > 0.5, report
    # Handled at once, not when the other thread's call returned.
    assert report["latency"] < report["call"] / 2, report


TWO_DEVICES_PRELUDE = """
import gc, json, sys, threading, time, weakref
import tarvik
from waiting import wait_until

devices = {"one": tarvik.BNO055(device=sys.argv[1]), "other": tarvik.BNO055(device=sys.argv[2])}
assert devices["one"].begin() and devices["other"].begin()
meeting = threading.Barrier(2, timeout=10)
"""


def test_callbacks_of_two_devices_stop_each_others_workers_without_waiting(
    virtual_chip, run_python
):
    one, other = virtual_chip(), virtual_chip()
    body = """
done = {"one": False, "other": False}
def stopping(name, target):
    def callback(data):
        if done[name]:
            return
        done[name] = True
        meeting.wait()   # both are inside their callbacks now
        devices[target].stop_raw_async_reading()
    return callback

assert devices["one"].start_raw_async_reading(200, stopping("one", "other"))
assert devices["other"].start_raw_async_reading(200, stopping("other", "one"))
assert wait_until(lambda: done["one"] and done["other"])
counts = {"one": 0, "other": 0}
def counter(name):
    def count(data):
        counts[name] += 1
    return count
# Started again after a stop from the other device's worker: both read as before.
for name in devices:
    assert devices[name].start_raw_async_reading(200, counter(name))
assert wait_until(lambda: counts["one"] >= 10 and counts["other"] >= 10)
for name in devices:
    devices[name].stop_raw_async_reading()
print(json.dumps({"ok": True}))
"""
    report = run_child_script(run_python, TWO_DEVICES_PRELUDE + body, one.path, other.path)
    assert report == {"ok": True}


def test_callbacks_of_two_devices_dropping_each_other_free_both(virtual_chip, run_python):
    one, other = virtual_chip(), virtual_chip()
    body = """
class Marker:
    def __call__(self, data):
        pass
markers = {"one": Marker(), "other": Marker()}
released = {name: weakref.ref(marker) for name, marker in markers.items()}
done = {"one": False, "other": False}
def dropping(name, target):
    def callback(data):
        if done[name]:
            return
        done[name] = True
        meeting.wait()
        del devices[target]   # the last reference to the other device
    return callback

for name, target in [("one", "other"), ("other", "one")]:
    assert devices[name].start_async_reading(200, markers[name])
assert devices["one"].start_raw_async_reading(200, dropping("one", "other"))
assert devices["other"].start_raw_async_reading(200, dropping("other", "one"))
del markers
assert wait_until(lambda: done["one"] and done["other"] and not devices)
gc.collect()
freed = wait_until(lambda: all(ref() is None for ref in released.values()))
print(json.dumps({"freed": freed}))
"""
    report = run_child_script(run_python, TWO_DEVICES_PRELUDE + body, one.path, other.path)
    assert report == {"freed": True}
