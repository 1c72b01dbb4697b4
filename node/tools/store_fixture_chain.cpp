// Stores blocks of a committed testnet fixture into a data directory's
// chain.sqlite3 through the node and its chain store, so that a real
// ozra-sidecar can be started over a chain without mining one.
//
//   store_fixture_chain FIXTURE.json DATA_DIR [HEIGHT]
//   store_fixture_chain FIXTURE.json DATA_DIR --branch NAME
//
// The first form stores the fixture's main chain up to HEIGHT (default: its
// main length, 30). The second stores the chain that ends at the tip of the
// named appended branch (such as the long fixture's `stratum_era`): every
// ancestor of that tip from genesis on, whichever branches they lie on. The
// directory is created when missing; an existing chain.sqlite3 must hold a
// prefix of the same chain.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/consensus_node/node.hpp"
#include "base/hex.hpp"
#include "base/line_writer.hpp"
#include "consensus/network.hpp"
#include "support/chain_fixture.hpp"

namespace {

using namespace ozra;

constexpr std::string_view USAGE =
    "usage: store_fixture_chain FIXTURE.json DATA_DIR [HEIGHT]\n"
    "       store_fixture_chain FIXTURE.json DATA_DIR --branch NAME";

struct Failure {
    std::string message;
};

int run(int argc, char** argv) {
    namespace fs = std::filesystem;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_line(USAGE);
            return 0;
        }
    }
    const bool by_branch = argc == 5 && std::string_view(argv[3]) == "--branch";
    if (argc < 3 || argc > 5 || (argc == 5 && !by_branch) || (argc == 4 && argv[3][0] == '-')) {
        print_error_line(USAGE);
        return 2;
    }
    if (!consensus::select_network(consensus::Network::Testnet)) {
        print_error_line("the fixture chain needs the testnet");
        return 1;
    }
    const testing::ChainFixture fixture = testing::load_chain_fixture(argv[1]);
    std::vector<const consensus::HeartbeatBlock*> blocks;
    if (by_branch) {
        blocks = testing::branch_chain(fixture, argv[4]);
    } else {
        const std::uint64_t height = argc == 4 ? std::stoull(argv[3]) : fixture.main_length;
        if (height > fixture.main_length) {
            print_error_line("the fixture's main chain has " + std::to_string(fixture.main_length) + " blocks");
            return 1;
        }
        for (const consensus::HeartbeatBlock& block : fixture.main().first(height)) blocks.push_back(&block);
    }
    const fs::path data_dir = argv[2];
    fs::create_directories(data_dir);
    auto store = adapters::consensus_store::ConsensusChainStore::open(data_dir / "chain.sqlite3");
    if (!store) throw Failure{store.error().chain()};
    auto node = app::consensus_node::Node::open(std::move(*store));
    if (!node) throw Failure{node.error().chain()};
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t outputs_over_blocks = 0;
    for (const consensus::HeartbeatBlock* block : blocks) {
        // The fixture's timestamps lie in the past of any clock: no clock check.
        auto submitted = node->submit_block(*block, std::numeric_limits<std::uint64_t>::max());
        if (!submitted) throw Failure{submitted.error().chain()};
        outputs_over_blocks += node->tip_state().utxos.size();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    const std::uint64_t height = blocks.size();
    print_line("stored " + std::to_string(height) + " fixture blocks in " + (data_dir / "chain.sqlite3").string());
    if (by_branch) {
        print_line("tip " + std::to_string(node->tip_state().height) + " " + hex(node->tip_state().block_hash));
    }
    // Read by scripts/measure_scale: a replay of the chain walks the set of
    // each block's state.
    print_line("unspent outputs " + std::to_string(node->tip_state().utxos.size()) + ", summed over the blocks " +
               std::to_string(outputs_over_blocks));
    // Read by scripts/measure_sync.
    print_line("submitting " + std::to_string(height) + " blocks took " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) + " us");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        ozra::print_error_line("store_fixture_chain: " + failure.message);
    } catch (const std::exception& e) {
        ozra::print_error_line(std::string("store_fixture_chain: ") + e.what());
    }
    return 1;
}
