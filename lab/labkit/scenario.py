"""A scenario is data (topology, chains handed out, miners, transfers, events,
expectations); this runs one and gathers what the report needs."""

import json
import math
import os
import random
import secrets
import shutil
import subprocess
import threading
import time

from . import hostile, teardown
from .net import LabNet, node_address, hostile_address
from .node import LabNode, ApiError, wait_until
from .observe import Observer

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
    """A list of indices, or "first_half"/"second_half"/"all"."""
    if spec == "all":
        return list(range(n))
    if spec == "first_half":
        return list(range(n // 2))
    if spec == "second_half":
        return list(range(n // 2, n))
    return sorted({i % n for i in spec})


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
        self.heal_at = None
        self.converged_at = None
        self.convergence_tip = None
        self.down = {}              # index -> [(from, to)]
        self.restart_ready = []     # seconds from restart to answering
        self.restart_failures = []
        self.transfers = []         # (t, node, id)
        self.transfer_errors = []
        self.hostiles = []
        self.leading_tip = None
        self.census = {}            # label -> {node index: configured outbound peers connected}
        self.unclean_stops = []
        self.t0 = None
        self.end_t = None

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
            node = LabNode(i, ns, addresses[i], self.binary, self.scratch, logs, peers)
            self.nodes.append(node)
            self.tear.add(node.name, lambda node=node: (node.kill(), node.remove_files()))
        self.prepare_data()
        self.prepare_hostiles()
        self.net.pin_neighbours()
        self.miners = [self.nodes[i] for i in resolve_nodes(self.s.get("miners", []), self.n)]

    # Events
    def partition(self, spec):
        side_a = resolve_nodes(spec.get("side_a", "first_half"), self.n)
        side_b = [i for i in range(self.n) if i not in side_a]
        self.side_a, self.side_b = side_a, side_b
        self.net.partition([self.nodes[i].ns for i in side_a], [self.nodes[i].ns for i in side_b])
        self.partitions.append([self.clock(), None])
        self.log(f"partition: {len(side_a)} | {len(side_b)} nodes")

    def heal(self):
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
        try:
            # A tip shared by every live node, seen twice a poll apart.
            tip = wait_until(one_tip, self.s.get("convergence_timeout_s", 120), "convergence after the heal", 0.05)
            self.converged_at = self.clock()
            self.convergence_tip = tip
            self.log(f"converged {self.converged_at - self.heal_at:.2f} s after the heal on {tip[:16]}")
        except TimeoutError as error:
            self.log(str(error))

    def set_mining(self, enabled):
        for node in self.miners:
            if node.alive():
                try:
                    node.set_mining(enabled)
                except (OSError, ApiError) as error:
                    self.log(f"{node.name}: mining switch failed: {error}")
        self.log(f"mining {'on' if enabled else 'off'} on {len(self.miners)} nodes")

    def churn(self, fraction):
        count = max(1, round(fraction * self.n))
        chosen = self.rng.sample(self.nodes, count)
        for node in chosen:
            node.kill()
            self.down.setdefault(node.index, []).append([self.clock(), None])
            node.restarts += 1
            node.start()
            threading.Thread(target=self._await_restart, args=(node, time.monotonic()), daemon=True).start()
        self.log(f"churn: killed and restarted {', '.join(n.name for n in chosen)}")

    def _await_restart(self, node, started):
        try:
            node.wait_ready(self.s.get("restart_timeout_s", 120))
            self.restart_ready.append(time.monotonic() - started)
            self.down[node.index][-1][1] = self.clock()
        except (TimeoutError, RuntimeError) as error:
            self.restart_failures.append(f"{node.name}: {error}")

    def transfer(self):
        senders = [n for n in self.miners if n.alive()]
        self.rng.shuffle(senders)
        for node in senders:
            status = self.observer.records[node.index].last or {}
            if (status.get("wallet_spendable_balance") or 0) < 10_000:
                continue
            recipient = secrets.token_hex(32)
            try:
                answer = node.api.post("/api/ledger-transactions",
                                       {"recipient": recipient, "amount": 1000, "fee": self.s.get("fee", 1000)})
                self.transfers.append((self.clock(), node.index, answer["id"]))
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
        for node in self.miners:
            node.create_wallet()
        self.log(f"{self.n} nodes answer; {len(self.miners)} miners have wallets")

    def run(self):
        self.t0 = time.monotonic()
        self.build()
        self.start_nodes()
        # The scenario's clock starts with every node answering; a partition
        # made before the start counts from zero.
        self.t0 = time.monotonic()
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
        churn = self.s.get("churn")
        next_churn = churn["every_s"] if churn else None
        extend = self.s.get("extend_until_blocks")
        while self.clock() < duration or (extend and self.clock() < duration + extend["max_extra_s"] and
                                          self.blocks_on_joined_network() < extend["count"]):
            now = self.clock()
            while events and events[0].get("at_s", 0) <= now:
                self.do(events.pop(0))
            if transfer_every and now >= next_transfer:
                next_transfer = now + transfer_every
                self.transfer()
            if churn and now >= next_churn and now < churn.get("until_s", duration):
                next_churn = now + churn["every_s"]
                self.churn(churn["fraction"])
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
        for record in self.observer.records.values():
            for h, t in list(record.block_seen.items()):
                first[h] = min(t, first.get(h, t))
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
                listed = node.api.get("/api/mempool").get("ledger_transactions") or []
                self.final_pools[node.index] = frozenset(item["id"] for item in listed)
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
        self.settled_t = self.clock()
        self.final_tips = self.observer.tips(self.nodes)
        self.final_status = {n.index: self.observer.records[n.index].last for n in self.nodes}
        self.block_sizes = self.measure_block_sizes()
        self.observer.stop()
        for node in self.nodes:
            if node.alive():
                node.stop()
                if node.proc.returncode != 0:
                    self.unclean_stops.append(f"{node.name}: exit {node.proc.returncode}")
        self.log("nodes stopped")

    def measure_block_sizes(self):
        """Bytes of the consensus JSON form of blocks mined during the run."""
        node = next((n for n in self.nodes if n.alive()), None)
        if node is None:
            return []
        sizes = []
        mined = [h for h, height in self.observer.heights.items()][-60:]
        for block_hash in mined:
            try:
                detail = node.api.get(f"/api/blocks/{block_hash}")
                sizes.append(len(json.dumps(detail, separators=(",", ":"))))
            except (OSError, ApiError, ValueError):
                pass
        return sizes
