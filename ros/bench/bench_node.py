"""Measures tarvik-ros-node against bno055-sim, with a subscriber in this process.

    python ros/bench/bench_node.py [--seconds 10] [--repeats 2] [--faults 3]

(run with the node's venv, as root or with fusermount3; test/run.sh builds that venv). The
subscriber takes all four sensor topics, as a full consumer would.

Part 1, side by side in one run (100 Hz and 200 Hz alternate, `--repeats` times): imu/data
messages per second received against the rate requested, CPU of the node's process (all
its threads, from /proc) per 100 messages and as a share of one core, and the latency from
the read (the header stamp, taken right after the read) to the subscriber's callback.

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
RATES_HZ = (100.0, 200.0)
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

    def start(self, rate_hz):
        """A chip, the node at `rate_hz` on it, and a listener on imu/data, warmed up."""
        name = unique_name("b")
        chip = VirtualChip(
            self.sim,
            self.workdir / f"{name}-i2c",
            self.workdir / f"{name}-control",
            ["--calibrated"],
        )
        self._parts.append(chip)
        node = NodeProcess(
            f"/{name}",
            {"device": chip.path, "rate": rate_hz},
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


def measure_rate(rig, rate_hz, seconds):
    _, node, listener = rig.start(rate_hz)
    listener.clear()
    cpu_before, wall_before = cpu_seconds(node.pid), time.monotonic()
    time.sleep(seconds)
    cpu_after, wall_after = cpu_seconds(node.pid), time.monotonic()
    received = listener.received("imu/data")
    rig.stop_all()
    wall = wall_after - wall_before
    cpu = cpu_after - cpu_before
    latencies_ms = sorted((arrival - stamp_ns(m)) / 1e6 for arrival, m in received)
    return {
        "rate": rate_hz,
        "per_second": len(received) / wall,
        "cpu_share": cpu / wall,
        "cpu_ms_per_100": 1000 * cpu / len(received) * 100,
        "latency_median_ms": statistics.median(latencies_ms),
        "latency_p99_ms": latencies_ms[int(0.99 * (len(latencies_ms) - 1))],
    }


# The same AllData stream through the bare module, with a callback that only counts: the
# baseline that tells the node's own cost from the driver's and the machine's.
MODULE_ALONE = """
import json, sys, time, tarvik
device, rate, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
imu = tarvik.BNO055(0x28, device)
if not imu.begin(tarvik.OpMode.NDOF):
    sys.exit("no chip")
count = [0]
def on_reading(data):
    count[0] += 1
imu.start_async_reading(rate, on_reading)
time.sleep(1.0)
first, cpu, start = count[0], time.process_time(), time.monotonic()
time.sleep(seconds)
readings, cpu, wall = count[0] - first, time.process_time() - cpu, time.monotonic() - start
imu.stop_async_reading()
print(json.dumps({"readings": readings, "cpu": cpu, "wall": wall}))
"""


def measure_module_alone(sim, workdir, rate_hz, seconds):
    name = unique_name("m")
    chip = VirtualChip(sim, workdir / f"{name}-i2c", workdir / f"{name}-control", ["--calibrated"])
    try:
        result = subprocess.run(
            [sys.executable, "-c", MODULE_ALONE, chip.path, str(rate_hz), str(seconds)],
            capture_output=True,
            text=True,
            timeout=seconds + 60,
            check=True,
        )
    finally:
        chip.stop()
    run = json.loads(result.stdout.splitlines()[-1])
    return {"per_second": run["readings"] / run["wall"], "cpu_share": run["cpu"] / run["wall"]}


def longest_gap_s(received, since_ns):
    arrivals = [arrival for arrival, _ in received if arrival >= since_ns]
    gaps = [later - earlier for earlier, later in itertools.pairwise(arrivals)]
    return max(gaps, default=0) / 1e9


def survive_faults(rig, repeats):
    chip, _, listener = rig.start(100.0)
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
                for rate in RATES_HZ:
                    run = measure_rate(rig, rate, options.seconds)
                    run["alone"] = measure_module_alone(sim, Path(workdir), rate, options.seconds)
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
        "| requested | node: messages/s | node: received / requested "
        "| module alone: readings / requested | node CPU (share of one core) "
        "| module alone CPU | node CPU per 100 messages | latency median | latency p99 |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    for run in runs:
        alone = run["alone"]
        print(
            f"| {run['rate']:.0f} Hz | {run['per_second']:.1f} | "
            f"{run['per_second'] / run['rate']:.3f} | {alone['per_second'] / run['rate']:.3f} | "
            f"{100 * run['cpu_share']:.1f} % | {100 * alone['cpu_share']:.1f} % | "
            f"{run['cpu_ms_per_100']:.1f} ms | {run['latency_median_ms']:.2f} ms | "
            f"{run['latency_p99_ms']:.2f} ms |"
        )
    by_rate = {rate: [r for r in runs if r["rate"] == rate] for rate in RATES_HZ}
    low, high = (statistics.mean(r["cpu_share"] for r in by_rate[rate]) for rate in RATES_HZ)
    print(f"\nCPU at 200 Hz / CPU at 100 Hz: {high / low:.2f}")
    print("\n| fault | survived | longest gap in imu/data (each) |")
    print("|---|---|---|")
    for label, outcomes in faults.items():
        survived = sum(1 for restored, _ in outcomes if restored)
        gaps = ", ".join(f"{gap:.2f} s" for _, gap in outcomes)
        print(f"| {label} | {survived} of {len(outcomes)} | {gaps} |")


if __name__ == "__main__":
    main()
