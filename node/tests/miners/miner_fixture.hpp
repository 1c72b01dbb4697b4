#pragma once
// The miners over a real node on the fixture chain, a real wallet of the
// fixture miner's seed (so its root key is the fixture tickets' mining key),
// and relays that record what they were asked to publish.

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/consensus_network/relay_cut.hpp"
#include "app/miners/heartbeat_miner.hpp"
#include "app/runtime/broadcast.hpp"
#include "node_tasks/task_fixture.hpp"

namespace ozra::app::miners::test {

namespace cn = consensus_node::test;

// A node (the program's type) with the fixture's main chain up to `height`.
inline consensus_node::Node open_fixture_node(const ozra::test::TempDir& dir, std::uint64_t height,
                                              consensus_node::PoolLimits limits = {}) {
    cn::fixture();  // selects the fixture's network
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = consensus_node::Node::open(std::move(*store), limits);
    if (!node) throw std::runtime_error(node.error().chain());
    for (const auto& block : cn::main_up_to(height)) {
        auto moved = node->submit_block(block, cn::NO_CLOCK);
        if (!moved) throw std::runtime_error(moved.error().chain());
    }
    return std::move(*node);
}

inline std::shared_ptr<const wallet_commands::Wallet> fixture_miner_wallet() {
    return std::make_shared<const wallet_commands::Wallet>(
        wallet_commands::SigningKey(wallet_commands::Seed(cn::keys().miner.seed().data())));
}

// What the relays were given, read from the test thread.
class Published {
public:
    TicketRelay ticket_relay() {
        return [this](std::vector<consensus::TicketTransaction> tickets) {
            std::lock_guard lock(mutex_);
            tickets_.push_back(std::move(tickets));
        };
    }
    BlockRelay block_relay() {
        return [this](consensus::HeartbeatBlock block) {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
        };
    }
    std::vector<std::vector<consensus::TicketTransaction>> tickets() const {
        std::lock_guard lock(mutex_);
        return tickets_;
    }
    std::vector<consensus::HeartbeatBlock> blocks() const {
        std::lock_guard lock(mutex_);
        return blocks_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<consensus::TicketTransaction>> tickets_;
    std::vector<consensus::HeartbeatBlock> blocks_;
};

// Everything published until the last sender is gone.
inline void read_until_closed(runtime::Runtime& rt,
                              runtime::BroadcastReceiver<adapters::consensus_network::SharedEnvelope>& subscriber,
                              std::vector<adapters::consensus_network::SharedEnvelope>& published) {
    using adapters::consensus_network::SharedEnvelope;
    for (;;) {
        auto received = runtime::test::run_within(rt, subscriber.recv());
        if (std::holds_alternative<runtime::Closed>(received)) break;
        ASSERT_TRUE(std::holds_alternative<SharedEnvelope>(received));
        published.push_back(std::get<SharedEnvelope>(std::move(received)));
    }
}

}  // namespace ozra::app::miners::test
