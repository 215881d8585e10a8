#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Costs of the Python module over an i2c-dev file: the 45-byte burst against eight single
reads, and the delivery of background readings to a Python callback.

    bench_python.py [--sim PATH] [--seconds S] [--sets N] [--json FILE]
    bench_python.py --device /dev/i2c-1 [--control SOCKET] ...

Without --device it starts the virtual chip itself (bno055-sim run, with its GPIO tree
and control socket) and runs inside it. With --device it measures that device: a real
chip, or a virtual one whose --control socket is given for transaction counts and the
interrupt latency.

Measured:
  burst vs singles   time and bus transactions per complete set of outputs: one
                     get_all_data() against the eight single getters (six vectors,
                     quaternion, temperature). Goal: the burst at least 5x faster.
  polling delivery   start_async_reading at 100 Hz and 500 Hz with the main thread idle:
                     share of the nominal readings delivered (goal at 500 Hz: >= 99 %),
                     and the spread of the intervals between deliveries (p50, p99).
  delivery latency   time from a rising edge of the chip's INT line (requested on the
                     control socket) to the start of the Python callback of the interrupt
                     worker, edges paced at 100 Hz and 500 Hz (p50, p99). It covers the
                     edge, the 18-byte read and the bridge into the interpreter.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import tarvik

REPO_ROOT = Path(__file__).resolve().parents[2]
IRQ_PIN = 17
SINGLE_GETTERS = [
    "get_accelerometer", "get_magnetometer", "get_gyroscope", "get_euler_angles",
    "get_linear_acceleration", "get_gravity", "get_quaternion", "get_temperature",
]  # fmt: skip


def percentile(values, share):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    index = min(len(ordered) - 1, max(0, round(share * (len(ordered) - 1))))
    return ordered[index]


class Control:
    """One connection to the virtual chip's control socket."""

    def __init__(self, path):
        self.connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.connection.connect(path)
        self.replies = self.connection.makefile("r")

    def command(self, line):
        self.connection.sendall(line.encode() + b"\n")
        reply = self.replies.readline().strip()
        if not (reply == "ok" or reply.startswith("ok ")):
            raise RuntimeError(f"{line!r} -> {reply!r}")
        return reply[3:]

    def transfers(self):
        words = self.command("stats").split()
        stats = dict(zip(words[::2], words[1::2]))
        # A register read is one combined write-then-read transfer; a write a plain one.
        return int(stats["i2c-combined"]) + int(stats["i2c-writes"])


def time_sets(read_set, sets, control):
    before = control.transfers() if control else None
    durations = []
    for _ in range(sets):
        began = time.perf_counter()
        read_set()
        durations.append(time.perf_counter() - began)
    transfers = (control.transfers() - before) / sets if control else None
    return statistics.median(durations), transfers


def bench_burst(imu, sets, control):
    def burst():
        if imu.get_all_data() is None:
            raise RuntimeError("burst read failed")

    getters = [getattr(imu, name) for name in SINGLE_GETTERS]

    def singles():
        for getter in getters:
            if getter() is None:
                raise RuntimeError(f"{getter.__name__} failed")

    burst_time, burst_transfers = time_sets(burst, sets, control)
    singles_time, singles_transfers = time_sets(singles, sets, control)
    return {
        "burst_us": burst_time * 1e6,
        "singles_us": singles_time * 1e6,
        "speedup": singles_time / burst_time,
        "burst_transfers": burst_transfers,
        "singles_transfers": singles_transfers,
    }


def bench_polling(imu, rate_hz, seconds):
    arrivals = []
    imu.start_async_reading(rate_hz, lambda data: arrivals.append(time.perf_counter()))
    began = time.perf_counter()
    time.sleep(seconds)  # the main thread stays idle
    imu.stop_async_reading()
    window = [t for t in arrivals if t - began <= seconds]
    intervals = [(b - a) * 1e3 for a, b in zip(window, window[1:])]
    return {
        "rate_hz": rate_hz,
        "delivered": len(window),
        "nominal": rate_hz * seconds,
        "delivered_percent": 100.0 * len(window) / (rate_hz * seconds),
        "interval_p50_ms": percentile(intervals, 0.50),
        "interval_p99_ms": percentile(intervals, 0.99),
    }


def bench_edge_latency(imu, control, rate_hz, seconds):
    """Edges requested one at a time, each waited for, paced at rate_hz."""
    delivered = threading.Event()
    arrival = [0.0]

    def on_edge(data):
        arrival[0] = time.perf_counter()
        delivered.set()

    if not imu.start_interrupt_driven_reading(IRQ_PIN, on_edge):
        raise RuntimeError("the interrupt worker is already running")
    time.sleep(0.3)  # the worker exports the pin and settles before it waits for edges
    latencies, lost = [], 0
    period = 1.0 / rate_hz
    next_edge = time.perf_counter()
    end = next_edge + seconds
    try:
        while next_edge < end:
            delay = next_edge - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            delivered.clear()
            sent = time.perf_counter()
            control.command("irq")
            if delivered.wait(0.5):
                latencies.append((arrival[0] - sent) * 1e3)
            else:
                lost += 1
            next_edge = max(next_edge + period, time.perf_counter())
    finally:
        imu.stop_interrupt_driven_reading()
    return {
        "rate_hz": rate_hz,
        "edges": len(latencies) + lost,
        "lost": lost,
        "latency_p50_ms": percentile(latencies, 0.50),
        "latency_p99_ms": percentile(latencies, 0.99),
    }


def measure(args):
    imu = tarvik.BNO055(address=args.address, device=args.device)
    if not imu.begin(tarvik.OpMode.NDOF):
        sys.exit(f"no BNO055 at 0x{args.address:02X} on {args.device}")
    control = Control(args.control) if args.control else None
    results = {"burst": bench_burst(imu, args.sets, control)}
    results["polling"] = [bench_polling(imu, rate, args.seconds) for rate in (100, 500)]
    if control and os.path.isdir("/sys/class/gpio"):
        results["edge_latency"] = [
            bench_edge_latency(imu, control, rate, args.seconds) for rate in (100, 500)
        ]
    report(results)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2) + "\n")


def report(results):
    burst = results["burst"]

    def transfers(value):
        return "n/a" if value is None else f"{value:.1f}"

    print("burst vs single reads (per complete set of outputs)")
    print(
        f"  get_all_data()        {burst['burst_us']:9.1f} us  {transfers(burst['burst_transfers'])} transfers"
    )
    print(
        f"  eight single getters  {burst['singles_us']:9.1f} us  {transfers(burst['singles_transfers'])} transfers"
    )
    print(f"  burst is {burst['speedup']:.1f}x faster (goal >= 5x)")
    print("polling delivery, main thread idle")
    for row in results["polling"]:
        print(
            f"  {row['rate_hz']:4d} Hz  {row['delivered']:5d} of {row['nominal']:.0f} delivered "
            f"({row['delivered_percent']:.2f} %)  interval p50 {row['interval_p50_ms']:.3f} ms"
            f"  p99 {row['interval_p99_ms']:.3f} ms"
        )
    for row in results.get("edge_latency", []):
        print(
            f"edge -> callback at {row['rate_hz']} Hz: p50 {row['latency_p50_ms']:.3f} ms  "
            f"p99 {row['latency_p99_ms']:.3f} ms  ({row['edges']} edges, {row['lost']} lost)"
        )


def find_sim(explicit):
    candidates = [explicit, os.environ.get("TARVIK_SIM"), shutil.which("bno055-sim")]
    candidates += [str(p) for p in sorted(REPO_ROOT.glob("build*/tools/bno055-sim/bno055-sim"))]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    sys.exit("bno055-sim not found: build it, pass --sim or set TARVIK_SIM")


def run_inside_virtual_chip(args, forwarded):
    sim = find_sim(args.sim)
    with tempfile.TemporaryDirectory(prefix="tarvik-bench-") as scratch:
        device = os.path.join(scratch, "i2c")
        control = os.path.join(scratch, "control")
        command = [
            sim, "run", "--i2c", device, "--control", control, "--gpio",
            "--gpio-base", "0", "--irq-pin", str(IRQ_PIN), "--",
            sys.executable, __file__, "--device", device, "--control", control, *forwarded,
        ]  # fmt: skip
        return subprocess.run(command, check=False).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--device", help="i2c-dev device (default: start the virtual chip)")
    parser.add_argument("--address", type=lambda t: int(t, 0), default=0x28)
    parser.add_argument("--control", help="control socket of a virtual chip")
    parser.add_argument("--sim", help="bno055-sim to start when no --device is given")
    parser.add_argument("--seconds", type=float, default=5.0, help="per delivery measurement")
    parser.add_argument("--sets", type=int, default=500, help="sets of outputs per read style")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    if args.device is None:
        forwarded = ["--seconds", str(args.seconds), "--sets", str(args.sets)]
        if args.json:
            forwarded += ["--json", os.path.abspath(args.json)]
        return run_inside_virtual_chip(args, forwarded)
    measure(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
