// Stores the main chain of the committed testnet fixture into a data
// directory's chain.sqlite3 through the node and its chain store, so that a
// real ozra-sidecar can be started over a chain without mining one.
//
//   store_fixture_chain FIXTURE.json DATA_DIR [HEIGHT]
//
// HEIGHT defaults to the fixture's main length (30 for the test fixture). The directory is
// created when missing; an existing chain.sqlite3 must hold a prefix of the
// same chain.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/consensus_node/node.hpp"
#include "consensus/network.hpp"
#include "support/chain_fixture.hpp"

namespace {

int run(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace ozra;
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: store_fixture_chain FIXTURE.json DATA_DIR [HEIGHT]\n";
        return 2;
    }
    if (!consensus::select_network(consensus::Network::Testnet)) {
        std::cerr << "the fixture chain needs the testnet\n";
        return 1;
    }
    const testing::ChainFixture fixture = testing::load_chain_fixture(argv[1]);
    const std::uint64_t height = argc == 4 ? std::stoull(argv[3]) : fixture.main_length;
    if (height > fixture.main_length) {
        std::cerr << "the fixture's main chain has " << fixture.main_length << " blocks\n";
        return 1;
    }
    const fs::path data_dir = argv[2];
    fs::create_directories(data_dir);
    auto store = adapters::consensus_store::ConsensusChainStore::open(data_dir / "chain.sqlite3");
    if (!store) {
        std::cerr << store.error().chain() << "\n";
        return 1;
    }
    auto node = app::consensus_node::Node::open(std::move(*store));
    if (!node) {
        std::cerr << node.error().chain() << "\n";
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    for (const consensus::HeartbeatBlock& block : fixture.main().first(height)) {
        // The fixture's timestamps lie in the past of any clock: no clock check.
        auto submitted = node->submit_block(block, std::numeric_limits<std::uint64_t>::max());
        if (!submitted) {
            std::cerr << submitted.error().chain() << "\n";
            return 1;
        }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "stored " << height << " fixture blocks in " << (data_dir / "chain.sqlite3").string() << "\n";
    // Read by scripts/measure_sync.
    std::cout << "submitting " << height << " blocks took "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
