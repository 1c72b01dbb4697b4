"""Figures of a run, its expectations, report.json, report.md and the plots."""

import collections
import json
import math
import os
import pickle
import statistics
import types

from . import timing
from .scenario import hop_distances, fixture_tip


def quantiles(values):
    if not values:
        return {"p50": None, "p90": None, "max": None, "count": 0}
    ordered = sorted(values)

    def q(p):
        return round(ordered[min(len(ordered) - 1, math.ceil(p * len(ordered)) - 1)], 3)
    return {"p50": q(0.5), "p90": q(0.9), "max": round(ordered[-1], 3), "count": len(ordered)}


def whole_at(run, t0, t1):
    """True when no partition overlaps [t0, t1]."""
    return all(end is not None and (end < t0) or start > t1 for start, end in run.partitions) if run.partitions \
        else True


def was_up(run, index, t0, t1):
    return all(not (start <= t1 and (end is None or end >= t0)) for start, end in run.down.get(index, []))


def resources(run, warmup_fraction):
    rss_max, growth, fd_growth = 0.0, {}, {}
    for index, record in run.observer.records.items():
        samples = [r for r in record.resources if r[1] is not None]
        if not samples:
            continue
        rss_max = max(rss_max, max(r[1] for r in samples) / 1024)
        if run.down.get(index):
            continue       # a restarted process starts its memory again
        warm = run.end_t * warmup_fraction
        after = [r for r in samples if warm <= r[0] <= run.end_t]
        if len(after) < 4:
            continue
        head = after[: max(1, len(after) // 10)]
        tail = after[-max(1, len(after) // 10):]
        base_rss = statistics.mean(r[1] for r in head)
        growth[index] = 100.0 * (statistics.mean(r[1] for r in tail) - base_rss) / base_rss
        fd_growth[index] = max(r[2] for r in tail) - min(r[2] for r in head)
    return rss_max, growth, fd_growth


def interface_bytes(run, t_from, t_to):
    """Bytes all lab interfaces sent between two times (the namespaces outlive
    restarted processes, so their counters run on)."""
    sent = 0
    for record in run.observer.records.values():
        counted = [r for r in record.resources if r[4] is not None and t_from <= r[0] <= t_to]
        if len(counted) >= 2:
            sent += counted[-1][4] - counted[0][4]
    return sent


def rss_slopes(run, column=1):
    """KiB per block of resident memory (or pending transactions per block,
    column 5) in the last third of the run, per node that was never
    restarted."""
    slopes = {}
    for index in run.observer.records:
        if run.down.get(index):
            continue
        slope = timing.rss_slope(run, index, run.end_t * 2 / 3, run.end_t, column)
        if slope is not None:
            slopes[index] = slope
    return slopes


def rss_largest_steps(run):
    """Per node that was never restarted: the largest rise of resident memory
    (KiB) from one chain height to the next, as (height, KiB), resident
    memory at a height being the mean of the samples taken there. A one-off
    step (a state archived whole, a cache taking its bound) shows here
    beside the slope, whichever third it falls in. Only samples up to the
    run's end count: after it the lab reads each node's lists and pools,
    which the node answers with memory of its own."""
    steps = {}
    for index, record in run.observer.records.items():
        if run.down.get(index):
            continue
        at_height = {}
        tips, k, height = record.samples, 0, None
        for r in record.resources:
            if r[0] > run.end_t:
                break
            while k < len(tips) and tips[k][0] <= r[0]:
                height = tips[k][1]
                k += 1
            if height is not None and r[1] is not None:
                at_height.setdefault(height, []).append(r[1])
        means = sorted((h, statistics.mean(v)) for h, v in at_height.items())
        rises = [(h, round(rss - before, 1)) for (_, before), (h, rss) in zip(means, means[1:])]
        if rises:
            steps[index] = max(rises, key=lambda rise: rise[1])
    return steps


PENDING = 5      # the resource samples' column of pending Ledger transactions


def pools(run, warmup_fraction):
    """The pending Ledger transactions beside the memory figures: the median
    node's count at the end of warm-up and at the end, the largest count any
    node held, and the median node's change per block in the last third.
    Memory that follows a growing pool is the pool's; a pool that stays
    bounded leaves the memory figures to the node."""
    warm, at_warm, at_end, most = run.end_t * warmup_fraction, [], [], None
    for record in run.observer.records.values():
        counted = [(r[0], r[PENDING]) for r in record.resources if len(r) > PENDING and r[PENDING] is not None]
        if not counted:
            continue
        most = max(most or 0, max(c for _, c in counted))
        after = [c for t, c in counted if t >= warm]
        if after:
            at_warm.append(after[0])
        at_end.append(counted[-1][1])
    if most is None:
        return None
    slopes = rss_slopes(run, PENDING)
    return {"at_warmup_median": statistics.median(at_warm) if at_warm else None,
            "at_end_median": statistics.median(at_end), "max": most,
            "per_block_last_third_median": round(statistics.median(slopes.values()), 3) if slopes else None}


def ledger_blocks(run):
    """Ledger blocks the run added to the common chain (above the lowest tip
    the nodes started from): all of them, and those that carried transactions;
    the others are the empty fallbacks of winners whose signed candidate no
    Heartbeat block took within its window."""
    starts = [record.samples[0][1] for record in run.observer.records.values() if record.samples]
    if not starts or not run.chain_rows:
        return None
    added = [r for r in run.chain_rows if r["height"] > min(starts) and r.get("has_ledger_block")]
    return {"added": len(added), "with_transactions": sum(1 for r in added if r.get("ledger_transaction_count")),
            "transactions": sum(r.get("ledger_transaction_count") or 0 for r in added)}


def figures(run):
    s = run.s
    chain = timing.Chain(run.chain_rows)
    accepted, mined = timing.acceptances(run, chain)
    delays, per_hop, blocks = timing.block_arrivals(run, chain, accepted, mined, whole_at, was_up, hop_distances)
    run.block_delays = delays
    tx_delays, tx_unseen = timing.transaction_arrivals(run, whole_at, was_up)
    rss_max, growth, fd_growth = resources(run, s.get("warmup_fraction", 0.33))
    slopes = rss_slopes(run)
    window = (run.converged_at if run.converged_at is not None else (run.heal_at or 0), run.end_t)
    sent = interface_bytes(run, *window)
    by_kind, block_sent, tx_sent = timing.relay_bytes(run, *window)
    blocks_in_window = sum(1 for t, _ in mined.values() if window[0] < t <= window[1])
    transfers_in_window = sum(1 for t, *_ in run.transfers if window[0] < t <= window[1])
    hop1 = statistics.median(per_hop[1]) if per_hop.get(1) else None
    max_hops = max(per_hop) if per_hop else None
    inside, sightings = timing.within_bound(per_hop, hop1)
    full_sizes = [size for key, size in run.capture.seen.full_block_bytes.items() if chain.by_key.get(key) in mined]
    full_block = statistics.mean(full_sizes) if full_sizes else None
    canonical = [chain.rows[h]["heartbeat_bytes"] for h in mined if h in chain.rows]
    peers = statistics.mean(len(v) for v in run.outbound.values()) * 2
    convergence_s, silent = timing.convergence(run, chain, accepted)
    depths = timing.reorg_depths(run, chain)
    catch_ups = timing.catch_ups(run, chain, accepted)
    live = [n for n in run.nodes if not n.crashes]
    final_tips = {run.final_tips.get(n.index) for n in live}
    per_node = lambda total, count: round(total / count / run.n) if count else None
    out = {
        "scenario": s["name"],
        "nodes": run.n,
        "seed": s["seed"],
        "duration_s": round(run.end_t, 1),
        "timing_source": timing.TIMING_SOURCE,
        "crashed": [f"n{n.index}" for n in run.nodes if n.crashes],
        "unclean_stops": run.unclean_stops,
        "converged": run.final_converged and len(final_tips) == 1,
        "final_tip": next(iter(final_tips)) if len(final_tips) == 1 else None,
        "final_height": max(((st or {}).get("heartbeat_height") or 0) for st in run.final_status.values()),
        "convergence_s": round(convergence_s, 3) if convergence_s is not None else None,
        "convergence_silent_nodes": silent,
        "convergence_tip": run.convergence_tip,
        "reorg_depth_max": max(depths.values()) if depths else None,
        "reorg_depth_by_node": depths,
        "blocks_observed": blocks,
        "blocks_mined_by": {str(chain.rows[h]["height"]): f"n{node}" for h, (_, node) in sorted(
            mined.items(), key=lambda item: chain.rows[item[0]]["height"])},
        "propagation_s": quantiles(delays),
        "propagation_by_hops_p50_s": {str(k): round(statistics.median(v), 3) for k, v in sorted(per_hop.items())},
        "one_hop_p50_s": round(hop1, 3) if hop1 is not None else None,
        "max_hops": max_hops,
        "propagation_bound_s": round(max_hops * hop1 + 0.5, 3) if hop1 is not None else None,
        "sightings_within_bound": inside,
        "sightings": sightings,
        "tx_propagation_s": quantiles(tx_delays),
        "transfers": len(run.transfers),
        "transfers_not_relayed_by_sender": tx_unseen,
        "transfer_errors": run.transfer_errors[:10],
        "relay_bytes_by_kind": by_kind,
        "relay_bytes_per_block_per_node": per_node(block_sent, blocks_in_window),
        "relay_bytes_per_transaction_per_node": per_node(tx_sent, transfers_in_window),
        "blocks_in_byte_window": blocks_in_window,
        "transfers_in_byte_window": transfers_in_window,
        "full_block_line_bytes_mean": round(full_block) if full_block else None,
        "block_canonical_bytes_mean": round(statistics.mean(canonical)) if canonical else None,
        "full_block_to_every_peer_bytes_per_node": round(full_block * peers) if full_block else None,
        "blocks_needing_transactions": by_kind.get("get_transactions", 0),
        "mean_peers_per_node": round(peers, 2),
        "interface_bytes_sent_total": sent,
        "max_rss_mib": round(rss_max, 1),
        "rss_growth_pct": round(max(growth.values()), 2) if growth else None,
        "rss_growth_pct_by_node": {f"n{k}": round(v, 2) for k, v in growth.items()},
        "rss_slope_last_third_kib_per_block": {"median": round(statistics.median(slopes.values()), 2),
                                               "max": round(max(slopes.values()), 2)} if slopes else None,
        "heights_in_last_third": heights_between(run, run.end_t * 2 / 3, run.end_t),
        "rss_largest_step_kib": largest_steps_summary(rss_largest_steps(run)),
        "pending_transactions": pools(run, s.get("warmup_fraction", 0.33)),
        # Each transfer a node hears costs it memory for a long while (its
        # pool, every peer session's cache of relayed transactions, the Ledger
        # block, the states of the live window), so the memory figures are
        # those of the blocks alone only when this is 0.
        "transfers_after_warmup": sum(1 for t, *_ in run.transfers
                                      if t >= run.end_t * s.get("warmup_fraction", 0.33)),
        "ledger_blocks": ledger_blocks(run),
        "transfers_confirmed": len(run.confirmed),
        "memory_map_at_end_median_kib": median_map(run.memory_maps),
        "environment": s.get("environment", {}),
        "fd_growth_max": max(fd_growth.values()) if fd_growth else None,
        "restarts": sum(n.restarts for n in run.nodes),
        "restart_ready_s": quantiles(run.restart_ready),
        "restart_failures": run.restart_failures,
        "catch_up": catch_ups,
        "catch_up_s": quantiles([c["catch_up_s"] for c in catch_ups if c["catch_up_s"] is not None]),
        "poll_errors": run.observer.poll_errors,
        "capture_gaps": run.capture.seen.gaps,
        "capture_kernel_drops": run.capture.kernel_drops,
        "capture_undecoded_lines": run.capture.seen.undecoded,
        "events": run.events_log,
        "latency_emulated": False,
        # Machine-wide: refusals of new neighbour entries during the run; the
        # lab's own hosts never need one, so a figure above 0 means something
        # beside the lab was short of them.
        "neighbour_table_fulls": getattr(run, "neighbour_table_fulls", None),
    }
    return out


def median_map(maps):
    maps = [m for m in (maps or {}).values() if m]
    return {k: statistics.median(m[k] for m in maps) for k in maps[0]} if maps else None


def largest_steps_summary(steps):
    if not steps:
        return None
    sizes = [kib for _, kib in steps.values()]
    return {"median": round(statistics.median(sizes), 1), "max": max(sizes),
            "at_heights": dict(sorted(collections.Counter(str(h) for h, _ in steps.values()).items())),
            "by_node": {f"n{k}": list(v) for k, v in sorted(steps.items())}}


def heights_between(run, t_from, t_to):
    heights = [h for record in run.observer.records.values() for t, h, _ in record.samples if t_from <= t <= t_to]
    return (max(heights) - min(heights)) if heights else 0


def transfers_expected(run, save_period_s):
    """(transfer, the nodes that must hold it at the end). A transfer counts
    once its sender's pool has saved it (older than the save period at the
    end); it is expected on every node that was up from just before it until
    the end, except nodes killed within the save period after it (their saved
    pool is older) and nodes on the other side of a partition at the time
    (pools are not exchanged when connections start)."""
    out = []
    for t, sender, tx, recipient in run.transfers:
        if t > run.end_t - save_period_s or tx in run.confirmed:
            continue
        holders = []
        for node in run.nodes:
            if node.crashes or not was_up(run, node.index, t - 1, t + save_period_s + 1):
                continue
            if any(start <= t and (end is None or end > t) and (node.index in run.side_a) != (sender in run.side_a)
                   for start, end in run.partitions):
                continue
            # Down later: it kept the transfer only if its pool was saved before.
            holders.append(node.index)
        out.append(((t, sender, tx, recipient), holders))
    return out


def check(run, fig):
    results = []
    live = [n for n in run.nodes if not n.crashes]
    for e in run.s.get("expectations", []):
        kind = e["kind"]
        ok, detail = False, ""
        if kind == "no_crash":
            ok = not fig["crashed"] and not fig["unclean_stops"]
            detail = f"crashed {fig['crashed']}, unclean stops {fig['unclean_stops']}"
        elif kind == "converged":
            ok = fig["converged"]
            detail = f"final tips: {len({run.final_tips.get(n.index) for n in live})} distinct"
        elif kind == "convergence_within_s":
            ok = fig["convergence_s"] is not None and fig["convergence_s"] <= e["value"]
            detail = f"{fig['convergence_s']} s after the heal (bound {e['value']} s)" + \
                (f"; never announced it: {fig['convergence_silent_nodes']}" if fig["convergence_silent_nodes"] else "")
        elif kind == "converged_on_branch":
            want = fixture_tip(e["branch"])
            ok = run.convergence_tip == want
            detail = f"converged on {str(run.convergence_tip)[:16]}, branch {e['branch']} tip {want[:16]}"
        elif kind == "reorg_depth_at_least":
            depth = fig["reorg_depth_max"]
            ok = depth is not None and depth >= e["value"]
            detail = f"deepest reorganisation at the heal {depth} blocks (at least {e['value']})"
        elif kind == "min_blocks":
            ok = fig["blocks_observed"] >= e["value"]
            detail = f"{fig['blocks_observed']} blocks mined and observed while whole (at least {e['value']})"
        elif kind == "blocks_reach_every_node":
            p = fig["propagation_s"]
            ok = p["count"] >= fig["blocks_observed"] * (run.n - 1) * e.get("fraction", 1.0) and p["count"] > 0
            detail = f"{p['count']} sightings of {fig['blocks_observed']} blocks on {run.n - 1} other nodes"
        elif kind == "propagation_p90_within_s":
            p90 = fig["propagation_s"]["p90"]
            ok = p90 is not None and p90 <= e["value"]
            detail = f"p90 {p90} s (bound {e['value']} s)"
        elif kind == "propagation_within_hop_bound":
            fraction = e.get("fraction", 0.9)
            ok = fig["sightings"] > 0 and fig["sightings_within_bound"] >= fraction * fig["sightings"]
            detail = f"{fig['sightings_within_bound']} of {fig['sightings']} sightings within hops x one hop " \
                     f"({fig['one_hop_p50_s']} s) + 0.5 s (at least {fraction:.0%})"
        elif kind == "mempools_alike":
            expected = transfers_expected(run, e.get("save_period_s", 5) + 1)
            missing = [(tx[:12], f"n{i}") for (_, _, tx, _), holders in expected for i in holders
                       if i in run.final_pools and tx not in run.final_pools[i]]
            stale = [(tx[:12], f"n{i}") for tx in run.confirmed for i, pool in run.final_pools.items() if tx in pool]
            unread = [f"n{i}" for n in live for i in [n.index] if i not in run.final_pools]
            old = [tx for t, _, tx, _ in run.transfers if t <= run.end_t - e.get("save_period_s", 5) - 1]
            ok = bool(old) and not missing and not stale and not unread
            detail = f"{len(expected)} of {len(run.transfers)} transfers pending and old enough to be in every " \
                     f"pool that saw them ({len(run.confirmed)} confirmed); missing: {missing[:5]}" + \
                     (f"; confirmed yet pending: {stale[:5]}" if stale else "") + \
                     (f"; pools not read: {unread}" if unread else "") + \
                     ("" if old else "; no transfer old enough to compare")
        elif kind == "restarts_ready":
            ok = not run.restart_failures and fig["restarts"] >= e.get("min", 1)
            detail = f"{fig['restarts']} restarts, ready p90 {fig['restart_ready_s']['p90']} s, " \
                     f"failures {run.restart_failures[:3]}"
        elif kind == "restarts_catch_up_within_s":
            late = [c["node"] for c in fig["catch_up"] if c["catch_up_s"] is None or c["catch_up_s"] > e["value"]]
            behind = [c for c in fig["catch_up"] if (c["heights_mined_while_down"] or 0) > 0]
            ok = bool(behind) and len(behind) >= e.get("min", 1) and not late
            detail = f"{len(fig['catch_up'])} restarts, {len(behind)} with blocks mined while down; catch-up " \
                     f"p50 / max {fig['catch_up_s']['p50']} / {fig['catch_up_s']['max']} s (bound {e['value']} s); " \
                     f"late or never: {late[:5]}"
        elif kind == "rss_growth_within_pct":
            ok = fig["rss_growth_pct"] is not None and fig["rss_growth_pct"] <= e["value"]
            detail = f"largest growth after warm-up {fig['rss_growth_pct']} % (bound {e['value']} %); " \
                     f"{fig['transfers_after_warmup']} transfers made after warm-up"
        elif kind == "rss_slope_within_kib_per_block":
            slope = fig["rss_slope_last_third_kib_per_block"]
            ok = slope is not None and slope["max"] <= e["value"] and \
                fig["heights_in_last_third"] >= e.get("min_blocks", 1)
            detail = f"slope in the last third (over {fig['heights_in_last_third']} blocks): {slope} KiB per block " \
                     f"(bound {e['value']}); {fig['transfers_after_warmup']} transfers made after warm-up"
        elif kind == "fd_growth_within":
            ok = fig["fd_growth_max"] is not None and fig["fd_growth_max"] <= e["value"]
            detail = f"largest descriptor growth after warm-up {fig['fd_growth_max']} (bound {e['value']})"
        elif kind == "honest_outbound_kept":
            before, end = run.census.get("before hostiles", {}), run.census.get("end", {})
            lost = {f"n{i}": (c, end.get(i, 0)) for i, c in before.items() if end.get(i, 0) < c}
            ok = bool(before) and not lost
            detail = f"outbound peers of the topology connected before the hostiles: " \
                     f"{sum(before.values())}, at the end: {sum(end.get(i, 0) for i in before)}; fewer on {lost}"
        elif kind == "transfers_pending_on_sender":
            missing = [tx[:16] for _, sender, tx, _ in run.transfers if tx not in run.confirmed and
                       (sender not in run.final_pools or tx not in run.final_pools[sender])]
            ok = bool(run.transfers) and not missing
            detail = f"{len(run.transfers)} transfers, {len(run.confirmed)} confirmed; neither confirmed nor " \
                     f"in their sender's pool: {missing[:5]}" + ("" if run.transfers else "; no transfer was made")
        elif kind == "converged_on_leading_side":
            ok = run.leading_tip is not None and run.convergence_tip == run.leading_tip
            detail = f"ahead at the heal {str(run.leading_tip)[:16]}, converged on {str(run.convergence_tip)[:16]}"
        else:
            detail = f"unknown expectation kind {kind}"
        results.append({"name": e.get("name", kind), "ok": bool(ok), "detail": detail})
    return results


SNAPSHOT = "run.pickle"
KEPT = ("s", "n", "end_t", "transfers", "final_pools", "partitions", "heal_at", "confirmed", "down", "converged_at",
        "restart_failures", "outbound", "leading_tip", "side_a", "restarts", "final_tips", "chain_rows", "census",
        "unclean_stops", "transfer_errors", "settled_t", "restart_ready", "final_status", "final_converged",
        "events_log", "chains_before_heal", "convergence_tip", "neighbour_table_fulls", "memory_maps")


def snapshot(run, out_dir):
    """What the report is made of, so that `netlab report DIR` makes it again
    (after a change of the report, or when making it failed)."""
    kept = types.SimpleNamespace(**{k: getattr(run, k, None) for k in KEPT})
    kept.observer = types.SimpleNamespace(records=run.observer.records, poll_errors=run.observer.poll_errors)
    kept.capture = types.SimpleNamespace(seen=run.capture.seen, kernel_drops=run.capture.kernel_drops)
    kept.nodes = [types.SimpleNamespace(index=n.index, name=n.name, crashes=n.crashes, restarts=n.restarts,
                                        address=n.address) for n in run.nodes]
    with open(os.path.join(out_dir, SNAPSHOT), "wb") as f:
        pickle.dump(kept, f)
    return kept


def rewrite(out_dir):
    with open(os.path.join(out_dir, SNAPSHOT), "rb") as f:
        kept = pickle.load(f)
    for key in KEPT:       # kept by an older lab
        if not hasattr(kept, key):
            setattr(kept, key, None)
    with open(os.path.join(out_dir, "report.json")) as f:
        load = json.load(f).get("load_average")
    return write(kept, out_dir, load)


def write(run, out_dir, load_average=None):
    fig = figures(run)
    fig["expectations"] = check(run, fig)
    fig["load_average"] = load_average or [round(x, 2) for x in os.getloadavg()]
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(fig, f, indent=1)
    raw = {"outbound": run.outbound, "partitions": run.partitions, "down": run.down, "transfers": run.transfers,
           "nodes": {f"n{i}": {"address": run.nodes[i].address, "samples": r.samples, "block_seen": r.block_seen,
                               "resources": r.resources}
                     for i, r in run.observer.records.items()},
           "restarts": run.restarts, "chain": run.chain_rows,
           "sent_lines": {"inventory": run.capture.seen.inventory, "transactions": run.capture.seen.transactions,
                          "hello": run.capture.seen.hello,
                          "compact_block": {n: [[list(k), t] for k, t in table.items()]
                                            for n, table in run.capture.seen.compact.items()}}}
    with open(os.path.join(out_dir, "observations.json"), "w") as f:
        json.dump(raw, f)
    plots(run, fig, out_dir)
    with open(os.path.join(out_dir, "report.md"), "w") as f:
        f.write(markdown(fig))
    return fig


def markdown(fig):
    p, t = fig["propagation_s"], fig["tx_propagation_s"]
    lines = [f"# Network lab: {fig['scenario']}", "",
             f"{fig['nodes']} nodes, seed {fig['seed']}, {fig['duration_s']} s, load average at the end "
             f"{' '.join(map(str, fig['load_average']))}. Latency is not emulated (this kernel has no netem). Times: {fig['timing_source']}.", "",
             "| figure | value |", "|---|---|"]
    rows = [
        ("crashed", ", ".join(fig["crashed"]) or "none"),
        ("converged at the end", fig["converged"]),
        ("final height", fig["final_height"]),
        ("convergence after the heal (s)", fig["convergence_s"]),
        ("blocks observed while whole", fig["blocks_observed"]),
        ("block propagation p50 / p90 / max (s)", f"{p['p50']} / {p['p90']} / {p['max']} ({p['count']} sightings)"),
        ("one hop p50 (s), most hops, bound hops x one hop + 0.5 (s)",
         f"{fig['one_hop_p50_s']}, {fig['max_hops']}, {fig['propagation_bound_s']}"),
        ("transaction propagation p50 / p90 / max (s)", f"{t['p50']} / {t['p90']} / {t['max']} ({t['count']})"),
        ("transfers sent", fig["transfers"]),
        ("relay bytes per block per node (lines of blocks: compact, inventory, requests, full blocks)",
         f"{fig['relay_bytes_per_block_per_node']} over {fig['blocks_in_byte_window']} blocks"),
        ("relay bytes per transaction per node", f"{fig['relay_bytes_per_transaction_per_node']} over "
                                                 f"{fig['transfers_in_byte_window']} transfers"),
        ("full block line bytes (mean), canonical block bytes (mean)",
         f"{fig['full_block_line_bytes_mean']}, {fig['block_canonical_bytes_mean']}"),
        ("full block to every peer, bytes per node", fig["full_block_to_every_peer_bytes_per_node"]),
        ("reorganisation at the heal, deepest (blocks)", fig["reorg_depth_max"]),
        ("max resident memory (MiB)", fig["max_rss_mib"]),
        ("largest resident memory growth after warm-up (%)", fig["rss_growth_pct"]),
        ("resident memory per block in the last third, median / max (KiB)",
         fig["rss_slope_last_third_kib_per_block"]),
        ("largest rise of resident memory from one height to the next, median / max (KiB), at heights (nodes)",
         f"{(fig['rss_largest_step_kib'] or {}).get('median')} / {(fig['rss_largest_step_kib'] or {}).get('max')}, "
         f"{(fig['rss_largest_step_kib'] or {}).get('at_heights')}"),
        ("resident memory at the end by mapping, median node (KiB)", fig["memory_map_at_end_median_kib"]),
        ("pending transactions: median node at warm-up's end and at the end, most, per block in the last third",
         fig["pending_transactions"]),
        ("transfers made after warm-up (memory then follows them, not the blocks)", fig["transfers_after_warmup"]),
        ("Ledger blocks added (with transactions), transfers confirmed",
         f"{(fig['ledger_blocks'] or {}).get('added')} ({(fig['ledger_blocks'] or {}).get('with_transactions')}), "
         f"{fig['transfers_confirmed']}"),
        ("environment of the nodes", fig["environment"] or "none"),
        ("largest descriptor growth after warm-up", fig["fd_growth_max"]),
        ("restarts, ready p50 / max (s)", f"{fig['restarts']}, {fig['restart_ready_s']['p50']} / "
                                          f"{fig['restart_ready_s']['max']}"),
        ("catch-up after restart p50 / max (s)", f"{fig['catch_up_s']['p50']} / {fig['catch_up_s']['max']}"),
        ("machine's neighbour table full during the run (times; above 0: something beside the lab)",
         fig["neighbour_table_fulls"]),
    ]
    lines += [f"| {k} | {v} |" for k, v in rows]
    lines += ["", "| expectation | holds | detail |", "|---|---|---|"]
    lines += [f"| {e['name']} | {'yes' if e['ok'] else 'NO'} | {e['detail']} |" for e in fig["expectations"]]
    lines += ["", "![tip height](tips.png)", "![propagation](propagation.png)", "![memory](rss.png)", ""]
    return "\n".join(lines)


def plots(run, fig, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    records = run.observer.records
    figure, axes = plt.subplots(figsize=(9, 5))
    for index, record in records.items():
        if record.samples:
            xs = [s[0] for s in record.samples]
            ys = [s[1] for s in record.samples]
            axes.step(xs + [run.settled_t], ys + [ys[-1]], where="post", linewidth=0.8)
    for start, end in run.partitions:
        axes.axvspan(start, end if end is not None else run.end_t, color="red", alpha=0.1)
    axes.set_xlabel("seconds")
    axes.set_ylabel("tip height")
    axes.set_title(f"{fig['scenario']}: tip height per node (partitions shaded)")
    figure.savefig(os.path.join(out_dir, "tips.png"), dpi=90)
    plt.close(figure)

    delays = run.block_delays
    figure, axes = plt.subplots(figsize=(9, 5))
    if delays:
        axes.hist(delays, bins=40, color="steelblue")
    axes.set_xlabel("seconds from a block's first sighting to its sighting on a node")
    axes.set_ylabel("sightings")
    axes.set_title(f"{fig['scenario']}: block propagation (p50 {fig['propagation_s']['p50']} s, "
                   f"p90 {fig['propagation_s']['p90']} s)")
    figure.savefig(os.path.join(out_dir, "propagation.png"), dpi=90)
    plt.close(figure)

    figure, axes = plt.subplots(figsize=(9, 5))
    for index, record in records.items():
        samples = [r for r in record.resources if r[1] is not None]
        if samples:
            axes.plot([r[0] for r in samples], [r[1] / 1024 for r in samples], linewidth=0.8)
    axes.set_xlabel("seconds")
    axes.set_ylabel("resident memory (MiB)")
    axes.set_title(f"{fig['scenario']}: resident memory per node")
    figure.savefig(os.path.join(out_dir, "rss.png"), dpi=90)
    plt.close(figure)
