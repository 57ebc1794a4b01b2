#!/usr/bin/env python3
"""WebSocket upgrades reset by their clients, from many threads at once, against the real server.

Starts the built kelmor_server on a fresh data folder (HOME and the XDG folders in a temporary
folder, its own free API, control and discovery ports). Each client thread opens
`GET /ws?deviceId=d<N>&role=pos` with a valid upgrade head, waits for the 101, waits 0-10 ms
more and resets the connection (SO_LINGER 0), over and over, while another thread checks that
"/health" answers every half second. The connection may be handed from one thread of the server
to the next at any point of that, and the peer vanishing there must not matter.

It fails when the server ends, a sanitizer reports, "/health" goes unanswered (during the run or
after it), or no upgrade was ever accepted. The suite runs 8 threads for 30 s; the long run is

    scripts/ws_reset_storm.py --server build/bin/kelmor_server --threads 24 --seconds 600
"""

import argparse
import base64
import os
import random
import resource
import shutil
import socket
import struct
import sys
import threading
import time

from server_process import (HOST, ServerHome, free_port, health, rss_mb, sanitizer_report,
                            stop_gracefully, wait_until_serving)



def attached(port):
    """The terminals the hub holds, from "/metrics"; None when it did not answer."""
    try:
        with socket.create_connection((HOST, port), timeout=5) as sock:
            sock.settimeout(5)
            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    for line in data.decode("utf-8", "replace").splitlines():
        if line.startswith("kelmor_connections "):
            return int(float(line.split()[1]))
    return None


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def upgrade_head(device, key):
    return (f"GET /ws?deviceId={device}&role=pos HTTP/1.1\r\nHost: {HOST}\r\n"
            f"X-Device-Id: {device}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.upgrades = 0
        self.refused = 0
        self.unanswered = 0
        self.health_checks = 0
        self.failures = []

    def add(self, name):
        with self.lock:
            setattr(self, name, getattr(self, name) + 1)

    def fail(self, what):
        with self.lock:
            if len(self.failures) < 20:
                self.failures.append(what)


def storm_client(host, port, number, seed, counts, stop):
    rng = random.Random(seed)
    linger = struct.pack("ii", 1, 0)
    while not stop.is_set():
        device = f"d{number * 100000 + rng.randrange(100000)}"
        key = base64.b64encode(rng.randbytes(16)).decode()
        try:
            sock = socket.create_connection((host, port), timeout=5)
        except OSError:
            counts.add("unanswered")
            time.sleep(0.01)
            continue
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            sock.sendall(upgrade_head(device, key))
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
            if answer.startswith(b"HTTP/1.1 101"):
                counts.add("upgrades")
                time.sleep(rng.uniform(0, 0.010))
            elif answer:
                counts.add("refused")
            else:
                counts.add("unanswered")
        except OSError:
            counts.add("unanswered")
        finally:
            sock.close()  # with SO_LINGER 0: a reset


def health_watch(port, counts, stop):
    while not stop.is_set():
        status = health(port)
        counts.add("health_checks")
        if status != 200:
            counts.fail(f"/health answered {status} during the storm")
        stop.wait(0.5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the kelmor_server binary")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--host", default=HOST,
                        help="the address the clients connect to (a LAN address of this machine "
                             "makes them non-loopback peers)")
    parser.add_argument("--keep-home", action="store_true",
                        help="keep the data folder and the server's output")
    args = parser.parse_args()

    # A core file of the server, when it crashes, is what shows the freed object.
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    port = free_port()
    server_home = ServerHome("kelmor-ws-storm-", port=port, control_port=free_port())
    home = server_home.path
    log_path = server_home.log_path
    counts = Counts()
    proc = server_home.start(args.server, append=False)
    rss = {}
    descriptors = "not counted"
    started = time.monotonic()
    try:
        if not wait_until_serving(proc, port, 60):
            counts.fail(f"the server did not start serving (exit code {proc.poll()})")
        else:
            rss["idle"] = rss_mb(proc.pid)
            stop = threading.Event()
            threads = [threading.Thread(target=health_watch, args=(port, counts, stop))]
            threads += [threading.Thread(target=storm_client,
                                         args=(args.host, port, i, args.seed * 1000 + i, counts,
                                               stop))
                        for i in range(args.threads)]
            for t in threads:
                t.start()
            deadline = time.monotonic() + args.seconds
            peak = 0.0
            peak_fds = 0
            while time.monotonic() < deadline and proc.poll() is None:
                peak = max(peak, rss_mb(proc.pid) or 0)
                peak_fds = max(peak_fds, open_descriptors(proc.pid) or 0)
                time.sleep(0.5)
            stop.set()
            for t in threads:
                t.join()
            rss["peak"] = peak
            if proc.poll() is not None:
                counts.fail(f"the server ended during the storm (exit code {proc.returncode}, "
                            f"after {time.monotonic() - started:.1f} s)")
            else:
                for _ in range(3):
                    status = health(port)
                    if status != 200:
                        counts.fail(f"/health answered {status} after the storm")
                    time.sleep(0.3)
                # Every client is gone: so must be every terminal of the hub, soon.
                left = attached(port)
                settle = time.monotonic() + 15
                while left != 0 and time.monotonic() < settle:
                    time.sleep(0.5)
                    left = attached(port)
                if left != 0:
                    counts.fail(f"{left} terminals still attached 15 s after every client reset")
                rss["after"] = rss_mb(proc.pid)
                descriptors = f"{peak_fds} at most, {open_descriptors(proc.pid)} after"
            if counts.upgrades == 0:
                counts.fail("no upgrade was accepted: the storm never reached the hand-over")
    finally:
        stop_gracefully(proc, counts.fail)

    with open(log_path, "r", encoding="utf-8", errors="replace") as log:
        output = log.read()
    report = sanitizer_report(output, after=4000)
    if report:
        counts.fail("sanitizer report in the server output:\n" + report)

    memory = ", ".join(f"{k} {v:.0f} MB" for k, v in rss.items() if v)
    print(f"ws-reset-storm: {args.threads} threads, {args.seconds:g} s: {counts.upgrades} upgrades "
          f"reset after the 101, {counts.refused} refused, {counts.unanswered} unanswered, "
          f"{counts.health_checks} health checks; RSS {memory}; descriptors {descriptors}")
    if counts.failures:
        for failure in counts.failures:
            print("ws-reset-storm: FAILED: " + failure)
        print("ws-reset-storm: last lines of the server output:")
        print("\n".join(output.splitlines()[-30:]))
        print(f"ws-reset-storm: the data folder and the whole output are in {home}")
        return 1
    if args.keep_home:
        print(f"ws-reset-storm: the data folder is {home}")
    else:
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
