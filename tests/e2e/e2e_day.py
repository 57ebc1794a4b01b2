#!/usr/bin/env python3
"""One business day of a branch, end to end, through the real programs.

Starts, on a fresh temporary home, the fake cloud program (steered through its standard input),
the fake Rahmat fiscal module program, two loopback ESC/POS printers (TCP listeners here that keep
every byte they get) and the program built for the tests under Xvfb with its window driver, then
runs the day:

  sign_in_and_pick_branch   the operator signs in on the login screen and picks the branch; the
                            bootstrap pull fills the menu, the staff (the cloud grants one
                            manager the money rights) and the floor plan
  bind_printer_group        the operator makes a kitchen printer group with both loopback
                            printers in the window and binds one product to it
  morning_service           terminals (HTTP, and a WebSocket that follows the orders) open a
                            session, make dine-in and takeaway orders, fire them, take cash and
                            card payments, each fiscalised by the module
  kitchen_displays          two KDS monitors poll the board of the bound product's group; one
                            marks the fired line cooking, bumps the order twice (into the
                            kitchen, then ready) and recalls it; the other sees each change on
                            its board and hears them on its WebSocket
  pre_receipt_and_split_    the operator adds a receipt printer group with a third loopback
    payment                 printer; a terminal asks over its WebSocket for a dine-in order's
                            pre-receipt, which the cash desk prints; the guests pay part in cash,
                            part by card, each payment fiscalised once with its own lines
  delivery_cash_and_debt    a delivery for the cloud's customer, paid in cash; the cashier (no
                            permissions in the cloud's staff) is refused 403 a cash deposit, a
                            withdrawal and a sale on credit, which leave no movement, no debt
                            and nothing for the cloud; the order is paid in cash instead; then
                            the manager makes a deposit and a withdrawal in the session and
                            sells the customer a plate on credit: the customer owes its price
  reservation_seated        a terminal books a table for half an hour later, seats the party,
                            sells to it and completes the booking; another terminal hears each
                            change, the file and the cloud (create, seated, completed) agree
  aggregator_order_queued   the cloud queues an Uzum Tezkor delivery of the bound product; the
                            program asks the queue every 15 s, so it arrives during the next step
  fiscal_module_away        the fiscal module program is killed: fiscal sales block (fiscal
                            receipts are mandatory), a cash payment is taken and its receipt
                            refused 423; the module starts again on its port and journal, the
                            block lifts, the same receipt goes through once; the terminal
                            hears fiscal.blocked and fiscal.unblocked (the longest step: the
                            server asks the module every 15 s)
  aggregator_order_taken    the aggregator order is in the file with its number and source, the
                            terminals' WebSocket heard it, the cloud got its acknowledgement
                            once; a terminal fires it and each kitchen printer prints one ticket
                            under the aggregator's banner
  queue_display             the kitchen makes the aggregator order ready and a new takeaway
                            preparing; the queue display page, loaded in headless Chromium
                            (skipped with a note when Chromium is missing), shows the first in
                            its ready column and the second in its preparing column
  cloud_outage_and_kill     the cloud refuses connections, then answers 503, then answers again
                            while orders go on; the program is SIGKILLed and started again on the
                            same folders, still signed in
  debt_repaid               after the kill the customer repays part of the debt in cash, is
                            refused 400 repaying more than the rest, repays the rest by card;
                            the balance follows each, the history holds the debt and both
  afternoon_service         more orders and a return with its fiscal refund
  cloud_changes_the_menu    the cloud changes a product and says so on its WebSocket; the next
                            pull brings it and the terminals' WebSocket hears "catalog.updated"
  close_the_day             the session closes 1000 short: its answer carries the ledger's
                            figures in tiyin (sales and counts by method, the debt, the
                            repayments, the expected cash: opening + cash sales + cash
                            repayments + deposits - withdrawals - cash refunds, the shortfall);
                            the reports (summary, employees, categories, products, shifts) by
                            the session and by the day's range sum the ledger's orders; the
                            operator stops the server from the window and it exits 0

and checks from outside: every write answered 2xx is in the database file and reached the cloud
exactly once (parents before children: cash movements after their session, the sale on credit
after its order, repayments after their debt), no refused money write did; every payment was
fiscalised exactly once; the kitchen printers printed the bound product and nothing else, the
cash desk only the bill; no answer was a 5xx; the log has no SEVERE line but those the scenario
causes; PRAGMA integrity_check is "ok".

    tests/e2e/e2e_day.py --server build/bin/kelmor_server_under_test \\
        --cloud build/bin/kelmor_fake_cloud --rahmat build/bin/kelmor_fake_rahmat [--long] \\
        [--screenshots DIR]

The window is grabbed at each phase (signed in on the overview, the bound printer group, the
sync section during the outage with its pending writes, the sync section and its fiscal cards
while the module is away with the fiscal pill offline, the overview after the close) into the
--screenshots folder, kept; without it, into the home. At the end the cloud must have had one
acknowledgement of the aggregator order all day.

--long makes 300 orders and kills the program three times. Exit code 77 (skipped) when xvfb-run
is missing.
"""

import argparse
import base64
import collections
import decimal
import glob
import hashlib
import html
import http.client
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HOST = "127.0.0.1"
SKIPPED = 77
TOKEN = "access-1"           # what the fake cloud gives the server on sign-in
BRANCH = "Toshkent filiali"
USER = "Aziza Karimova"
CASHIER = "emp-1"
# Neither keeps stock, so the long day never runs out.
BOUND_PRODUCT = ("p-3", "Product 3", 13000.0)    # bound to the kitchen group in the window
OTHER_PRODUCT = ("p-1", "Product 1", 11000.0)    # bound to nothing: never printed
CHANGED_PRODUCT = "p-2"                          # the cloud changes its price mid-day
CUSTOMER = "cust-1"            # the cloud's one customer: the delivery and the debt
DEPOSIT_TYPE = "cmt-2"        # the cloud's cash movement types: change in, collection out
WITHDRAWAL_TYPE = "cmt-1"
OPENING_CASH = 100000
# The cloud's staff carry no rights but the manager's, granted before the first pull: the money
# rights a cashier has to call a manager for.
MANAGER = "emp-7"
MANAGER_RECORD = {"id": MANAGER, "firstName": "Bobur", "lastName": "Toshmatov",
                  "position": "MANAGER", "status": "ACTIVE", "active": True,
                  "permissions": ["finance.cash_movement.create", "finance.debts.create"]}
RESERVED_TABLE = "tbl-3"
KDS_GROUP = "st-1"             # the cloud's station of the bound product: its KDS group
AGGREGATOR_SOURCE = "UZUM_TEZKOR"   # the delivery aggregator of the cloud's queued order
AGGREGATOR_EXTERNAL = "UZ-4471"     # the aggregator's own id of it
# Patterns of SEVERE log lines the scenario causes on purpose; any other one fails the day. The
# outage, the kill and the stop log nothing SEVERE today, so the list is empty.
EXPECTED_SEVERE = []


class DayFailure(Exception):
    """A step of the day went wrong: the step, what was asked and what came back."""

    def __init__(self, step, what, request=None, answer=None):
        text = f"step {step}: {what}"
        if request is not None:
            text += f"\n  request: {request}"
        if answer is not None:
            text += f"\n  answer: {str(answer)[:2000]}"
        super().__init__(text)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def poll(what, timeout, interval=0.1):
    """The first true value of what(), or None once the time is over."""
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


class LineReader(threading.Thread):
    """Reads a program's output line by line into a queue and a file."""

    def __init__(self, stream, log_path=None):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = queue.Queue()
        self.all = []
        self.log = open(log_path, "a", encoding="utf-8") if log_path else None
        self.start()

    def run(self):
        for raw in iter(self.stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.all.append(line)
            if self.log:
                self.log.write(line + "\n")
                self.log.flush()
            self.lines.put(line)
        self.lines.put(None)

    def next_matching(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if line.startswith(prefix):
                return line


class FakeCloud:
    """kelmor_fake_cloud, steered through its standard input."""

    def __init__(self, binary, journal, log_path):
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--ws-port", "0", "--journal", journal,
             "--tax-integration", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(log_path, "ab"))
        self.out = LineReader(self.proc.stdout)
        self.lock = threading.Lock()
        socket_line = self.out.next_matching("kelmor_fake_cloud socket on ", 20)
        port_line = self.out.next_matching("kelmor_fake_cloud listening on ", 20)
        if not socket_line or not port_line:
            raise DayFailure("start", "the fake cloud did not start", answer=self.out.all)
        self.ws_url = socket_line.rsplit(" ", 1)[1]
        self.port = int(port_line.rsplit(":", 1)[1])

    def command(self, line):
        with self.lock:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
            answer = self.out.next_matching("{", 20)
        if answer is None:
            raise DayFailure("fake cloud", "no answer to a command", request=line)
        parsed = json.loads(answer)
        if not parsed.get("ok"):
            raise DayFailure("fake cloud", "the command was refused", request=line, answer=answer)
        return parsed

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class Printer(threading.Thread):
    """A loopback network printer: keeps the bytes of every connection."""

    def __init__(self, name):
        super().__init__(daemon=True)
        self.name = name
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((HOST, 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.lock = threading.Lock()
        self.jobs = []           # one bytearray per connection
        self.closed = False
        self.start()

    def run(self):
        while not self.closed:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.keep, args=(conn,), daemon=True).start()

    def keep(self, conn):
        job = bytearray()
        with self.lock:
            self.jobs.append(job)
        conn.settimeout(30)
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                with self.lock:
                    job.extend(chunk)
        except OSError:
            pass
        finally:
            conn.close()

    def texts(self):
        with self.lock:
            return [printable(bytes(job)) for job in self.jobs if job]

    def stop(self):
        self.closed = True
        self.server.close()


def printable(data):
    """The text of an ESC/POS job: control sequences and raster data left out."""
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        b = data[i]
        if b == 0x1B and i + 1 < n:        # ESC x [n]
            cmd = data[i + 1]
            if cmd in (0x40,):               # ESC @
                i += 2
            elif cmd == 0x2A and i + 4 < n:  # ESC * m nL nH d...
                width = data[i + 3] + 256 * data[i + 4]
                i += 5 + width * (3 if data[i + 2] in (32, 33) else 1)
            else:
                i += 3
        elif b == 0x1D and i + 1 < n:      # GS x ...
            cmd = data[i + 1]
            if cmd == 0x76 and i + 7 < n:    # GS v 0 m xL xH yL yH d...
                width = data[i + 4] + 256 * data[i + 5]
                height = data[i + 6] + 256 * data[i + 7]
                i += 8 + width * height
            elif cmd == 0x28 and i + 4 < n:  # GS ( k pL pH ...
                i += 5 + data[i + 3] + 256 * data[i + 4]
            elif cmd == 0x56:                # GS V m [n]
                i += 4 if i + 2 < n and data[i + 2] in (65, 66) else 3
            else:
                i += 3
        elif b == 0x1C and i + 1 < n:      # FS x
            i += 2
        elif b in (0x0A, 0x0D) or b >= 0x20:
            out.append(b)
            i += 1
        else:
            i += 1
    return out.decode("utf-8", "replace")


class WindowDriver:
    """The program's window driver: one command line out, one answer line back."""

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=30)
        self.buffer = b""

    def send(self, command):
        self.sock.sendall((command + "\n").encode())
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise DayFailure("window", "the window driver closed", request=command)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def act(self, step, command):
        answer = self.send(command)
        if answer != "ok":
            raise DayFailure(step, "the window refused", request=command, answer=answer)

    def wait(self, step, command, expected, timeout=20):
        want = "ok" if expected == "" else "ok " + expected
        last = [None]

        def check():
            last[0] = self.send(command)
            return last[0] == want
        if not poll(check, timeout, 0.1):
            raise DayFailure(step, f"the window never answered {want!r}", request=command,
                             answer=last[0])

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Server:
    """One life of the program built for the tests, under Xvfb."""

    def __init__(self, binary, env, log_path):
        self.proc = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c",
             'echo "KELMOR_X11 $$"; exec "$0"', binary],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.out = LineReader(self.proc.stdout, log_path)
        pid_line = self.out.next_matching("KELMOR_X11 ", 30)
        if not pid_line:
            self.kill()
            raise DayFailure("start", "xvfb-run did not start the program", answer=self.out.all)
        self.pid = int(pid_line.split()[1])
        driver_line = self.out.next_matching("window-driver ", 60)
        if not driver_line:
            self.kill()
            raise DayFailure("start", "the program's window driver never listened",
                             answer="\n".join(self.out.all[-40:]))
        self.driver = WindowDriver(int(driver_line.split()[1]))

    def signal(self, signo):
        try:
            os.kill(self.pid, signo)
        except ProcessLookupError:
            pass

    def program_exit(self, timeout):
        """The program's exit code (xvfb-run passes it on), None while it runs after the time."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        """SIGKILL to the program, then to whatever of its session is left (Xvfb)."""
        if self.driver_open():
            self.driver.close()
        if self.proc.poll() is None:
            if getattr(self, "pid", None):
                self.signal(signal.SIGKILL)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if self.proc.poll() is None:
            self.proc.wait(timeout=10)

    def driver_open(self):
        return getattr(self, "driver", None) is not None


class Ledger:
    """What the server answered, for the checks at the end."""

    def __init__(self):
        self.lock = threading.Lock()
        self.orders = {}          # order id -> {"status", "items", "type"}
        self.payments = {}        # payment id -> (order id, method, amount)
        self.fiscal = {}          # payment id -> fiscal sign
        self.refunds = {}         # refund payment id -> fiscal sign
        self.returns = {}         # return id -> order id
        self.sessions = {}        # session id -> "open" | "closed"
        self.fired = []           # (order id, product names)
        self.answers = collections.Counter()   # status -> count
        self.server_errors = []   # (request, status, body)
        self.requests = 0
        self.movements = {}       # cash movement id -> (operation, amount)
        self.debts = {}           # sale-on-credit payment id -> (order id, debtor, amount)
        self.repayments = {}      # repayment id -> (debtor, method, amount, debt payment id)
        self.cash_refunds = {}    # return id -> cash handed back
        self.refused = set()      # ids of money writes answered 403 or 400


class Terminal:
    """A POS terminal over HTTP: its device id, a fresh key per write, the server's token."""

    def __init__(self, device, port, ledger):
        self.device = device
        self.port = port
        self.ledger = ledger

    def call(self, step, method, path, body=None, version=None, expect=None, key=None):
        headers = {"X-Device-Id": self.device, "Authorization": "Bearer " + TOKEN}
        text = None
        if body is not None:
            text = json.dumps(body)
            headers["Content-Type"] = "application/json"
        if method != "GET":
            headers["Idempotency-Key"] = key or str(uuid.uuid4())
        if version is not None:
            headers["If-Match"] = str(version)
        request = f"{method} {path} {text or ''}"[:600]
        conn = http.client.HTTPConnection(HOST, self.port, timeout=30)
        try:
            conn.request(method, path, body=text, headers=headers)
            got = conn.getresponse()
            raw = got.read()
        except (OSError, http.client.HTTPException) as e:
            raise DayFailure(step, f"no answer ({e})", request=request)
        finally:
            conn.close()
        with self.ledger.lock:
            self.ledger.requests += 1
            self.ledger.answers[got.status] += 1
            if got.status >= 500:
                self.ledger.server_errors.append((request, got.status, raw[:300]))
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = raw.decode("utf-8", "replace")
        if expect is not None and got.status not in (expect if isinstance(expect, tuple)
                                                     else (expect,)):
            raise DayFailure(step, f"answered {got.status}, expected {expect}", request=request,
                             answer=parsed)
        return got.status, parsed


class WsClient(threading.Thread):
    """A minimal RFC 6455 client: the handshake, masked text frames out, text frames in."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.sock = socket.create_connection((HOST, port), timeout=15)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise DayFailure("websocket", "the server closed during the handshake",
                                 request=path, answer=head)
            head += chunk
        head, self.pending = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        fields = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip()
                  for l in lines[1:] if ":" in l}
        if " 101 " not in lines[0] + " " or fields.get("sec-websocket-accept") != accept:
            raise DayFailure("websocket", "the upgrade was not accepted", request=path,
                             answer=head)
        self.sock.settimeout(None)
        self.lock = threading.Lock()
        self.messages = []
        self.closed = False
        self.start()

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        size = len(payload)
        if size < 126:
            header += bytes([0x80 | size])
        elif size < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", size)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", size)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.lock:
            self.sock.sendall(header + mask + masked)

    def send_text(self, text):
        self.send_frame(0x1, text.encode())

    def read_exact(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def run(self):
        fragments = b""
        try:
            while True:
                first, second = self.read_exact(2)
                opcode = first & 0x0F
                size = second & 0x7F
                if size == 126:
                    size = struct.unpack("!H", self.read_exact(2))[0]
                elif size == 127:
                    size = struct.unpack("!Q", self.read_exact(8))[0]
                mask = self.read_exact(4) if second & 0x80 else None
                payload = self.read_exact(size)
                if mask:
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                if opcode == 0x9:
                    self.send_frame(0xA, payload)
                elif opcode == 0x8:
                    break
                elif opcode in (0x1, 0x0):
                    fragments += payload
                    if first & 0x80:
                        self.received(fragments.decode("utf-8", "replace"))
                        fragments = b""
        except (EOFError, OSError):
            pass
        self.closed = True

    def received(self, text):
        try:
            message = json.loads(text)
        except ValueError:
            return
        if isinstance(message, dict) and message.get("type") == "ping":
            try:
                self.send_text(json.dumps({"type": "pong"}))
            except OSError:
                pass
        with self.lock:
            self.messages.append(message)

    def types(self):
        with self.lock:
            return [m.get("type") for m in self.messages if isinstance(m, dict)]

    def close(self):
        try:
            self.send_frame(0x8, b"")
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


def new_id():
    return str(uuid.uuid4())


def order_item(order_id, n, product, quantity):
    pid, name, price = product
    return {"id": f"{order_id}-l{n}", "productId": pid, "productName": name,
            "unitPrice": price, "quantity": quantity, "totalPrice": price * quantity}


class Day:
    def __init__(self, args):
        self.args = args
        self.home = tempfile.mkdtemp(prefix="kelmor-e2e-day-")
        self.ledger = Ledger()
        self.rest_port = free_port()
        self.server = None
        self.cloud = None
        self.rahmat = None
        self.printers = []
        self.sockets = []
        self.kills = 0
        self.pending_at_kills = []
        self.lives = 0
        self.session = None
        self.catalog_mark = None
        self.reservation = None
        self.rng = random.Random(args.seed)
        self.aggregator_order = None
        self.aggregator_number = None
        # The window's grabs: the folder asked for, kept; else one in the home.
        self.screens = os.path.abspath(args.screenshots) if args.screenshots else \
            self.path("grabs")
        self.started_at = time.time()

    # ---- the programs ----

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def start_programs(self):
        self.cloud = FakeCloud(self.args.cloud, self.path("cloud-journal.ndjson"),
                               self.path("cloud.log"))
        self.cloud.command("employee " + json.dumps(MANAGER_RECORD))
        rahmat_port = self.rahmat_port = free_port()
        self.start_rahmat("start")
        self.printers = [Printer("kitchen-1"), Printer("kitchen-2")]
        self.cashdesk = Printer("cashdesk")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "KELMOR_CONTROL_PORT": str(free_port()),
            "KELMOR_DISCOVERY_PORT": str(free_udp_port()),
            "KELMOR_RAHMAT_PORT": str(rahmat_port),
            "KELMOR_FDS_PORT": str(free_port()),
            "KELMOR_TEST_CLOUD_URL": f"http://{HOST}:{self.cloud.port}",
            "KELMOR_TEST_WINDOW_DRIVER": "1",
            "KELMOR_TEST_WINDOW_DRIVER_DIR": self.screens,
        })
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        os.makedirs(self.screens, exist_ok=True)
        for old in glob.glob(os.path.join(self.screens, "[0-9]-*.png")):
            os.remove(old)
        config = self.path("config", "kelmor", "kelmor")
        os.makedirs(config)
        with open(os.path.join(config, "preferences.ini"), "w") as f:
            f.write("[General]\n"
                    f"kelmor.server.port={self.rest_port}\n"
                    f"kelmor.server.cloudWsUrl={self.cloud.ws_url}\n"
                    "kelmor.server.outboxDrainSec=1\n"
                    "kelmor.server.cloudPullSec=2\n")
        self.start_server()

    def start_rahmat(self, step):
        self.rahmat = subprocess.Popen(
            [self.args.rahmat, "--port", str(self.rahmat_port), "--journal",
             self.path("rahmat-journal.ndjson")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.rahmat.stdout.readline().decode()
        if "listening" not in line:
            raise DayFailure(step, "the fake Rahmat module did not start", answer=line)

    def start_server(self):
        self.lives += 1
        self.server = Server(self.args.server, self.env, self.path("server.log"))
        if not poll(lambda: self.health() == 200, 60):
            raise DayFailure("start", "the LAN server never answered /health",
                             answer="\n".join(self.server.out.all[-40:]))

    def health(self):
        try:
            conn = http.client.HTTPConnection(HOST, self.rest_port, timeout=2)
            conn.request("GET", "/health")
            status = conn.getresponse().status
            conn.close()
            return status
        except (OSError, http.client.HTTPException):
            return 0

    def stop_everything(self):
        for ws in self.sockets:
            ws.close()
        if self.server is not None:
            self.server.kill()
        if self.cloud is not None:
            self.cloud.stop()
        if self.rahmat is not None and self.rahmat.poll() is None:
            self.rahmat.kill()
            self.rahmat.wait()
        for p in self.printers:
            p.stop()
        if getattr(self, "cashdesk", None) is not None:
            self.cashdesk.stop()

    def terminal(self, device):
        return Terminal(device, self.rest_port, self.ledger)

    def open_socket(self, device):
        ws = WsClient(self.rest_port, f"/ws?deviceId={device}&role=pos")
        self.sockets.append(ws)
        return ws

    # ---- the day's steps ----

    def sign_in_and_pick_branch(self):
        step = "sign_in_and_pick_branch"
        d = self.server.driver
        d.wait(step, "visible email", "true", 60)
        d.wait(step, "text cloudEndpoint", f"http://{HOST}:{self.cloud.port}")
        d.act(step, "set email aziza@kelmor.uz")
        d.act(step, "set password pa55-word")
        d.act(step, "click loginButton")
        d.wait(step, "visible BranchPickerDialog", "true")
        d.act(step, f"pick branchCard {BRANCH}")
        d.wait(step, "text userName", USER)
        d.wait(step, f"text lanPill", f"Online \u2014 :{self.rest_port}", 30)
        pos = self.terminal("pos-01")

        def pulled():
            _, products = pos.call(step, "GET", "/api/v1/pos/menu/products", expect=200)
            _, staff = pos.call(step, "GET", "/api/v1/pos/employees", expect=200)
            _, tables = pos.call(step, "GET", "/api/v1/pos/tables", expect=200)
            ids = {p.get("id") for p in listed(products)}
            return ({BOUND_PRODUCT[0], OTHER_PRODUCT[0], CHANGED_PRODUCT} <= ids and
                    CASHIER in {e.get("id") for e in listed(staff)} and
                    len(listed(tables)) >= 4) and (products, staff, tables)
        if not poll(pulled, 60, 0.5):
            raise DayFailure(step, "the bootstrap pull never filled menu, staff and tables",
                             answer=[pos.call(step, "GET", p)[1] for p in
                                     ("/api/v1/pos/menu/products", "/api/v1/pos/employees",
                                      "/api/v1/pos/tables")])

    def bind_printer_group(self):
        step = "bind_printer_group"
        d = self.server.driver
        self.add_printer_group(step, "Oshxona", [p.port for p in self.printers])
        d.wait(step, "visible bind", "true")
        d.act(step, "click bind")
        d.wait(step, "visible productBindingDialog", "true")
        d.wait(step, "text boundCount", "0")
        d.act(step, "click expand")
        d.wait(step, f"visible product-{BOUND_PRODUCT[0]}", "true")
        d.act(step, f"click product-{BOUND_PRODUCT[0]}")
        d.wait(step, "text boundCount", "1")
        d.act(step, "click close")
        poll(lambda: d.send("visible productBindingDialog") != "ok true", 20)
        d.act(step, "click rail.overview")

    def open_session(self):
        step = "open_session"
        pos = self.terminal("pos-01")
        _, opened = pos.call(step, "POST", "/api/v1/pos/sessions/open",
                             {"employeeId": CASHIER, "openingCash": OPENING_CASH}, expect=201)
        self.session = opened["id"]
        self.ledger.sessions[self.session] = "open"

    def sell(self, step, device, order_type, method, lines, table=None, extra=None):
        """One order from draft to a fiscalised payment; its id, items and payment id."""
        order_id, items, total = self.place(step, device, order_type, lines, table, extra)
        payment_id = self.pay(step, device, order_id, items, method, total)
        return order_id, items, payment_id

    def place(self, step, device, order_type, lines, table=None, extra=None):
        """One order from draft to fired; its id, items and total."""
        pos = self.terminal(device)
        order_id = new_id()
        items = [order_item(order_id, n, product, qty) for n, (product, qty) in enumerate(lines)]
        total = sum(i["totalPrice"] for i in items)
        body = {"id": order_id, "status": "draft", "orderType": order_type, "items": items,
                "subtotal": total, "total": total, "cashierSessionId": self.session}
        if table:
            body["tableId"] = table
        body.update(extra or {})
        _, created = pos.call(step, "POST", "/api/v1/pos/orders", body, expect=201)
        with self.ledger.lock:
            self.ledger.orders[order_id] = {"status": "draft", "items": len(items),
                                            "type": order_type, "total": total,
                                            "lines": [(i["productId"], i["quantity"],
                                                       i["totalPrice"]) for i in items]}
        pos.call(step, "POST", f"/api/v1/pos/orders/{order_id}/lock", {}, expect=(200, 201))
        pos.call(step, "PATCH", f"/api/v1/pos/orders/{order_id}/status",
                 {"status": "confirmed"}, version=created["version"], expect=200)
        with self.ledger.lock:
            self.ledger.orders[order_id]["status"] = "confirmed"
        pos.call(step, "POST", f"/api/v1/pos/orders/{order_id}/fire", {"employeeId": CASHIER},
                 expect=200)
        with self.ledger.lock:
            self.ledger.fired.append((order_id, [i["productName"] for i in items]))
        return order_id, items, total

    def pay(self, step, device, order_id, items, method, total):
        """One payment of the order, fiscalised; its id."""
        pos = self.terminal(device)
        payment_id = new_id()
        pos.call(step, "POST", "/api/v1/pos/payments",
                 {"id": payment_id, "orderId": order_id, "amount": total, "method": method,
                  "cashierSessionId": self.session}, expect=(200, 201))
        with self.ledger.lock:
            self.ledger.payments[payment_id] = (order_id, method, total)
        self.fiscalise(step, pos, payment_id, items, method, total)
        return payment_id

    def fiscalise(self, step, pos, payment_id, items, method, total):
        cart = [{"productId": i["productId"], "productName": i["productName"],
                 "mxik": "10202001001000000", "packageCode": "1500001",
                 "unitPrice": i["unitPrice"], "quantity": i["quantity"]} for i in items]
        _, sold = pos.call(step, "POST", "/local/fiscal/sale",
                           {"paymentId": payment_id, "cashierName": "Aziz Karimov",
                            "queueNumber": payment_id, "items": cart,
                            "payment": {method: total}}, expect=200)
        if not sold.get("fiscalSign"):
            raise DayFailure(step, "a fiscal sale was answered without a sign", answer=sold)
        with self.ledger.lock:
            self.ledger.fiscal[payment_id] = sold["fiscalSign"]

    def morning_service(self):
        step = "morning_service"
        self.open_session()
        ws = self.open_socket("pos-ws-1")
        self.sell(step, "pos-01", "dineIn", "cash", [(BOUND_PRODUCT, 2), (OTHER_PRODUCT, 1)],
                  table="tbl-0")
        self.sell(step, "pos-02", "takeaway", "card", [(BOUND_PRODUCT, 1)])
        self.sell(step, "pos-01", "dineIn", "card", [(OTHER_PRODUCT, 3)], table="tbl-1")
        for _ in range(self.args.extra_orders // 3):
            self.random_sale(step)
        if not poll(lambda: sum(1 for t in ws.types() if t and t.startswith("order.")) >= 3, 15):
            raise DayFailure(step, "the terminals' WebSocket heard no order events",
                             answer=ws.types())
        self.wait_for_tickets(step)

    def kitchen_displays(self):
        step = "kitchen_displays"
        cook, pass_ = self.terminal("kds-1"), self.terminal("kds-2")
        ws = WsClient(self.rest_port, "/ws?deviceId=kds-2&role=kds")
        self.sockets.append(ws)
        order_id, items, total = self.place(step, "pos-01", "dineIn", [(BOUND_PRODUCT, 1)],
                                            table="tbl-2")
        item_id = items[0]["id"]
        board_path = f"/api/v1/kds/orders?groupId={KDS_GROUP}"
        last = {}

        def seen(monitor, want):
            """The order as the monitor's board shows it once want(order) holds."""
            def check():
                _, board = monitor.call(step, "GET", board_path, expect=200)
                last[monitor.device] = board
                found = [o for o in (board or {}).get("orders", []) if o.get("id") == order_id]
                return found and want(found[0]) and found[0]
            order = poll(check, 15)
            if not order:
                raise DayFailure(step, f"the board of {monitor.device} never showed the change",
                                 request=f"GET {board_path}", answer=last.get(monitor.device))
            return order

        def item_status(order):
            return [i.get("itemStatus") for i in order.get("items", [])]
        for monitor in (cook, pass_):
            seen(monitor, lambda o: o.get("status") == "NEW" and item_status(o) == ["PENDING"])
        cook.call(step, "PATCH", f"/api/v1/kds/orders/{order_id}/items/{item_id}/status",
                  {"status": "COOKING"}, expect=200)
        seen(pass_, lambda o: item_status(o) == ["COOKING"])
        # A bump moves the order one status on: from new into the kitchen, then to ready.
        bump = f"/api/v1/kds/orders/{order_id}/bump?groupId={KDS_GROUP}"
        for status, items_then in (("IN_PROGRESS", ["COOKING"]), ("READY", ["READY"])):
            _, bumped = cook.call(step, "PATCH", bump, expect=200)
            if bumped.get("status") != status or item_status(bumped) != items_then:
                raise DayFailure(step, f"the bump did not make the order {status}",
                                 request=f"PATCH {bump}", answer=bumped)
            seen(pass_, lambda o: o.get("status") == status and item_status(o) == items_then)
        _, recalled = cook.call(step, "PATCH", f"/api/v1/kds/orders/{order_id}/recall?groupId="
                                f"{KDS_GROUP}", expect=200)
        if recalled.get("status") != "IN_PROGRESS":
            raise DayFailure(step, "the recall did not take the order back", answer=recalled)
        seen(pass_, lambda o: o.get("status") == "IN_PROGRESS")

        def heard():
            about = [m.get("type") for m in list(ws.messages) if isinstance(m, dict) and
                     (m.get("payload") or {}).get("orderId", (m.get("payload") or {}).get("id"))
                     == order_id]
            return ({"order.itemStatusChanged", "order.statusChanged"} <= set(about) and
                    about)
        if not poll(heard, 15):
            raise DayFailure(step, "the second monitor's WebSocket missed the kitchen's changes",
                             answer=[m for m in list(ws.messages)][-20:])
        cook.call(step, "PATCH", bump, expect=200)
        seen(pass_, lambda o: o.get("status") == "READY")
        self.pay(step, "pos-01", order_id, items, "cash", total)

    def add_receipt_printer(self, step):
        """A receipt group in the window with the cash desk's loopback printer."""
        self.add_printer_group(step, "Kassa", [self.cashdesk.port], kind="kindReceipt")
        self.server.driver.act(step, "click rail.overview")

    def add_printer_group(self, step, name, ports, kind=None):
        """A printer group made in the window's printer groups section, one loopback printer
        per port; `kind` names the kind's button when it is not the kitchen's."""
        d = self.server.driver
        d.act(step, "click rail.printerGroups")
        d.wait(step, "visible addGroup", "true")
        d.act(step, "click addGroup")
        d.wait(step, "visible groupEditor", "true")
        d.act(step, f"set name {name}")
        if kind:
            d.act(step, f"click {kind}")
        for port in ports:
            d.act(step, "click addPrinter")
            d.wait(step, "visible printerPicker", "true")
            d.act(step, "click modeTcp")
            d.wait(step, "visible host", "true")
            d.act(step, f"set host {HOST}")
            d.act(step, f"set port {port}")
            d.act(step, "click save")
            if not poll(lambda: d.send("visible printerPicker") != "ok true", 20):
                raise DayFailure(step, "the printer picker stayed open",
                                 answer=[d.send("text hostError"), d.send("text portError")])
        d.act(step, "click save")
        if not poll(lambda: d.send("visible groupEditor") != "ok true", 20):
            raise DayFailure(step, f"the group editor of {name} stayed open",
                             answer=d.send("text nameError"))

    def pre_receipt_and_split_payment(self):
        step = "pre_receipt_and_split_payment"
        self.add_receipt_printer(step)
        ws = WsClient(self.rest_port, "/ws?deviceId=pos-bill&role=pos")
        self.sockets.append(ws)
        ws.send_text(json.dumps({"type": "subscribe", "payload": {"types": ["print.status"]}}))
        order_id, items, total = self.place(
            step, "pos-04", "dineIn", [(BOUND_PRODUCT, 2), (OTHER_PRODUCT, 1)], table="tbl-1")
        job_id = new_id()
        bill = {"id": job_id, "type": "preReceipt",
                "payload": {"orderNumber": 77, "orderTypeLabel": "Zalda", "tableName": "Stol 2",
                            "items": [{k: i[k] for k in ("productName", "quantity", "unitPrice",
                                                         "totalPrice")} for i in items],
                            "subtotal": total, "total": total}}
        request = json.dumps({"type": "print.requested", "payload": bill})
        ws.send_text(request)

        def status():
            done = [m.get("payload") for m in list(ws.messages) if isinstance(m, dict) and
                    m.get("type") == "print.status" and
                    (m.get("payload") or {}).get("jobId") == job_id]
            return done and done[-1].get("status") in ("completed", "failed") and done[-1]
        final = poll(status, 30)
        if not final or final.get("status") != "completed":
            raise DayFailure(step, "the pre-receipt was not printed", request=request,
                             answer=final or list(ws.messages)[-10:])
        printed = poll(lambda: [t for t in self.cashdesk.texts() if BOUND_PRODUCT[1] in t and
                                OTHER_PRODUCT[1] in t], 15)
        if not printed or len(self.cashdesk.texts()) != 1:
            raise DayFailure(step, "the cash desk printer did not print the bill once",
                             request=request, answer=self.cashdesk.texts())
        # The guests pay the plates of the kitchen in cash and the rest by card: two payments,
        # each its own fiscal receipt of its own lines.
        self.pay(step, "pos-04", order_id, items[:1], "cash", items[0]["totalPrice"])
        self.pay(step, "pos-04", order_id, items[1:], "card", items[1]["totalPrice"])
        pos = self.terminal("pos-04")
        _, paid = pos.call(step, "GET", f"/api/v1/pos/payments/order/{order_id}", expect=200)
        methods = sorted((p.get("method"), p.get("amount")) for p in listed(paid))
        want = sorted([("cash", items[0]["totalPrice"]), ("card", items[1]["totalPrice"])])
        if methods != want:
            raise DayFailure(step, "the order's payments are not the split",
                             request=f"GET /api/v1/pos/payments/order/{order_id}", answer=paid)

    def delivery_cash_and_debt(self):
        step = "delivery_cash_and_debt"
        pos = self.terminal("pos-01")
        # A delivery, paid in cash on the doorstep.
        self.sell(step, "pos-01", "delivery", "cash", [(OTHER_PRODUCT, 2)],
                  extra={"customerId": CUSTOMER, "deliveryAddress": "Chilonzor 9, 14-uy"})
        # The cashier holds no rights in the cloud's staff, so she may neither move cash in or
        # out of the drawer nor sell on credit: both are refused and nothing is written.
        refused = []
        for type_id, amount in ((DEPOSIT_TYPE, 50000), (WITHDRAWAL_TYPE, 30000)):
            movement_id = new_id()
            self.ledger.refused.add(movement_id)
            _, answer = pos.call(step, "POST", "/api/v1/pos/cash-movements",
                                 {"id": movement_id, "cashierSessionId": self.session,
                                  "movementTypeId": type_id, "amount": amount,
                                  "performedBy": CASHIER}, expect=403)
            refused.append(answer)
        order_id, items, total = self.place(step, "pos-01", "takeaway", [(BOUND_PRODUCT, 1)],
                                            extra={"customerId": CUSTOMER})
        debt_id = new_id()
        self.ledger.refused.add(debt_id)
        _, answer = pos.call(step, "POST", "/api/v1/pos/payments",
                             {"id": debt_id, "orderId": order_id, "amount": total,
                              "method": "debt", "debtorId": CUSTOMER, "debtorType": "CUSTOMER",
                              "employeeId": CASHIER, "cashierSessionId": self.session},
                             expect=403)
        refused.append(answer)
        wanted = ["Missing permission: finance.cash_movement.create"] * 2 + [
            "Missing permission: finance.debts.create"]
        if [(a or {}).get("detail") for a in refused] != wanted:
            raise DayFailure(step, "the refusals do not name the missing permission",
                             answer=refused)
        moves_path = f"/api/v1/pos/cash-movements/session/{self.session}"
        balance_path = f"/api/v1/pos/debts/debtors/{CUSTOMER}/balance"
        _, moves = pos.call(step, "GET", moves_path, expect=200)
        _, owed = pos.call(step, "GET", balance_path, expect=200)
        if moves != [] or (owed or {}).get("balance") != 0:
            raise DayFailure(step, "a refused write left a trace", answer=[moves, owed])
        # The regular pays in cash after all.
        self.pay(step, "pos-01", order_id, items, "cash", total)
        self.manager_moves_cash_and_sells_on_credit(step, pos, moves_path, balance_path)

    def manager_moves_cash_and_sells_on_credit(self, step, pos, moves_path, balance_path):
        """The manager, who holds the rights, changes money into the drawer, collects from it
        and lets the regular take a plate on credit."""
        _, staff = pos.call(step, "GET", "/api/v1/pos/employees", expect=200)
        if MANAGER not in {e.get("id") for e in listed(staff)}:
            raise DayFailure(step, "the cloud's manager is not among the staff",
                             request="GET /api/v1/pos/employees", answer=staff)
        for type_id, operation, amount in ((DEPOSIT_TYPE, "DEPOSIT", 50000),
                                           (WITHDRAWAL_TYPE, "WITHDRAWAL", 30000)):
            body = {"id": new_id(), "cashierSessionId": self.session, "movementTypeId": type_id,
                    "amount": amount, "performedBy": MANAGER, "note": "smena o'rtasida"}
            _, moved = pos.call(step, "POST", "/api/v1/pos/cash-movements", body, expect=201)
            if (moved.get("id"), str(moved.get("operation")).upper(),
                    tiyin(moved.get("amount"))) != (body["id"], operation, tiyin(amount)):
                raise DayFailure(step, f"the {operation.lower()} was answered otherwise",
                                 request=f"POST /api/v1/pos/cash-movements {json.dumps(body)}",
                                 answer=moved)
            self.ledger.movements[body["id"]] = (operation, amount)
        _, moves = pos.call(step, "GET", moves_path, expect=200)
        listed_moves = sorted((m.get("id"), tiyin(m.get("amount"))) for m in listed(moves))
        if listed_moves != sorted((k, tiyin(v[1])) for k, v in self.ledger.movements.items()):
            raise DayFailure(step, "the session's movements are not the two made",
                             request=f"GET {moves_path}", answer=moves)
        # A plate on credit for the regular, authorized by the manager.
        order_id, items, total = self.place(step, "pos-01", "takeaway", [(BOUND_PRODUCT, 1)],
                                            extra={"customerId": CUSTOMER})
        debt_id = new_id()
        body = {"id": debt_id, "orderId": order_id, "amount": total, "method": "debt",
                "debtorId": CUSTOMER, "debtorType": "CUSTOMER", "employeeId": MANAGER,
                "cashierSessionId": self.session}
        _, paid = pos.call(step, "POST", "/api/v1/pos/payments", body, expect=(200, 201))
        self.ledger.debts[debt_id] = (order_id, CUSTOMER, total)
        _, owed = pos.call(step, "GET", balance_path, expect=200)
        if tiyin((owed or {}).get("balance")) != tiyin(total):
            raise DayFailure(step, f"the regular owes {tiyin(total)} tiyin after the credit sale",
                             request=f"GET {balance_path}", answer=[paid, owed])

    def debt_repaid(self):
        """The regular comes back after the kill: pays part of the debt in cash, is refused
        paying more than the rest, and pays the rest by card."""
        step = "debt_repaid"
        pos = self.terminal("pos-02")
        balance_path = f"/api/v1/pos/debts/debtors/{CUSTOMER}/balance"
        [(debt_id, (_, _, owed))] = self.ledger.debts.items()
        part = 5000
        rest = owed - part
        for method, amount, expect, left in (("cash", part, 201, rest),
                                             ("card", rest + 1000, 400, rest),
                                             ("card", rest, 201, 0)):
            body = {"id": new_id(), "debtorId": CUSTOMER, "debtorType": "CUSTOMER",
                    "amount": amount, "method": method, "employeeId": CASHIER,
                    "cashierSessionId": self.session}
            _, repaid = pos.call(step, "POST", "/api/v1/pos/debts/repayments", body,
                                 expect=expect)
            if expect == 201:
                self.ledger.repayments[body["id"]] = (CUSTOMER, method, amount, debt_id)
            else:
                self.ledger.refused.add(body["id"])
            _, balance = pos.call(step, "GET", balance_path, expect=200)
            if tiyin((balance or {}).get("balance")) != tiyin(left):
                raise DayFailure(step, f"after a {method} repayment of {amount} the regular "
                                 f"should owe {tiyin(left)} tiyin",
                                 request=f"POST /api/v1/pos/debts/repayments {json.dumps(body)}",
                                 answer=[repaid, balance])
        history_path = f"/api/v1/pos/debts/debtors/{CUSTOMER}/history"
        _, history = pos.call(step, "GET", history_path, expect=200)
        entries = sorted((str(e.get("direction")).upper(), tiyin(e.get("amount")))
                         for e in listed(history))
        want = sorted([("CHARGE", tiyin(owed))] + [("REPAYMENT", tiyin(r[2]))
                                                   for r in self.ledger.repayments.values()])
        if entries != want:
            raise DayFailure(step, "the regular's history is not the debt and its repayments",
                             request=f"GET {history_path}", answer=history)

    def reservation_seated(self):
        step = "reservation_seated"
        pos, host = self.terminal("pos-02"), self.terminal("pos-03")
        ws = WsClient(self.rest_port, "/ws?deviceId=pos-03&role=pos")
        self.sockets.append(ws)
        ws.send_text(json.dumps({"type": "subscribe", "payload": {"types": ["reservation.*"]}}))
        # Half an hour from now, local time, as the guest asks on the phone.
        at = time.localtime(time.time() + 1800)
        day, clock = time.strftime("%Y-%m-%d", at), time.strftime("%H:%M", at)
        reservation_id = new_id()
        _, booked = pos.call(step, "POST", "/api/v1/pos/reservations",
                             {"id": reservation_id, "customerName": "Dilshod Aliyev",
                              "customerPhone": "+998901234567", "date": day, "time": clock,
                              "guestCount": 4, "tableIds": [RESERVED_TABLE]}, expect=201)
        if booked.get("status") != "pending":
            raise DayFailure(step, "a new booking is not pending", answer=booked)
        for status in ("seated", "completed"):
            if status == "completed":
                # The party eats and pays before the booking is closed.
                self.sell(step, "pos-02", "dineIn", "card", [(BOUND_PRODUCT, 2)],
                          table=RESERVED_TABLE)
            path = f"/api/v1/pos/reservations/{reservation_id}/status"
            _, changed = pos.call(step, "PATCH", path, {"status": status}, expect=200)
            if changed.get("status") != status:
                raise DayFailure(step, f"the booking is not {status}", request=f"PATCH {path}",
                                 answer=changed)
        listing = f"/api/v1/pos/reservations?date={day}"
        _, booked_today = host.call(step, "GET", listing, expect=200)
        mine = [r for r in listed(booked_today) if r.get("id") == reservation_id]
        if len(mine) != 1 or mine[0].get("status") != "completed":
            raise DayFailure(step, "the day's bookings do not show it completed",
                             request=f"GET {listing}", answer=booked_today)

        def heard():
            seen = [(m.get("type"), ((m.get("payload") or {}).get("reservation") or {})
                     .get("status")) for m in list(ws.messages) if isinstance(m, dict) and
                    ((m.get("payload") or {}).get("reservation") or {}).get("id") ==
                    reservation_id]
            return seen == [("reservation.created", "pending"),
                            ("reservation.statusChanged", "seated"),
                            ("reservation.statusChanged", "completed")] and seen
        if not poll(heard, 15):
            raise DayFailure(step, "the other terminal did not hear the booking's life",
                             answer=list(ws.messages)[-10:])
        self.reservation = reservation_id

    def fiscal_module_away(self):
        step = "fiscal_module_away"
        pos = self.terminal("pos-01")
        ws = WsClient(self.rest_port, "/ws?deviceId=pos-fiscal&role=pos")
        self.sockets.append(ws)
        self.rahmat.kill()
        self.rahmat.wait()
        last = [None]

        def status(blocked):
            def check():
                _, state = pos.call(step, "GET", "/local/fiscal/status", expect=200)
                last[0] = state
                return isinstance(state, dict) and state.get("blocked") is blocked
            # The server asks the module every 15 s: a change shows within one round.
            if not poll(check, 45, 0.5):
                raise DayFailure(step, f"the fiscal block never became {blocked}",
                                 request="GET /local/fiscal/status", answer=last[0])
            return last[0]
        state = status(True)
        if state.get("blockReason") != "MODULE_OFFLINE":
            raise DayFailure(step, "the block does not say the module is offline", answer=state)
        self.screen_fiscal_away(step)
        # The money is taken; its receipt must wait for the module.
        order_id, items, total = self.place(step, "pos-01", "takeaway", [(OTHER_PRODUCT, 1)])
        payment_id = new_id()
        pos.call(step, "POST", "/api/v1/pos/payments",
                 {"id": payment_id, "orderId": order_id, "amount": total, "method": "cash",
                  "cashierSessionId": self.session}, expect=(200, 201))
        with self.ledger.lock:
            self.ledger.payments[payment_id] = (order_id, "cash", total)
        cart = [{"productId": i["productId"], "productName": i["productName"],
                 "mxik": "10202001001000000", "packageCode": "1500001",
                 "unitPrice": i["unitPrice"], "quantity": i["quantity"]} for i in items]
        _, refused = pos.call(step, "POST", "/local/fiscal/sale",
                              {"paymentId": payment_id, "cashierName": "Aziz Karimov",
                               "queueNumber": payment_id, "items": cart,
                               "payment": {"cash": total}}, expect=423)
        if refused != {"error": "fiscal_blocked", "reason": "MODULE_OFFLINE"}:
            raise DayFailure(step, "the refused sale does not say why", answer=refused)
        self.start_rahmat(step)
        status(False)
        self.fiscalise(step, pos, payment_id, items, "cash", total)
        if not poll(lambda: {"fiscal.blocked", "fiscal.unblocked"} <= set(ws.types()), 15):
            raise DayFailure(step, "the terminal did not hear the block and its end",
                             answer=ws.types())

    def wait_for_tickets(self, step):
        """Every kitchen ticket of the bound product fired so far, on both printers."""
        with self.ledger.lock:
            fired = sum(1 for _, names in self.ledger.fired if BOUND_PRODUCT[1] in names)
        if not poll(lambda: all(sum(BOUND_PRODUCT[1] in t for t in p.texts()) >= fired
                                for p in self.printers), 30):
            raise DayFailure(step, f"the kitchen printers did not get the {fired} tickets",
                             answer=[p.texts() for p in self.printers])

    def random_sale(self, step):
        lines = [(BOUND_PRODUCT if self.rng.random() < 0.5 else OTHER_PRODUCT,
                  self.rng.randint(1, 3))]
        self.sell(step, f"pos-{self.rng.randint(1, 4):02d}",
                  self.rng.choice(["dineIn", "takeaway"]), self.rng.choice(["cash", "card"]),
                  lines, table=f"tbl-{self.rng.randint(0, 3)}")

    def cloud_outage_and_kill(self):
        step = "cloud_outage_and_kill"
        kills = 3 if self.args.long else 1
        for k in range(kills):
            self.cloud.command("mode refuse")
            self.sell(step, "pos-01", "takeaway", "cash", [(BOUND_PRODUCT, 1)])
            self.cloud.command("mode unavailable")
            self.sell(step, "pos-02", "dineIn", "card", [(OTHER_PRODUCT, 2)], table="tbl-2")
            if k == 0:
                self.screen_cloud_outage(step)
            for _ in range(self.args.extra_orders // (3 * kills)):
                self.random_sale(step)
            # Kitchen tickets still queued in the program die with it (see the report), so the
            # kill waits for them; it lands somewhere in the drain of what the outage held.
            self.wait_for_tickets(step)
            self.cloud.command("mode answer")
            time.sleep(self.rng.uniform(0.0, 0.3))
            _, health = self.terminal("pos-01").call(step, "GET", "/api/v1/pos/sync/health")
            self.pending_at_kills.append(health.get("pending") if isinstance(health, dict)
                                         else None)
            self.server.signal(signal.SIGKILL)
            self.server.program_exit(30)
            self.server.kill()
            self.kills += 1
            self.start_server()
            d = self.server.driver
            d.wait(step, "text userName", USER, 30)
            if d.send("visible email") == "ok true":
                raise DayFailure(step, "the program forgot its sign-in after the kill")
        pending = self.sync_settled(120)
        if pending is not True:
            raise DayFailure(step, "the outbox never drained after the outage and the kill",
                             answer=pending)

    def sync_settled(self, timeout):
        pos = self.terminal("pos-01")
        last = [None]

        def settled():
            _, health = pos.call("sync", "GET", "/api/v1/pos/sync/health")
            last[0] = health
            return (isinstance(health, dict) and health.get("pending") == 0 and
                    health.get("deadLetter") == 0)
        return True if poll(settled, timeout, 0.5) else last[0]

    def afternoon_service(self):
        step = "afternoon_service"
        ws = self.open_socket("pos-ws-2")
        order_id, items, payment_id = self.sell(
            step, "pos-03", "dineIn", "cash", [(BOUND_PRODUCT, 2), (OTHER_PRODUCT, 1)],
            table="tbl-3")
        for _ in range(self.args.extra_orders - 2 * (self.args.extra_orders // 3)):
            self.random_sale(step)
        # One of the two bound plates comes back: the money in cash, the receipt refunded.
        pos = self.terminal("pos-03")
        refund = BOUND_PRODUCT[2]
        _, returned = pos.call(step, "POST", f"/api/v1/pos/orders/{order_id}/returns",
                               {"lines": [{"orderItemId": items[0]["id"], "quantity": 1}],
                                "reason": "Sovuq", "refundAmount": refund, "cashRefund": refund,
                                "cashierSessionId": self.session}, expect=201)
        self.ledger.returns[returned["id"]] = order_id
        self.ledger.cash_refunds[returned["id"]] = refund
        refund_id = new_id()
        _, refunded = pos.call(step, "POST", "/local/fiscal/refund",
                               {"paymentId": refund_id, "cashierName": "Aziz Karimov",
                                "originalPaymentId": payment_id,
                                "items": [{"productId": BOUND_PRODUCT[0],
                                           "productName": BOUND_PRODUCT[1],
                                           "mxik": "10202001001000000", "packageCode": "1500001",
                                           "unitPrice": refund, "quantity": 1}],
                                "payment": {"cash": refund}}, expect=200)
        self.ledger.refunds[refund_id] = refunded.get("fiscalSign")
        return ws

    def cloud_changes_the_menu(self, ws):
        step = "cloud_changes_the_menu"
        pos = self.terminal("pos-01")
        self.catalog_mark = len(ws.types())
        self.cloud.command('product {"id":"%s","basePrice":15500}' % CHANGED_PRODUCT)
        if not poll(lambda: self.cloud.command("state").get("socketConnected"), 30, 0.5):
            raise DayFailure(step, "the server never connected to the cloud's WebSocket")
        self.cloud.command('push {"type":"product.updated","payload":{"id":"%s"},"lsn":1}'
                           % CHANGED_PRODUCT)

        def changed():
            _, products = pos.call(step, "GET", "/api/v1/pos/menu/products", expect=200)
            return any(p.get("id") == CHANGED_PRODUCT and price_of(p) == 15500
                       for p in listed(products))
        if not poll(changed, 30, 0.5):
            raise DayFailure(step, "the changed price never reached the terminals",
                             answer=pos.call(step, "GET", "/api/v1/pos/menu/products")[1])
        if not poll(lambda: "catalog.updated" in ws.types()[self.catalog_mark:], 15):
            raise DayFailure(step, "the terminals' WebSocket never heard catalog.updated",
                             answer=ws.types())
        self.catalog_ws = ws

    def close_the_day(self):
        step = "close_the_day"
        pos = self.terminal("pos-01")
        self.close_with_the_figures(step, pos)
        self.read_the_reports(step, pos)
        self.wait_for_tickets(step)
        pending = self.sync_settled(60)
        if pending is not True:
            raise DayFailure(step, "the outbox never drained before the stop", answer=pending)
        # Once, for the one menu change: later pulls changed nothing.
        heard = self.catalog_ws.types()[self.catalog_mark:].count("catalog.updated")
        if heard != 1:
            raise DayFailure(step, f"the terminals heard catalog.updated {heard} times",
                             answer=self.catalog_ws.types())
        d = self.server.driver
        d.act(step, "click rail.overview")
        d.wait(step, "visible stopServer", "true")
        d.wait(step, "text stopServer", "Serverni to'xtatish")
        self.screen(step, "5-day-closed-overview")
        d.act(step, "click stopServer")
        d.wait(step, "visible askYesNo", "true")
        d.act(step, "click yes")
        code = self.server.program_exit(60)
        if code != 0:
            raise DayFailure(step, f"the program exited with {code}",
                             answer="\n".join(self.server.out.all[-40:]))
        self.server.driver.close()

    def ledger_figures(self):
        """The session's figures as the ledger predicts them, in tiyin."""
        led = self.ledger
        by_method = collections.defaultdict(list)
        for _, method, amount in led.payments.values():
            by_method[method].append(tiyin(amount))
        debts = [tiyin(d[2]) for d in led.debts.values()]
        repaid = collections.defaultdict(int)
        for _, method, amount, _ in led.repayments.values():
            repaid[method] += tiyin(amount)
        moved = collections.defaultdict(int)
        for operation, amount in led.movements.values():
            moved[operation] += tiyin(amount)
        cash_sales = sum(by_method["cash"])
        return {
            "cashSales": cash_sales, "cashOrderCount": len(by_method["cash"]),
            "cardSales": sum(by_method["card"]), "cardOrderCount": len(by_method["card"]),
            "debtSales": sum(debts), "debtOrderCount": len(debts),
            "totalSales": sum(map(sum, by_method.values())) + sum(debts),
            "totalOrders": len(led.orders),
            "debtRepaymentsCash": repaid["cash"], "debtRepaymentsCard": repaid["card"],
            # The drawer: the opening, cash sales and cash repayments in, deposits in,
            # withdrawals and cash refunds out; card money never reaches it.
            "expectedCash": tiyin(OPENING_CASH) + cash_sales + repaid["cash"] +
            moved["DEPOSIT"] - moved["WITHDRAWAL"] -
            sum(tiyin(r) for r in led.cash_refunds.values()),
        }

    def close_with_the_figures(self, step, pos):
        """Closes the session 1000 short of the drawer the ledger predicts; its answer carries
        the day's figures and the shortfall."""
        want = self.ledger_figures()
        short = tiyin(1000)
        body = {"actualCash": (want["expectedCash"] - short) / 100}
        path = f"/api/v1/pos/sessions/{self.session}/close"
        _, closed = pos.call(step, "POST", path, body, expect=200)
        self.ledger.sessions[self.session] = "closed"
        counts = ("cashOrderCount", "cardOrderCount", "debtOrderCount", "totalOrders")
        got = {k: (closed.get(k) if k in counts else tiyin(closed.get(k))) for k in want}
        got["variance"] = tiyin(closed.get("variance"))
        want["variance"] = -short
        if got != want or closed.get("status") != "closed":
            wrong = {k: (got[k], want[k]) for k in want if got[k] != want[k]}
            raise DayFailure(step, f"the close answered other figures than the ledger's "
                             f"(answered, predicted): {wrong}", request=f"POST {path} {body}",
                             answer=closed)
        self.day_revenue = sum(tiyin(o["total"]) for o in self.ledger.orders.values())
        self.counted_cash = tiyin(closed.get("actualCash"))

    def read_the_reports(self, step, pos):
        """The day's reports, by the session and by the day's range, as the ledger predicts."""
        orders = self.ledger.orders.values()
        revenue, count = self.day_revenue, len(self.ledger.orders)
        by_product = collections.defaultdict(lambda: [0, 0])
        for order in orders:
            for product_id, qty, total in order["lines"]:
                by_product[product_id][0] += qty
                by_product[product_id][1] += tiyin(total)
        _, menu = pos.call(step, "GET", "/api/v1/pos/menu/products", expect=200)
        category_of = {p.get("id"): p.get("categoryId") for p in listed(menu)}
        by_category = collections.defaultdict(lambda: [0, 0])
        for product_id, (qty, total) in by_product.items():
            by_category[category_of.get(product_id)][0] += qty
            by_category[category_of.get(product_id)][1] += total
        start = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.started_at - 60))
        end = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 60))
        for scope in (f"sessionId={self.session}", f"from={start}&to={end}"):
            def report(name):
                path = f"/api/v1/pos/reports/{name}?{scope}"
                return path, pos.call(step, "GET", path, expect=200)[1]

            def wrong(path, answer, what):
                return DayFailure(step, f"the report {what}", request=f"GET {path}",
                                  answer=answer)
            path, summary = report("summary")
            if (tiyin(summary.get("revenue")), summary.get("orderCount"),
                    summary.get("cancelledCount")) != (revenue, count, 0):
                raise wrong(path, summary, f"does not sum {count} orders for {revenue} tiyin")
            if abs(tiyin(summary.get("avgCheck")) * count - revenue) > count:
                raise wrong(path, summary, "gives another average check")
            for name, key, want in (("products", "productId", by_product),
                                    ("categories", "categoryId", by_category)):
                path, rows = report(name)
                got = {r.get(key): [r.get("qty"), tiyin(r.get("revenue"))] for r in listed(rows)}
                if got != dict(want) or [tiyin(r.get("revenue")) for r in rows] != sorted(
                        (tiyin(r.get("revenue")) for r in rows), reverse=True):
                    raise wrong(path, rows, f"is not {dict(want)}, highest revenue first")
            path, staff = report("employees")
            if (sum(r.get("orderCount", 0) for r in staff),
                    sum(tiyin(r.get("totalSold")) for r in staff)) != (count, revenue):
                raise wrong(path, staff, f"does not share {count} orders, {revenue} tiyin")
            path, shifts = report("shifts")
            mine = [r for r in listed(shifts) if r.get("shiftId") == self.session]
            if len(mine) != 1 or (tiyin(mine[0].get("totalSales")), mine[0].get("orderCount"),
                                  tiyin(mine[0].get("variance")), mine[0].get("open")) != (
                                      revenue, count, -tiyin(1000), False):
                raise wrong(path, shifts, "does not show the closed session's figures")

    # ---- the aggregator order, the queue display and the window's screens ----

    def aggregator_order_queued(self):
        """The cloud queues a delivery-aggregator order; the program takes it on a later poll."""
        # Listening before the order is queued: its order.created must not be missed.
        self.aggregator_ws = self.open_socket("pos-agg")
        order_id = self.aggregator_order = new_id()
        pid, name, price = BOUND_PRODUCT
        line = {"id": f"{order_id}-l0", "productId": pid, "productName": name,
                "unitPrice": price, "quantity": 2, "totalPrice": price * 2}
        order = {"id": order_id, "status": "NEW", "source": "UZUM_TEZKOR",
                 "orderType": "DELIVERY", "createdAt": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                     time.gmtime()),
                 "customerName": "Malika", "customerAddress": "Yunusobod 4, 12-uy",
                 "items": [line], "subtotal": price * 2, "total": price * 2}
        self.cloud.command("aggregator " + json.dumps(
            {"order": order, "source": AGGREGATOR_SOURCE, "externalId": AGGREGATOR_EXTERNAL,
             "revision": 1}))

    def aggregator_order_taken(self):
        """The queued order is in the file with a number, heard, acknowledged once, fired."""
        step = "aggregator_order_taken"
        order_id = self.aggregator_order
        last = [None]

        def stored():
            last[0] = self.aggregator_rows(order_id)
            return last[0]["order"] is not None and last[0]["entry"] is not None and last[0]
        # The program asks the cloud's queue every 15 s.
        rows = poll(stored, 45, 0.5)
        if not rows:
            raise DayFailure(step, "the aggregator order never reached the database file",
                             request=f"orders and aggregator_orders where id = {order_id}",
                             answer=last[0])
        number, source, order_type, status = rows["order"]
        entry_source, external, revision, acked = rows["entry"]
        if not re.fullmatch(r"\d{3,}", number or "") or source != "uzumTezkor" or \
                order_type != "delivery" or status != "confirmed":
            raise DayFailure(step, "the stored aggregator order is not a numbered, confirmed "
                             "Uzum Tezkor delivery", answer=rows)
        if (entry_source, external, revision) != (AGGREGATOR_SOURCE, AGGREGATOR_EXTERNAL, 1):
            raise DayFailure(step, "the aggregator bookkeeping row is wrong", answer=rows)
        self.aggregator_number = number

        def heard():
            return [m for m in list(self.aggregator_ws.messages) if isinstance(m, dict) and
                    m.get("type") == "order.created" and
                    ((m.get("payload") or {}).get("order") or {}).get("id") == order_id]
        created = poll(heard, 15)
        if not created:
            raise DayFailure(step, "the terminals' WebSocket never heard the aggregator order",
                             answer=self.aggregator_ws.types())
        if created[0]["payload"]["order"].get("orderNumber") != number:
            raise DayFailure(step, "the order.created event carries another number than the "
                             f"file's {number}", answer=created[0])
        acks = poll(lambda: self.aggregator_acks(order_id), 15, 0.5)
        if acks != ["revision=1"]:
            raise DayFailure(step, "the cloud did not get one acknowledgement of revision 1",
                             answer=acks)
        # A terminal takes the order and sends it to the kitchen.
        pos = self.terminal("pos-01")
        pos.call(step, "POST", f"/api/v1/pos/orders/{order_id}/fire", {"employeeId": CASHIER},
                 expect=200)
        with self.ledger.lock:
            self.ledger.fired.append((order_id, [BOUND_PRODUCT[1]]))
        self.wait_for_tickets(step)
        # Its ticket names the aggregator instead of the order's type, and its number.
        for p in self.printers:
            tickets = [t for t in p.texts() if "UZUM TEZKOR" in t]
            if len(tickets) != 1 or number not in tickets[0] or \
                    "YETKAZIB" in tickets[0]:
                raise DayFailure(step, f"printer {p.name} did not print one ticket of the "
                                 f"aggregator order #{number} under its banner",
                                 request=f"POST /api/v1/pos/orders/{order_id}/fire",
                                 answer=p.texts()[-2:])

    def aggregator_rows(self, order_id):
        db = self.open_database()
        try:
            order = db.execute("SELECT json_extract(raw_json, '$.orderNumber'), source, "
                               "order_type, status FROM orders WHERE id = ?",
                               (order_id,)).fetchone()
            entry = db.execute("SELECT source, external_id, revision, acked_revision FROM "
                               "aggregator_orders WHERE order_id = ?", (order_id,)).fetchone()
        finally:
            db.close()
        return {"order": order, "entry": entry}

    def open_database(self):
        found = glob.glob(self.path("data", "**", "*.db"), recursive=True)
        if not found:
            raise DayFailure("database", "no database file")
        db = sqlite3.connect(f"file:{found[0]}?mode=ro", uri=True, timeout=10)
        return db

    def aggregator_acks(self, order_id):
        """The queries of every acknowledgement of the order the cloud received."""
        path = f"/api/v1/pos/aggregator/orders/{order_id}/delivered"
        return [r.get("query") for r in self.cloud.command("state").get("requests", [])
                if r.get("method") == "POST" and r.get("path") == path]

    def queue_display(self):
        """The queue display in a browser: the ready aggregator order, a preparing takeaway."""
        step = "queue_display"
        cook = self.terminal("kds-1")
        bump = "/api/v1/kds/orders/{}/bump?groupId=" + KDS_GROUP
        # The aggregator order is cooked and ready for its courier; a takeaway is still cooking.
        for status in ("IN_PROGRESS", "READY"):
            _, bumped = cook.call(step, "PATCH", bump.format(self.aggregator_order), expect=200)
            if bumped.get("status") != status:
                raise DayFailure(step, f"the bump did not make the aggregator order {status}",
                                 request="PATCH " + bump.format(self.aggregator_order),
                                 answer=bumped)
        cooking, items, total = self.place(step, "pos-02", "takeaway", [(BOUND_PRODUCT, 1)])
        cook.call(step, "PATCH", bump.format(cooking), expect=200)
        _, stored = self.terminal("pos-02").call(step, "GET", f"/api/v1/pos/orders/{cooking}",
                                                 expect=200)
        want_ready = (display_ticket(self.aggregator_number, self.aggregator_order),
                      "YETKAZIB BERISH")
        number = ((stored or {}).get("order") or {}).get("orderNumber")
        if not number:
            raise DayFailure(step, "the takeaway has no number",
                             request=f"GET /api/v1/pos/orders/{cooking}", answer=stored)
        want_preparing = (display_ticket(number, cooking),
                          "OLIB KETISH")
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if browser is None:
            print("e2e day: chromium is not installed (scripts/install-deps.sh); the queue "
                  "display was not loaded in a browser", flush=True)
        else:
            url = f"http://{HOST}:{self.rest_port}/display"
            dom = self.browse(step, browser, url)
            columns = display_columns(dom)
            if columns is None:
                raise DayFailure(step, "the page has no preparing and ready columns",
                                 request=f"chromium --dump-dom {url}", answer=dom)
            preparing, ready = columns
            if want_ready not in ready or want_ready in preparing:
                raise DayFailure(step, f"the ready aggregator order {want_ready} is not in the "
                                 "ready column alone", request=f"chromium --dump-dom {url}",
                                 answer={"preparing": preparing, "ready": ready})
            if want_preparing not in preparing or want_preparing in ready:
                raise DayFailure(step, f"the cooking takeaway {want_preparing} is not in the "
                                 "preparing column alone", request=f"chromium --dump-dom {url}",
                                 answer={"preparing": preparing, "ready": ready})
        # The takeaway is finished and paid; the aggregator order waits for its courier.
        cook.call(step, "PATCH", bump.format(cooking), expect=200)
        self.pay(step, "pos-02", cooking, items, "cash", total)

    def browse(self, step, browser, url):
        """The page's DOM after its script had the time to fetch, from headless Chromium."""
        profile = self.path("chromium-profile")
        args = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", f"--user-data-dir={profile}",
                "--window-size=1280,720", "--virtual-time-budget=5000", "--dump-dom", url]
        try:
            done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=120)
        except subprocess.TimeoutExpired:
            raise DayFailure(step, "chromium did not end within 120 s", request=" ".join(args))
        dom = done.stdout.decode("utf-8", "replace")
        if done.returncode != 0 or not dom.strip():
            raise DayFailure(step, f"chromium ended with {done.returncode} and no page",
                             request=" ".join(args),
                             answer=done.stderr.decode("utf-8", "replace")[-2000:])
        return dom

    def screen(self, step, name, widget="window"):
        """The window (or one widget of it) as it is now, kept as <name>.png in the screenshots
        folder."""
        target = os.path.join(self.screens, name + ".png")
        command = f"grab {widget} {target}"
        answer = self.server.driver.send(command)
        if not answer.startswith("ok ") or not os.path.getsize(target):
            raise DayFailure(step, "the window was not grabbed", request=command, answer=answer)

    def section(self, step, key, shown):
        """The rail's section of that key, once the named widget of it is shown."""
        d = self.server.driver
        d.act(step, f"click rail.{key}")
        d.wait(step, f"visible {shown}", "true")

    def screen_signed_in(self):
        step = "sign_in_and_pick_branch"
        self.section(step, "overview", "OverviewSection")
        self.screen(step, "1-signed-in-overview")

    def screen_printer_groups(self):
        step = "bind_printer_group"
        self.section(step, "printerGroups", "addGroup")
        self.server.driver.wait(step, "visible printerCount", "true")
        self.screen(step, "2-printer-groups-bound")
        self.section(step, "overview", "OverviewSection")

    def screen_cloud_outage(self, step):
        """The sync section holds the writes the cloud cannot take."""
        d = self.server.driver
        self.section(step, "sync", "drainerBadge")
        last = [None]

        def holding():
            last[0] = d.send("text drainerBadge")
            found = re.fullmatch(r"ok Pending: (\d+)", last[0])
            return found and int(found.group(1)) > 0
        if not poll(holding, 20, 0.2):
            raise DayFailure(step, "the sync section shows no pending writes during the outage",
                             request="text drainerBadge", answer=last[0])
        self.screen(step, "3-cloud-outage-sync")
        self.section(step, "overview", "OverviewSection")

    def screen_fiscal_away(self, step):
        """The fiscal pill and the sync section's fiscal cards while the module is away."""
        self.section(step, "sync", "FiscalModuleCard")
        self.server.driver.wait(step, "text fiscalPill", "Fiskal: offline", 30)
        self.server.driver.wait(step, "text fiscalModuleBadge", "MK Fiskal: offline", 30)
        self.screen(step, "4-fiscal-module-away")
        # The fiscal cards sit below the fold of the section: kept whole as well.
        self.screen(step, "4-fiscal-module-away-cards", "FiscalCards")
        self.section(step, "overview", "OverviewSection")

    # ---- the end checks ----

    def check_database(self):
        found = glob.glob(self.path("data", "**", "*.db"), recursive=True)
        if not found:
            raise DayFailure("end", "no database file")
        db = sqlite3.connect(f"file:{found[0]}?mode=ro", uri=True)
        problems = []
        try:
            integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
            if integrity != "ok":
                problems.append(f"integrity_check: {integrity}")
            orders = {r[0]: r[1] for r in db.execute("SELECT id, status FROM orders")}
            payments = {r[0] for r in db.execute("SELECT id FROM payments")}
            sessions = {r[0]: r[1] for r in db.execute("SELECT id, status FROM shifts")}
            returns = {r[0] for r in db.execute("SELECT id FROM order_returns")}
            bookings = {r[0]: r[1] for r in db.execute("SELECT id, status FROM reservations")}
            fiscal = {r[0]: (r[1], r[2]) for r in db.execute(
                "SELECT payment_id, status, fiscal_sign FROM fiscal_outbox_entries")}
            money_problems = self.check_money_in_file(db, payments)
        finally:
            db.close()
        for order_id in self.ledger.orders:
            if order_id not in orders:
                problems.append(f"answered order {order_id} is not in the file")
        for payment_id in self.ledger.payments:
            if payment_id not in payments:
                problems.append(f"answered payment {payment_id} is not in the file")
        if bookings.get(self.reservation) != "completed":
            problems.append(f"the seated booking {self.reservation} is "
                            f"{bookings.get(self.reservation, 'not in the file')}")
        for return_id in self.ledger.returns:
            if return_id not in returns:
                problems.append(f"answered return {return_id} is not in the file")
        if sessions.get(self.session) != "closed":
            problems.append(f"the closed session {self.session} is "
                            f"{sessions.get(self.session, 'not in the file')}")
        for payment_id, sign in list(self.ledger.fiscal.items()) + list(
                self.ledger.refunds.items()):
            job = fiscal.get(payment_id)
            if job is None or job[0] != "SUCCESS" or job[1] != sign:
                problems.append(f"fiscal job of {payment_id} is {job}, answered {sign}")
        return problems + money_problems

    def check_money_in_file(self, db, payments):
        """The cash movements, the debt and its repayments answered are in the file as
        answered; nothing refused is."""
        problems = []
        moves = {r[0]: (r[1].upper(), tiyin(r[2]), r[3]) for r in db.execute(
            "SELECT id, operation, amount, cashier_session_id FROM cash_movements "
            "WHERE deleted = 0")}
        want = {k: (op, tiyin(amount), self.session)
                for k, (op, amount) in self.ledger.movements.items()}
        if moves != want:
            problems.append(f"the file holds the cash movements {moves}, answered {want}")
        ledger = {r[0]: (r[1].upper(), r[2], tiyin(r[3]), (r[4] or "").lower(), r[5]) for r in
                  db.execute("SELECT id, direction, debtor_id, amount, method, payment_id "
                             "FROM debt_transactions WHERE deleted = 0")}
        charges = sorted((v[1], v[2], v[4]) for v in ledger.values() if v[0] == "CHARGE")
        want_charges = sorted((debtor, tiyin(amount), pid)
                              for pid, (_, debtor, amount) in self.ledger.debts.items())
        if charges != want_charges:
            problems.append(f"the file holds the debts {charges}, answered {want_charges}")
        repaid = {k: v[1:4] for k, v in ledger.items() if v[0] == "REPAYMENT"}
        want_repaid = {k: (debtor, tiyin(amount), method)
                       for k, (debtor, method, amount, _) in self.ledger.repayments.items()}
        if repaid != want_repaid:
            problems.append(f"the file holds the repayments {repaid}, answered {want_repaid}")
        for debt_id in self.ledger.debts:
            if debt_id not in payments:
                problems.append(f"the sale on credit {debt_id} is not in the file")
        traces = self.ledger.refused & (set(moves) | set(ledger) | payments)
        if traces:
            problems.append(f"refused money writes are in the file: {sorted(traces)}")
        return problems

    def check_cloud(self):
        problems = []
        journal = read_ndjson(self.path("cloud-journal.ndjson"))
        state = self.cloud.command("state")
        if state.get("reusedKeys"):
            problems.append(f"the cloud saw keys reused with another body: {state['reusedKeys']}")
        # A record is created once, and no write is accepted twice under its key; a table's
        # status may change many times a day.
        created = collections.Counter()
        keys = collections.Counter()
        position = {}
        for n, line in enumerate(journal):
            if line.get("method") == "POST":
                created[(line.get("route"), line.get("id"))] += 1
            if line.get("idempotencyKey"):
                keys[line["idempotencyKey"]] += 1
            position.setdefault((line.get("collection"), line.get("id")), n)
        for key, count in created.items():
            if count > 1:
                problems.append(f"the cloud accepted {key} {count} times")
        for key, count in keys.items():
            if count > 1:
                problems.append(f"the cloud accepted key {key} {count} times")
        if len(journal) != len(state.get("pushes", [])):
            problems.append(f"the journal holds {len(journal)} pushes, the cloud "
                            f"{len(state.get('pushes', []))}")
        by_collection = collections.defaultdict(set)
        for line in journal:
            by_collection[line.get("collection")].add(line.get("id"))
        orders_pushed = by_collection.get("orders", set())
        payments_pushed = by_collection.get("payments", set())
        sessions_pushed = by_collection.get("sessions", set())
        for order_id in self.ledger.orders:
            if order_id not in orders_pushed:
                problems.append(f"order {order_id} never reached the cloud")
        for payment_id, (order_id, _, _) in self.ledger.payments.items():
            if payment_id not in payments_pushed:
                problems.append(f"payment {payment_id} never reached the cloud")
                continue
            if position[("payments", payment_id)] < position.get(("orders", order_id), 10**9):
                problems.append(f"payment {payment_id} reached the cloud before its order")
        if self.session not in sessions_pushed:
            problems.append(f"session {self.session} never reached the cloud")
        else:
            for order_id in self.ledger.orders:
                if position.get(("orders", order_id), -1) < position[("sessions", self.session)]:
                    problems.append(f"order {order_id} reached the cloud before its session")
                    break
        booking = [(l.get("method"), (l.get("body") or {}).get("status")) for l in journal
                   if l.get("collection") == "reservations" and l.get("id") == self.reservation]
        if [b[0] for b in booking] != ["POST", "PATCH", "PATCH"] or \
                [b[1] for b in booking[1:]] != ["SEATED", "COMPLETED"]:
            problems.append(f"the booking reached the cloud as {booking}")
        problems += self.check_money_in_cloud(journal, position)
        returned = [l for l in journal if "return" in (l.get("route") or "")]
        if len(returned) != len(self.ledger.returns):
            problems.append(f"{len(returned)} returns reached the cloud, "
                            f"{len(self.ledger.returns)} were answered")
        self.cloud_summary = {k: len(v) for k, v in by_collection.items()}
        self.cloud_pushes = len(journal)
        return problems

    def check_money_in_cloud(self, journal, position):
        """Each cash movement after its session, the sale on credit after its order, each
        repayment after the debt it repays; nothing refused."""
        problems = []
        pushed = collections.defaultdict(collections.Counter)
        for line in journal:
            pushed[line.get("collection")][line.get("id")] += 1
        for collection, answered, parent_of in (
                ("cashMovements", self.ledger.movements, lambda _: ("sessions", self.session)),
                ("payments", self.ledger.debts, lambda d: ("orders", self.ledger.debts[d][0])),
                ("debtRepayments", self.ledger.repayments,
                 lambda r: ("payments", self.ledger.repayments[r][3]))):
            if set(pushed[collection]) - set(answered) and collection != "payments":
                problems.append(f"the cloud got {collection} never answered: "
                                f"{sorted(set(pushed[collection]) - set(answered))}")
            for record_id in answered:
                times = pushed[collection][record_id]
                if times != 1:
                    problems.append(f"{collection} {record_id} reached the cloud {times} times")
                elif position[(collection, record_id)] < position.get(parent_of(record_id),
                                                                      10**9):
                    problems.append(f"{collection} {record_id} reached the cloud before "
                                    f"{parent_of(record_id)}")
        refused = [l for l in journal if l.get("id") in self.ledger.refused]
        if refused:
            problems.append(f"refused money writes reached the cloud: {refused[:3]}")
        # The cloud works out its own figures: it is told the cash counted, once.
        closes = [l.get("body") or {} for l in journal if l.get("collection") == "sessions" and
                  l.get("id") == self.session and "close" in (l.get("route") or "")]
        if [tiyin(body.get("actualCash")) for body in closes] != [self.counted_cash]:
            problems.append(f"the cloud was told the close as {closes}, the terminal counted "
                            f"{self.counted_cash} tiyin")
        return problems

    def check_fiscal(self):
        problems = []
        lines = read_ndjson(self.path("rahmat-journal.ndjson"))
        sales = collections.Counter()
        refunds = 0
        for line in lines:
            body = line.get("body") or {}
            if line.get("type") == 3:
                sales[body.get("queue_number")] += 1
            elif line.get("type") == 4:
                refunds += 1
        for payment_id in self.ledger.payments:
            if sales[payment_id] != 1:
                problems.append(f"payment {payment_id} was fiscalised {sales[payment_id]} times")
        extra = set(sales) - set(self.ledger.payments)
        if extra:
            problems.append(f"the module registered sales of no payment: {sorted(extra)[:5]}")
        if refunds != len(self.ledger.refunds):
            problems.append(f"the module registered {refunds} refunds, "
                            f"{len(self.ledger.refunds)} were answered")
        self.fiscal_operations = len(lines)
        return problems

    def check_printers(self):
        problems = []
        bound_orders = sum(1 for _, names in self.ledger.fired if BOUND_PRODUCT[1] in names)
        for p in self.printers:
            texts = p.texts()
            tickets = [t for t in texts if BOUND_PRODUCT[1] in t]
            if len(tickets) != bound_orders:
                problems.append(f"printer {p.name} printed {len(tickets)} tickets of "
                                f"{BOUND_PRODUCT[1]}, {bound_orders} orders were fired with it: "
                                f"{texts!r}"[:3000])
            if any(OTHER_PRODUCT[1] in t for t in texts):
                problems.append(f"printer {p.name} printed {OTHER_PRODUCT[1]}, bound to nothing")
        # The cash desk printed the one bill and no kitchen ticket.
        bills = self.cashdesk.texts()
        if len(bills) != 1:
            problems.append(f"the cash desk printer printed {len(bills)} jobs: {bills!r}"[:3000])
        return problems

    def check_aggregator(self):
        # Taken once: no later poll of the day took it again.
        acks = self.aggregator_acks(self.aggregator_order)
        if acks != ["revision=1"]:
            return [f"the cloud got the aggregator order's acknowledgements {acks}"]
        return []

    def check_log(self):
        severe = []
        for line in read_lines(self.path("server.log")):
            if "SEVERE" in line and not any(re.search(p, line) for p in EXPECTED_SEVERE):
                severe.append(line)
        return [f"SEVERE in the log: {l}" for l in severe[:20]]

    def check_answers(self):
        return [f"{status} for {request}: {body!r}"
                for request, status, body in self.ledger.server_errors]

    def run(self):
        started = time.monotonic()
        steps = [self.sign_in_and_pick_branch, self.screen_signed_in, self.bind_printer_group,
                 self.screen_printer_groups, self.morning_service,
                 self.kitchen_displays, self.pre_receipt_and_split_payment,
                 self.delivery_cash_and_debt, self.reservation_seated,
                 self.aggregator_order_queued,
                 self.fiscal_module_away,
                 self.aggregator_order_taken, self.queue_display,
                 self.cloud_outage_and_kill, self.debt_repaid]
        self.start_programs()
        for step in steps:
            begun = time.monotonic()
            step()
            print(f"e2e day: {step.__name__} ok ({time.monotonic() - begun:.1f} s)", flush=True)
        begun = time.monotonic()
        ws = self.afternoon_service()
        print(f"e2e day: afternoon_service ok ({time.monotonic() - begun:.1f} s)", flush=True)
        for name, step in (("cloud_changes_the_menu", lambda: self.cloud_changes_the_menu(ws)),
                           ("close_the_day", self.close_the_day)):
            begun = time.monotonic()
            step()
            print(f"e2e day: {name} ok ({time.monotonic() - begun:.1f} s)", flush=True)
        problems = (self.check_answers() + self.check_database() + self.check_cloud() +
                    self.check_fiscal() + self.check_printers() + self.check_log() +
                    self.check_aggregator())
        elapsed = time.monotonic() - started
        print(f"e2e day: {len(self.ledger.orders)} orders, {len(self.ledger.payments)} payments "
              f"({sum(1 for p in self.ledger.payments.values() if p[1] == 'card')} by card), "
              f"{len(self.ledger.returns)} return, {self.cloud_pushes} pushes accepted by the "
              f"cloud {self.cloud_summary}, {self.fiscal_operations} fiscal operations, "
              f"{self.kills} kills (outbox pending just before: {self.pending_at_kills}), "
              f"{self.ledger.requests} requests "
              f"{dict(sorted(self.ledger.answers.items()))}, {elapsed:.0f} s")
        return problems


def display_ticket(number, order_id):
    """The short ticket the queue display shows for an order of that number and id."""
    number = (number or "").strip()
    if number:
        tail = number.rsplit("-", 1)[-1]
        return tail if tail.isdigit() else number
    return order_id.replace("-", "")[:4].upper()


def display_columns(dom):
    """The (ticket, label) chips of the page's preparing and ready columns; None without them."""
    at_preparing = dom.find('id="preparing-list"')
    at_ready = dom.find('id="ready-list"')
    if at_preparing < 0 or at_ready < at_preparing:
        return None
    chip = re.compile(r'<div class="chip[^"]*"><span class="num">([^<]*)</span>'
                      r'(?:<span class="lbl">([^<]*)</span>)?</div>')

    def chips(text):
        return [(html.unescape(n), html.unescape(l)) for n, l in chip.findall(text)]
    return chips(dom[at_preparing:at_ready]), chips(dom[at_ready:])


def tiyin(amount):
    """A money figure of an answer in tiyin, the smallest unit; None when it is no number."""
    if isinstance(amount, bool) or not isinstance(amount, (int, float)):
        return None
    return int(round(decimal.Decimal(str(amount)) * 100))


def listed(answer):
    if isinstance(answer, list):
        return answer
    if isinstance(answer, dict):
        for key in ("content", "items", "data", "products", "employees", "tables"):
            if isinstance(answer.get(key), list):
                return answer[key]
    return []


def price_of(product):
    for key in ("basePrice", "price"):
        if isinstance(product.get(key), (int, float)):
            return product[key]
    return None


def read_ndjson(path):
    out = []
    for line in read_lines(path):
        line = line.strip()
        if line:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
    return out


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.readlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="kelmor_server_under_test")
    parser.add_argument("--cloud", required=True, help="kelmor_fake_cloud")
    parser.add_argument("--rahmat", required=True, help="kelmor_fake_rahmat")
    parser.add_argument("--long", action="store_true", help="300 orders, three kills")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the home folder")
    parser.add_argument("--screenshots", metavar="DIR",
                        help="keep the window's grab of each phase in DIR")
    args = parser.parse_args()
    args.extra_orders = 290 if args.long else 3
    if shutil.which("xvfb-run") is None:
        print("e2e day: xvfb-run is not installed (scripts/install-deps.sh); skipped")
        return SKIPPED
    day = Day(args)
    problems = []
    try:
        problems = day.run()
    except DayFailure as e:
        problems = [str(e)]
    except Exception as e:  # noqa: BLE001  (a fault of the script itself, reported as one)
        import traceback
        problems = ["the scenario itself failed: " + "".join(traceback.format_exception(e))]
    finally:
        day.stop_everything()
    if problems:
        for p in problems[:40]:
            print("e2e day: FAILED: " + p)
        print(f"e2e day: the program's output is in {day.path('server.log')}, the journals and "
              f"the data in {day.home}")
        return 1
    print("e2e day: every answered write is in the file and reached the cloud once; every "
          "payment fiscalised once; the kitchen printed what was bound; integrity ok")
    if not args.keep:
        shutil.rmtree(day.home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
