"""When each node accepted each block and transaction, from the lines the
nodes sent (capture.py), and the figures made of those times."""

import statistics

from .capture import BLOCK_KINDS

TIMING_SOURCE = ("each node's own relay lines, captured on the lab bridge: a miner's compact block, a node's "
                 "inventory of its new tip or hello, a node's relay of a newly pooled transaction")


class Chain:
    """The common chain at the end, from a node's Heartbeat list."""

    def __init__(self, rows):
        self.rows = {r["block_hash"]: r for r in rows}
        self.by_key = {(r["height"], r["parent_hash"], r["timestamp"], r["miner_public_key"]): r["block_hash"]
                       for r in rows}

    def height(self, block_hash):
        row = self.rows.get(block_hash)
        return row["height"] if row else None


def acceptances(run, chain):
    """{node: {block hash: first time the node said it held it as its tip}}
    for the blocks of the common chain, and {block hash: (time, miner node)}
    of each block's compact form leaving its miner."""
    seen = run.capture.seen
    accepted = {}
    for node, table in seen.inventory.items():
        for h, t in table.items():
            if h in chain.rows:
                accepted.setdefault(node, {})[h] = t
    for node, hellos in seen.hello.items():
        for t, _height, tip in hellos:
            if tip in chain.rows:
                mine = accepted.setdefault(node, {})
                mine[tip] = min(t, mine.get(tip, t))
    mined = {}
    for node, table in seen.compact.items():
        for key, t in table.items():
            h = chain.by_key.get(key)
            if h is None:
                continue
            mine = accepted.setdefault(node, {})
            mine[h] = min(t, mine.get(h, t))
            if h not in mined or t < mined[h][0]:
                mined[h] = (t, node)
    return accepted, mined


def first_at_or_above(accepted_by_node, chain, height, since):
    """The first time at or after `since` that a node held a block of the
    common chain at least `height` high (a node that took two blocks in one
    batch announces only the second)."""
    times = [t for h, t in accepted_by_node.items() if t >= since and (chain.height(h) or -1) >= height]
    return min(times) if times else None


def block_arrivals(run, chain, accepted, mined, whole_at, was_up, hop_distances):
    """(delays of every non-miner sighting, {hops: delays}, blocks counted,
    {hops: [(delay, bound index)]}). A block counts when it was mined after
    the network was joined and stayed whole around it."""
    start_after = run.converged_at if run.converged_at is not None else (run.heal_at or 0)
    delays, per_hop, blocks = [], {}, 0
    for h, (t_first, origin) in mined.items():
        if t_first < start_after + 1 or t_first > run.end_t or not whole_at(run, t_first - 1, t_first + 30):
            continue
        blocks += 1
        distance = hop_distances(run.outbound, origin, run.n)
        height = chain.height(h)
        for index in range(run.n):
            if index == origin:
                continue
            mine = accepted.get(index, {})
            seen = mine.get(h)
            if seen is None or seen < t_first:
                seen = first_at_or_above(mine, chain, height, t_first)
            if seen is None or not was_up(run, index, t_first - 5, seen):
                continue
            delay = max(0.0, seen - t_first)
            delays.append(delay)
            per_hop.setdefault(distance[index], []).append(delay)
    return delays, per_hop, blocks


def transaction_arrivals(run, whole_at, was_up):
    """Delays from a transfer's relay by its sender to each other node's relay
    of it; the sender itself is not a sighting."""
    seen = run.capture.seen.transactions
    delays, missing_origin = [], 0
    for t_sent, sender, _tx, recipient in run.transfers:
        t_first = seen.get(sender, {}).get(recipient)
        if t_first is None:
            missing_origin += 1
            continue
        if not whole_at(run, t_first - 1, t_first + 30):
            continue
        for index, table in seen.items():
            if index != sender and recipient in table and was_up(run, index, t_first - 5, table[recipient]):
                delays.append(max(0.0, table[recipient] - t_first))
    return delays, missing_origin


def within_bound(per_hop, one_hop, slack=0.5):
    """Sightings within hops x one hop + slack of their block's first
    sighting, and all sightings."""
    if one_hop is None:
        return 0, 0
    inside = total = 0
    for hops, values in per_hop.items():
        for delay in values:
            total += 1
            inside += delay <= hops * one_hop + slack
    return inside, total


def convergence(run, chain, accepted):
    """Seconds from the heal until the last live node held the tip the
    network agreed on (0 for nodes that held it before), from the nodes' own
    announcements; None when some node never said so."""
    if run.heal_at is None or run.convergence_tip is None:
        return None, []
    latest, silent = run.heal_at, []
    for node in run.nodes:
        before = run.chains_before_heal.get(node.index) or {}
        if node.crashes or (before and before[max(before)] == run.convergence_tip):
            continue       # on it before the heal: its lines about it may all predate the capture
        t = accepted.get(node.index, {}).get(run.convergence_tip)
        if t is None:
            silent.append(node.name)
            continue
        latest = max(latest, t)
    return (None if silent else latest - run.heal_at), silent


def catch_ups(run, chain, accepted):
    """Per restart: seconds from the node's new start until it held a block
    as high as the best block the network had when it started again."""
    hellos = run.capture.seen.hello
    out = []
    for record in run.restarts:
        entry = dict(record, node=f"n{record['node']}", catch_up_s=None)
        start, target = record["started_t"], record["target_height"]
        if start is not None and target is not None:
            mine = accepted.get(record["node"], {})
            times = [t for h, t in mine.items() if t >= start and (chain.height(h) or -1) >= target]
            times += [t for t, height, _ in hellos.get(record["node"], []) if t >= start and height >= target]
            if times:
                entry["catch_up_s"] = round(min(times) - start, 3)
        out.append(entry)
    return out


def relay_bytes(run, t_from, t_to):
    """Payload bytes of envelope lines every node sent in [t_from, t_to], by kind."""
    by_kind = {}
    for (second, kind), count in run.capture.seen.bytes.items():
        if t_from <= second < t_to:
            by_kind[kind] = by_kind.get(kind, 0) + count
    block = sum(by_kind.get(k, 0) for k in BLOCK_KINDS) + by_kind.get("transactions_for_block", 0)
    return by_kind, block, by_kind.get("transactions", 0)


def reorg_depths(run, chain):
    """Per node: blocks of its active chain at the heal that the common chain
    at the end does not hold."""
    final = {r["height"]: h for h, r in chain.rows.items()}
    depths = {}
    for index, before in run.chains_before_heal.items():
        if not before:
            continue
        top = max(before)
        agree = [height for height, h in before.items() if final.get(height) == h]
        fork = max(agree) if agree else min(before) - 1
        depths[f"n{index}"] = top - fork
    return depths


def rss_slope(run, index, t_from, t_to, column=1):
    """Least-squares slope of resident memory (KiB) over the node's chain
    height in [t_from, t_to]: KiB per block; None without two heights. Another
    `column` of the resource samples (the pending transactions) gives its
    slope instead."""
    record = run.observer.records[index]
    heights = record.samples       # (t, height, tip) on each change of tip

    def height_at(t):
        h = None
        for ts, height, _ in heights:
            if ts > t:
                break
            h = height
        return h
    points = [(height_at(r[0]), r[column]) for r in record.resources
              if len(r) > column and r[column] is not None and t_from <= r[0] <= t_to]
    points = [(h, r) for h, r in points if h is not None]
    if len({h for h, _ in points}) < 2:
        return None
    mean_h = statistics.mean(h for h, _ in points)
    mean_r = statistics.mean(r for _, r in points)
    den = sum((h - mean_h) ** 2 for h, _ in points)
    return sum((h - mean_h) * (r - mean_r) for h, r in points) / den
