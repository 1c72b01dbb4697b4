"""Hostile connectors: a process in a namespace of its own that opens as many
connections as it may to each target and then stays silent, never reads, or
sends garbage. Closed connections are opened again."""

import os
import random
import select
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def start(ns, address, mode, targets, per_target, logs_dir):
    log = open(os.path.join(logs_dir, f"hostile-{address}.log"), "w")
    proc = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable or "/usr/bin/python3",
                             os.path.join(HERE, "hostile.py"), address, mode, str(per_target), *targets],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    return proc


def connect(address, target):
    host, port = target.rsplit(":", 1)
    s = socket.socket()
    s.settimeout(3)
    s.bind((address, 0))
    s.connect((host, int(port)))
    s.setblocking(False)
    if mode_global == "noread":
        # Asks nothing and reads nothing: the kernel's buffers fill with what
        # the node sends.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return s


def closed_by_peer(s):
    """The node closed or reset the connection, even with unread bytes before
    its end (which a never-reading connector keeps)."""
    poller = select.poll()
    poller.register(s, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
    return any(events & (select.POLLRDHUP | select.POLLERR | select.POLLHUP) for _, events in poller.poll(0))


def main():
    global mode_global
    address, mode, per_target, targets = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    mode_global = mode
    rng = random.Random(address)
    conns = {}
    opened = refused = 0
    last_report = 0
    while True:
        for target in targets:
            live = conns.setdefault(target, [])
            for s in list(live):
                try:
                    if closed_by_peer(s):
                        raise ConnectionResetError
                    if mode == "garbage":
                        s.send(bytes(rng.getrandbits(8) for _ in range(256)) + b"\n")
                    elif mode == "silent":
                        s.recv(65536)
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    live.remove(s)
            while len(live) < per_target:
                try:
                    live.append(connect(address, target))
                    opened += 1
                except OSError:
                    refused += 1
                    break
        if time.monotonic() - last_report > 10:
            last_report = time.monotonic()
            held = sum(len(v) for v in conns.values())
            print(f"{mode}: held {held}, opened {opened}, refused {refused}", flush=True)
        time.sleep(0.5)


mode_global = "silent"
if __name__ == "__main__":
    main()
