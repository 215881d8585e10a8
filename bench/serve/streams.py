# SPDX-License-Identifier: MIT
"""Reading rate of `bno055 serve` with no event stream open and with ten, measured by
the server's own counter (bno055_readings_total) over the same length of time.

    python3 bench/serve/streams.py [--tool PATH] [--seconds S] [--rounds N] [-- CONNECTION...]

CONNECTION are the tool's options before `serve` (default: --sim). Prints one line per
round and the mean change, in percent, of the rate with ten streams against none.
"""

import argparse
import http.client
import re
import shutil
import signal
import subprocess
import threading
import time

STREAMS = 10
URL = re.compile(r"^bno055 serve: http://\S+?:(\d+)/")


def readings(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    connection.request("GET", "/metrics")
    text = connection.getresponse().read().decode()
    connection.close()
    return float(re.search(r"^bno055_readings_total (\S+)$", text, re.MULTILINE).group(1))


def rate(port, seconds):
    first, started = readings(port), time.monotonic()
    time.sleep(seconds)
    return (readings(port) - first) / (time.monotonic() - started)


def listen(port, stop, counts, index):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    connection.request("GET", "/events")
    response = connection.getresponse()
    while not stop.is_set():
        line = response.readline()
        if not line:
            break
        counts[index] += line.startswith(b"event: reading")
    connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=shutil.which("bno055") or "build/tools/bno055/bno055")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rate", default="50")
    parser.add_argument("connection", nargs="*", default=["--sim"])
    options = parser.parse_args()

    server = subprocess.Popen(
        [options.tool, *options.connection, "serve", "--port", "0", "--rate", options.rate],
        stdout=subprocess.PIPE,
        text=True,
    )
    port = int(URL.match(server.stdout.readline()).group(1))
    time.sleep(2.0)  # the first readings settle
    changes = []
    try:
        for round_number in range(options.rounds):
            alone = rate(port, options.seconds)
            stop = threading.Event()
            counts = [0] * STREAMS
            threads = [
                threading.Thread(target=listen, args=(port, stop, counts, i))
                for i in range(STREAMS)
            ]
            for thread in threads:
                thread.start()
            while not all(counts):
                time.sleep(0.05)
            before, started = list(counts), time.monotonic()
            with_streams = rate(port, options.seconds)
            per_stream = [(c - b) / (time.monotonic() - started) for c, b in zip(counts, before)]
            stop.set()
            for thread in threads:
                thread.join()
            change = 100.0 * (with_streams - alone) / alone
            changes.append(change)
            print(
                f"round {round_number + 1}: alone {alone:.2f} Hz, with {STREAMS} streams "
                f"{with_streams:.2f} Hz ({change:+.2f} %); events per stream "
                f"{min(per_stream):.1f}..{max(per_stream):.1f} /s"
            )
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=20)
    print(
        f"mean change with {STREAMS} streams: {sum(changes) / len(changes):+.2f} % "
        f"(worst {max(changes, key=abs):+.2f} %)"
    )


if __name__ == "__main__":
    main()
