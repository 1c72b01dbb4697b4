"""One lab node: its namespace, data directory, HOME, process, log and API client."""

import ctypes
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

P2P_PORT = 19444
HTTP_PORT = 8080
TOKEN = "netlab-operator-token-0123456789abcdef"
PASSWORD = "netlab wallet password"
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)
_host_ns = os.open("/proc/self/ns/net", os.O_RDONLY)


def socket_in(ns_fd, family=socket.AF_INET, kind=socket.SOCK_STREAM, proto=0):
    """A socket (TCP unless told) created in the namespace `ns_fd`; the calling
    thread returns to the machine's namespace before this returns."""
    if _libc.setns(ns_fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns into the namespace failed")
    try:
        return socket.socket(family, kind, proto)
    finally:
        if _libc.setns(_host_ns, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back failed")


def wait_until(predicate, timeout, what, interval=0.1):
    """The one wait of the lab: `predicate` true within `timeout` seconds, or
    TimeoutError naming `what`. Returns the predicate's value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{what}: not within {timeout:.0f} s")
        time.sleep(interval)


class ApiError(Exception):
    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body[:200]}")
        self.status = status


class NodeApi:
    """HTTP to the node's operator listener on 127.0.0.1 inside its namespace."""

    def __init__(self, ns):
        self._ns_fd = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
        self._local = threading.local()

    def close(self):
        os.close(self._ns_fd)

    def _connection(self, timeout):
        conn = getattr(self._local, "conn", None)
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=timeout)
            sock = socket_in(self._ns_fd)
            sock.settimeout(timeout)
            try:
                sock.connect(("127.0.0.1", HTTP_PORT))
            except OSError:
                sock.close()
                raise
            conn.sock = sock
            self._local.conn = conn
        conn.timeout = timeout
        conn.sock.settimeout(timeout)
        return conn

    def drop(self):
        conn = getattr(self._local, "conn", None)
        if conn is not None:
            conn.close()
            self._local.conn = None

    def request(self, method, path, body=None, timeout=10):
        """A GET rides the thread's kept connection and is sent once more on a
        fresh one when the node had closed the kept one; anything else goes on
        a connection of its own, so it is never sent twice."""
        if method != "GET":
            self.drop()
            try:
                return self._exchange(method, path, body, timeout)
            finally:
                self.drop()
        reused = getattr(self._local, "conn", None) is not None
        try:
            return self._exchange(method, path, body, timeout)
        except (OSError, http.client.HTTPException):
            if not reused:
                raise
        return self._exchange(method, path, body, timeout)

    def _exchange(self, method, path, body, timeout):
        headers = {"Authorization": f"Bearer {TOKEN}", "Host": f"127.0.0.1:{HTTP_PORT}"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            conn = self._connection(timeout)
            conn.request(method, path, body=data, headers=headers)
            answer = conn.getresponse()
            text = answer.read().decode()
            if answer.getheader("connection", "").lower() == "close":
                self.drop()
        except (OSError, http.client.HTTPException):
            self.drop()
            raise
        if answer.status != 200:
            raise ApiError(answer.status, text)
        return json.loads(text) if text else None

    def get(self, path, timeout=10):
        return self.request("GET", path, timeout=timeout)

    def post(self, path, body, timeout=30):
        return self.request("POST", path, body, timeout=timeout)


class LabNode:
    def __init__(self, index, ns, address, binary, scratch, logs_dir, peers, environment=None):
        self.index = index
        self.name = f"n{index}"
        self.ns = ns
        self.address = address
        self.binary = binary
        self.home = os.path.join(scratch, self.name)
        self.data_dir = os.path.join(self.home, "data")
        self.log_path = os.path.join(logs_dir, f"{self.name}.log")
        self.peers = list(peers)
        self.environment = dict(environment or {})
        self.proc = None
        self.expected_exit = True
        self.crashes = []          # exit statuses of deaths nobody asked for
        self.restarts = 0
        self.api = NodeApi(ns)
        self.miner = False
        os.makedirs(self.data_dir, exist_ok=True)

    @property
    def p2p(self):
        return f"{self.address}:{P2P_PORT}"

    def args(self):
        args = [self.binary, "--network", "testnet", "--data-dir", self.data_dir, "--http", f"127.0.0.1:{HTTP_PORT}",
                "--p2p", self.p2p, "--no-bootstrap-peers"]
        for peer in self.peers:
            args += ["--peer", peer]
        return args

    def start(self):
        assert self.proc is None or self.proc.poll() is not None
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "OZRA_OPERATOR_TOKEN": TOKEN, **self.environment}
        if os.path.exists(os.path.join(self.data_dir, "wallet.json")):
            env["OZRA_WALLET_PASSWORD"] = PASSWORD
        log = open(self.log_path, "a")
        log.write(f"--- start {time.strftime('%H:%M:%S')}\n")
        log.flush()
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, *self.args()], env=env,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.expected_exit = False
        self.api.drop()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def check_crash(self):
        """Records a death nobody asked for; True when the process died so."""
        if self.proc is not None and not self.expected_exit and self.proc.poll() is not None:
            self.crashes.append(self.proc.returncode)
            self.expected_exit = True
            return True
        return False

    def wait_ready(self, timeout=120):
        def ready():
            if not self.alive():
                raise RuntimeError(f"{self.name} ended before it answered (see {self.log_path})")
            try:
                return self.api.get("/api/status", timeout=5)
            except (OSError, http.client.HTTPException, ApiError):
                return None
        return wait_until(ready, timeout, f"{self.name} answering its status route", interval=0.2)

    def stop(self, timeout=60):
        if not self.alive():
            return
        self.expected_exit = True
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.api.drop()

    def kill(self):
        if not self.alive():
            return
        self.expected_exit = True
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.api.drop()

    def restart(self):
        self.stop()
        self.restarts += 1
        self.start()

    def rss_kib(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except (OSError, AttributeError):
            pass
        return None

    def memory_map(self):
        """Resident KiB by kind of mapping: the main heap, the other malloc
        arenas (anonymous mappings at 64 MiB boundaries, where glibc places
        the heaps of its per-thread arenas), other anonymous memory (thread
        stacks, large allocations) and files."""
        out = {"main_heap_kib": 0, "arenas": 0, "arena_kib": 0, "other_anonymous_kib": 0, "file_kib": 0}
        try:
            with open(f"/proc/{self.proc.pid}/smaps") as f:
                region = None
                for line in f:
                    head = line.split()
                    if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                        start = int(head[0].split("-")[0], 16)
                        name = head[5] if len(head) > 5 else ""
                        region = ("main_heap_kib" if name == "[heap]" else
                                  "file_kib" if name.startswith("/") else
                                  "arena_kib" if not name and start % (64 << 20) == 0 else "other_anonymous_kib")
                        if region == "arena_kib":
                            out["arenas"] += 1
                    elif head[0] == "Rss:" and region:
                        out[region] += int(head[1])
        except (OSError, AttributeError, ValueError, IndexError):
            return None
        return out

    def open_fds(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except (OSError, AttributeError):
            return None

    # Wallet and mining through the operator API.
    def create_wallet(self, recovery_phrase=None):
        body = {"password": PASSWORD}
        if recovery_phrase:
            body.update(action="restore", recovery_phrase=recovery_phrase)
        self.api.post("/api/wallet", body, timeout=120)
        # No automatic tickets: the lab's chains keep the tickets the fixture
        # gave them, so runs with the same seed draw alike.
        self.set_ledger_mining(False)
        self.miner = True

    def set_ledger_mining(self, enabled):
        return self.api.post("/api/ledger-mining", {"enabled": enabled})

    def set_mining(self, enabled, workers=1):
        return self.api.post("/api/hash-mining", {"enabled": enabled, "workers": workers})

    def remove_files(self):
        self.api.close()
        shutil.rmtree(self.home, ignore_errors=True)
