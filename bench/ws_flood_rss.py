#!/usr/bin/env python3
"""Memory and log of the real server while terminals flood it over their WebSocket.

Starts the built kelmor_server on a fresh data folder and measures its resident memory at rest.
Then, one round after the other: 1 and then 3 clients send 125-byte pings as fast as they can
and never read the pongs (each reconnecting under a new device id whenever the server cuts it),
and 1 client sends frames that are no message ("xxx…") until it has sent FRAMES of them or was
cut. For each round it prints the memory at its peak and after the round, the flooders the
server cut, the warning lines naming them, and how much the log files in the data folder grew.

    bench/ws_flood_rss.py --server build/bin/kelmor_server [--seconds 15] [--frames 50000]
"""

import argparse
import base64
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def masked(opcode, payload):
    key = os.urandom(4)
    head = struct.pack("!BB", 0x80 | opcode, 0x80 | len(payload))  # payloads under 126 bytes
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def open_websocket(port, device):
    """A socket whose upgrade was answered 101 and that reads nothing more; None if refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws?deviceId={device}&role=pos HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 101"):
        s.close()
        return None
    return s


def flood(port, name, blob, stop, cuts, limit=None):
    """Sends `blob` over and over; a cut connection is counted and opened again under a new
    device id. With `limit`, stops after that many sends."""
    sent = 0
    generation = 0
    while not stop.is_set() and (limit is None or sent < limit):
        s = open_websocket(port, f"{name}-{generation}")
        generation += 1
        if s is None:
            time.sleep(0.1)
            continue
        s.settimeout(1)
        with s:
            while not stop.is_set() and (limit is None or sent < limit):
                try:
                    s.sendall(blob)
                    sent += 1
                except socket.timeout:
                    continue
                except OSError:
                    cuts[name] = cuts.get(name, 0) + 1
                    break
            if limit is not None and sent >= limit:
                # Everything may fit in the kernel's buffers before the server reads a frame:
                # whether it cut the client shows in the end of the connection.
                try:
                    while s.recv(65536):
                        pass
                    cuts[name] = cuts.get(name, 0) + 1
                except socket.timeout:
                    pass
                except OSError:
                    cuts[name] = cuts.get(name, 0) + 1
        if limit is not None:
            return


def log_bytes(home):
    """The size of the server's log files (the "logs" folders under its home)."""
    total = 0
    for folder, _, files in os.walk(home):
        if f"{os.sep}logs" in folder:  # the logs folder and its folders by day
            total += sum(os.path.getsize(os.path.join(folder, f)) for f in files
                         if os.path.isfile(os.path.join(folder, f)))
    return total


def warning_lines(console, prefix):
    console.flush()
    console.seek(0)
    return [line for line in console.read().splitlines()
            if " WARNING ws_hub: " in line and prefix in line]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--frames", type=int, default=50000)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="kelmor-flood-")
    rest_port = free_port()
    os.makedirs(f"{home}/config/kelmor/kelmor")
    os.makedirs(f"{home}/runtime", mode=0o700)
    with open(f"{home}/config/kelmor/kelmor/preferences.ini", "w") as ini:
        ini.write(f"[General]\nkelmor.server.port={rest_port}\n")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config",
               XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
               XDG_RUNTIME_DIR=f"{home}/runtime", QT_QPA_PLATFORM="offscreen",
               KELMOR_CONTROL_PORT=str(free_port()),
               KELMOR_DISCOVERY_PORT=str(free_port(socket.SOCK_DGRAM)))
    console = open(f"{home}/console.txt", "w+")
    server = subprocess.Popen([os.path.abspath(args.server)], env=env, stdout=console,
                              stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 30
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{rest_port}/health", timeout=1).read()
                break
            except Exception:
                if time.time() > deadline or server.poll() is not None:
                    sys.exit("the server did not start")
                time.sleep(0.2)
        time.sleep(2)
        print(f"RSS at rest {rss_mb(server.pid):.0f} MB")

        pings = masked(0x9, b"p" * 125) * 256
        bad = b"".join(masked(0x1, b"x" * 50) for _ in range(1000))
        rounds = [("1 ping flooder", ["ping-a"], pings, None),
                  ("3 ping flooders", ["ping-b", "ping-c", "ping-d"], pings, None),
                  (f"{args.frames} bad frames", ["bad-a"], bad, max(1, args.frames // 1000))]
        for title, names, blob, limit in rounds:
            stop = threading.Event()
            cuts = {}
            log_before = log_bytes(home)
            threads = [threading.Thread(target=flood, args=(rest_port, n, blob, stop, cuts, limit))
                       for n in names]
            started = time.time()
            for t in threads:
                t.start()
            peak = 0.0
            while time.time() - started < args.seconds and any(t.is_alive() for t in threads):
                peak = max(peak, rss_mb(server.pid))
                time.sleep(0.1)
            stop.set()
            for t in threads:
                t.join()
            peak = max(peak, rss_mb(server.pid))
            time.sleep(5)
            lines = sum(len(warning_lines(console, n + "-")) for n in names)
            alive = server.poll() is None
            print(f"{title}: RSS peak {peak:.0f} MB, after {rss_mb(server.pid) if alive else 0:.0f} "
                  f"MB; cut {sum(cuts.values())} times; {lines} warning lines naming them; "
                  f"log files +{(log_bytes(home) - log_before) / 1024:.1f} kB"
                  + ("" if alive else f"; the server ended ({server.returncode})"))
            if not alive:
                break
    finally:
        server.terminate()
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
        console.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
