#pragma once
// A running pool on loopback for the service tests: a real node on the
// fixture chain, the pool task on a real runtime, and helpers that wait for
// what the pool reports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/runtime/runtime.hpp"
#include "app/stratum_pool/run_pool.hpp"
#include "consensus_node/node_fixture.hpp"
#include "runtime/bounded.hpp"
#include "support/reserved_port.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::stratum_pool::test {

namespace cn = consensus_node::test;
using namespace std::chrono_literals;

// The address miners authorize with: 32 bytes in hex.
inline const std::string ADDRESS = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A node (the program's type) with the fixture's main chain up to `height`.
inline node_tasks::SharedNode fixture_node(const ozra::test::TempDir& dir, std::uint64_t height) {
    cn::fixture();
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = consensus_node::Node::open(std::move(*store));
    if (!node) throw std::runtime_error(node.error().chain());
    for (const auto& block : cn::main_up_to(height)) {
        auto moved = node->submit_block(block, cn::NO_CLOCK);
        if (!moved) throw std::runtime_error(moved.error().chain());
    }
    return std::make_shared<node_tasks::NodeMutex>(std::move(*node));
}

// Polls `condition` until it holds or the bound passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s) {
    return runtime::test::poll_until(condition, bound);
}

struct PoolRig {
    explicit PoolRig(std::uint64_t height = 30, PoolSettings settings = {}, bool wallet = true,
                     std::uint16_t fee = 250)
        : node(fixture_node(dir, height)),
          port(reserved_port.port()),
          pool(PoolPreference{true, port, PoolMode::solo, fee}, std::nullopt) {
        WalletKey key = [wallet]() -> std::optional<Hash32> {
            if (!wallet) return std::nullopt;
            return cn::keys().miner.public_key();
        };
        task = start_pool(runtime.executor(), PoolTask{pool, node, key,
                                                        boost::asio::ip::make_address("127.0.0.1"), settings});
        if (!eventually([&] { return pool.view().status.listening.has_value(); }))
            throw std::runtime_error("the pool did not start listening");
    }
    ~PoolRig() { runtime.block_on(stop_pool(task)); }

    std::size_t miners() const { return pool.view().miners.size(); }

    ozra::test::TempDir dir;
    runtime::Runtime runtime{3};
    node_tasks::SharedNode node;
    // Kept from other processes until the pool has bound it.
    ozra::test::ReservedPort reserved_port;
    std::uint16_t port;
    PoolHandle pool;
    runtime::TaskHandle task;
};

}  // namespace ozra::app::stratum_pool::test
