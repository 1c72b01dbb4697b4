#!/usr/bin/env python3
"""scripts/check_layers on small trees of its own, each with one include to
judge, and once on the repository itself, which must stay clean."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
SCRIPT = REPOSITORY / "scripts" / "check_layers"

# One header in each layer and outside folder, so that every include below
# names a file that exists.
HEADERS = [
    "src/base/bytes.hpp",
    "src/json/value.hpp",
    "src/consensus/types.hpp",
    "src/adapters/sqlite/connection.hpp",
    "src/adapters/consensus_store/chain_store.hpp",
    "src/legacy_data/archive.hpp",
    "src/app/node.hpp",
    "src/app/runtime/mutex.hpp",
    "src/app/miners/heartbeat_miner.hpp",
    "src/app/stratum_pool/pool_handle.hpp",
    "src/app/http_api/router.hpp",
    "src/app/operator_api/p2p_settings.hpp",
    "src/app/public_api/routes.hpp",
    "src/app/scratch/notes.hpp",
    "src/adapters/consensus_network/peer_registry.hpp",
    "src/adapters/http_server/exchange.hpp",
    "src/program/main_options.hpp",
    "tests/support/test_keys.hpp",
    "bench/bench_util.hpp",
    "tools/tool_util.hpp",
    "fuzz/fuzz_util.hpp",
]

# (including file, include line, whether the check accepts it)
CASES = [
    ("src/base/hex.cpp", '#include "base/bytes.hpp"', True),
    ("src/base/hex.cpp", '#include "json/value.hpp"', False),
    ("src/base/hex.cpp", "#include <consensus/types.hpp>", False),
    ("src/json/writer.cpp", '#include "base/bytes.hpp"', True),
    ("src/json/writer.cpp", '#include "consensus/types.hpp"', False),
    ("src/consensus/pow.cpp", '#include "json/value.hpp"', True),
    ("src/consensus/pow.cpp", '#include "adapters/sqlite/connection.hpp"', False),
    ("src/consensus/pow.cpp", '#include "legacy_data/archive.hpp"', False),
    ("src/adapters/consensus_store/blocks.cpp", '#include "adapters/sqlite/connection.hpp"', True),
    ("src/adapters/consensus_store/blocks.cpp", '#include "chain_store.hpp"', True),
    ("src/adapters/consensus_store/blocks.cpp", '#include "consensus/types.hpp"', True),
    ("src/adapters/consensus_store/blocks.cpp", '#include "app/node.hpp"', False),
    ("src/adapters/consensus_store/blocks.cpp", '#include "../../app/node.hpp"', False),
    ("src/legacy_data/archive.cpp", '#include "adapters/sqlite/connection.hpp"', True),
    ("src/legacy_data/archive.cpp", '#include "app/node.hpp"', False),
    ("src/app/node.cpp", '#include "legacy_data/archive.hpp"', True),
    ("src/app/node.cpp", '#include "program/main_options.hpp"', False),
    ("src/program/main.cpp", '#include "app/node.hpp"', True),
    ("src/app/node.cpp", '#include "support/test_keys.hpp"', False),
    ("src/program/main.cpp", '#include "../../bench/bench_util.hpp"', False),
    ("src/consensus/pow.cpp", '#include "../../tools/tool_util.hpp"', False),
    ("src/base/hex.cpp", '#  include "fuzz_util.hpp"', False),  # found only under node/fuzz
    ("src/base/hex.cpp", '#include "nowhere.hpp"', True),  # found nowhere of ours: a system header
    ("src/base/hex.cpp", '#  include "../../fuzz/fuzz_util.hpp"', False),
    ("src/base/hex.cpp", "#include <vector>", True),
    # Folders inside app and adapters: downward passes, sideways and upward fail.
    ("src/app/explorer/handlers.cpp", '#include "app/http_api/router.hpp"', True),
    ("src/app/explorer/handlers.cpp", '#include "app/operator_api/p2p_settings.hpp"', False),
    ("src/app/explorer/handlers.cpp", '#include "../operator_api/p2p_settings.hpp"', False),
    ("src/app/stratum_pool/work_board.cpp", '#include "app/miners/heartbeat_miner.hpp"', False),
    ("src/app/miners/ledger_miner.cpp", "#include <app/stratum_pool/pool_handle.hpp>", False),
    ("src/app/stratum_pool/work_board.cpp", '#include "pool_handle.hpp"', True),
    ("src/app/public_api/routes.cpp", '#include "app/runtime/mutex.hpp"', True),
    ("src/app/http_api/router.cpp", '#include "app/public_api/routes.hpp"', False),
    ("src/app/runtime/mutex.cpp", '#include "app/stratum_pool/pool_handle.hpp"', False),
    ("src/app/runtime/mutex.cpp", '#include "app/node.hpp"', False),  # a loose file ranks above every folder
    ("src/app/node.cpp", '#include "app/public_api/routes.hpp"', True),
    ("src/app/scratch/notes.cpp", '#include "app/runtime/mutex.hpp"', False),  # a folder without a rank
    ("src/app/runtime/mutex.cpp", '#include "app/scratch/notes.hpp"', False),
    ("src/app/scratch/notes.cpp", '#include "adapters/sqlite/connection.hpp"', True),
    ("src/adapters/consensus_network/relay.cpp", '#include "adapters/consensus_store/chain_store.hpp"', True),
    ("src/adapters/consensus_store/blocks.cpp", '#include "adapters/consensus_network/peer_registry.hpp"', False),
    ("src/adapters/http_server/server.cpp", '#include "adapters/consensus_store/chain_store.hpp"', False),
    ("src/app/http_api/router.cpp", '#include "adapters/http_server/exchange.hpp"', True),
]


def run(repository: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), str(repository)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_each_include_is_judged_by_its_layer(self):
        for including, line, accepted in CASES:
            with self.subTest(including=including, line=line), tempfile.TemporaryDirectory() as root:
                node = pathlib.Path(root) / "node"
                for header in HEADERS:
                    (node / header).parent.mkdir(parents=True, exist_ok=True)
                    (node / header).write_text("#pragma once\n")
                (node / including).parent.mkdir(parents=True, exist_ok=True)
                (node / including).write_text(f"// a file\n{line}\n")
                result = run(pathlib.Path(root))
                if accepted:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(f"node/{including}:2: ", result.stderr)

    def test_the_repository_is_clean(self):
        result = run(REPOSITORY)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
