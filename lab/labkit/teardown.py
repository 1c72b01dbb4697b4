"""One place that undoes everything a run made, newest first.

Every namespace, process, firewall table and scratch directory is registered
here the moment it exists, so a failure half way through set-up, Ctrl-C or
SIGTERM leaves nothing behind. Names carry the lab's prefix and the
orchestrator's process id; a later start removes what a killed run left (its
process id no longer names a running orchestrator).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading

PREFIX = "ozl"
SCRATCH_ROOT = "/tmp"


def run_id():
    return str(os.getpid())


def quiet(args):
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


class Interrupted(Exception):
    pass


class Teardown:
    def __init__(self):
        self._undo = []
        self._lock = threading.Lock()
        self._done = False

    def add(self, what, undo):
        with self._lock:
            self._undo.append((what, undo))

    def run(self):
        with self._lock:
            if self._done:
                return
            self._done = True
            steps = list(reversed(self._undo))
        # Signals during the teardown would leave it half done.
        old = {s: signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGTERM)}
        try:
            for what, undo in steps:
                try:
                    undo()
                except Exception as error:  # keep undoing the rest
                    print(f"netlab: teardown of {what} failed: {error}", file=sys.stderr)
        finally:
            for s, handler in old.items():
                signal.signal(s, handler)

    def install_signals(self):
        def interrupted(signum, _frame):
            raise Interrupted(signal.Signals(signum).name)
        signal.signal(signal.SIGINT, interrupted)
        signal.signal(signal.SIGTERM, interrupted)


def _orchestrator_alive(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"netlab" in f.read()
    except OSError:
        return False


def remove_leftovers():
    """Removes the namespaces, their processes and the scratch directories of
    runs whose orchestrator is gone. Returns what was removed."""
    removed = []
    pattern = re.compile(rf"^{PREFIX}(\d+)")
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split("\n")
    for line in listed:
        name = line.split(" ")[0]
        found = pattern.match(name)
        if not found or _orchestrator_alive(found.group(1)):
            continue
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        quiet(["ip", "netns", "del", name])
        removed.append(name)
    for entry in os.listdir(SCRATCH_ROOT):
        found = pattern.match(entry)
        if found and entry.startswith(PREFIX + found.group(1) + "-") and not _orchestrator_alive(found.group(1)):
            shutil.rmtree(os.path.join(SCRATCH_ROOT, entry), ignore_errors=True)
            removed.append(os.path.join(SCRATCH_ROOT, entry))
    return removed
