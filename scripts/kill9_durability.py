#!/usr/bin/env python3
"""Kill -9 durability run of the real server.

Starts the built kelmor_server on a fresh data folder (HOME and the XDG folders in a temporary
folder, the LAN API on a free port), lets terminals write over HTTP with Idempotency-Keys
(create a draft with items -> edit lock -> replace the items -> confirm -> pay in cash), and
SIGKILLs the process at a random moment, again and again. After each kill, with the server
down, the data file is read directly and must hold every write that was answered 2xx: the
order with its status events and outbox entries, the payment with its outbox entry; the
file's integrity check must say "ok" and the day's order numbers must be unique. After each
restart one answered request is sent again with its key and must be replayed, not written
again.

    scripts/kill9_durability.py --server build/bin/kelmor_server [--kills 300] [--terminals 20]

The server under test gets its own free API, control and discovery ports, so a server already
running on this machine does not stop the run; when one of them is taken by another program
while ours is down, the run waits for it and is skipped (exit code 77) if it stays taken.
"""

import argparse
import http.client
import json
import os
import random
import sqlite3
import sys
import threading
import time
import uuid

sys.dont_write_bytecode = True  # nothing left beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_process  # noqa: E402  (the private home, the start, the stops)

HOST = server_process.HOST
SKIPPED = server_process.SKIPPED
STATUS_RANK = {"draft": 0, "confirmed": 1, "preparing": 2, "ready": 3, "served": 4,
               "completed": 5, "cancelled": 5}


class Ledger:
    """Every write the server answered 2xx, shared by the terminals."""

    def __init__(self):
        self.lock = threading.Lock()
        self.orders = {}      # order id -> highest acknowledged status ("draft", "confirmed")
        self.item_counts = {}  # order id -> item count of the acknowledged items write
        self.payments = {}    # payment id -> order id
        self.answered = []    # (device, method, path, key, body, status, answer) to replay
        self.requests = 0
        self.unanswered = 0
        self.refused = {}     # (method, route, status) -> count, with the first answer's body

    def ack(self, device, method, path, key, body, status, answer):
        with self.lock:
            self.answered.append((device, method, path, key, body, status, answer))


def item(order_id, line, quantity):
    return {"id": f"{order_id}-line-{line}", "productId": f"product-{line}",
            "productName": "Palov", "unitPrice": 32000.0, "quantity": quantity,
            "totalPrice": 32000.0 * quantity}


class Terminal(threading.Thread):
    def __init__(self, number, port, ledger, stop, seed):
        super().__init__(daemon=True)
        self.device = f"pos-{number:02d}"
        self.port = port
        self.ledger = ledger
        self.stop = stop
        self.random = random.Random(seed)
        self.conn = None

    def send(self, method, path, body, version=None):
        """The answer's (status, parsed body), or None when the server did not answer."""
        key = str(uuid.uuid4())
        text = json.dumps(body)
        headers = {"Content-Type": "application/json", "X-Device-Id": self.device,
                   "Idempotency-Key": key}
        if version is not None:
            headers["If-Match"] = str(version)
        with self.ledger.lock:
            self.ledger.requests += 1
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection(HOST, self.port, timeout=10)
            self.conn.request(method, path, body=text, headers=headers)
            answer = self.conn.getresponse()
            raw = answer.read()
        except (OSError, http.client.HTTPException):
            if self.conn is not None:
                self.conn.close()
            self.conn = None
            with self.ledger.lock:
                self.ledger.unanswered += 1
            return None
        if 200 <= answer.status < 300:
            self.ledger.ack(self.device, method, path, key, text, answer.status, raw)
        else:
            route = path.split("/")[-1] if path.count("/") > 4 else path
            with self.ledger.lock:
                count, first = self.ledger.refused.get((method, route, answer.status), (0, raw))
                self.ledger.refused[(method, route, answer.status)] = (count + 1, first)
        try:
            return answer.status, json.loads(raw) if raw else None
        except ValueError:
            return answer.status, None

    def flow(self):
        order_id = str(uuid.uuid4())
        items = [item(order_id, line, 1) for line in range(3)]
        total = sum(i["totalPrice"] for i in items)
        got = self.send("POST", "/api/v1/pos/orders",
                        {"id": order_id, "status": "draft", "orderType": "dineIn",
                         "tableId": f"t-{self.random.randint(1, 30)}", "items": items,
                         "subtotal": total, "total": total})
        if not got or got[0] != 201:
            return got is not None
        with self.ledger.lock:
            self.ledger.orders[order_id] = "draft"
        version = got[1]["version"]
        got = self.send("POST", f"/api/v1/pos/orders/{order_id}/lock", {})
        if not got or got[0] // 100 != 2:
            return got is not None
        items = items + [item(order_id, 3, 2)]
        total = sum(i["totalPrice"] for i in items)
        got = self.send("PATCH", f"/api/v1/pos/orders/{order_id}/items",
                        {"items": items, "subtotal": total, "total": total}, version)
        if not got or got[0] != 200:
            return got is not None
        with self.ledger.lock:
            self.ledger.item_counts[order_id] = len(items)
        version = got[1]["version"]
        got = self.send("PATCH", f"/api/v1/pos/orders/{order_id}/status",
                        {"status": "confirmed"}, version)
        if not got or got[0] != 200:
            return got is not None
        with self.ledger.lock:
            self.ledger.orders[order_id] = "confirmed"
        payment_id = str(uuid.uuid4())
        got = self.send("POST", "/api/v1/pos/payments",
                        {"id": payment_id, "orderId": order_id, "amount": total,
                         "method": "cash"})
        if not got or got[0] // 100 != 2:
            return got is not None
        with self.ledger.lock:
            self.ledger.payments[payment_id] = order_id
        return True

    def run(self):
        while not self.stop.is_set():
            if not self.flow():
                time.sleep(0.05)  # the server is down: wait for the next life
        if self.conn is not None:
            self.conn.close()


def check_file(path, ledger):
    """What the file lacks of the acknowledged writes; an empty list when it holds them all."""
    problems = []
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        if integrity != "ok":
            problems.append(f"integrity_check: {integrity}")
        rows = {r[0]: r for r in db.execute(
            "SELECT id, status, json_array_length(json_extract(raw_json, '$.items')) FROM orders")}
        events = {}
        for order_id, to_status in db.execute("SELECT order_id, to_status FROM order_status_events"):
            events.setdefault(order_id, set()).add(to_status)
        outbox = set(db.execute("SELECT entity_type, entity_id, operation FROM outbox_entries"))
        payments = {r[0] for r in db.execute("SELECT id FROM payments")}
        duplicates = db.execute(
            "SELECT date(created_at, 'unixepoch', 'localtime') AS day,"
            " json_extract(raw_json, '$.orderNumber') AS number, COUNT(*) FROM orders"
            " WHERE number IS NOT NULL GROUP BY day, number HAVING COUNT(*) > 1").fetchall()
        for day, number, count in duplicates:
            problems.append(f"order number {number} given {count} times on {day}")
        with ledger.lock:
            orders = dict(ledger.orders)
            counts = dict(ledger.item_counts)
            paid = dict(ledger.payments)
        for order_id, status in orders.items():
            row = rows.get(order_id)
            if row is None:
                problems.append(f"acknowledged order {order_id} is missing")
                continue
            if STATUS_RANK.get(row[1], -1) < STATUS_RANK[status]:
                problems.append(f"order {order_id} is {row[1]}, acknowledged {status}")
            if status not in events.get(order_id, set()):
                problems.append(f"order {order_id} has no {status} status event")
            if status != "draft" and ("order", order_id, "create") not in outbox:
                problems.append(f"order {order_id} has no outbox entry")
            # A write cut off by the kill may or may not have committed; an answered one must
            # have, and nothing after it changes the lines.
            if counts.get(order_id, 0) > 3 and row[2] != counts[order_id]:
                problems.append(f"order {order_id} has {row[2]} items, acknowledged "
                                f"{counts[order_id]}")
        for payment_id in paid:
            if payment_id not in payments:
                problems.append(f"acknowledged payment {payment_id} is missing")
            if ("payment", payment_id, "create") not in outbox:
                problems.append(f"payment {payment_id} has no outbox entry")
    finally:
        db.close()
    return problems


def check_replay(port, ledger, rng):
    """One answered request sent again with its key: the stored answer must come back."""
    with ledger.lock:
        if not ledger.answered:
            return None
        device, method, path, key, body, status, answer = rng.choice(ledger.answered)
    got, raw, replayed, error = server_process.send_again(port, method, path, body, device, key)
    if error is not None:
        return f"{method} {path} with key {key} sent again: no answer ({error})"
    if got != status or raw != answer or replayed != "true":
        return (f"{method} {path} with key {key} sent again answered {got} "
                f"(replay mark {replayed!r}), first answered {status}")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    server_process.add_kill_arguments(parser, terminals=20, min_life=0.3, max_life=2.0,
                                      what="writing")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    port = server_process.free_port()
    home = server_process.ServerHome("kelmor-kill9-", port=port,
                                     control_port=server_process.free_port())

    ledger = Ledger()
    started = time.monotonic()
    kills, failures = server_process.kill_lives(
        home, args, rng, "kill9", before_life=lambda: check_replay(port, ledger, rng),
        terminals_for=lambda stop: [Terminal(i + 1, port, ledger, stop, rng.random())
                                    for i in range(args.terminals)],
        after_kill=lambda path: check_file(path, ledger))
    if failures is None:
        home.remove()
        return SKIPPED

    elapsed = time.monotonic() - started
    with ledger.lock:
        print(f"kill9: {kills} kills in {elapsed:.0f} s, {args.terminals} terminals: "
              f"{ledger.requests} requests, {len(ledger.answered)} answered 2xx, "
              f"{ledger.unanswered} cut off; {len(ledger.orders)} orders "
              f"({sum(1 for s in ledger.orders.values() if s != 'draft')} confirmed), "
              f"{len(ledger.payments)} payments acknowledged")
        for (method, route, status), (count, first) in sorted(ledger.refused.items()):
            print(f"kill9: {count} x {status} for {method} {route}: {first[:200]!r}")
    if failures:
        for failure in failures[:30]:
            print("kill9: FAILED: " + failure)
        print(f"kill9: the server output is in {home.log_path}")
        return 1
    print("kill9: every acknowledged write was in the file; integrity ok after every kill")
    home.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
