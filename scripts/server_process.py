"""The built kelmor_server as the scripts that run it from outside start, watch and stop it.

A private home (HOME and the XDG folders in one temporary folder), its own free API, control and
discovery ports, its output in a log file; the wait until "/health" answers, the stops by signal,
and the data file and sanitizer reports it leaves behind. Used by the kill -9 runs, the reset storm and the black-box fuzz.
"""

import glob
import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HOST = "127.0.0.1"
# The exit code ctest reads as "skipped" (a port stayed taken by another program).
SKIPPED = 77
PORT_TAKEN = "a port stayed taken by another program"
# Lines of a sanitizer's report in the server's output.
SANITIZER_MARKS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "runtime error:",
    "ERROR: ThreadSanitizer",
    "terminate called",
)


def port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((HOST, port))
            return True
        except OSError:
            return False


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_for_ports(ports, seconds=600):
    """Waits until every port is free again; False when one stays taken for `seconds`."""
    waited = time.monotonic()
    while time.monotonic() - waited < seconds:
        if all(port_free(p) for p in ports):
            return True
        time.sleep(1)
    return all(port_free(p) for p in ports)


def ini_text(value):
    """A preferences.ini value in quotes, as the server's preferences store reads one."""
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


class ServerHome:
    """A private home: its environment, its preferences and its log file.

    `port` is the LAN API's port; None leaves the server's default. `preferences` are further
    "key=value" lines of the preferences file; `environment` further variables.
    """

    def __init__(self, prefix, port=None, control_port=None, preferences=(), environment=None):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.port = port
        self.control_port = control_port
        self.log_path = os.path.join(self.path, "server.log")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.path,
            "XDG_DATA_HOME": os.path.join(self.path, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.path, "config"),
            "XDG_CACHE_HOME": os.path.join(self.path, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.path, "runtime"),
            "QT_QPA_PLATFORM": "offscreen",
        })
        if control_port is not None:
            self.env["KELMOR_CONTROL_PORT"] = str(control_port)
            self.env["KELMOR_DISCOVERY_PORT"] = str(free_port())
        self.env.update(environment or {})
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        lines = ([f"kelmor.server.port={port}"] if port is not None else []) + list(preferences)
        if lines:
            config = os.path.join(self.env["XDG_CONFIG_HOME"], "kelmor", "kelmor")
            os.makedirs(config)
            with open(os.path.join(config, "preferences.ini"), "w") as f:
                f.write("[General]\n" + "".join(line + "\n" for line in lines))

    def start(self, server, append=True):
        """Starts the server with its output appended to (or replacing) the log file."""
        with open(self.log_path, "ab" if append else "wb") as log:
            return subprocess.Popen([os.path.abspath(server)], env=self.env, stdout=log,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    cwd=self.path)

    def start_serving(self, server, timeout=60):
        """Starts the server and waits until it serves: (process, None). When one of its ports is
        taken by another program, waits for it to go and starts again; (None, PORT_TAKEN) when it
        stays taken. (None, "exit code N") when the server did not start serving."""
        while True:
            proc = self.start(server)
            if wait_until_serving(proc, self.port, timeout):
                return proc, None
            code = stop(proc)
            ports = [p for p in (self.port, self.control_port) if p is not None]
            if all(port_free(p) for p in ports):
                return None, f"exit code {code}"
            if not wait_for_ports(ports):
                return None, PORT_TAKEN

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def output(self):
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as log:
            return log.read()

    def database_file(self):
        found = glob.glob(os.path.join(self.path, "data", "**", "*.db"), recursive=True)
        return found[0] if found else None


def health(port, timeout=5.0):
    """The status "/health" answers with, None when nothing answers."""
    try:
        conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
        try:
            conn.request("GET", "/health")
            return conn.getresponse().status
        finally:
            conn.close()
    except (OSError, http.client.HTTPException):
        return None


def send_again(port, method, path, body, device, key, timeout=10):
    """A terminal's request sent again with its idempotency key: (status, body, the replay mark,
    None), or (None, None, None, what went wrong) when no answer came."""
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.request(method, path, body=body,
                     headers={"Content-Type": "application/json", "X-Device-Id": device,
                              "Idempotency-Key": key})
        got = conn.getresponse()
        return got.status, got.read(), got.getheader("X-Idempotent-Replay"), None
    except (OSError, http.client.HTTPException) as e:
        return None, None, None, e
    finally:
        conn.close()


def wait_until_serving(proc, port, timeout):
    """True once "/health" answers 200; False when the process ends or the time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if health(port, timeout=2) == 200:
            return True
        time.sleep(0.1)
    return False


def stop(proc, sig=signal.SIGKILL, timeout=30):
    """Sends the signal and waits; one that does not end within `timeout` is killed. Answers the
    exit code, None when it had to be killed."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(sig)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def stop_gracefully(proc, fail, timeout=30):
    """SIGTERM, as a service manager stops the server; `fail` hears an exit code other than 0 or
    a server that had to be killed."""
    if proc.poll() is not None:
        return
    code = stop(proc, signal.SIGTERM, timeout)
    if code is None:
        fail(f"the server did not stop within {timeout} s of SIGTERM")
    elif code != 0:
        fail(f"the server stopped with exit code {code}")


def add_kill_arguments(parser, terminals, min_life, max_life, what):
    """The options every kill -9 run takes: the server, how many kills, terminals and seed, and
    how long each life lasts (seconds of `what`)."""
    parser.add_argument("--server", required=True, help="the kelmor_server binary")
    parser.add_argument("--kills", type=int, default=300)
    parser.add_argument("--terminals", type=int, default=terminals)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--min-life", type=float, default=min_life,
                        help=f"seconds of {what}, least")
    parser.add_argument("--max-life", type=float, default=max_life,
                        help=f"seconds of {what}, most")


def kill_lives(home, args, rng, name, before_life, terminals_for, after_kill):
    """The lives of a kill -9 run, until args.kills kills or the first problem: the server started
    until it serves; `before_life()` (a problem or None) while nothing else writes; the threads of
    `terminals_for(stop_event)` at work for a random life; SIGKILL; then `after_kill(data_file)`
    lists what the file shows wrong. Answers (kills, problems), or (kills, None) when a port
    stayed taken by another program (the run is skipped)."""
    failures = []
    kills = 0
    while kills < args.kills and not failures:
        proc, why = home.start_serving(args.server)
        if proc is None:
            if why == PORT_TAKEN:
                print(f"{name}: {why} after kill {kills}; skipped")
                return kills, None
            failures.append(f"the server did not start serving after kill {kills} ({why})")
            break
        problem = before_life()
        if problem:
            failures.append(f"after kill {kills}: {problem}")
            stop(proc)
            break
        stop_event = threading.Event()
        terminals = terminals_for(stop_event)
        for t in terminals:
            t.start()
        time.sleep(rng.uniform(args.min_life, args.max_life))
        stop(proc)
        kills += 1
        stop_event.set()
        for t in terminals:
            t.join()
        path = home.database_file()
        if path is None:
            failures.append("no data file found")
            break
        failures.extend(f"after kill {kills}: {problem}" for problem in after_kill(path))
    return kills, failures


def sanitizer_report(output, after=3000):
    """The first sanitizer report in the output with some lines around it, or None."""
    for mark in SANITIZER_MARKS:
        at = output.find(mark)
        if at >= 0:
            return output[max(0, at - 200):at + after]
    return None


def rss_mb(pid):
    """The process's resident memory in MB, None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None
