#!/usr/bin/env python3
"""scripts/measure_scale's fit, extrapolation and document shape, on chains
made up here whose costs are known: the fit must find them back, never go
negative, and the years must follow the hand-computed sums.

usage: measure_scale_test.py"""

import importlib.machinery
import importlib.util
import pathlib
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[3] / "scripts" / "measure_scale"
loader = importlib.machinery.SourceFileLoader("measure_scale", str(SCRIPT))
spec = importlib.util.spec_from_loader("measure_scale", loader)
scale = importlib.util.module_from_spec(spec)
loader.exec_module(scale)


def chain(name, blocks, outputs, output_blocks, cpu, rss=50.0, disk=100_000):
    return {"name": name, "blocks": blocks, "outputs": outputs, "output_blocks": output_blocks,
            "startup_clean_s": cpu * 1.5, "startup_killed_s": cpu * 1.6, "startup_cpu_s": cpu,
            "rss_idle_mib": rss, "rss_peak_startup_mib": rss + 5, "startup_written_bytes": 4096,
            "chain_sqlite_bytes": disk, "ui_sqlite_bytes": 8192}


# Start-up = 20 ms + 30 µs a block + 100 ns per output of every replayed
# block + 2 µs per output the chain holds; idle memory 40 MiB + 1 KiB a block + 128 B an output; the store
# 4 KiB + 500 B a block + 90 B an output.
def made_up(name, blocks, outputs, output_blocks):
    return chain(name, blocks, outputs, output_blocks,
                 cpu=0.020 + 30e-6 * blocks + 100e-9 * output_blocks + 2e-6 * outputs,
                 rss=40 + (1024 * blocks + 128 * outputs) / scale.MIB,
                 disk=4096 + 500 * blocks + 90 * outputs)


CHAINS = [
    made_up("genesis", 0, 1, 0),
    made_up("empty_1200", 1200, 19, 15_000),
    made_up("long_320", 320, 4_422, 900_000),
    made_up("fanout_tenth", 327, 83_011, 1_700_000),
    made_up("fanout", 398, 1_000_000, 40_000_000),
]


class FitTest(unittest.TestCase):
    def test_finds_the_known_costs_back(self):
        model = scale.fit_model(CHAINS)
        self.assertAlmostEqual(model["startup_base_s"], 0.020, places=6)
        self.assertAlmostEqual(model["startup_us_per_block"], 30.0, places=3)
        self.assertAlmostEqual(model["walk_ns_per_output"], 100.0, places=3)
        self.assertAlmostEqual(model["load_ns_per_output"], 2000.0, places=1)
        self.assertAlmostEqual(model["rss_bytes_per_block"], 1024, places=1)
        self.assertAlmostEqual(model["rss_bytes_per_output"], 128, places=1)
        self.assertAlmostEqual(model["chain_sqlite_bytes_per_output"], 90, places=1)

    def test_a_start_that_does_not_walk_fits_no_negative_cost(self):
        # Start-up no longer grows with outputs and blocks: a plain least
        # squares would give the walks a small negative cost; the fit keeps
        # every cost at zero or above.
        flat = [dict(c, startup_cpu_s=0.05 + 2e-6 * c["blocks"] - 1e-12 * c["output_blocks"] - 1e-12 * c["outputs"])
                for c in CHAINS]
        model = scale.fit_model(flat)
        self.assertGreaterEqual(model["walk_ns_per_output"], 0.0)
        self.assertGreaterEqual(model["startup_us_per_block"], 0.0)
        self.assertAlmostEqual(model["startup_us_per_block"], 2.0, delta=0.2)
        self.assertLess(model["walk_ns_per_output"], 0.01)
        self.assertGreaterEqual(model["load_ns_per_output"], 0.0)

    def test_chains_without_counts_are_left_out(self):
        model = scale.fit_model(CHAINS + [dict(made_up("unknown", 5, 5, 5), output_blocks=None)])
        self.assertNotIn("unknown", model["fitted_on"])

    def test_years_follow_the_sums_of_a_growing_set(self):
        model = scale.fit_model(CHAINS)
        year = model["year1"]
        self.assertEqual(year["blocks"], 525_600)
        first = year["growths"][0]
        g = first["outputs_per_block"]
        # Block i's state holds g·i outputs: Σ g·i = g·B(B+1)/2.
        walks = g * 525_600 * 525_601 / 2
        self.assertAlmostEqual(first["startup_cpu_s"], 0.020 + 30e-6 * 525_600 + 100e-9 * walks + 2e-6 * g * 525_600,
                               delta=1e-3)
        self.assertEqual(model["year5"]["blocks"], 5 * 525_600)
        self.assertAlmostEqual(model["year5"]["growths"][0]["chain_sqlite_bytes"],
                               4096 + 500 * 5 * 525_600 + 90 * g * 5 * 525_600, delta=2)


class ShapeTest(unittest.TestCase):
    def document(self):
        return {"build_dir": "build/release", "chains": CHAINS, "model": scale.fit_model(CHAINS),
                "load_average_before": "1.00 1.00 1.00", "load_average_after": "1.00 1.00 1.00", "runs": 1,
                "cpus": 8, "quick": True, "mined_s": None}

    def test_a_whole_document_passes_and_renders(self):
        document = self.document()
        document["baseline"] = {"build_dir": "main", "chains": CHAINS, "model": scale.fit_model(CHAINS)}
        scale.check_shape(document)
        text = scale.markdown(document)
        self.assertIn("| fanout | 398 | 1,000,000 |", text)
        self.assertIn("## Baseline `main`", text)

    def test_missing_fields_are_named(self):
        cases = [
            ("chains", lambda d: d.update(chains=[])),
            ("startup_killed_s", lambda d: d.update(chains=[{k: v for k, v in CHAINS[0].items()
                                                             if k != "startup_killed_s"}])),
            ("walk_ns_per_output", lambda d: d["model"].pop("walk_ns_per_output")),
            ("year5", lambda d: d["model"].pop("year5")),
        ]
        for missing, spoil in cases:
            with self.subTest(missing=missing):
                document = self.document()
                spoil(document)
                with self.assertRaises(ValueError):
                    scale.check_shape(document)


if __name__ == "__main__":
    unittest.main()
