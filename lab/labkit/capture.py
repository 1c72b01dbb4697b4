"""What the nodes say to each other, read off the lab's bridge.

Every frame between two lab hosts crosses a port of the bridge, so one
packet socket in the bridge's namespace sees every envelope line every node
sends, stamped by the kernel as it enters the bridge. A node publishes what
it accepted right after accepting it: its own mined block as a compact block,
a new tip as an inventory of that tip, newly pooled transactions as a
transactions envelope, and its tip in every hello. The first such line a node
sends about a block or transaction is therefore the node's own time of
acceptance, to well under a millisecond plus its relay's queueing, without
asking it anything. The same lines, counted by kind, are the relay bytes.
"""

import ctypes
import json
import os
import select
import socket
import struct
import threading
import time

from .net import FIRST_HOSTILE_GROUP
from .node import socket_in

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SO_TIMESTAMPNS = 35
SO_RCVBUFFORCE = 33
SOL_PACKET = 263
PACKET_STATISTICS = 6
TYPE_PREFIX = b'{"type":"'
MAX_HELD_SEGMENTS = 256

SO_ATTACH_FILTER = 26


class Filter:
    """A classic BPF program for the packet socket: the kernel passes only
    IPv4 TCP frames between two lab nodes (127.10/16 up to, not including,
    the hostile hosts' 127.60/16), so a flood from hostile hosts never fills
    the socket's buffer."""

    def __init__(self, first_hostile_group):
        k = first_hostile_group
        self.code = [(0x28, 0, 0, 12), (0x15, 0, 7, 0x0800),      # ethertype IPv4, else drop
                     (0x30, 0, 0, 23), (0x15, 0, 5, 6),           # TCP, else drop
                     (0x30, 0, 0, 27), (0x35, 3, 0, k),           # source's second byte below k
                     (0x30, 0, 0, 31), (0x35, 1, 0, k),           # destination's likewise
                     (0x06, 0, 0, 0xFFFF), (0x06, 0, 0, 0)]       # pass whole, drop

    def program(self):
        self._buffer = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in self.code))
        return struct.pack("HL", len(self.code), ctypes.addressof(self._buffer))


NODES_ONLY = Filter(FIRST_HOSTILE_GROUP)

# What each kind of line is for, in the relay-bytes split.
BLOCK_KINDS = ("compact_block", "inventory", "get_blocks", "blocks", "get_transactions")


def hash_hex(value):
    return bytes(value).hex() if value is not None else None


def header_key(header):
    """What tells two blocks apart without hashing them: a miner mines one
    block per parent and second at most."""
    return (header["height"], hash_hex(header.get("parent")), header["timestamp"], hash_hex(header["miner_public_key"]))


def address_array(hex_text):
    """A 32-byte value as the wire writes it: a compact JSON array of its bytes."""
    return ("[" + ",".join(str(b) for b in bytes.fromhex(hex_text)) + "]").encode()


class Flow:
    __slots__ = ("next_seq", "buffer", "line_t", "synced", "held")

    def __init__(self, next_seq, synced):
        self.next_seq = next_seq
        self.buffer = bytearray()
        self.line_t = None
        self.synced = synced       # False: drop bytes up to the next line end
        self.held = {}             # seq -> (t, payload) that came early


class Sightings:
    """Times (seconds of the lab's clock) and bytes, per sending node."""

    def __init__(self):
        self.inventory = {}        # node -> {block hash: first t}
        self.compact = {}          # node -> {header key: first t}
        self.hello = {}            # node -> [(t, height, tip hash)]
        self.transactions = {}     # node -> {recipient of a lab transfer: first t}
        self.full_block_bytes = {}  # header key -> bytes of the block in a blocks line
        self.bytes = {}            # (second, kind) -> payload bytes sent, all nodes
        self.lines = {}            # kind -> lines
        self.gaps = 0              # streams whose bytes went missing (dropped frames)
        self.undecoded = 0

    def first(self, table, node, key, t):
        seen = table.setdefault(node, {})
        if key not in seen or t < seen[key]:
            seen[key] = t


class Capture:
    def __init__(self, bridge_ns, clock_origin):
        self.bridge_ns = bridge_ns
        self.clock_origin = clock_origin    # wall-clock time of the lab clock's zero
        self.node_of = {}                   # 4 address bytes -> node index
        self.recipients = {}                # wire form of a recipient -> its hex
        self._recipients_lock = threading.Lock()
        self.seen = Sightings()
        self.flows = {}
        self.replies_owed = {}              # flow -> get_transactions its sender still has to answer
        self._stop = threading.Event()
        self._thread = None
        self.sock = None
        self.kernel_drops = 0

    def add_node(self, index, address):
        self.node_of[socket.inet_aton(address)] = index

    def expect_transfer(self, recipient_hex):
        """Called before the transfer is submitted, so that its sender's own
        relay of it is recognised."""
        with self._recipients_lock:
            self.recipients[address_array(recipient_hex)] = recipient_hex

    def start(self):
        fd = os.open(f"/var/run/netns/{self.bridge_ns}", os.O_RDONLY)
        try:
            self.sock = socket_in(fd, socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        finally:
            os.close(fd)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, NODES_ONLY.program())
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self._thread = threading.Thread(target=self._loop, daemon=True, name="capture")
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=30)
        if self.sock:
            try:
                stats = self.sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8)
                self.kernel_drops += struct.unpack("II", stats)[1]
            except OSError:
                pass
            self.sock.close()
            self.sock = None

    def _loop(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            while True:
                try:
                    data, ancillary, _flags, address = self.sock.recvmsg(65536, 64, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                if address[2] == PACKET_OUTGOING:
                    continue       # the same frame leaving the bridge by the receiver's port
                stamp = None
                for level, kind, value in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanos = struct.unpack("qq", value[:16])
                        stamp = seconds + nanos / 1e9
                t = (stamp if stamp is not None else time.time()) - self.clock_origin
                try:
                    self.frame(data, t)
                except Exception:      # one odd frame must not end the capture
                    self.seen.undecoded += 1

    def frame(self, data, t):
        if len(data) < 34 or data[12:14] != b"\x08\x00":
            return
        ip = 14
        ihl = (data[ip] & 0x0F) * 4
        if data[ip + 9] != 6:
            return
        total = struct.unpack_from("!H", data, ip + 2)[0]
        src, dst = data[ip + 12:ip + 16], data[ip + 16:ip + 20]
        sender, receiver = self.node_of.get(src), self.node_of.get(dst)
        if sender is None or receiver is None:
            return             # hostile hosts' traffic is not relay
        tcp = ip + ihl
        sport, dport, seq = struct.unpack_from("!HHI", data, tcp)
        offset = (data[tcp + 12] >> 4) * 4
        flags = data[tcp + 13]
        payload = bytes(data[tcp + offset:ip + total])
        key = (src, sport, dst, dport)
        if flags & 0x02:       # SYN: a new connection from its first byte
            self.flows[key] = Flow((seq + 1) & 0xFFFFFFFF, True)
            return
        flow = self.flows.get(key)
        if payload:
            if flow is None:
                flow = self.flows[key] = Flow(seq, False)
            self.segment(flow, key, sender, receiver, seq, payload, t)
        if flags & 0x05:       # FIN or RST
            self.flows.pop(key, None)
            self.replies_owed.pop(key, None)

    def segment(self, flow, key, sender, receiver, seq, payload, t):
        ahead = (seq - flow.next_seq) & 0xFFFFFFFF
        if ahead and ahead < 0x80000000:
            if len(flow.held) < MAX_HELD_SEGMENTS:
                flow.held[seq] = (t, payload)
                return
            # The gap will not fill: go on from here, at the next line end.
            self.seen.gaps += 1
            flow.held.clear()
            flow.buffer.clear()
            flow.line_t = None
            flow.synced = False
            flow.next_seq = seq
        elif ahead:              # a retransmission: keep only what is new
            old = (flow.next_seq - seq) & 0xFFFFFFFF
            if old >= len(payload):
                return
            payload = payload[old:]
        self.append(flow, key, sender, receiver, payload, t)
        while flow.next_seq in flow.held:
            t2, early = flow.held.pop(flow.next_seq)
            self.append(flow, key, sender, receiver, early, t2)

    def append(self, flow, key, sender, receiver, payload, t):
        flow.next_seq = (flow.next_seq + len(payload)) & 0xFFFFFFFF
        if not flow.synced:
            end = payload.find(b"\n")
            if end < 0:
                return
            payload = payload[end + 1:]
            flow.synced = True
        start = 0
        while start < len(payload):
            if flow.line_t is None:
                flow.line_t = t
            end = payload.find(b"\n", start)
            if end < 0:
                flow.buffer += payload[start:]
                return
            flow.buffer += payload[start:end + 1]
            self.line(key, sender, receiver, bytes(flow.buffer), flow.line_t)
            flow.buffer.clear()
            flow.line_t = None
            start = end + 1

    def line(self, key, sender, receiver, text, t):
        seen = self.seen
        kind = "?"
        if text.startswith(TYPE_PREFIX):
            close = text.find(b'"', len(TYPE_PREFIX))
            kind = text[len(TYPE_PREFIX):close].decode("ascii", "replace")
        accounted = kind
        if kind == "get_transactions":
            reverse = (key[2], key[3], key[0], key[1])
            self.replies_owed[reverse] = self.replies_owed.get(reverse, 0) + 1
        elif kind == "transactions" and self.replies_owed.get(key):
            self.replies_owed[key] -= 1
            accounted = "transactions_for_block"
        second = int(t)
        seen.bytes[(second, accounted)] = seen.bytes.get((second, accounted), 0) + len(text)
        seen.lines[accounted] = seen.lines.get(accounted, 0) + 1
        try:
            if kind == "inventory":
                for h in json.loads(text)["payload"]["block_hashes"]:
                    seen.first(seen.inventory, sender, hash_hex(h), t)
            elif kind == "compact_block":
                header = json.loads(text)["payload"]["header"]
                seen.first(seen.compact, sender, header_key(header), t)
            elif kind == "hello":
                hello = json.loads(text)["payload"]
                seen.hello.setdefault(sender, []).append((t, hello["height"], hash_hex(hello["tip_hash"])))
            elif kind == "blocks":
                for block in json.loads(text)["payload"]["blocks"]:
                    k = header_key(block["header"])
                    if k not in seen.full_block_bytes:
                        seen.full_block_bytes[k] = len(json.dumps(block, separators=(",", ":")))
            elif kind == "transactions" and accounted == "transactions":
                with self._recipients_lock:
                    patterns = list(self.recipients.items())
                for pattern, recipient in patterns:
                    if pattern in text:
                        seen.first(seen.transactions, sender, recipient, t)
        except (ValueError, KeyError, TypeError):
            seen.undecoded += 1
