# SPDX-License-Identifier: MIT
"""Measures tarvik-ros-node against bno055-sim, with a subscriber in this process.

    python ros/bench/bench_node.py [--seconds 10] [--repeats 2] [--faults 3]

(run with the node's venv, as root or with fusermount3; test/run.sh builds that venv). The
subscriber takes all four sensor topics, as a full consumer would. The virtual chip turns
(20, -10, 30 °/s), so every sample differs and is published.

Part 1, side by side in one run (I2C and UART at 100 Hz alternate, `--repeats` times):
imu/data messages per second received against the rate requested, CPU of the node's process
(all its threads, from /proc) per message and as a share of one core, and the latency from
the read (the header stamp, the end of the transfer mapped to ROS time) to the subscriber's
callback. Beside each, the bare module on the same interface: the stamped AllData stream of
tarvik_ext with a callback that only keeps the latency from the read to the callback.

Part 2, what the node survives at 100 Hz, `--faults` times each: the i2c-dev file vanishing
for 2 s (`link off`/`link on`), a spontaneous chip reset, a chip silent for 2 s. For each:
whether imu/data came back with the chip in its mode again, and the longest gap between
two messages around the fault.
"""

import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "test"))

import rclpy
from sensor_msgs.msg import Imu, MagneticField, Temperature

from rig import (
    Listener,
    NodeProcess,
    VirtualChip,
    find_sim,
    keep_dds_local,
    shut_down,
    unique_name,
)

SENSOR_TOPICS = {
    "imu/data": Imu,
    "imu/data_raw": Imu,
    "imu/mag": MagneticField,
    "imu/temp": Temperature,
}
RATE_HZ = 100.0
INTERFACES = ("i2c", "uart")
MOTION = ("--calibrated", "--motion", "20,-10,30")
WARM_UP_MESSAGES = 50
FAULT_HOLD_S = 2.0
RECOVERY_TIMEOUT_S = 60.0
STEADY_BEFORE_FAULT_S = 3.0
OPR_MODE = 0x3D
NDOF = 0x0C
CLOCK_TICKS_PER_S = os.sysconf("SC_CLK_TCK")
FAULTS = (
    ("i2c file vanishes (link off, 2 s)", "link off", "link on"),
    ("chip reset", "reset", None),
    ("chip silent (2 s)", "silent on", "silent off"),
)


def cpu_seconds(pid):
    """User + system CPU time of every thread of `pid` so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS_PER_S


def stamp_ns(message):
    return message.header.stamp.sec * 1_000_000_000 + message.header.stamp.nanosec


class Rig:
    def __init__(self, sim, workdir):
        self.sim = sim
        self.workdir = Path(workdir)
        self._parts = []

    def start(self, rate_hz, interface="i2c"):
        """A chip, the node at `rate_hz` on it, and a listener on imu/data, warmed up."""
        name = unique_name("b")
        chip = VirtualChip(
            self.sim,
            self.workdir / f"{name}-{interface}",
            self.workdir / f"{name}-control",
            MOTION,
            interface,
        )
        self._parts.append(chip)
        node = NodeProcess(
            f"/{name}",
            {"interface": interface, "device": chip.path, "rate": rate_hz},
            self.workdir / f"{name}.log",
        )
        self._parts.append(node)
        listener = Listener(f"/{name}")
        self._parts.append(listener)
        # A full consumer: every sensor topic has a subscriber, so every message is sent.
        for topic, message_type in SENSOR_TOPICS.items():
            listener.subscribe(message_type, topic, depth=5000)
        if not listener.wait_matched(list(SENSOR_TOPICS)) or not listener.wait_for(
            "imu/data", WARM_UP_MESSAGES, 30.0
        ):
            raise RuntimeError(f"the node did not stream:\n{node.output()}")
        return chip, node, listener

    def stop_all(self):
        for part in self._parts:
            if isinstance(part, Listener):
                part.close()
        shut_down(
            [part for part in self._parts if isinstance(part, NodeProcess)],
            [part for part in self._parts if isinstance(part, VirtualChip)],
        )
        self._parts.clear()


def percentiles(latencies_ms):
    ordered = sorted(latencies_ms)
    return statistics.median(ordered), ordered[int(0.99 * (len(ordered) - 1))]


def measure_node(rig, interface, seconds):
    _, node, listener = rig.start(RATE_HZ, interface)
    listener.clear()
    cpu_before, wall_before = cpu_seconds(node.pid), time.monotonic()
    time.sleep(seconds)
    cpu_after, wall_after = cpu_seconds(node.pid), time.monotonic()
    received = listener.received("imu/data")
    rig.stop_all()
    wall = wall_after - wall_before
    cpu = cpu_after - cpu_before
    median, p99 = percentiles((arrival - stamp_ns(m)) / 1e6 for arrival, m in received)
    return {
        "interface": interface,
        "per_second": len(received) / wall,
        "cpu_share": cpu / wall,
        "cpu_ms_per_message": 1000 * cpu / len(received),
        "latency_median_ms": median,
        "latency_p99_ms": p99,
    }


# The same stream through the bare module, with a callback that only keeps the latency from
# the end of the transfer to the callback: the baseline that tells the node's own cost from
# the driver's and the machine's.
MODULE_ALONE = """
import json, sys, time, tarvik, tarvik_ext
interface, device, rate, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
imu = tarvik_ext.open_uart(device) if interface == "uart" else tarvik.BNO055(0x28, device)
if not imu.begin(tarvik.OpMode.NDOF):
    sys.exit("no chip")
latencies = []
def on_reading(reading):
    latencies.append(time.monotonic_ns() - reading.read_end_ns)
tarvik_ext.start_stamped_reading(imu, rate, on_reading)
time.sleep(1.0)
first, cpu, start = len(latencies), time.process_time(), time.monotonic()
time.sleep(seconds)
kept, cpu, wall = latencies[first:], time.process_time() - cpu, time.monotonic() - start
imu.stop_async_reading()
print(json.dumps({"latencies_ns": kept, "cpu": cpu, "wall": wall}))
"""


def measure_module_alone(sim, workdir, interface, seconds):
    name = unique_name("m")
    chip = VirtualChip(
        sim, workdir / f"{name}-{interface}", workdir / f"{name}-control", MOTION, interface
    )
    try:
        result = subprocess.run(
            [sys.executable, "-c", MODULE_ALONE, interface, chip.path, str(RATE_HZ), str(seconds)],
            capture_output=True,
            text=True,
            timeout=seconds + 60,
            check=True,
        )
    finally:
        chip.stop()
    run = json.loads(result.stdout.splitlines()[-1])
    latencies = run["latencies_ns"]
    median, p99 = percentiles(latency / 1e6 for latency in latencies)
    return {
        "per_second": len(latencies) / run["wall"],
        "cpu_share": run["cpu"] / run["wall"],
        "cpu_ms_per_message": 1000 * run["cpu"] / len(latencies),
        "latency_median_ms": median,
        "latency_p99_ms": p99,
    }


def longest_gap_s(received, since_ns):
    arrivals = [arrival for arrival, _ in received if arrival >= since_ns]
    gaps = [later - earlier for earlier, later in itertools.pairwise(arrivals)]
    return max(gaps, default=0) / 1e9


def survive_faults(rig, repeats):
    chip, _, listener = rig.start(RATE_HZ)
    results = {label: [] for label, _, _ in FAULTS}
    for _ in range(repeats):
        for label, fault, repair in FAULTS:
            time.sleep(STEADY_BEFORE_FAULT_S)
            start_ns = time.time_ns() - 100_000_000
            before = listener.count("imu/data")
            chip.command(fault)
            if repair:
                time.sleep(FAULT_HOLD_S)
                chip.command(repair)
            back = listener.wait_for("imu/data", before + WARM_UP_MESSAGES, RECOVERY_TIMEOUT_S)
            restored = back and chip.register(OPR_MODE) == NDOF
            gap = longest_gap_s(listener.received("imu/data"), start_ns)
            results[label].append((restored, gap))
    rig.stop_all()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--faults", type=int, default=3)
    options = parser.parse_args()
    sim = find_sim()
    if sim is None or not os.path.exists("/dev/fuse"):
        sys.exit("needs bno055-sim (TARVIK_SIM) and /dev/fuse")

    load_before = os.getloadavg()[0]
    keep_dds_local()
    rclpy.init()
    with tempfile.TemporaryDirectory(prefix="tarvik-ros-bench-") as workdir:
        rig = Rig(sim, workdir)
        try:
            runs = []
            for _ in range(options.repeats):
                for interface in INTERFACES:
                    run = measure_node(rig, interface, options.seconds)
                    run["alone"] = measure_module_alone(
                        sim, Path(workdir), interface, options.seconds
                    )
                    runs.append(run)
            faults = survive_faults(rig, options.faults) if options.faults else {}
        finally:
            rig.stop_all()
    rclpy.try_shutdown()

    print(
        f"1-minute load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} after; "
        f"{os.cpu_count()} cores"
    )
    print(
        "| interface (100 Hz) | node: messages/s | module alone: readings/s "
        "| node CPU (share of one core) | module alone CPU | node CPU per message "
        "| module alone CPU per reading | node latency median / p99 "
        "| module alone latency median / p99 |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    for run in runs:
        alone = run["alone"]
        print(
            f"| {run['interface']} | {run['per_second']:.1f} | {alone['per_second']:.1f} | "
            f"{100 * run['cpu_share']:.1f} % | {100 * alone['cpu_share']:.1f} % | "
            f"{run['cpu_ms_per_message']:.2f} ms | {alone['cpu_ms_per_message']:.2f} ms | "
            f"{run['latency_median_ms']:.2f} / {run['latency_p99_ms']:.2f} ms | "
            f"{alone['latency_median_ms']:.2f} / {alone['latency_p99_ms']:.2f} ms |"
        )
    print("\n| fault | survived | longest gap in imu/data (each) |")
    print("|---|---|---|")
    for label, outcomes in faults.items():
        survived = sum(1 for restored, _ in outcomes if restored)
        gaps = ", ".join(f"{gap:.2f} s" for _, gap in outcomes)
        print(f"| {label} | {survived} of {len(outcomes)} | {gaps} |")


if __name__ == "__main__":
    main()
