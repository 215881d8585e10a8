# SPDX-License-Identifier: MIT
"""Python callables as callbacks of the three background workers: delivery on the worker
thread, discarded exceptions, lifetimes of the callable, the interpreter lock around start,
stop and destruction. Scenarios that would hang or crash the interpreter when broken run
in a child process, so a fault fails one test instead of the whole run."""

import gc
import json
import os
import threading
import time
import weakref
from pathlib import Path

import pytest
import tarvik
from waiting import wait_until

RATE_HZ = 50

# Printed by a child interpreter that died in native code or let an exception escape.
CRASH_SIGNS = [
    "Traceback",
    "Fatal Python error",
    "FATAL",
    "terminate called",
    "Aborted",
    "Segmentation",
]


class Recorder:
    """A callback that keeps what it was given and on which thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.records = []
        self.threads = set()

    def __call__(self, data):
        with self.lock:
            self.records.append(data)
            self.threads.add(threading.get_ident())

    def count(self):
        with self.lock:
            return len(self.records)


@pytest.fixture
def device(chip):
    imu = tarvik.BNO055(device=chip.path)
    assert imu.begin()
    yield imu
    imu.stop_async_reading()
    imu.stop_raw_async_reading()


def assert_quiet(capfd):
    """Nothing of the bridge's or the worker's error handling reached the streams."""
    captured = capfd.readouterr()
    for text in ["Traceback", "Error", "Reading dropped", "Exception ignored"]:
        assert text not in captured.err
    assert captured.out == ""


def test_async_reading_delivers_all_data_on_a_worker_thread(device, capfd):
    recorder, other = Recorder(), Recorder()
    assert device.start_async_reading(RATE_HZ, recorder) is True
    assert device.start_async_reading(10, other) is False
    assert wait_until(lambda: recorder.count() >= 5)
    device.stop_async_reading()
    delivered = recorder.count()
    time.sleep(0.1)
    assert recorder.count() == delivered  # nothing after the stop returned
    assert other.count() == 0
    assert all(type(r) is tarvik.AllData for r in recorder.records)
    assert threading.get_ident() not in recorder.threads and len(recorder.threads) == 1
    gravity = recorder.records[-1].gravity
    assert gravity.z == pytest.approx(9.8, abs=0.05)
    assert_quiet(capfd)


def test_raw_async_reading_delivers_raw_sensor_data(device, capfd):
    recorder = Recorder()
    assert device.start_raw_async_reading(RATE_HZ, recorder) is True
    assert device.start_raw_async_reading(RATE_HZ, Recorder()) is False
    assert wait_until(lambda: recorder.count() >= 5)
    device.stop_raw_async_reading()
    assert all(type(r) is tarvik.RawSensorData for r in recorder.records)
    assert threading.get_ident() not in recorder.threads
    # Raw, so an uncalibrated part's zero-g offset (up to 80 mg, 0.8 m/s²) and noise are
    # in it; a wrong scale or axis would be off by far more.
    assert recorder.records[-1].accel.z == pytest.approx(9.8, abs=1.0)
    assert_quiet(capfd)


def test_delivered_records_belong_to_the_callback(device):
    recorder = Recorder()
    device.start_async_reading(100, recorder)
    assert wait_until(lambda: recorder.count() >= 3)
    first = recorder.records[0]
    first.accel.x = 1234.5
    first.temp = 99
    assert wait_until(lambda: recorder.count() >= 8)
    device.stop_async_reading()
    assert (first.accel.x, first.temp) == (1234.5, 99)  # later readings did not touch it
    assert all(r.accel.x != 1234.5 for r in recorder.records[1:])
    assert len({id(r) for r in recorder.records}) == len(recorder.records)


@pytest.mark.parametrize(
    "callback",
    [None, 42, lambda: None, lambda data: 1 / 0],
    ids=["none", "not-callable", "no-argument", "raises"],
)
def test_refused_deliveries_are_discarded_and_reading_goes_on(chip, device, capfd, callback):
    chip.command("clear-stats")
    assert device.start_async_reading(RATE_HZ, callback) is True
    time.sleep(0.5)
    device.stop_async_reading()
    # The worker kept reading (a burst is one combined transfer) and nothing was printed.
    assert int(chip.stats()["i2c-combined"]) >= 10
    assert_quiet(capfd)


def test_a_raising_callback_keeps_receiving_at_its_rate(device, capfd):
    calls = []

    def failing(data):
        calls.append(data)
        raise ValueError("refused")

    device.start_async_reading(RATE_HZ, failing)
    time.sleep(1.0)
    device.stop_async_reading()
    assert len(calls) >= RATE_HZ // 2
    assert_quiet(capfd)


def test_thread_local_data_does_not_survive_a_delivery(device):
    local = threading.local()
    found, threads = [], set()

    def callback(data):
        found.append(getattr(local, "mark", None))
        threads.add(threading.get_ident())
        local.mark = len(found)

    device.start_raw_async_reading(100, callback)
    assert wait_until(lambda: len(found) >= 5)
    device.stop_raw_async_reading()
    assert len(threads) == 1  # one worker thread, a fresh interpreter thread state each time
    assert set(found) == {None}


class Callable:
    def __call__(self, data):
        pass


def test_the_callable_lives_until_the_next_start_replaces_it(device):
    callback = Callable()
    alive = weakref.ref(callback)
    assert device.start_async_reading(RATE_HZ, callback)
    del callback
    device.stop_async_reading()
    gc.collect()
    assert alive() is not None  # kept by the stopped worker's slot
    assert device.start_async_reading(RATE_HZ, None)
    assert alive() is None  # released (under the interpreter lock) by the driver's start


def test_a_refused_start_keeps_neither_callable_nor_worker_changed(device):
    first, second = Recorder(), Callable()
    kept, refused = weakref.ref(first), weakref.ref(second)
    assert device.start_raw_async_reading(RATE_HZ, first)
    assert device.start_raw_async_reading(RATE_HZ, second) is False
    del second
    assert refused() is None
    del first
    assert wait_until(lambda: kept().count() >= 3)
    gc.collect()
    assert kept() is not None


def test_destroying_the_device_releases_the_callables(chip):
    imu = tarvik.BNO055(device=chip.path)
    assert imu.begin()
    callbacks = [Callable(), Callable()]
    alive = [weakref.ref(c) for c in callbacks]
    imu.start_async_reading(RATE_HZ, callbacks[0])
    imu.start_raw_async_reading(RATE_HZ, callbacks[1])
    del callbacks
    del imu
    gc.collect()
    assert [a() for a in alive] == [None, None]


def test_a_callback_referring_to_its_device_keeps_it_alive(chip):
    imu = tarvik.BNO055(device=chip.path)
    assert imu.begin()
    imu.start_async_reading(RATE_HZ, lambda data, own=imu: own.get_diagnostics())
    device = weakref.ref(imu)
    del imu
    gc.collect()
    assert device() is not None  # the reference through the driver is invisible to gc
    device().stop_async_reading()
    # Replacing the callback drops the lambda, and with it the last reference: the device
    # (and the worker just started) go away once the call has returned.
    assert device().start_async_reading(RATE_HZ, None) is True
    gc.collect()
    assert device() is None


# --- scenarios in a child interpreter ----------------------------------------------------

CHILD_PRELUDE = """
import gc, json, sys, threading, time, weakref
import tarvik
from waiting import wait_until

def hold_the_interpreter_lock(seconds):
    # Runs Python code without letting other threads in (until the switch interval is
    # set back), so deliveries falling due meanwhile queue up for the lock.
    sys.setswitchinterval(30)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass

imu = tarvik.BNO055(device=sys.argv[1])
assert imu.begin()
"""


def run_child(run_python, chip_path, body, timeout=60, prefix=()):
    result = run_python(CHILD_PRELUDE + body, args=(chip_path,), timeout=timeout, prefix=prefix)
    for sign in CRASH_SIGNS:
        assert sign not in result.stderr, result.stderr
    return result


def child_report(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.fixture
def run_python_here(run_python, monkeypatch):
    """Children find the waiting helper beside this file."""
    inherited = os.environ.get("PYTHONPATH")
    here = str(Path(__file__).parent)
    monkeypatch.setenv("PYTHONPATH", here if not inherited else os.pathsep.join([here, inherited]))
    return run_python


def test_stop_from_inside_the_callback_and_start_again(chip, run_python_here):
    body = """
calls = []
def stopping(data):
    calls.append(threading.get_ident())
    imu.stop_async_reading()  # on the worker itself: clears the flag, does not join

assert imu.start_async_reading(100, stopping)
assert wait_until(lambda: calls)
time.sleep(0.2)
after_stop = len(calls)
again = []
restarted = imu.start_async_reading(100, again.append)
assert wait_until(lambda: len(again) >= 3)
imu.stop_async_reading()
print(json.dumps({"after_stop": after_stop, "restarted": restarted}))
"""
    report = child_report(run_child(run_python_here, chip.path, body))
    assert report == {"after_stop": 1, "restarted": True}


def test_starts_inside_the_callback_release_or_keep_their_callables(chip, run_python_here):
    # The refusal drops the new callable on the worker thread, inside a delivery; the
    # restart after the worker stopped itself runs a new worker, which keeps its callable.
    body = """
class Marker:
    def __init__(self):
        self.calls = 0
    def __call__(self, data):
        self.calls += 1
results, markers = [], []
def restarting(data):
    if results:
        return
    marker = Marker()
    markers.append(weakref.ref(marker))
    results.append(imu.start_async_reading(50, marker))  # this kind runs: refused
    del marker
    imu.stop_async_reading()
    marker = Marker()
    markers.append(weakref.ref(marker))
    results.append(imu.start_async_reading(50, marker))  # stopped itself: a new worker
    del marker

assert imu.start_async_reading(100, restarting)
assert wait_until(lambda: len(results) == 2)
assert wait_until(lambda: markers[1]() is not None and markers[1]().calls >= 3)
refused_released = markers[0]() is None
imu.stop_async_reading()
restarted_kept = markers[1]() is not None
assert imu.start_async_reading(100, None)
imu.stop_async_reading()
print(json.dumps({"results": results, "refused_released": refused_released,
                  "restarted_kept": restarted_kept, "replaced_released": markers[1]() is None}))
"""
    report = child_report(run_child(run_python_here, chip.path, body))
    assert report == {
        "results": [False, True],
        "refused_released": True,
        "restarted_kept": True,
        "replaced_released": True,
    }


def test_callbacks_that_stop_each_others_worker_do_not_hang(chip, run_python_here):
    # Both callbacks are inside a delivery at the same time when each stops the other's
    # worker: neither may wait for the other.
    body = """
inside = threading.Barrier(2, timeout=10)
done = {"all": False, "raw": False}
def stopping(kind, stop_other):
    def callback(data):
        if done[kind]:
            return
        done[kind] = True
        inside.wait()
        stop_other()
    return callback

assert imu.start_async_reading(200, stopping("all", imu.stop_raw_async_reading))
assert imu.start_raw_async_reading(200, stopping("raw", imu.stop_async_reading))
assert wait_until(lambda: done["all"] and done["raw"])
time.sleep(0.2)
counts = {"after": 0}
def count(data):
    counts["after"] += 1
# Both stopped; the threads they left are joined by these starts and stops.
assert imu.start_async_reading(200, count)
assert imu.start_raw_async_reading(200, count)
assert wait_until(lambda: counts["after"] >= 10)
imu.stop_async_reading()
imu.stop_raw_async_reading()
print(json.dumps({"ok": True}))
"""
    assert child_report(run_child(run_python_here, chip.path, body)) == {"ok": True}


def test_a_rate_without_a_period_raises_value_error(device):
    for rate in [0, -1.0, float("nan"), float("inf"), 1e-12]:
        with pytest.raises(ValueError, match="at least 1e-09 Hz"):
            device.start_async_reading(rate, None)
        with pytest.raises(ValueError, match="at least 1e-09 Hz"):
            device.start_raw_async_reading(rate, None)
    assert device.start_raw_async_reading(1e-9, None) is True  # one reading, then a long sleep
    began = time.monotonic()
    device.stop_raw_async_reading()
    assert time.monotonic() - began < 5.0  # the sleep does not delay the stop


def test_start_lets_other_threads_run_while_it_waits(chip, run_python_here):
    # The worker stopped itself and then sleeps inside its callback; the next start has to
    # join it, and the worker needs the interpreter lock to return from the callback.
    body = """
stopped = threading.Event()
def lingering(data):
    if not stopped.is_set():
        imu.stop_async_reading()
        stopped.set()
        time.sleep(0.5)

ticks = [0]
finish = threading.Event()
def ticker():
    while not finish.is_set():
        ticks[0] += 1
        time.sleep(0.001)

assert imu.start_async_reading(100, lingering)
assert stopped.wait(10)
counting = threading.Thread(target=ticker)
counting.start()
before = ticks[0]
began = time.monotonic()
restarted = imu.start_async_reading(100, None)  # in C++ throughout: no switch but its own
took = time.monotonic() - began
during = ticks[0] - before
finish.set()
counting.join()
imu.stop_async_reading()
print(json.dumps({"restarted": restarted, "took": took, "during": during}))
"""
    report = child_report(run_child(run_python_here, chip.path, body))
    assert report["restarted"] is True
    assert report["took"] > 0.2  # it waited for the lingering callback
    assert report["during"] >= 20  # and the other thread ran meanwhile


def test_stop_waits_for_a_worker_that_waits_for_the_interpreter_lock(chip, run_python_here):
    body = """
calls = {"all": 0, "raw": 0}
def counter(kind):
    def count(data):
        calls[kind] += 1
    return count
assert imu.start_async_reading(500, counter("all"))
assert imu.start_raw_async_reading(500, counter("raw"))
assert wait_until(lambda: calls["all"] >= 10 and calls["raw"] >= 10)
hold_the_interpreter_lock(0.05)
imu.stop_async_reading()
imu.stop_raw_async_reading()
sys.setswitchinterval(0.005)
stopped = dict(calls)
time.sleep(0.1)
print(json.dumps({"still": calls == stopped}))
"""
    assert child_report(run_child(run_python_here, chip.path, body)) == {"still": True}


def test_deleting_the_device_with_workers_running(chip, run_python_here):
    body = """
counts = {"all": 0, "raw": 0}
def on_all(data):
    counts["all"] += 1
    sum(range(1000))
def on_raw(data):
    counts["raw"] += 1

class Marker:
    def __call__(self, data):
        pass
marker = Marker()
released = weakref.ref(marker)
assert imu.start_async_reading(200, on_all)
assert imu.start_raw_async_reading(200, on_raw)
assert imu.start_interrupt_driven_reading(-1, marker)  # no such pin: that worker ends itself
del marker
assert wait_until(lambda: counts["all"] >= 20 and counts["raw"] >= 20)
hold_the_interpreter_lock(0.05)  # the workers' next deliveries are now waiting for it
began = time.monotonic()
del imu
took = time.monotonic() - began
sys.setswitchinterval(0.005)
gc.collect()
frozen = dict(counts)
time.sleep(0.2)
print(json.dumps({"took": took, "still": counts == frozen, "released": released() is None}))
"""
    report = child_report(run_child(run_python_here, chip.path, body))
    assert report["still"] is True and report["released"] is True


def test_the_device_may_lose_its_last_reference_inside_its_own_callback(chip, run_python_here):
    body = """
owner = [imu]
device = weakref.ref(imu)
del imu

class Dropping:
    def __init__(self):
        self.calls = 0
    def __call__(self, data):
        self.calls += 1
        if self.calls == 3:
            owner.clear()  # the last reference: the device is destroyed on its own worker

callback = Dropping()
callback_alive = weakref.ref(callback)
assert device().start_async_reading(100, callback)
del callback
assert wait_until(lambda: device() is None)
assert wait_until(lambda: callback_alive() is None)  # released once the worker was joined
print(json.dumps({"ok": True}))
"""
    assert child_report(run_child(run_python_here, chip.path, body)) == {"ok": True}


EXIT_SCENARIOS = {
    "plain": """
imu.start_async_reading(200, lambda data: None)
imu.start_raw_async_reading(200, lambda data: None)
""",
    # The callbacks refer to the device, so it is never freed: its workers outlive the
    # interpreter's shutdown.
    "device-kept-by-callback": """
imu.start_async_reading(500, lambda data: imu.get_diagnostics())
imu.start_raw_async_reading(500, lambda data: imu)
""",
    # Deliveries still running Python code when the interpreter starts to shut down, and
    # a finaliser that lets them have the interpreter lock again during the shutdown.
    "deliveries-in-progress-at-exit": """
class ReleasesTheLockAtShutdown:
    def __del__(self):
        time.sleep(0.05)
finaliser = ReleasesTheLockAtShutdown()
def busy(data, own=imu):
    end = time.monotonic() + 0.02
    while time.monotonic() < end:
        pass
imu.start_async_reading(1000, busy)
imu.start_raw_async_reading(1000, busy)
""",
    # Deliveries that hold the interpreter for a while and release it inside.
    "busy-callbacks": """
def busy(data):
    sum(range(20000))
    time.sleep(0.001)
    sum(range(20000))
imu.start_async_reading(1000, busy)
imu.start_raw_async_reading(1000, busy)
keep = imu
""",
}


# A callback blocked in Python (here on an event nobody sets) when the program ends: the
# exit waits a bounded time, warns, and goes on, whether the device is freed during the
# shutdown or kept alive by its own callback.
BLOCKED_AT_EXIT = {
    "device-freed-at-exit": """
entered = threading.Event()
never = threading.Event()
def blocked(data):
    entered.set()
    never.wait()
imu.start_raw_async_reading(100, blocked)
imu.start_async_reading(100, lambda data: None)
assert entered.wait(10)
""",
    "device-kept-by-callback": """
entered = threading.Event()
never = threading.Event()
def blocked(data, own=imu):
    entered.set()
    never.wait()
imu.start_async_reading(100, blocked)
del imu
assert entered.wait(10)
""",
}


@pytest.mark.parametrize("scenario", BLOCKED_AT_EXIT)
def test_exit_with_a_blocked_callback_warns_and_does_not_hang(chip, run_python_here, scenario):
    began = time.monotonic()
    result = run_child(run_python_here, chip.path, BLOCKED_AT_EXIT[scenario] + "sys.exit(7)\n")
    took = time.monotonic() - began
    assert result.returncode == 7, result.stderr
    assert "RuntimeWarning" in result.stderr and "exiting without waiting for it" in result.stderr
    assert took < 30  # about 2 s of patience plus the child's start-up


@pytest.mark.parametrize("scenario", EXIT_SCENARIOS)
def test_a_program_exiting_with_workers_running_exits_cleanly(chip, run_python_here, scenario):
    body = EXIT_SCENARIOS[scenario] + "time.sleep(0.2)\nsys.exit(7)\n"
    for _ in range(5):
        result = run_child(run_python_here, chip.path, body, timeout=60)
        assert result.returncode == 7, result.stderr


def test_all_three_workers_deliver_together(sim_tool, tmp_path, run_python_here):
    path = str(tmp_path / "i2c-irq")
    prefix = (sim_tool, "run", "--i2c", path, "--gpio", "--gpio-base", "0", "--irq-hz", "50", "--")
    body = """
received = {"all": [], "raw": [], "irq": []}
main = threading.get_ident()
def keeper(kind):
    def keep(data):
        received[kind].append((type(data).__name__, threading.get_ident() != main))
    return keep

assert imu.start_interrupt_driven_reading(17, keeper("irq"))
assert imu.start_async_reading(50, keeper("all"))
assert imu.start_raw_async_reading(50, keeper("raw"))
assert wait_until(lambda: all(len(v) >= 10 for v in received.values()), timeout=20)
imu.stop_interrupt_driven_reading()
imu.stop_async_reading()
imu.stop_raw_async_reading()
count = len(received["irq"])
time.sleep(0.3)
report = {k: sorted(set(v)) for k, v in received.items()}
report["after"] = len(received["irq"]) - count
print(json.dumps(report))
"""
    report = child_report(run_child(run_python_here, path, body, prefix=prefix))
    assert report == {
        "all": [["AllData", True]],
        "raw": [["RawSensorData", True]],
        "irq": [["RawSensorData", True]],
        "after": 0,
    }
