"""What the lab reads of the nodes' pools. A node lists at most 200 pending
transactions, so a pool read from the list alone loses every transfer past
the 200th; a soak with 617 pending transfers reported 417 of them as
"neither confirmed nor in their sender's pool" that way."""

import os
import sys
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from labkit.node import ApiError  # noqa: E402
from labkit.report import pools  # noqa: E402
from labkit.scenario import Run  # noqa: E402


class FakeApi:
    """A node's routes over a pool: the list shows the first `shown` ids in
    id order, the status counts them all, and a lookup by id answers 404 for
    an id not pending."""

    def __init__(self, pending, shown=200):
        self.pending, self.shown, self.lookups = set(pending), shown, []

    def get(self, path, timeout=10):
        if path == "/api/mempool":
            return {"ledger_transactions": [{"id": i} for i in sorted(self.pending)[:self.shown]],
                    "mining_tickets": []}
        if path == "/api/status":
            return {"pending_ledger_transactions": len(self.pending)}
        tx = path.rsplit("/", 1)[1]
        self.lookups.append(tx)
        if tx not in self.pending:
            raise ApiError(404, '{"error":"not in the mempool"}')
        return {"id": tx}


def run_with(transfers):
    run = object.__new__(Run)
    run.transfers = [(float(k), 3, tx, "recipient") for k, tx in enumerate(transfers)]
    return run


class PoolOfTest(unittest.TestCase):
    def test_a_pool_past_the_list_is_read_by_id(self):
        made = [f"{k:064x}" for k in range(1, 701)]
        confirmed = set(made[::5])                      # 140 left the pool in blocks
        pending = [tx for tx in made if tx not in confirmed]
        # Two transactions that are not the lab's: one shown in the list, one
        # past it, which the lab cannot know of.
        api = FakeApi(pending + ["0" * 64, "f" * 64])
        held = run_with(made).pool_of(types.SimpleNamespace(api=api))
        self.assertEqual(held, frozenset(pending + ["0" * 64]))
        # Only the lab's transfers that the list did not show were asked for.
        self.assertEqual(len(api.lookups), 700 - 199)

    def test_a_pool_the_list_shows_whole_is_not_asked_again(self):
        made = [f"{k:064x}" for k in range(30)]
        api = FakeApi(made[:20])
        self.assertEqual(run_with(made).pool_of(types.SimpleNamespace(api=api)), frozenset(made[:20]))
        self.assertEqual(api.lookups, [])

    def test_an_error_other_than_absence_is_not_read_as_absence(self):
        class Failing(FakeApi):
            def get(self, path, timeout=10):
                if path.startswith("/api/mempool/"):
                    raise ApiError(500, "busy")
                return super().get(path, timeout)
        made = [f"{k:064x}" for k in range(300)]
        with self.assertRaises(ApiError):
            run_with(made).pool_of(types.SimpleNamespace(api=Failing(made)))


class PoolFiguresTest(unittest.TestCase):
    def record(self, counts, heights):
        # (t, rss, fds, rx, tx, pending transactions, pending tickets) every 10 s
        return types.SimpleNamespace(resources=[(10.0 * k, 20000, 40, 0, 0, c, 0) for k, c in enumerate(counts)],
                                     samples=[(10.0 * k, h, f"tip{h}") for k, h in enumerate(heights)])

    def test_counts_at_warm_up_and_end_and_the_slope_per_block(self):
        heights = list(range(100, 130))
        growing = self.record([2 * k for k in range(30)], heights)        # two a block throughout
        bounded = self.record([k % 5 for k in range(30)], heights)
        run = types.SimpleNamespace(end_t=290.0, down={},
                                    observer=types.SimpleNamespace(records={0: growing, 1: bounded}))
        figures = pools(run, 0.33)
        # Warm-up ends at 95.7 s: the first samples after it are at 100 s.
        self.assertEqual(figures["at_warmup_median"], (20 + 0) / 2)
        self.assertEqual(figures["at_end_median"], (58 + 4) / 2)
        self.assertEqual(figures["max"], 58)
        # Last third from 193.3 s: the growing pool gains 2 a block, the
        # bounded one about 0; the median lies between.
        self.assertGreater(figures["per_block_last_third_median"], 0.5)
        self.assertLess(figures["per_block_last_third_median"], 1.5)

    def test_samples_of_a_lab_without_pool_counts_give_no_figures(self):
        old = types.SimpleNamespace(resources=[(0.0, 20000, 40, 0, 0), (10.0, 20100, 40, 0, 0)],
                                    samples=[(0.0, 1, "a")])
        run = types.SimpleNamespace(end_t=10.0, down={}, observer=types.SimpleNamespace(records={0: old}))
        self.assertIsNone(pools(run, 0.33))


if __name__ == "__main__":
    unittest.main()
