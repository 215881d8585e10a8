# SPDX-License-Identifier: MIT
"""`bno055 serve` over plain HTTP: DNS-rebinding and cross-site refusals, bad requests that
leave the server running, the event stream, /metrics and its failure counter, and ten
event streams beside one reading worker."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families
from serve_support import wait_for


def test_requests_naming_another_host_or_origin_are_refused(serve):
    server = serve(["--sim"])
    port = server.port
    cases = [
        # (headers, expected status)
        ({"Host": f"127.0.0.1:{port}"}, 200),
        ({"Host": f"localhost:{port}"}, 200),
        ({"Host": f"[::1]:{port}"}, 200),
        ({"Host": f"127.0.0.1:{port}", "Origin": f"http://127.0.0.1:{port}"}, 200),
        # A name of the attacker's that resolves to this machine (DNS rebinding).
        ({"Host": f"attacker.example:{port}"}, 421),
        ({"Host": f"127.0.0.1:{port + 1}"}, 421),
        ({"Host": "127.0.0.1"}, 421),
        # A page of another site that posts here.
        ({"Host": f"127.0.0.1:{port}", "Origin": "http://attacker.example"}, 403),
        ({"Host": f"127.0.0.1:{port}", "Origin": f"https://127.0.0.1:{port}"}, 403),
        ({"Host": f"127.0.0.1:{port}", "Origin": "null"}, 403),
    ]
    for headers, expected in cases:
        status, body = server.get("/", headers=headers)
        assert status == expected, (headers, body)
        if expected != 200:
            assert json.loads(body)["error"]


def test_bad_requests_get_a_short_reason_and_the_server_keeps_running(serve, tmp_path):
    server = serve(["--sim"], "--calibration-file", str(tmp_path / "missing.cal"))
    cases = [
        ("GET", "/no/such/page", None, 404),
        ("GET", "/api/reset", None, 405),
        ("DELETE", "/", None, 405),
        ("POST", "/api/mode", b"WARP", 400),
        ("POST", "/api/placement", b"P9", 400),
        ("POST", "/api/mode", b"x" * 100000, 413),
        # The calibration file given at start does not exist yet: refused, said why.
        ("POST", "/api/calibration/load", None, 500),
    ]
    for method, path, body, expected in cases:
        status, text = server.request(method, path, body=body)
        assert status == expected, (method, path, text)
        reason = json.loads(text)["error"]
        assert 0 < len(reason) < 200
    # A request that is not HTTP at all.
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    connection.connect()
    connection.sock.sendall(b"\x16\x03\x01garbage\r\n\r\n")
    connection.sock.recv(4096)
    connection.close()
    assert server.get("/")[0] == 200
    assert server.process.poll() is None


def test_actions_change_the_chip_on_loopback_without_a_token(serve, tmp_path):
    server = serve(["--sim"], "--calibration-file", str(tmp_path / "imu.cal"))
    status, text = server.request("POST", "/api/mode", body=b"IMU")
    assert status == 200, text
    status, text = server.request("POST", "/api/placement", body=b"P3")
    assert status == 200, text

    def health_shows_them():
        event = next_event(server, "health")
        return event["mode"] == "IMU" and event["placement"] == "P3"

    wait_for(health_shows_them, 10, what="the health event to show IMU and P3")
    status, text = server.request("POST", "/api/calibration/save")
    assert status == 200, text
    assert (tmp_path / "imu.cal").stat().st_size == 22
    status, text = server.request("POST", "/api/calibration/load")
    assert status == 200, text


def open_stream(server):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
    connection.request("GET", "/events")
    response = connection.getresponse()
    assert response.status == 200
    assert response.getheader("Content-Type").startswith("text/event-stream")
    return connection, response


def events(response):
    """Yields (name, data) of each event of a stream."""
    name, data = None, None
    while True:
        line = response.readline()
        if not line:
            return
        line = line.decode().rstrip("\n")
        if line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            data = json.loads(line[6:])
        elif line == "" and name:
            yield name, data
            name, data = None, None


def next_event(server, wanted):
    connection, response = open_stream(server)
    try:
        for name, data in events(response):
            if name == wanted:
                return data
    finally:
        connection.close()
    return None


def test_the_event_stream_carries_readings_and_health(serve):
    server = serve(["--sim"], "--rate", "50")
    connection, response = open_stream(server)
    readings, health = [], []
    started = time.monotonic()
    for name, data in events(response):
        (readings if name == "reading" else health).append(data)
        if time.monotonic() - started > 2.0:
            break
    connection.close()
    assert health and readings
    seqs = [r["seq"] for r in readings]
    assert seqs == sorted(set(seqs))
    first = readings[0]
    assert set(first) >= {"seq", "t", "quat", "euler", "accel", "gyro", "calib", "temp"}
    # The --sim chip is a real part, not yet calibrated: its zero-g offset (up to 80 mg,
    # 0.8 m/s²) and noise are in the raw reading; a wrong scale or axis is off by far more.
    assert first["accel"]["z"] == pytest.approx(9.81, abs=1.0)
    assert set(health[0]) >= {
        "rate", "read_failures", "reconnections", "resets", "frozen_outputs", "stale"
    }


def metrics(server):
    status, text = server.get("/metrics")
    assert status == 200
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            samples[key] = sample.value
    return samples


def read_failures(server):
    return metrics(server)[("bno055_failures_total", (("direction", "read"),))]


def test_metrics_parse_and_count_exactly_the_injected_failures(chip, serve):
    sim = chip("--motion", "0,0,10")
    server = serve(["--i2c", sim.i2c])
    wait_for(lambda: metrics(server)[("bno055_up", ())] == 1, 20, what="bno055_up 1")
    samples = metrics(server)
    for name in (
        "bno055_readings_total",
        "bno055_reconnections_total",
        "bno055_resets_detected_total",
        "bno055_frozen_outputs_total",
        "bno055_reading_rate_hertz",
        "bno055_temperature_celsius",
    ):
        assert (name, ()) in samples, name
    for sensor in ("sys", "gyro", "accel", "mag"):
        assert 0 <= samples[("bno055_calibration_level", (("sensor", sensor),))] <= 3
    assert (("bno055_failures_total", (("direction", "write"),))) in samples

    before = read_failures(server)
    injected_before = int(sim.command("counts").split()[1])
    sim.command("fail 3 nak reads")
    wait_for(
        lambda: int(sim.command("counts").split()[1]) == injected_before + 3,
        20,
        what="the three failures to be spent",
    )
    wait_for(lambda: read_failures(server) >= before + 3, 20, what="the counter to rise")
    time.sleep(1.5)  # a counter that rose by more would show by now
    assert read_failures(server) == before + 3
    assert metrics(server)[("bno055_reconnections_total", ())] == 0


def achieved_rate(server, seconds):
    """Readings per second over `seconds`, from the server's own counter."""
    first = metrics(server)[("bno055_readings_total", ())]
    started = time.monotonic()
    time.sleep(seconds)
    last = metrics(server)[("bno055_readings_total", ())]
    return (last - first) / (time.monotonic() - started)


def test_ten_event_streams_leave_the_reading_rate_alone(chip, serve):
    sim = chip("--motion", "0,0,10")
    server = serve(["--i2c", sim.i2c], "--rate", "50")
    wait_for(lambda: metrics(server)[("bno055_up", ())] == 1, 20, what="bno055_up 1")
    alone = achieved_rate(server, 4.0)

    counts = [0] * 10
    stop = threading.Event()

    def listen(index):
        connection, response = open_stream(server)
        for name, _ in events(response):
            counts[index] += name == "reading"
            if stop.is_set():
                break
        connection.close()

    threads = [threading.Thread(target=listen, args=(i,)) for i in range(10)]
    for thread in threads:
        thread.start()
    wait_for(lambda: all(counts), 20, what="every stream's first reading")
    started = time.monotonic()
    counted = list(counts)
    with_ten = achieved_rate(server, 4.0)
    per_stream = [(now - then) / (time.monotonic() - started) for now, then in zip(counts, counted)]
    stop.set()
    for thread in threads:
        thread.join(timeout=20)
    # Speed goals are measured in the benchmark (tools/bno055/README.md); here only what
    # no machine excuses: one worker for all, every stream served, none above ~50/s.
    assert with_ten >= 0.9 * alone, (alone, with_ten)
    assert all(rate > 10 for rate in per_stream), per_stream
    assert all(rate <= 55 for rate in per_stream), per_stream


NETNS_CHECK = r"""
import json, re, subprocess, sys, urllib.request, urllib.error
tool, address = sys.argv[1], sys.argv[2]
# A non-loopback address on an interface of the namespace: a dummy one where the kernel
# has them, else on lo itself (the address is still not a loopback address).
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
device = "lo"
if subprocess.run(["ip", "link", "add", "serve0", "type", "dummy"],
                  capture_output=True).returncode == 0:
    device = "serve0"
    subprocess.run(["ip", "link", "set", "serve0", "up"], check=True)
subprocess.run(["ip", "addr", "add", address + "/32", "dev", device], check=True)
server = subprocess.Popen([tool, "--sim", "serve", "--bind", address, "--port", "8055"],
                          stdout=subprocess.PIPE, text=True)
line = server.stdout.readline()
token = re.search(r"#token=([0-9a-f]+)", line).group(1)
def ask(method, path, headers):
    request = urllib.request.Request(f"http://{address}:8055{path}", method=method,
                                     data=b"" if method == "POST" else None, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code
print(json.dumps({
    "url": line.split()[2],
    "metrics": ask("GET", "/metrics", {}),
    "without": ask("POST", "/api/calibration/save", {}),
    "wrong": ask("POST", "/api/calibration/save", {"X-Bno055-Token": "0" * 32}),
    "with": ask("POST", "/api/placement", {"X-Bno055-Token": token}),
}))
server.terminate()
server.wait()
"""


def test_bound_to_a_network_address_actions_need_the_token(tool):
    """On an address of a private network namespace's own interface, as on a LAN."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"], check=False).returncode:
        pytest.skip("needs root and network namespaces (unshare -n)")
    if shutil.which("ip") is None:
        pytest.skip("needs ip (iproute2)")
    result = subprocess.run(
        ["unshare", "-n", sys.executable, "-c", NETNS_CHECK, tool, "10.254.254.1"],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    answers = json.loads(result.stdout.strip().splitlines()[-1])
    assert answers["url"].startswith("http://10.254.254.1:8055/#token=")
    assert answers["metrics"] == 200
    assert answers["without"] == 403
    assert answers["wrong"] == 403
    # /api/placement with no body is a bad request, but it got past the token.
    assert answers["with"] == 400
