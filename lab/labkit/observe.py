"""What the lab sees of its nodes' state, polled from outside.

Per node and over time: tip hash and height, pending transactions, resident
memory, open descriptors and the bytes of its lab interface. The polls tell
the lab when to act (a heal's convergence, balances for transfers, the tips
at the end); the times of arrivals come from the nodes' own lines
(capture.py), not from here.
"""

import http.client
import threading
import time

from .net import LabNet
from .node import ApiError


class NodeRecord:
    def __init__(self):
        self.samples = []          # (t, height, tip) on every change of tip
        self.resources = []        # (t, rss_kib, fds, rx_bytes, tx_bytes, pending transactions, pending tickets)
        self.block_seen = {}       # hash -> t
        self.last = None           # last status answer
        self.pending = None


class Observer:
    def __init__(self, nodes, clock, interval=0.2, resource_interval=2.0, workers=8):
        self.nodes = nodes
        self.clock = clock
        self.interval = interval
        self.resource_interval = resource_interval
        self.records = {n.index: NodeRecord() for n in nodes}
        self.heights = {}          # block hash -> height
        self._stop = threading.Event()
        self._threads = []
        self._workers = max(1, min(workers, len(nodes)))
        self.poll_errors = 0

    def start(self):
        for w in range(self._workers):
            mine = [n for n in self.nodes if n.index % self._workers == w]
            t = threading.Thread(target=self._loop, args=(mine,), daemon=True, name=f"observe-{w}")
            t.start()
            self._threads.append(t)

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=30)

    def _loop(self, nodes):
        next_resources = 0.0
        while not self._stop.is_set():
            started = time.monotonic()
            sample_resources = started >= next_resources
            if sample_resources:
                next_resources = started + self.resource_interval
            for node in nodes:
                if node.alive():
                    self.poll(node, sample_resources)
            self._stop.wait(max(0.0, self.interval - (time.monotonic() - started)))

    def poll(self, node, sample_resources=False):
        record = self.records[node.index]
        try:
            status = node.api.get("/api/status", timeout=10)
        except (OSError, http.client.HTTPException, ApiError, ValueError):
            self.poll_errors += 1
            return None
        t = self.clock()
        record.last = status
        tip, height = status["tip_hash"], status["heartbeat_height"]
        if tip not in record.block_seen:
            record.block_seen[tip] = t
            record.samples.append((t, height, tip))
            self.heights[tip] = height
        if sample_resources:
            counted = LabNet.interface_bytes(node.proc.pid)
            rx, tx_bytes = counted if counted else (None, None)
            record.resources.append((t, node.rss_kib(), node.open_fds(), rx, tx_bytes,
                                     status.get("pending_ledger_transactions"), status.get("pending_mining_tickets")))
        return status

    def tips(self, nodes):
        return {n.index: (self.records[n.index].last or {}).get("tip_hash") for n in nodes}
