/*
 * Prepares what a sidecar process test starts from: the command line, the environment and a data
 * directory already holding a chain. Two ways fill chain.sqlite3: the short fixture goes block by
 * block through a node, the long one gathers in a chain object that is saved at the end. Both load
 * the short fixture before opening a store, and both turn any failure into an exception, so a test
 * does not start on a partial chain.
 */
#include "sidecar/node_dir.hpp"

#include <span>
#include <stdexcept>
#include <string>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/consensus_node/node.hpp"
#include "consensus_node/node_fixture.hpp"

namespace ozra::test {

NodeDir::NodeDir() = default;

std::vector<std::string> NodeDir::args(const std::vector<std::string>& extra) const {
    std::vector<std::string> out{"--network", "testnet", "--data-dir", data_dir().string(), "--http", "127.0.0.1:0",
                                 "--p2p", "127.0.0.1:0", "--no-bootstrap-peers"};
    // Extra arguments go last, after the defaults they may repeat: the taken-port test passes its
    // own --p2p and --http this way.
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::map<std::string, std::string> NodeDir::env(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> out{{"HOME", home().string()}};
    // Assignment, not insert, so an entry in extra replaces a default of the same name, HOME
    // included.
    for (const auto& [name, value] : extra) out[name] = value;
    return out;
}

namespace {

void store_blocks(const std::filesystem::path& data_dir, std::span<const consensus::HeartbeatBlock> blocks) {
    namespace cn = app::consensus_node;
    std::filesystem::create_directories(data_dir);
    auto store = adapters::consensus_store::ConsensusChainStore::open(data_dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    // The node takes over the store; both are gone when this function returns, before the caller
    // starts a process on the file.
    auto node = cn::Node::open(std::move(*store));
    if (!node) throw std::runtime_error(node.error().chain());
    for (const consensus::HeartbeatBlock& block : blocks) {
        auto submitted = node->submit_block(block, cn::test::NO_CLOCK);
        // Two failures end here: a call that returned an error, and one that succeeded but
        // reported false for the block.
        if (!submitted || !*submitted) throw std::runtime_error("the fixture block was not stored");
    }
}

}  // namespace

void store_fixture_chain(const std::filesystem::path& data_dir, std::uint64_t height) {
    // Loading the fixture fixes this process on the testnet before any store reads the network.
    app::consensus_node::test::fixture();
    store_blocks(data_dir, app::consensus_node::test::main_up_to(height));
}

const testing::ChainFixture& long_bench_chain() {
    // Loaded on the first call and kept until the process ends, so the returned reference stays
    // valid across tests.
    static const testing::ChainFixture fixture =
        testing::load_chain_fixture(std::string(OZRA_BENCH_DATA) + "/testnet_chain_1200.json");
    return fixture;
}

void store_long_bench_chain(const std::filesystem::path& data_dir) {
    // One save of the whole chain: a single commit instead of one per block.
    // Loading the short fixture first fixes this process on the testnet, as when this test runs alone.
    app::consensus_node::test::fixture();
    std::filesystem::create_directories(data_dir);
    const auto& fixture = long_bench_chain();
    auto store = adapters::consensus_store::ConsensusChainStore::open(data_dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto chain = store->new_chain();
    if (!chain) throw std::runtime_error(chain.error().chain());
    for (const consensus::HeartbeatBlock& block : fixture.main()) {
        auto submitted = chain->submit(block, app::consensus_node::test::NO_CLOCK);
        if (!submitted || !*submitted) throw std::runtime_error("the long chain's block was not taken");
    }
    if (auto saved = store->save(*chain); !saved) throw std::runtime_error(saved.error().chain());
}

}  // namespace ozra::test
