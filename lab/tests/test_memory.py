"""The soak's memory figures beside its slope: a one-off step of resident
memory (a state archived whole, at one height) is named with its height and
size whichever third of the run it falls in."""

import os
import sys
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from labkit.report import largest_steps_summary, rss_largest_steps, rss_slopes  # noqa: E402


def record(rss_at, heights, every_s=2.0, per_height=3):
    """Samples every `every_s` seconds, `per_height` of them at each height;
    `rss_at(height, k)` is the resident memory of the k-th sample there."""
    resources, samples, t = [], [], 0.0
    for h in heights:
        samples.append((t, h, f"tip{h}"))
        for k in range(per_height):
            resources.append((t, rss_at(h, k), 40, 0, 0, 0, 0))
            t += every_s
    return types.SimpleNamespace(resources=resources, samples=samples)


class LargestStepTest(unittest.TestCase):
    def test_the_step_is_found_at_its_height_and_apart_from_a_steady_slope(self):
        heights = list(range(500, 530))
        # 3 KiB a block; 1,100 KiB more from height 514 on, reached in the
        # middle of that height's samples (the archive's write takes a moment).
        stepped = record(lambda h, k: 25000 + 3 * (h - 500) + (1100 if h > 514 or (h == 514 and k >= 1) else 0),
                         heights)
        steady = record(lambda h, k: 25000 + 3 * (h - 500) + (k % 2) * 8, heights)
        restarted = record(lambda h, k: 9000 if h < 510 else 25000, heights)
        run = types.SimpleNamespace(end_t=180.0, down={2: [(30.0, 40.0)]},
                                    observer=types.SimpleNamespace(records={0: stepped, 1: steady, 2: restarted}))
        steps = rss_largest_steps(run)
        self.assertEqual(set(steps), {0, 1})
        height, kib = steps[0]
        self.assertEqual(height, 514)
        self.assertAlmostEqual(kib, 3 + 1100 * 2 / 3, delta=1)
        self.assertIn(steps[1][0], heights)
        self.assertLess(steps[1][1], 10)
        summary = largest_steps_summary(steps)
        self.assertEqual(summary["at_heights"], {"514": 1, str(steps[1][0]): 1})
        self.assertEqual(summary["max"], kib)
        # The last third (heights 520 to 529) holds no step: its slope is the steady one.
        self.assertAlmostEqual(rss_slopes(run)[0], 3, delta=0.5)

    def test_samples_after_the_run_count_for_nothing(self):
        # At the end the lab reads the node's lists and pools, and the node
        # answers with memory of its own: samples taken then, at the last
        # height, must not make that height a step.
        heights = list(range(500, 530))
        node = record(lambda h, k: 25000 + 3 * (h - 500), heights)
        end_t = node.resources[-1][0]
        for k in range(1, 6):
            node.resources.append((end_t + 2.0 * k, 27300, 40, 0, 0, 0, 0))
        run = types.SimpleNamespace(end_t=end_t, down={}, observer=types.SimpleNamespace(records={0: node}))
        height, kib = rss_largest_steps(run)[0]
        self.assertLess(kib, 10, f"a rise of {kib} KiB at {height}")
        self.assertAlmostEqual(rss_slopes(run)[0], 3, delta=0.5)

    def test_a_node_that_never_changed_height_has_no_step(self):
        flat = record(lambda h, k: 25000 + k, [320])
        run = types.SimpleNamespace(end_t=6.0, down={}, observer=types.SimpleNamespace(records={0: flat}))
        self.assertEqual(rss_largest_steps(run), {})
        self.assertIsNone(largest_steps_summary({}))


if __name__ == "__main__":
    unittest.main()
