#!/usr/bin/env python3
"""Kill -9 run of the real server's fiscal sales: a receipt is never registered twice.

Starts the fake Rahmat module as a program once (it outlives every server; its answers wait a
time drawn per request between 0 and 300 ms, so that kills land inside module calls) and the
built kelmor_server on a fresh data folder whose preferences hold a cached profile with the tax
integration on and no cloud tokens. Terminals post fiscal sales with fresh payment ids, the
payment id also as "queueNumber" (it reaches the module as "queue_number", so the module's
journal counts per payment), each with an Idempotency-Key; some post a payment again with a new
key, as after a connection that was cut. The server is SIGKILLed at random moments, again and
again. After every kill, with the server down and its file read directly:

- the journal never holds two sale operations of one payment;
- every sale answered 200 has a SUCCESS job with the fiscal sign the journal holds for it;
- PRAGMA integrity_check is "ok";

and after every restart an answered request sent again with its key gets the stored answer and
adds nothing to the journal. At the end the server drains its queue (pending count 0 within 90 s)
and every job is SUCCESS with exactly one journal entry, or FAILED in doubt ("Noaniq natija")
with at most one; the run prints which of those the module did and did not register.

    scripts/fiscal_kill9.py --server build/bin/kelmor_server --fake build/bin/kelmor_fake_rahmat
                            [--kills 300] [--terminals 10]

Exit code 77 (skipped) when a port stays taken by another program.
"""

import argparse
import collections
import http.client
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

sys.dont_write_bytecode = True  # nothing left beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_process  # noqa: E402  (the private home, the start, the stops)

HOST = server_process.HOST
SKIPPED = server_process.SKIPPED
IN_DOUBT = "Noaniq natija"
SALE = 3


class Ledger:
    """What the server answered, shared by the terminals."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sold = {}          # payment id -> fiscal sign of its 200 answer
        self.answered = []      # (device, key, body, raw answer) of 200 answers, to replay
        self.conflicts = []     # a payment answered with two different signs
        self.statuses = collections.Counter()
        self.requests = 0
        self.unanswered = 0
        self.first = {}         # (status, error) -> count, for the summary


def sale_body(payment_id, rng):
    price = 1000 * rng.randint(1, 50)
    return json.dumps({
        "paymentId": payment_id, "cashierName": "Kassir", "queueNumber": payment_id,
        "items": [{"productId": "p-1", "productName": "Palov", "mxik": "10202001001000000",
                   "packageCode": "1500001", "unitPrice": price, "quantity": 1}],
        "payment": {"cash": price}})


class Terminal(threading.Thread):
    def __init__(self, number, port, ledger, stop, seed, again):
        super().__init__(daemon=True)
        self.device = f"pos-{number:02d}"
        self.port = port
        self.ledger = ledger
        self.stop = stop
        self.random = random.Random(seed)
        self.again = again      # payments left without an answer, posted again (shared)
        self.conn = None

    def post(self, payment_id, body):
        key = str(uuid.uuid4())
        headers = {"Content-Type": "application/json", "X-Device-Id": self.device,
                   "Idempotency-Key": key}
        with self.ledger.lock:
            self.ledger.requests += 1
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection(HOST, self.port, timeout=15)
            self.conn.request("POST", "/local/fiscal/sale", body=body, headers=headers)
            answer = self.conn.getresponse()
            raw = answer.read()
        except (OSError, http.client.HTTPException):
            if self.conn is not None:
                self.conn.close()
            self.conn = None
            with self.ledger.lock:
                self.ledger.unanswered += 1
                self.again.append((payment_id, body))
            return None
        try:
            parsed = json.loads(raw) if raw else {}
        except ValueError:
            parsed = {}
        with self.ledger.lock:
            self.ledger.statuses[answer.status] += 1
            label = (answer.status, parsed.get("error", "")[:60] if answer.status != 200 else "")
            self.ledger.first[label] = self.ledger.first.get(label, 0) + 1
            if answer.status == 200:
                sign = parsed.get("fiscalSign")
                earlier = self.ledger.sold.get(payment_id)
                if earlier is not None and earlier != sign:
                    self.ledger.conflicts.append(
                        f"payment {payment_id} answered with signs {earlier} and {sign}")
                self.ledger.sold[payment_id] = sign
                self.ledger.answered.append((self.device, key, body, raw))
        return answer.status

    def flow(self):
        with self.ledger.lock:
            retry = self.again.popleft() if self.again and self.random.random() < 0.5 else None
        if retry:
            payment_id, body = retry
        else:
            payment_id = str(uuid.uuid4())
            body = sale_body(payment_id, self.random)
        status = self.post(payment_id, body)
        if status is None:
            return False
        # Now and then the same payment again with a new key, as a terminal whose connection
        # broke after it sent the sale.
        if self.random.random() < 0.15:
            self.post(payment_id, body)
        return True

    def run(self):
        while not self.stop.is_set():
            if not self.flow():
                time.sleep(0.05)
        if self.conn is not None:
            self.conn.close()


def read_journal(path):
    lines = []
    if not os.path.exists(path):
        return lines
    with open(path, encoding="utf-8") as f:
        for text in f:
            text = text.strip()
            if text:
                try:
                    lines.append(json.loads(text))
                except ValueError:
                    pass  # a line the fake was writing when it was read
    return lines


def journal_sales(lines):
    """payment id -> the fiscal signs of its sale operations, in journal order."""
    sales = collections.defaultdict(list)
    for line in lines:
        body = line.get("body")
        if line.get("type") == SALE and isinstance(body, dict):
            sales[body.get("queue_number")].append(line.get("fiscalSign"))
    return sales


def read_jobs(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        jobs = {}
        for payment_id, status, sign, error in db.execute(
                "SELECT payment_id, status, fiscal_sign, error FROM fiscal_outbox_entries"
                " WHERE operation_type = ?", (SALE,)):
            jobs[payment_id] = (status, sign, error or "")
        return integrity, jobs
    finally:
        db.close()


def check_after_kill(db_path, journal_path, ledger):
    problems = []
    sales = journal_sales(read_journal(journal_path))
    for payment_id, signs in sales.items():
        if len(signs) > 1:
            problems.append(f"the module registered payment {payment_id} {len(signs)} times")
    integrity, jobs = read_jobs(db_path)
    if integrity != "ok":
        problems.append(f"integrity_check: {integrity}")
    with ledger.lock:
        sold = dict(ledger.sold)
        problems.extend(ledger.conflicts)
    for payment_id, sign in sold.items():
        job = jobs.get(payment_id)
        if job is None:
            problems.append(f"sale {payment_id} answered 200 has no job")
            continue
        if job[0] != "SUCCESS" or job[1] != sign:
            problems.append(f"sale {payment_id} answered 200 with {sign}; its job is {job[0]} "
                            f"{job[1]}")
        if sales.get(payment_id, [None])[0] != sign:
            problems.append(f"sale {payment_id} answered 200 with {sign}; the module holds "
                            f"{sales.get(payment_id)}")
    return problems


def check_replay(port, ledger, rng, journal_path):
    with ledger.lock:
        if not ledger.answered:
            return None
        device, key, body, answer = rng.choice(ledger.answered)
    before = len(read_journal(journal_path))
    status, raw, replayed, error = server_process.send_again(
        port, "POST", "/local/fiscal/sale", body, device, key, timeout=15)
    if error is not None:
        return f"a sale sent again with key {key}: no answer ({error})"
    if status != 200 or raw != answer or replayed != "true":
        return (f"a sale sent again with key {key} answered {status} (replay mark "
                f"{replayed!r}): {raw[:200]!r}")
    time.sleep(0.4)
    if len(read_journal(journal_path)) != before:
        return f"a sale sent again with key {key} reached the module"
    return None


def pending_count(port):
    try:
        conn = http.client.HTTPConnection(HOST, port, timeout=5)
        conn.request("GET", "/local/fiscal/status")
        got = conn.getresponse()
        status = json.loads(got.read())
        conn.close()
        return status.get("pendingCount") if got.status == 200 else None
    except (OSError, http.client.HTTPException, ValueError):
        return None


def start_fake(fake, port, journal, seed):
    proc = subprocess.Popen([fake, "--port", str(port), "--journal", journal, "--latency-ms",
                             "0", "--latency-max-ms", "300", "--seed", str(seed)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if "listening" not in line:
        proc.kill()
        proc.wait()
        return None
    return proc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    server_process.add_kill_arguments(parser, terminals=10, min_life=0.5, max_life=2.5,
                                      what="selling")
    parser.add_argument("--fake", required=True, help="the kelmor_fake_rahmat binary")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    port = server_process.free_port()
    fake_port = server_process.free_port()
    profile = json.dumps({"id": "u-1", "fullName": "Kassir", "role": "ADMIN",
                          "taxIntegrationEnabled": True}, separators=(",", ":"))
    home = server_process.ServerHome(
        "kelmor-fiscal-kill9-", port=port, control_port=server_process.free_port(),
        preferences=[f"kelmor.server.cache.profile={server_process.ini_text(profile)}"],
        environment={"KELMOR_RAHMAT_PORT": str(fake_port)})
    journal = os.path.join(home.path, "rahmat-journal.ndjson")

    fake = start_fake(args.fake, fake_port, journal, args.seed)
    if fake is None:
        print("fiscal kill9: the fake module did not start; skipped")
        home.remove()
        return SKIPPED

    ledger = Ledger()
    again = collections.deque()
    started = time.monotonic()
    stop = server_process.stop

    try:
        kills, failures = server_process.kill_lives(
            home, args, rng, "fiscal kill9",
            before_life=lambda: check_replay(port, ledger, rng, journal),
            terminals_for=lambda stop_selling: [
                Terminal(i + 1, port, ledger, stop_selling, rng.random(), again)
                for i in range(args.terminals)],
            after_kill=lambda path: check_after_kill(path, journal, ledger))
        if failures is None:
            return SKIPPED

        summary = {}
        if not failures:
            # The last life: the queue drains what the kills left pending.
            proc, why = home.start_serving(args.server)
            if proc is None:
                failures.append(f"the server did not start serving for the drain ({why})")
            else:
                deadline = time.monotonic() + 90
                pending = None
                while time.monotonic() < deadline:
                    pending = pending_count(port)
                    if pending == 0:
                        break
                    time.sleep(1)
                if pending != 0:
                    failures.append(f"still {pending} pending 90 s after the last start")
            if proc is not None:
                stop(proc, signal.SIGTERM)
            path = home.database_file()
            integrity, jobs = read_jobs(path)
            if integrity != "ok":
                failures.append(f"integrity_check: {integrity}")
            sales = journal_sales(read_journal(journal))
            failures.extend(f"at the end: {p}" for p in check_after_kill(path, journal, ledger))
            registered, not_registered = [], []
            for payment_id, (status, sign, error) in sorted(jobs.items()):
                signs = sales.get(payment_id, [])
                if status == "SUCCESS":
                    if len(signs) != 1 or signs[0] != sign:
                        failures.append(f"at the end: job {payment_id} SUCCESS {sign}, the "
                                        f"module holds {signs}")
                elif status == "FAILED" and error.startswith(IN_DOUBT):
                    if len(signs) > 1:
                        failures.append(f"at the end: job {payment_id} in doubt, the module "
                                        f"holds {signs}")
                    (registered if signs else not_registered).append(payment_id)
                else:
                    failures.append(f"at the end: job {payment_id} is {status}: {error[:120]}")
            summary = {"jobs": len(jobs),
                       "success": sum(1 for j in jobs.values() if j[0] == "SUCCESS"),
                       "registered": registered, "not_registered": not_registered,
                       "module_sales": sum(len(s) for s in sales.values())}
    finally:
        fake.kill()
        fake.wait()

    elapsed = time.monotonic() - started
    with ledger.lock:
        print(f"fiscal kill9: {kills} kills in {elapsed:.0f} s, {args.terminals} terminals: "
              f"{ledger.requests} sales posted, {len(ledger.sold)} payments answered 200, "
              f"{ledger.unanswered} cut off")
        for (status, error), count in sorted(ledger.first.items()):
            print(f"fiscal kill9: {count} x {status} {error}")
    if summary:
        print(f"fiscal kill9: {summary['jobs']} sale jobs at the end: {summary['success']} "
              f"SUCCESS, {len(summary['registered']) + len(summary['not_registered'])} held in "
              f"doubt; the module registered {summary['module_sales']} sales")
        print(f"fiscal kill9: in doubt and registered by the module: "
              f"{len(summary['registered'])} {summary['registered'][:20]}")
        print(f"fiscal kill9: in doubt and never registered: "
              f"{len(summary['not_registered'])} {summary['not_registered'][:20]}")
    if failures:
        for failure in failures[:30]:
            print("fiscal kill9: FAILED: " + failure)
        print(f"fiscal kill9: the server output is in {home.log_path}, the journal in {journal}")
        return 1
    print("fiscal kill9: no sale registered twice; every answered sale is in the file with the "
          "module's sign; integrity ok after every kill")
    home.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
