"""Figures of a run, its expectations, report.json, report.md and the plots."""

import json
import math
import os
import statistics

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


def block_propagation(run):
    """Delays from each block's first sighting to its sighting on every node
    that was up and joined to the rest meanwhile, with hop counts from the
    node that saw it first."""
    records = run.observer.records
    first = {}
    for index, record in records.items():
        for h, t in record.block_seen.items():
            if h not in first or t < first[h][0]:
                first[h] = (t, index)
    heights = run.observer.heights
    delays, per_hop, blocks = [], {}, 0
    start_after = run.converged_at if run.converged_at is not None else (run.heal_at or 0)
    for h, (t_first, origin) in first.items():
        if t_first < start_after + 1 or t_first > run.end_t or not whole_at(run, t_first - 1, t_first + 30):
            continue
        if t_first < 1:   # the tip the nodes started on
            continue
        blocks += 1
        distance = hop_distances(run.outbound, origin, run.n)
        for index, record in records.items():
            seen = record.block_seen.get(h)
            if seen is None:
                # Skipped as tip: the first tip at least as high after it.
                later = [t for t, height, _ in record.samples if t >= t_first and height >= heights[h]]
                seen = later[0] if later else None
            if seen is None or not was_up(run, index, t_first - 5, seen):
                continue
            delay = max(0.0, seen - t_first)
            if index != origin:
                delays.append(delay)
                per_hop.setdefault(distance[index], []).append(delay)
    return delays, per_hop, blocks


def tx_propagation(run):
    records = run.observer.records
    first = {}
    for record in records.values():
        for tx, t in record.tx_seen.items():
            first[tx] = min(t, first.get(tx, t))
    delays = []
    for tx, t_first in first.items():
        if not whole_at(run, t_first - 1, t_first + 30):
            continue
        for index, record in records.items():
            if tx in record.tx_seen and was_up(run, index, t_first - 5, record.tx_seen[tx]):
                delays.append(record.tx_seen[tx] - t_first)
    return [d for d in delays if d > 0 or d == 0]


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


def block_relay_bytes(run, t_from, t_to, bin_s=2.0, after_s=6.0):
    """(bytes all nodes sent for blocks beyond the background, background bytes
    per node per second, blocks counted). Sent bytes are binned over time;
    bins within `after_s` of a block's first sighting are block bins, the
    median of the others is the background (pings, transactions)."""
    bins = {}
    for record in run.observer.records.values():
        counted = [r for r in record.resources if r[4] is not None and t_from <= r[0] <= t_to]
        for (t0, *_, s0), (t1, *_, s1) in zip(counted, counted[1:]):
            if s1 >= s0 and t1 > t0:
                # Spread the interval's bytes over the bins it covers.
                k0, k1 = int(t0 // bin_s), int(t1 // bin_s)
                for k in range(k0, k1 + 1):
                    overlap = min(t1, (k + 1) * bin_s) - max(t0, k * bin_s)
                    if overlap > 0:
                        bins[k] = bins.get(k, 0.0) + (s1 - s0) * overlap / (t1 - t0)
    blocks = first_sightings_between(run, t_from, t_to, times=True)
    block_bins = {k for t in blocks for k in range(int(t // bin_s), int((t + after_s) // bin_s) + 1)}
    quiet = [v for k, v in bins.items() if k not in block_bins]
    if not quiet or not blocks:
        return None, None, len(blocks)
    background = statistics.median(quiet)
    extra = sum(max(0.0, bins[k] - background) for k in block_bins if k in bins)
    return extra, background / bin_s / run.n, len(blocks)


def first_sightings_between(run, t_from, t_to, times=False):
    first = {}
    for record in run.observer.records.values():
        for h, t in record.block_seen.items():
            first[h] = min(t, first.get(h, t))
    return [t if times else h for h, t in first.items() if t_from < t <= t_to]


def figures(run):
    s = run.s
    delays, per_hop, blocks = block_propagation(run)
    tx_delays = tx_propagation(run)
    rss_max, growth, fd_growth = resources(run, s.get("warmup_fraction", 0.33))
    window = (run.converged_at if run.converged_at is not None else (run.heal_at or 0), run.end_t)
    sent = interface_bytes(run, *window)
    block_sent, background, blocks_in_window = block_relay_bytes(run, *window)
    hop1 = statistics.median(per_hop[1]) if per_hop.get(1) else None
    max_hops = max(per_hop) if per_hop else None
    block_bytes = statistics.mean(run.block_sizes) if run.block_sizes else None
    degree = statistics.mean(len(v) for v in run.outbound.values()) * 2
    live = [n for n in run.nodes if not n.crashes]
    final_tips = {run.final_tips.get(n.index) for n in live}
    out = {
        "scenario": s["name"],
        "nodes": run.n,
        "seed": s["seed"],
        "duration_s": round(run.end_t, 1),
        "crashed": [f"n{n.index}" for n in run.nodes if n.crashes],
        "unclean_stops": run.unclean_stops,
        "converged": run.final_converged and len(final_tips) == 1,
        "final_tip": next(iter(final_tips)) if len(final_tips) == 1 else None,
        "final_height": max(((st or {}).get("heartbeat_height") or 0) for st in run.final_status.values()),
        "convergence_s": round(run.converged_at - run.heal_at, 3) if run.heal_at is not None and
        run.converged_at is not None else None,
        "convergence_tip": run.convergence_tip,
        "blocks_observed": blocks,
        "propagation_s": quantiles(delays),
        "propagation_by_hops_p50_s": {str(k): round(statistics.median(v), 3) for k, v in sorted(per_hop.items())},
        "one_hop_p50_s": round(hop1, 3) if hop1 is not None else None,
        "max_hops": max_hops,
        "propagation_bound_s": round(max_hops * hop1 + 0.5, 3) if hop1 is not None else None,
        "tx_propagation_s": quantiles(tx_delays),
        "transfers": len(run.transfers),
        "transfer_errors": run.transfer_errors[:10],
        "relay_bytes_per_block_per_node": round(block_sent / blocks_in_window / run.n) if block_sent is not None
        else None,
        "all_bytes_per_block_per_node": round(sent / blocks_in_window / run.n) if blocks_in_window else None,
        "background_bytes_per_node_per_s": round(background) if background is not None else None,
        "block_bytes_mean": round(block_bytes) if block_bytes else None,
        "full_block_to_every_peer_bytes_per_node": round(block_bytes * degree / 2) if block_bytes else None,
        "mean_peers_per_node": round(degree, 2),
        "interface_bytes_sent_total": sent,
        "max_rss_mib": round(rss_max, 1),
        "rss_growth_pct": round(max(growth.values()), 2) if growth else None,
        "rss_growth_pct_by_node": {f"n{k}": round(v, 2) for k, v in growth.items()},
        "fd_growth_max": max(fd_growth.values()) if fd_growth else None,
        "restarts": sum(n.restarts for n in run.nodes),
        "restart_ready_s": quantiles(run.restart_ready),
        "restart_failures": run.restart_failures,
        "poll_errors": run.observer.poll_errors,
        "events": run.events_log,
        "latency_emulated": False,
        # Machine-wide: refusals of new neighbour entries during the run; the
        # lab's own hosts never need one, so a figure above 0 means something
        # beside the lab was short of them.
        "neighbour_table_fulls": getattr(run, "neighbour_table_fulls", None),
    }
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
            detail = f"{fig['convergence_s']} s after the heal (bound {e['value']} s)"
        elif kind == "converged_on_branch":
            want = fixture_tip(e["branch"])
            ok = run.convergence_tip == want
            detail = f"converged on {str(run.convergence_tip)[:16]}, branch {e['branch']} tip {want[:16]}"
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
        elif kind == "mempools_alike":
            pools = set(run.final_pools.values())
            ok = len(pools) == 1 and len(run.final_pools) == len(live)
            detail = f"{len(pools)} distinct pools over {len(run.final_pools)} nodes, " \
                     f"sizes {sorted({len(p) for p in pools})}"
        elif kind == "restarts_ready":
            ok = not run.restart_failures and fig["restarts"] >= e.get("min", 1)
            detail = f"{fig['restarts']} restarts, ready p90 {fig['restart_ready_s']['p90']} s, " \
                     f"failures {run.restart_failures[:3]}"
        elif kind == "rss_growth_within_pct":
            ok = fig["rss_growth_pct"] is not None and fig["rss_growth_pct"] <= e["value"]
            detail = f"largest growth after warm-up {fig['rss_growth_pct']} % (bound {e['value']} %)"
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
            # No Ledger blocks are mined in the lab, so every transfer stays pending.
            missing = [tx[:16] for _, sender, tx in run.transfers
                       if sender in run.final_pools and tx not in run.final_pools[sender]]
            ok = not missing
            detail = f"{len(run.transfers)} transfers, missing from their sender's pool: {missing[:5]}"
        elif kind == "converged_on_leading_side":
            ok = run.leading_tip is not None and run.convergence_tip == run.leading_tip
            detail = f"ahead at the heal {str(run.leading_tip)[:16]}, converged on {str(run.convergence_tip)[:16]}"
        else:
            detail = f"unknown expectation kind {kind}"
        results.append({"name": e.get("name", kind), "ok": bool(ok), "detail": detail})
    return results


def write(run, out_dir):
    fig = figures(run)
    fig["expectations"] = check(run, fig)
    fig["load_average"] = [round(x, 2) for x in os.getloadavg()]
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(fig, f, indent=1)
    raw = {"outbound": run.outbound, "partitions": run.partitions, "down": run.down, "transfers": run.transfers,
           "nodes": {f"n{i}": {"address": run.nodes[i].address, "samples": r.samples, "block_seen": r.block_seen,
                               "tx_seen": r.tx_seen, "resources": r.resources}
                     for i, r in run.observer.records.items()}}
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
             f"{' '.join(map(str, fig['load_average']))}. Latency is not emulated (this kernel has no netem).", "",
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
        ("relay bytes per block per node (above the background)", fig["relay_bytes_per_block_per_node"]),
        ("background bytes per node per second (pings, transactions)", fig["background_bytes_per_node_per_s"]),
        ("block bytes (mean)", fig["block_bytes_mean"]),
        ("full block to every peer, bytes per node", fig["full_block_to_every_peer_bytes_per_node"]),
        ("max resident memory (MiB)", fig["max_rss_mib"]),
        ("largest resident memory growth after warm-up (%)", fig["rss_growth_pct"]),
        ("largest descriptor growth after warm-up", fig["fd_growth_max"]),
        ("restarts, ready p50 / max (s)", f"{fig['restarts']}, {fig['restart_ready_s']['p50']} / "
                                          f"{fig['restart_ready_s']['max']}"),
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

    delays, per_hop, _ = block_propagation(run)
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
