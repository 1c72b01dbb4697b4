"""A scenario is data (topology, chains handed out, miners, transfers, events,
expectations); this runs one and gathers what the report needs."""

import hashlib
import json
import math
import os
import random
import secrets
import shutil
import struct
import subprocess
import threading
import time

from . import hostile, teardown
from .net import LabNet, node_address, hostile_address
from .node import LabNode, ApiError, wait_until
from .observe import Observer
from .capture import Capture

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURE = os.path.join(ROOT, "node", "tests", "data", "testnet_chain_long.json")


def load(path, nodes=None, minutes=None, seed=None):
    with open(path) as f:
        scenario = json.load(f)
    scenario.setdefault("name", os.path.splitext(os.path.basename(path))[0])
    if nodes is not None:
        scenario["nodes"] = nodes
    if minutes is not None:
        scenario["minutes"] = minutes
    if seed is not None:
        scenario["seed"] = seed
    scenario.setdefault("seed", 1)
    scenario.setdefault("netgroups", 4)
    for key in ("nodes", "minutes"):
        if not isinstance(scenario.get(key), (int, float)) or isinstance(scenario.get(key), bool):
            raise ValueError(f"{path}: the scenario gives no number \"{key}\" (nor does the command line)")
    if scenario["nodes"] < 2:
        raise ValueError("a scenario needs at least two nodes")
    return scenario


def random_graph(n, degree, rng):
    """Each node dials `degree` distinct others at random; drawn again until
    the graph is connected."""
    degree = min(degree, n - 1)
    for _ in range(1000):
        outbound = {i: rng.sample([j for j in range(n) if j != i], degree) for i in range(n)}
        if max(hop_distances(outbound, 0, n).values()) < math.inf:
            return outbound
    raise RuntimeError("no connected graph drawn")


def hop_distances(outbound, origin, n):
    neighbours = {i: set() for i in range(n)}
    for i, peers in outbound.items():
        for j in peers:
            neighbours[i].add(j)
            neighbours[j].add(i)
    distance = {i: math.inf for i in range(n)}
    distance[origin] = 0
    frontier = [origin]
    while frontier:
        following = []
        for i in frontier:
            for j in neighbours[i]:
                if distance[j] == math.inf:
                    distance[j] = distance[i] + 1
                    following.append(j)
        frontier = following
    return distance


def resolve_nodes(spec, n):
    """"first_half", "second_half", "all", or a list whose elements are
    indices (taken modulo n) or "first_half:k" / "second_half:k", the k-th node
    of that half (modulo its size), so that a node of a half stays in that
    half at any node count."""
    if spec == "all":
        return list(range(n))
    if spec == "first_half":
        return list(range(n // 2))
    if spec == "second_half":
        return list(range(n // 2, n))
    chosen = set()
    for element in spec:
        if isinstance(element, str):
            half, _, k = element.partition(":")
            members = resolve_nodes(half, n) if half in ("first_half", "second_half") else None
            if not members or not k.isdigit():
                raise ValueError(f"unknown node {element!r}")
            chosen.add(members[int(k) % len(members)])
        else:
            chosen.add(element % n)
    return sorted(chosen)


def fixture_wallet_phrase():
    """The recovery phrase of the fixture's miner wallet, whose key won the
    fixture chain's lotteries: a wallet with coins at the start, so transfers
    need not wait for the lab's own miners to win one."""
    from mnemonic import Mnemonic
    tag, data = b"OZRA-FIXTURE-KEY", b"miner"
    seed = hashlib.sha256(struct.pack(">Q", len(tag)) + tag + struct.pack(">Q", len(data)) + data).digest()
    return Mnemonic("english").to_mnemonic(seed)


def fixture_tip(branch):
    with open(FIXTURE) as f:
        data = json.load(f)
    if branch == "main":
        return data["main_tip"]
    for b in data["branches"]:
        if b["name"] == branch:
            return b["tip"]
    raise KeyError(branch)


class Run:
    def __init__(self, scenario, binary, store_tool, out_dir, tear):
        self.s = scenario
        self.n = scenario["nodes"]
        self.binary = binary
        self.store_tool = store_tool
        self.out = out_dir
        self.tear = tear
        self.rng = random.Random(scenario["seed"])
        self.run_id = teardown.run_id()
        self.scratch = os.path.join(teardown.SCRATCH_ROOT, f"{teardown.PREFIX}{self.run_id}-scratch")
        self.net = LabNet(tear, self.run_id)
        self.nodes = []
        self.events_log = []        # (t, text)
        self.partitions = []        # [start, end or None]
        self.side_a, self.side_b = [], []
        self.heal_at = None
        self.converged_at = None
        self.convergence_tip = None
        self.down = {}              # index -> [(from, to)]
        self.restarts = []          # {node, killed_t, started_t, target_height, ready_t}
        self.restart_ready = []     # seconds from restart to answering
        self.restart_failures = []
        self.transfers = []         # (t, node, id, recipient)
        self.transfer_errors = []
        self.hostiles = []
        self.leading_tip = None
        self.census = {}            # label -> {node index: configured outbound peers connected}
        self.unclean_stops = []
        self.t0 = None
        self.t0_wall = None
        self.end_t = None
        self.capture = None
        self.stopping = threading.Event()
        self.chains_before_heal = {}   # node -> {height: hash} of its active chain at the heal

    def clock(self):
        return time.monotonic() - self.t0 if self.t0 is not None else 0.0

    def log(self, text):
        t = self.clock()
        self.events_log.append((round(t, 2), text))
        print(f"netlab: [{t:7.1f} s] {text}", flush=True)

    # Set-up
    def topology(self):
        t = self.s.get("topology", {"kind": "random", "degree": 8})
        if t["kind"] == "random":
            return random_graph(self.n, t["degree"], self.rng)
        if t["kind"] == "line":
            return {i: ([i - 1] if i else []) for i in range(self.n)}
        raise ValueError(f"unknown topology {t['kind']}")

    def store_chain(self, target, chain):
        args = [self.store_tool, FIXTURE, target]
        if "branch" in chain:
            args += ["--branch", chain["branch"]]
        else:
            args.append(str(chain["height"]))
        subprocess.run(args, check=True, capture_output=True)

    def prepare_data(self):
        templates = {}

        def template(chain):
            key = json.dumps(chain, sort_keys=True)
            if key not in templates:
                path = os.path.join(self.scratch, f"chain-{len(templates)}")
                self.store_chain(path, chain)
                templates[key] = path
            return templates[key]

        base = self.s.get("base_chain")
        handed = {}
        for hand in self.s.get("hand", []):
            for i in resolve_nodes(hand["nodes"], self.n):
                handed[i] = hand["chain"]
        for node in self.nodes:
            chain = handed.get(node.index, base)
            if chain:
                source = template(chain)
                for name in os.listdir(source):
                    shutil.copy2(os.path.join(source, name), os.path.join(node.data_dir, name))

    def build(self):
        os.makedirs(self.scratch)
        self.tear.add(self.scratch, lambda: shutil.rmtree(self.scratch, ignore_errors=True))
        logs = os.path.join(self.out, "logs")
        os.makedirs(logs, exist_ok=True)
        self.outbound = self.topology()
        self.net.create_bridge()
        groups = self.s["netgroups"]
        mbit = self.s.get("bandwidth_mbit")
        addresses = [node_address(i, groups) for i in range(self.n)]
        for i in range(self.n):
            ns = self.net.add_host(f"n{i}", addresses[i], mbit)
            peers = [f"{addresses[j]}:19444" for j in self.outbound[i]]
            node = LabNode(i, ns, addresses[i], self.binary, self.scratch, logs, peers, self.s.get("environment"))
            self.nodes.append(node)
            self.tear.add(node.name, lambda node=node: (node.kill(), node.remove_files()))
        slow = self.s.get("slow_nodes")
        if slow:
            for i in resolve_nodes(slow["nodes"], self.n):
                self.net.shape(self.nodes[i].ns, slow["rate_kbit"] / 1000, slow.get("mtu", 576))
        self.prepare_data()
        self.prepare_hostiles()
        self.net.pin_neighbours()
        self.miners = [self.nodes[i] for i in resolve_nodes(self.s.get("miners", []), self.n)]
        self.funded = [self.nodes[i] for i in resolve_nodes(self.s.get("funded_senders", []), self.n)]

    # Events
    def partition(self, spec):
        side_a = resolve_nodes(spec.get("side_a", "first_half"), self.n)
        side_b = [i for i in range(self.n) if i not in side_a]
        self.side_a, self.side_b = side_a, side_b
        self.net.partition([self.nodes[i].ns for i in side_a], [self.nodes[i].ns for i in side_b])
        self.partitions.append([self.clock(), None])
        self.log(f"partition: {len(side_a)} | {len(side_b)} nodes")

    def heal(self):
        for node in self.nodes:
            if node.alive():
                self.chains_before_heal[node.index] = self.chain_of(node, 400)
        self.heal_at = self.clock()
        self.net.heal()
        self.partitions[-1][1] = self.heal_at
        # The side ahead at the heal, by height: blocks of both sides are mined
        # at about the same target, so height stands for work here.
        records = self.observer.records
        best = {}
        for side, members in (("a", self.side_a), ("b", self.side_b)):
            tops = [(records[i].last or {}).get("heartbeat_height", -1) for i in members]
            top = max(tops)
            best[side] = (top, (records[members[tops.index(top)]].last or {}).get("tip_hash"))
        self.leading_tip = max(best.values())[1] if best["a"][0] != best["b"][0] else None
        self.log("healed")
        threading.Thread(target=self._watch_convergence, daemon=True).start()

    def _watch_convergence(self):
        def one_tip():
            tips = set(self.observer.tips([n for n in self.nodes if n.alive()]).values())
            return next(iter(tips)) if len(tips) == 1 and None not in tips else None
        readings = []

        def one_tip_twice():
            # A tip shared by every live node in two readings a poll apart.
            readings.append(one_tip())
            return readings[-1] if len(readings) >= 2 and readings[-1] and readings[-1] == readings[-2] else None
        try:
            tip = wait_until(one_tip_twice, self.s.get("convergence_timeout_s", 120), "convergence after the heal",
                             self.observer.interval)
            self.converged_at = self.clock()
            self.convergence_tip = tip
            self.log(f"converged {self.converged_at - self.heal_at:.2f} s after the heal on {tip[:16]}")
        except TimeoutError as error:
            self.log(str(error))

    def set_mining(self, enabled):
        for node in self.miners:
            if node.alive():
                try:
                    node.set_mining(enabled, self.s.get("mining_workers", 1))
                except (OSError, ApiError) as error:
                    self.log(f"{node.name}: mining switch failed: {error}")
        self.log(f"mining {'on' if enabled else 'off'} on {len(self.miners)} nodes")

    def churn(self, spec):
        """Kills a share of the nodes (never a miner, whose mining the
        scenario counts on) with SIGKILL and starts each again after
        `down_s` and once the others mined `blocks_while_down` blocks."""
        count = max(1, round(spec["fraction"] * self.n))
        candidates = [n for n in self.nodes if n.alive() and n not in self.miners and not self.is_down(n)]
        chosen = self.rng.sample(candidates, min(count, len(candidates)))
        for node in chosen:
            node.kill()
            self.down.setdefault(node.index, []).append([self.clock(), None])
            node.restarts += 1
            record = {"node": node.index, "killed_t": self.clock(), "started_t": None, "target_height": None,
                      "ready_t": None, "heights_mined_while_down": None}
            self.restarts.append(record)
            threading.Thread(target=self._restart_later, args=(node, record, spec.get("down_s", 0)),
                             daemon=True).start()
        self.log(f"churn: killed {', '.join(n.name for n in chosen)} for {spec.get('down_s', 0)} s")

    def is_down(self, node):
        return any(end is None for _, end in self.down.get(node.index, []))

    def best_height(self):
        return max(((r.last or {}).get("heartbeat_height") or 0) for r in self.observer.records.values())

    def _restart_later(self, node, record, down_s):
        height_at_kill = self.best_height()
        self.stopping.wait(down_s)
        # Down until the others mined a block or more: a restart has something
        # to catch up.
        wanted = height_at_kill + self.s["churn"].get("blocks_while_down", 0)
        deadline = time.monotonic() + self.s["churn"].get("max_down_s", 300)
        while self.best_height() < wanted and time.monotonic() < deadline and not self.stopping.is_set():
            self.stopping.wait(0.5)
        if self.stopping.is_set():
            return
        record["target_height"] = self.best_height()
        record["heights_mined_while_down"] = record["target_height"] - height_at_kill
        record["started_t"] = self.clock()
        node.start()
        started = time.monotonic()
        try:
            node.wait_ready(self.s.get("restart_timeout_s", 120))
            self.restart_ready.append(time.monotonic() - started)
            record["ready_t"] = self.clock()
            self.down[node.index][-1][1] = self.clock()
        except (TimeoutError, RuntimeError) as error:
            self.restart_failures.append(f"{node.name}: {error}")

    def transfer(self):
        senders = [n for n in self.miners + [f for f in self.funded if f not in self.miners] if n.alive()]
        self.rng.shuffle(senders)
        for node in senders:
            status = self.observer.records[node.index].last or {}
            if (status.get("wallet_spendable_balance") or 0) < 10_000:
                continue
            recipient = secrets.token_hex(32)
            self.capture.expect_transfer(recipient)
            try:
                t = self.clock()
                answer = node.api.post("/api/ledger-transactions",
                                       {"recipient": recipient, "amount": 1000, "fee": self.s.get("fee", 1000)})
                self.transfers.append((t, node.index, answer["id"], recipient))
                return
            except (OSError, ApiError) as error:
                self.transfer_errors.append(f"{node.name}: {error}")
                return

    def take_census(self, label):
        counts = {}
        for node in self.nodes:
            if not node.alive():
                continue
            try:
                peers = node.api.get("/api/peers")
            except (OSError, ApiError, ValueError):
                continue
            configured = set(node.peers)
            counts[node.index] = len({p["address"] for p in peers
                                      if p["direction"] == "outbound" and p["address"] in configured})
        self.census[label] = counts
        return counts

    def prepare_hostiles(self):
        """The hostile hosts' namespaces exist before the clock starts; their
        connectors start at the event."""
        self.hostile_hosts = []
        for event in self.s.get("events", []):
            spec = event.get("hostile")
            if spec:
                for h in range(spec.get("hosts", 8)):
                    address = hostile_address(h, spec.get("netgroups", 8))
                    self.hostile_hosts.append((self.net.add_host(f"h{h}", address), address))

    def start_hostiles(self, spec):
        self.take_census("before hostiles")
        modes = spec.get("modes", ["silent", "noread", "garbage"])
        per_target = spec.get("connections_per_target", 40)
        targets = resolve_nodes(spec.get("targets", "all"), self.n)
        for h, (ns, address) in enumerate(self.hostile_hosts):
            mode = modes[h % len(modes)]
            proc = hostile.start(ns, address, mode, [self.nodes[i].p2p for i in targets],
                                 max(1, per_target // spec.get("hosts", 8)), os.path.join(self.out, "logs"))
            self.hostiles.append(proc)
            self.tear.add(f"hostile h{h}", lambda proc=proc: (proc.kill(), proc.wait()))
        self.log(f"hostile connectors: {len(self.hostile_hosts)} hosts, modes {', '.join(modes)}")

    def check_crashes(self):
        for node in self.nodes:
            if node.check_crash():
                self.log(f"{node.name} died (exit {node.proc.returncode}) without being told to")

    # The run
    def start_nodes(self):
        for event in self.s.get("events", []):
            if event.get("at_s", -1) == 0 and "partition" in event:
                self.partition(event["partition"])
                event["done"] = True
        for node in self.nodes:
            node.start()
        for node in self.nodes:
            node.wait_ready(self.s.get("ready_timeout_s", 180))
        for node in self.funded:
            node.create_wallet(fixture_wallet_phrase())
        for node in self.miners:
            if node not in self.funded:
                node.create_wallet()
        # Automatic tickets keep Ledger blocks coming once the fixture's
        # tickets have expired; without them nothing confirms a transfer.
        for i in resolve_nodes(self.s.get("ledger_mining", []), self.n):
            self.nodes[i].set_ledger_mining(True)
        self.log(f"{self.n} nodes answer; {len(self.miners)} miners have wallets, {len(self.funded)} the fixture's")

    def run(self):
        self.t0 = time.monotonic()
        self.build()
        self.start_nodes()
        # The scenario's clock starts with every node answering; a partition
        # made before the start counts from zero.
        self.t0 = time.monotonic()
        self.t0_wall = time.time()
        self.capture = Capture(self.net.bridge_ns, self.t0_wall)
        for node in self.nodes:
            self.capture.add_node(node.index, node.address)
        self.capture.start()
        self.tear.add("capture", self.capture.stop)
        self.table_fulls_at_start = self.net.neighbour_table_fulls()
        for partition in self.partitions:
            partition[0] = 0.0
        self.observer = Observer(self.nodes, self.clock, interval=self.s.get("poll_interval_s", 0.1 if self.n <= 16
                                                                                              else 0.25))
        self.observer.start()
        self.tear.add("observer", self.observer.stop)
        self.log("scenario clock starts")
        duration = self.s["minutes"] * 60
        events = sorted([e for e in self.s.get("events", []) if not e.get("done")], key=lambda e: e.get("at_s", 0))
        next_transfer = self.s.get("transfers", {}).get("from_s", 0)
        transfer_every = self.s.get("transfers", {}).get("every_s")
        # A share of the scheduled duration after which no transfer is made
        # (the soak's memory is measured on blocks alone after its warm-up).
        transfers_until = self.s.get("transfers", {}).get("until_fraction", math.inf) * duration
        churn = self.s.get("churn")
        next_churn = churn["every_s"] if churn else None
        extend = self.s.get("extend_until_blocks")
        while self.clock() < duration or (extend and self.clock() < duration + extend["max_extra_s"] and
                                          self.blocks_on_joined_network() < extend["count"]):
            now = self.clock()
            while events and events[0].get("at_s", 0) <= now:
                self.do(events.pop(0))
            if transfer_every and now >= next_transfer and now < transfers_until:
                next_transfer = now + transfer_every
                self.transfer()
            if churn and now >= next_churn and now < churn.get("until_s", duration):
                next_churn = now + churn["every_s"]
                self.churn(churn)
            self.check_crashes()
            time.sleep(0.1)
        self.finish()

    def blocks_on_joined_network(self):
        """Blocks first seen once the network was joined (after the heal's
        convergence when there was a partition)."""
        if self.partitions and self.converged_at is None:
            return 0
        since = (self.converged_at or 0) + 1
        first = {}
        for table in list(self.capture.seen.compact.values()):
            for key, t in list(table.items()):
                first[key] = min(t, first.get(key, t))
        return sum(1 for t in first.values() if t > since)

    def do(self, event):
        if "partition" in event:
            self.partition(event["partition"])
        elif "heal" in event:
            self.heal()
        elif "mining" in event:
            self.set_mining(event["mining"])
        elif "hostile" in event:
            self.start_hostiles(event["hostile"])
        elif "stop_after_convergence" in event:
            pass

    def finish(self):
        self.log("duration over: mining off, settling")
        self.set_mining(False)
        self.end_t = self.clock()
        self.stopping.set()

        def live():
            return [n for n in self.nodes if n.alive()]

        def one_tip():
            tips = set(self.observer.tips(live()).values())
            return len(tips) == 1 and None not in tips

        def pools_alike():
            return len({(self.observer.records[n.index].last or {}).get("pending_ledger_transactions")
                        for n in live()}) == 1
        try:
            wait_until(one_tip, self.s.get("settle_timeout_s", 90), "one tip on every node", 0.2)
            self.final_converged = True
        except TimeoutError as error:
            self.log(str(error))
            self.final_converged = False
        try:
            wait_until(pools_alike, 30, "one pool size on every node", 0.2)
        except TimeoutError as error:
            self.log(str(error))
        self.final_pools = {}
        for node in live():
            try:
                self.final_pools[node.index] = self.pool_of(node)
            except (OSError, ApiError, ValueError, KeyError, AttributeError):
                pass
        self.check_crashes()
        fulls = self.net.neighbour_table_fulls()
        self.neighbour_table_fulls = (fulls - self.table_fulls_at_start
                                      if None not in (fulls, self.table_fulls_at_start) else None)
        if self.neighbour_table_fulls:
            self.log(f"the machine's neighbour table was full {self.neighbour_table_fulls} times during the run "
                     "(something beside the lab fills it)")
        self.take_census("end")
        self.memory_maps = {n.index: n.memory_map() for n in self.nodes if n.alive() and not self.down.get(n.index)}
        self.settled_t = self.clock()
        self.final_tips = self.observer.tips(self.nodes)
        self.final_status = {n.index: self.observer.records[n.index].last for n in self.nodes}
        self.chain_rows = self.final_chain()
        self.confirmed = self.confirmed_transfers()
        # Lines still in flight reach the bridge within moments of the settle.
        time.sleep(1.0)
        self.capture.stop()
        self.observer.stop()
        for node in self.nodes:
            if node.alive():
                node.stop()
                if node.proc.returncode != 0:
                    self.unclean_stops.append(f"{node.name}: exit {node.proc.returncode}")
        self.log("nodes stopped")

    def pool_of(self, node):
        """The ids of the node's pending Ledger transactions among the lab's
        transfers and the listed ones. The node's list is a preview of at most
        200; past it each transfer is asked for by id."""
        listed = frozenset(item["id"] for item in node.api.get("/api/mempool").get("ledger_transactions") or [])
        pending = node.api.get("/api/status").get("pending_ledger_transactions") or 0
        if pending <= len(listed):
            return listed
        held = set(listed)
        for _, _, tx, _ in self.transfers:
            if tx in held:
                continue
            try:
                node.api.get(f"/api/mempool/{tx}")
                held.add(tx)
            except ApiError as error:
                if error.status != 404:
                    raise
        return frozenset(held)

    def chain_of(self, node, depth):
        """{height: block hash} of the node's active chain, its top `depth`
        blocks, from its Heartbeat list."""
        rows = self.heartbeat_rows(node, depth)
        return {r["height"]: r["block_hash"] for r in rows}

    def heartbeat_rows(self, node, depth):
        rows, before = [], None
        while len(rows) < depth:
            path = "/api/heartbeats" + (f"?before_height={before}" if before is not None else "")
            try:
                page = node.api.get(path, timeout=30)
            except (OSError, ApiError, ValueError):
                break
            if not page:
                break
            rows += page
            before = page[-1]["height"]
            if before <= 1:
                break
        return rows

    def final_chain(self):
        """The Heartbeat rows of the common chain (height, hash, parent, time,
        miner, sizes), newest first, from a node whose list has caught up with
        its tip: every block mined during the run and the start below it."""
        top = max(((st or {}).get("heartbeat_height") or 0) for st in self.final_status.values())
        for node in [n for n in self.nodes if n.alive()]:
            tip = (self.final_status.get(node.index) or {}).get("tip_hash")
            try:
                wait_until(lambda: (self.heartbeat_rows(node, 1) or [{}])[0].get("block_hash") == tip, 30,
                           "the Heartbeat list reaching the tip", 0.5)
            except TimeoutError:
                continue
            return self.heartbeat_rows(node, top - self.start_height() + 10)
        return []

    def confirmed_transfers(self):
        """Ids of the lab's transfers that Ledger blocks of the common chain
        carry (a wallet whose tickets win the lottery signs Ledger blocks
        whatever its switches say, and the fixture's wallet holds tickets)."""
        wanted = {tx for _, _, tx, _ in self.transfers}
        node = next((n for n in self.nodes if n.alive()), None)
        found = set()

        def walk(value):
            if isinstance(value, dict):
                for v in value.values():
                    walk(v)
            elif isinstance(value, list):
                for v in value:
                    walk(v)
            elif isinstance(value, str) and value in wanted:
                found.add(value)
        for row in self.chain_rows:
            if node is None or not row.get("ledger_transaction_count"):
                continue
            try:
                walk(node.api.get(f"/api/blocks/{row['block_hash']}", timeout=30))
            except (OSError, ApiError, ValueError):
                pass
        return found

    def start_height(self):
        chains = [self.s.get("base_chain")] + [h["chain"] for h in self.s.get("hand", [])]
        heights = [c["height"] if "height" in c else 0 for c in chains if c]
        return min(heights) if heights else 0
