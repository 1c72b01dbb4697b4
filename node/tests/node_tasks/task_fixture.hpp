#pragma once
// A real node over a chain store in a temporary directory, behind the node
// mutex, on a runtime; helpers that run work on it and wait for events with
// generous bounds instead of fixed sleeps.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/runtime/runtime.hpp"
#include "consensus_node/node_fixture.hpp"
#include "runtime/bounded.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::node_tasks::test {

namespace rt_test = runtime::test;
using consensus_node::test::NO_CLOCK;

// The long fixture's final active chain, from height 1: long enough for a
// node to let go of its oldest blocks.
inline const std::vector<consensus::HeartbeatBlock>& long_chain() {
    static const std::vector<consensus::HeartbeatBlock> chain = [] {
        std::vector<consensus::HeartbeatBlock> out;
        for (const consensus::HeartbeatBlock* block :
             ozra::testing::branch_chain(ozra::testing::long_chain_fixture(), "stratum_era"))
            out.push_back(*block);
        return out;
    }();
    return chain;
}

inline SharedNode open_shared_node(const ozra::test::TempDir& dir,
                                   std::span<const consensus::HeartbeatBlock> blocks) {
    consensus_node::test::fixture();  // selects the fixture's network
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = consensus_node::Node::open(std::move(*store));
    if (!node) throw std::runtime_error(node.error().chain());
    for (const auto& block : blocks) {
        auto moved = node->submit_block(block, NO_CLOCK);
        if (!moved) throw std::runtime_error(moved.error().chain());
    }
    return std::make_shared<NodeMutex>(std::move(*node));
}

// Runs `change` under the node mutex on the runtime and gives its result.
template <class F>
auto with_node(runtime::Runtime& rt, const SharedNode& node, F change) {
    using R = decltype(change(std::declval<consensus_node::Node&>()));
    return rt_test::run_within(rt, [](SharedNode n, F f) -> boost::asio::awaitable<R> {
        auto guard = co_await n->lock();
        co_return f(*guard);
    }(node, std::move(change)));
}

// Polls a condition that offers nothing to wait on (a file, a store row).
inline void await_condition(const std::function<bool()>& condition, const char* what) {
    rt_test::await_condition(condition, what);
}

}  // namespace ozra::app::node_tasks::test
