#include "sidecar/node_dir.hpp"

#include <stdexcept>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/consensus_node/node.hpp"
#include "consensus_node/node_fixture.hpp"

namespace ozra::test {

NodeDir::NodeDir() = default;

std::vector<std::string> NodeDir::args(const std::vector<std::string>& extra) const {
    std::vector<std::string> out{"--network", "testnet", "--data-dir", data_dir().string(), "--http", "127.0.0.1:0",
                                 "--p2p", "127.0.0.1:0", "--no-bootstrap-peers"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::map<std::string, std::string> NodeDir::env(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> out{{"HOME", home().string()}};
    for (const auto& [name, value] : extra) out[name] = value;
    return out;
}

void store_fixture_chain(const std::filesystem::path& data_dir, std::uint64_t height) {
    namespace cn = app::consensus_node;
    // Loading the fixture fixes this process on the testnet before any store reads the network.
    cn::test::fixture();
    std::filesystem::create_directories(data_dir);
    auto store = adapters::consensus_store::ConsensusChainStore::open(data_dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = cn::Node::open(std::move(*store));
    if (!node) throw std::runtime_error(node.error().chain());
    for (const consensus::HeartbeatBlock& block : cn::test::main_up_to(height)) {
        auto submitted = node->submit_block(block, cn::test::NO_CLOCK);
        if (!submitted || !*submitted) throw std::runtime_error("the fixture block was not stored");
    }
}

}  // namespace ozra::test
