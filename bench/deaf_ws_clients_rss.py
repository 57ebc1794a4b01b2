#!/usr/bin/env python3
"""Memory of the real server while terminals stop reading their WebSocket.

Starts the built kelmor_server on a fresh data folder, measures its resident memory at rest,
then opens CLIENTS WebSocket connections that complete the handshake and never read again
while WRITERS threads create orders over HTTP (each order is announced to every terminal), and
samples the resident memory all along. Then the writers stop and the deaf clients hang up, and
the memory is measured again once the server had time to give it back.

    bench/deaf_ws_clients_rss.py --server build/bin/kelmor_server [--clients 300] [--writers 4]
                                 [--seconds 30]

Prints the resident memory (MB) at rest, at its peak and after, the number of deaf clients the
server cut, and the lines it logged for them.
"""

import argparse
import base64
import json
import os
import shutil
import socket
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


def deaf_client(port, device):
    """A WebSocket that completes its handshake and then never reads."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws?deviceId={device}&role=kds HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    return s


def order_body(n):
    items = [{"id": f"l{i}", "productId": f"p{i}", "productName": f"Taom {i} " + "x" * 40,
              "unitPrice": 25000, "quantity": 1 + i % 3, "totalPrice": 25000 * (1 + i % 3)}
             for i in range(12)]
    return json.dumps({"status": "confirmed", "items": items, "total": 1.0,
                       "note": f"order {n}"}).encode()


def writer(port, stop, counts, index):
    n = 0
    while not stop.is_set():
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}/api/v1/pos/orders", data=order_body(n), method="POST",
            headers={"Content-Type": "application/json", "X-Device-Id": f"writer-{index}"})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                answer.read()
                counts[index] += 1
        except Exception:  # a refusal or a timeout: the run goes on
            pass
        n += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--clients", type=int, default=300)
    parser.add_argument("--writers", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="kelmor-rss-")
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
    server = subprocess.Popen([args.server], env=env, stdout=console, stderr=subprocess.STDOUT)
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
        idle = rss_mb(server.pid)

        clients = [deaf_client(rest_port, f"deaf-{i}") for i in range(args.clients)]
        stop = threading.Event()
        counts = [0] * args.writers
        threads = [threading.Thread(target=writer, args=(rest_port, stop, counts, i))
                   for i in range(args.writers)]
        for t in threads:
            t.start()
        peak = idle
        end = time.time() + args.seconds
        while time.time() < end:
            peak = max(peak, rss_mb(server.pid))
            time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join()
        peak = max(peak, rss_mb(server.pid))
        for c in clients:
            c.close()
        time.sleep(10)
        after = rss_mb(server.pid)

        console.flush()
        console.seek(0)
        lines = console.read().splitlines()
        cut = sum(1 for line in lines if "deaf-" in line and "behind" in line)
        detach_lines = sum(1 for line in lines if "deaf-" in line and "ws_hub" in line)
        print(f"clients {args.clients}, writers {args.writers}, orders written {sum(counts)} "
              f"in {args.seconds:.0f} s")
        print(f"RSS at rest {idle:.0f} MB, peak {peak:.0f} MB, after {after:.0f} MB")
        print(f"deaf clients cut: {cut}; ws_hub lines naming them: {detach_lines}")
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
