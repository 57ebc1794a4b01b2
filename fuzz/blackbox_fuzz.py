#!/usr/bin/env python3
"""Black-box fuzzing of the real server over raw sockets.

Starts the built kelmor_server on a fresh data folder (HOME and the XDG folders in a temporary
folder), then for a bounded time sends it mutated HTTP requests (heads, bodies, pipelines, slow
senders, half-closes) and WebSocket sessions (handshakes and frames) made from a fixed seed,
while other threads reset WebSocket upgrades right after the 101, flood pings without reading,
and check that "/health" keeps answering. It fails on a crash of the server, a sanitizer report
in its output, any answer with a 5xx status, a health check that goes unanswered, a valid
request left unanswered after the client's half-close, a GET and an upgrade sent together that
are not answered 200 then 400, a ping flooder the server does not cut, or the server's memory
growing past --max-rss-mb.

    fuzz/blackbox_fuzz.py --server build/bin/kelmor_server [--seconds 20] [--seed 1]

The server listens on its fixed ports (28080 for the LAN API, 28082 for its single-instance
control port): when either is taken the run is skipped (exit 77).
"""

import argparse
import base64
import os
import random
import re
import shutil
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from server_process import (HOST, SKIPPED, ServerHome, port_free, rss_mb,  # noqa: E402
                            sanitizer_report, stop_gracefully, wait_until_serving)

API_PORT = 28080
CONTROL_PORT = 28082


class Findings:
    """What the run found, shared by the threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.failures = []
        self.requests = 0
        self.answers = {}
        self.ws_sessions = 0
        self.health_checks = 0
        self.half_closed = 0
        self.resets = 0
        self.ping_floods = 0

    def fail(self, what):
        with self.lock:
            if len(self.failures) < 20:
                self.failures.append(what)

    def answered(self, status):
        with self.lock:
            self.answers[status] = self.answers.get(status, 0) + 1


def connect(findings):
    try:
        return socket.create_connection((HOST, API_PORT), timeout=5)
    except OSError as e:
        findings.fail(f"cannot connect to the server: {e}")
        return None


def read_answers(sock, deadline):
    """Everything the server sends until it closes, stops for a moment, or the deadline."""
    data = b""
    sock.settimeout(0.3)
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            if data:
                break
            continue
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


STATUS_LINE = re.compile(rb"HTTP/1\.[01] (\d{3})[^\r\n]*\r\n")


def statuses(data):
    """The statuses of the answers in `data`, read answer by answer along their framing."""
    found = []
    pos = 0
    while pos < len(data):
        m = STATUS_LINE.match(data, pos)
        if not m:
            break
        status = int(m.group(1))
        end = data.find(b"\r\n\r\n", m.end() - 2)
        if end < 0:
            found.append(status)
            break
        head = data[m.end():end].decode("latin-1").lower()
        length = 0
        cl = re.search(r"^content-length:\s*(\d+)", head, re.M)
        if cl and status >= 200 and status not in (204, 304):
            length = int(cl.group(1))
        found.append(status)
        pos = end + 4 + length
    return found


# ---------------------------------------------------------------- HTTP requests

PATHS = [
    "/health", "/ready", "/metrics", "/", "/favicon.svg", "/api/v1/pos/config", "/display",
    "/api/v1/display/queue", "/api/v1/pos/orders", "/api/v1/pos/orders/o1/lock",
    "/api/v1/kds/board", "/api/v1/pos/auth/login", "/ws", "/api/v1/pos/payments",
    "/api/v1/pos/sessions", "/api/v1/pos/menu", "/local/fiscal/status",
    "/api/v1/pos/orders/o1/returns",
]
METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD", "TRACE", "CONNECT", "FOO"]
HEADERS = [
    ("Host", "127.0.0.1:28080"), ("Accept", "application/json"), ("Accept", "text/html"),
    ("X-Device-Id", "pos-1"), ("X-Branch-Id", "b1"), ("X-Request-Id", "rid-1"),
    ("Idempotency-Key", "k-1"), ("If-Match", '"3"'), ("Authorization", "Bearer  "),
    ("Authorization", "Bearer x"), ("Connection", "close"), ("Connection", "keep-alive"),
    ("Content-Type", "application/json"), ("X-Forwarded-For", "10.0.0.9"),
    ("Expect", "100-continue"), ("Transfer-Encoding", "chunked"), ("Content-Length", "-1"),
    ("Content-Length", "99999999999999999999999"), ("Upgrade", "websocket"),
]
BODIES = [
    b"", b"{}", b'{"a":1}', b'{"lsn":1e400}', b'{"a":[-1e999]}', b"[1]", b'"text"',
    b'{"id":"o1","items":[{"productId":"p1","quantity":2}]}', b'{"a":"\xc3"}', b"{\"a\":",
    b"[" * 3000 + b"]" * 3000, b'{"s":"\\u0000\\ud800"}', b"null", b"\x00\xff\xfe",
    b'{"a":' + b"[" * 100000 + b"]" * 100000 + b"}",
]
SPECIALS = [
    b"\r\n", b"\n", b"\r", b"\x00", b" ", b"\t", b":", b"*", b"%0d%0a", b"%00", b"%ff", b"\xff",
    b"\xc3", b"1e400", b"-1", b"99999999999999999999", b"HTTP/1.1", b"HTTP/2.0", b"http://h/",
    b"//", b"?", b"#", b"Content-Length: 5\r\n", b"Transfer-Encoding: chunked\r\n",
    b"\r\n\r\n", b"0\r\n\r\n", b"GET / HTTP/1.1\r\n\r\n", "Oʻzbek".encode(),
]


def make_request(rng):
    method = rng.choice(METHODS)
    path = rng.choice(PATHS)
    if rng.random() < 0.3:
        path += "?page=" + rng.choice(["0", "-1", "x", "99999999999", "1&size=0"])
    if rng.random() < 0.1:
        path = rng.choice(["*", "x", "http://h" + path, "https://h:1" + path, "h:443", ""])
    version = rng.choice(["HTTP/1.1"] * 8 + ["HTTP/1.0", "HTTP/2.0", "HTTP/1.2", "HTTP/1.1 "])
    headers = [h for h in HEADERS if rng.random() < 0.15]
    body = rng.choice(BODIES)
    lines = [f"{method} {path} {version}".encode("utf-8")]
    for name, value in headers:
        lines.append(f"{name}: {value}".encode("utf-8"))
    if body and not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers):
        lines.append(b"Content-Length: %d" % len(body))
    chunked = any(n.lower() == "transfer-encoding" for n, _ in headers)
    if chunked and body:
        body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        choice = rng.random()
        pos = rng.randint(0, len(data)) if data else 0
        if choice < 0.3 and data:
            data[min(pos, len(data) - 1)] = rng.randint(0, 255)
        elif choice < 0.6:
            data[pos:pos] = rng.choice(SPECIALS)
        elif choice < 0.75 and data:
            del data[pos:pos + rng.randint(1, 16)]
        elif choice < 0.9 and data:
            start = rng.randint(0, len(data) - 1)
            data[pos:pos] = data[start:start + rng.randint(1, 64)]
        else:
            data[pos:pos] = bytes(rng.randint(0, 255) for _ in range(rng.randint(1, 32)))
    return bytes(data)


def http_case(rng, findings, stop):
    count = rng.choice([1, 1, 1, 2, 3])
    payload = b"".join(make_request(rng) for _ in range(count))
    if rng.random() < 0.7:
        payload = mutate(rng, payload)
    sock = connect(findings)
    if sock is None:
        return
    with sock:
        try:
            if rng.random() < 0.15:
                # A slow sender: pieces with pauses.
                for i in range(0, len(payload), 7):
                    if stop.is_set():
                        break
                    sock.sendall(payload[i:i + 7])
                    time.sleep(rng.choice([0, 0.01, 0.05]))
            else:
                sock.sendall(payload)
            if rng.random() < 0.5:
                sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        data = read_answers(sock, time.monotonic() + 3)
    with findings.lock:
        findings.requests += 1
    for status in statuses(data):
        findings.answered(status)
        if status >= 500:
            findings.fail(f"HTTP {status} for request {payload[:300]!r}: {data[:600]!r}")


def valid_request(rng):
    """A request the server must answer whole: "/health" or a new order."""
    if rng.random() < 0.5:
        return b"GET /health HTTP/1.1\r\nHost: h\r\n\r\n"
    order = ('{"id":"half-%d","status":"draft","orderType":"takeaway","items":[],'
             '"subtotal":0,"total":0}' % rng.randrange(10 ** 12)).encode()
    return (b"POST /api/v1/pos/orders HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
            b"X-Device-Id: fuzz-half\r\nContent-Length: %d\r\n\r\n" % len(order) + order)


def half_close_case(rng, findings):
    """A valid request and the client's shutdown(SHUT_WR) straight after: still answered."""
    payload = valid_request(rng)
    sock = connect(findings)
    if sock is None:
        return
    with sock:
        try:
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            return
        data = read_answers(sock, time.monotonic() + 5)
    found = statuses(data)
    with findings.lock:
        findings.half_closed += 1
    for status in found:
        findings.answered(status)
    if len(found) != 1 or found[0] >= 500:
        findings.fail(f"half-closed request {payload[:120]!r} answered {data[:300]!r}")


def pipelined_upgrade_case(rng, findings):
    """A GET and a WebSocket upgrade in one write: the GET answered, the upgrade refused."""
    payload = b"GET /health HTTP/1.1\r\nHost: h\r\n\r\n" + ws_handshake(rng, "fuzz-pipe", valid=True)
    sock = connect(findings)
    if sock is None:
        return
    with sock:
        try:
            sock.sendall(payload)
        except OSError:
            return
        data = read_answers(sock, time.monotonic() + 5)
    found = statuses(data)
    for status in found:
        findings.answered(status)
    if found != [200, 400]:
        findings.fail(f"a GET and an upgrade in one write were answered {data[:400]!r}")


# ---------------------------------------------------------------- WebSocket

def ws_frame(rng, opcode, payload, fin=True, masked=True):
    first = (0x80 if fin else 0) | opcode
    if rng.random() < 0.03:
        first |= rng.choice([0x40, 0x20, 0x10])  # reserved bits
    length = len(payload)
    mask_bit = 0x80 if masked else 0
    if length < 126:
        head = struct.pack("!BB", first, mask_bit | length)
    elif length < 65536:
        head = struct.pack("!BBH", first, mask_bit | 126, length)
    else:
        head = struct.pack("!BBQ", first, mask_bit | 127, length)
    if not masked:
        return head + payload
    key = bytes(rng.randint(0, 255) for _ in range(4))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


WS_FRAMES = [
    b'{"type":"subscribe","payload":{"types":["order.*"]},"requestId":"r1"}',
    b'{"type":"unsubscribe","requestId":"r2"}', b'{"type":"ping","requestId":"r3"}',
    b'{"type":"pong"}', b'{"type":"x.y","lsn":1e400}', b'{"type":"x.y","payload":{"v":-1e999}}',
    b'{"type":"print.requested","payload":{"printerId":"p1"}}',
    b'{"type":"cloud.event.received","payload":{}}', b'{"type":"a","targetDeviceId":"fuzz-1"}',
    b'{"type":"subscribe","payload":{"types":[1,null]}}', b"[" * 200 + b"]" * 200, b"not json",
    b'{"type":"a","payload":{"x":' + b"[" * 100000 + b"]" * 100000 + b"}}",
    b'{"type":5}', "{\"type\":\"Oʻzbek\"}".encode(),
]


def ws_handshake(rng, device, valid=False):
    key = base64.b64encode(bytes(rng.randint(0, 255) for _ in range(16))).decode()
    query = f"deviceId={device}&role=" + rng.choice(["pos", "kds", "waiter", "display"])
    if not valid and rng.random() < 0.2:
        query = rng.choice(["deviceId=" + device, "role=pos", "", "deviceId=%0d%0a&role=%ff"])
    head = (f"GET /ws?{query} HTTP/1.1\r\nHost: {HOST}:{API_PORT}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
    data = head.encode()
    if not valid and rng.random() < 0.15:
        data = mutate(rng, data)
    return data


def open_websocket(rng, findings, device, receive_buffer=None):
    """A socket whose upgrade was answered 101, or None."""
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(5)
        sock.connect((HOST, API_PORT))
    except OSError as e:
        findings.fail(f"cannot connect to the server: {e}")
        return None
    try:
        sock.sendall(ws_handshake(rng, device, valid=True))
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    except OSError:
        sock.close()
        return None
    if not answer.startswith(b"HTTP/1.1 101"):
        sock.close()
        return None
    return sock


def reset_storm(findings, stop, seed):
    """Upgrades reset by their clients (SO_LINGER 0) 0-10 ms after the 101, over and over: the
    connection may be anywhere on its way between the server's threads."""
    rng = random.Random(seed)
    linger = struct.pack("ii", 1, 0)
    while not stop.is_set():
        sock = open_websocket(rng, findings, f"storm-{rng.randrange(10 ** 6)}")
        if sock is None:
            stop.wait(0.01)
            continue
        time.sleep(rng.uniform(0, 0.010))
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        except OSError:
            pass
        sock.close()
        with findings.lock:
            findings.resets += 1
        # Paced, so that the mutated requests keep most of the run.
        stop.wait(0.02)


def ping_flood(findings, stop, seed):
    """A client that sends pings and never reads the pongs: it must be cut before long."""
    rng = random.Random(seed)
    key = bytes(rng.randint(0, 255) for _ in range(4))
    ping = struct.pack("!BB", 0x89, 0x80 | 125) + key + bytes(
        b ^ key[i % 4] for i, b in enumerate(b"p" * 125))
    pings = ping * 256
    while not stop.is_set():
        sock = open_websocket(rng, findings, f"flood-{rng.randrange(10 ** 6)}", 4096)
        if sock is None:
            stop.wait(0.5)
            continue
        started = time.monotonic()
        cut = False
        with sock:
            sock.settimeout(1)
            while not stop.is_set() and time.monotonic() - started < 10:
                try:
                    sock.sendall(pings)
                except socket.timeout:
                    continue
                except OSError:
                    cut = True
                    break
        if not cut and not stop.is_set():
            findings.fail("a client flooding pings without reading was not cut within 10 s")
        with findings.lock:
            findings.ping_floods += 1
        stop.wait(2)


def ws_case(rng, findings, stop, number):
    device = f"fuzz-{number % 7}"
    sock = connect(findings)
    if sock is None:
        return
    with sock:
        handshake = ws_handshake(rng, device)
        try:
            sock.sendall(handshake)
            sock.settimeout(3)
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            return
        for status in statuses(answer):
            findings.answered(status)
            if status >= 500:
                findings.fail(f"HTTP {status} for WebSocket handshake {handshake!r}: {answer[:400]!r}")
        if not answer.startswith(b"HTTP/1.1 101"):
            return
        with findings.lock:
            findings.ws_sessions += 1
        for _ in range(rng.randint(1, 12)):
            if stop.is_set():
                break
            text = rng.choice(WS_FRAMES)
            if rng.random() < 0.5:
                text = mutate(rng, text)
            kind = rng.random()
            try:
                if kind < 0.7:
                    sock.sendall(ws_frame(rng, 0x1, text))
                elif kind < 0.8:
                    sock.sendall(ws_frame(rng, 0x2, text))
                elif kind < 0.85:
                    cut = rng.randint(0, len(text))
                    sock.sendall(ws_frame(rng, 0x1, text[:cut], fin=False) +
                                 ws_frame(rng, 0x0, text[cut:]))
                elif kind < 0.9:
                    sock.sendall(ws_frame(rng, 0x9, text[:125]))
                elif kind < 0.95:
                    sock.sendall(ws_frame(rng, rng.choice([0x3, 0x7, 0xB, 0xF]), text))
                else:
                    sock.sendall(ws_frame(rng, 0x1, text, masked=False))
            except OSError:
                break
        # What the server still sends, for a moment: other clients' comings and goings are
        # announced to this one too, so the stream need not ever fall silent.
        drained = time.monotonic() + 1
        try:
            sock.settimeout(0.3)
            while sock.recv(65536) and time.monotonic() < drained:
                pass
        except OSError:
            pass


# ---------------------------------------------------------------- the run

def health_checks(findings, stop):
    """Every half second: "/health" answers 200 within five seconds."""
    while not stop.is_set():
        try:
            with socket.create_connection((HOST, API_PORT), timeout=5) as sock:
                sock.sendall(b"GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                data = read_answers(sock, time.monotonic() + 5)
            found = statuses(data)
            if found[:1] != [200]:
                findings.fail(f"/health answered {data[:200]!r}")
        except OSError as e:
            findings.fail(f"/health unreachable: {e}")
        with findings.lock:
            findings.health_checks += 1
        stop.wait(0.5)


def fuzz_worker(seed, findings, stop, deadline):
    rng = random.Random(seed)
    number = 0
    while time.monotonic() < deadline and not stop.is_set():
        number += 1
        choice = rng.random()
        if choice < 0.65:
            http_case(rng, findings, stop)
        elif choice < 0.73:
            half_close_case(rng, findings)
        elif choice < 0.75:
            pipelined_upgrade_case(rng, findings)
        else:
            ws_case(rng, findings, stop, number)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the kelmor_server binary")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--max-rss-mb", type=float, default=300,
                        help="the server's resident memory may not pass this")
    args = parser.parse_args()

    for port in (API_PORT, CONTROL_PORT):
        if not port_free(port):
            print(f"blackbox-fuzz: port {port} is taken (another server running?); skipped")
            return SKIPPED

    server_home = ServerHome("kelmor-blackbox-")
    home = server_home.path
    log_path = server_home.log_path
    findings = Findings()
    peak_rss = 0.0
    proc = server_home.start(args.server, append=False)
    try:
        if not wait_until_serving(proc, API_PORT, 60):
            findings.fail(f"the server did not start serving (exit code {proc.poll()})")
        else:
            stop = threading.Event()
            deadline = time.monotonic() + args.seconds
            threads = [threading.Thread(target=health_checks, args=(findings, stop))]
            threads += [threading.Thread(target=fuzz_worker,
                                         args=(args.seed * 1000 + i, findings, stop, deadline))
                        for i in range(args.workers)]
            threads.append(threading.Thread(target=reset_storm,
                                            args=(findings, stop, args.seed * 1000 + 101)))
            threads.append(threading.Thread(target=ping_flood,
                                            args=(findings, stop, args.seed * 1000 + 102)))
            for t in threads:
                t.start()
            while time.monotonic() < deadline and proc.poll() is None and not findings.failures:
                peak_rss = max(peak_rss, rss_mb(proc.pid) or 0)
                time.sleep(0.2)
            stop.set()
            for t in threads:
                t.join()
            if proc.poll() is not None:
                findings.fail(f"the server ended during the run (exit code {proc.returncode})")
            if peak_rss > args.max_rss_mb:
                findings.fail(f"the server's memory reached {peak_rss:.0f} MB "
                              f"(more than {args.max_rss_mb:g} MB)")
    finally:
        stop_gracefully(proc, findings.fail)

    with open(log_path, "r", encoding="utf-8", errors="replace") as log:
        output = log.read()
    report = sanitizer_report(output)
    if report:
        findings.fail("sanitizer report in the server output:\n" + report)

    counts = ", ".join(f"{k}: {v}" for k, v in sorted(findings.answers.items()))
    print(f"blackbox-fuzz: seed {args.seed}, {args.seconds:g} s: {findings.requests} HTTP cases, "
          f"{findings.ws_sessions} WebSocket sessions, {findings.half_closed} half-closed requests, "
          f"{findings.resets} upgrades reset, {findings.ping_floods} ping flooders, "
          f"{findings.health_checks} health checks, peak RSS {peak_rss:.0f} MB; "
          f"answers by status: {counts}")
    if findings.failures:
        for failure in findings.failures:
            print("blackbox-fuzz: FAILED: " + failure)
        print("blackbox-fuzz: last lines of the server output:")
        print("\n".join(output.splitlines()[-40:]))
        print(f"blackbox-fuzz: the whole output is in {log_path}")
        return 1
    shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
