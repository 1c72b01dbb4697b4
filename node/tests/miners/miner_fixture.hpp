#pragma once
// The miners over a real node on the fixture chain, a real wallet of the
// fixture miner's seed (so its root key is the fixture tickets' mining key),
// and a record of what the node's news gives the relay.

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/consensus_network/relay_cut.hpp"
#include "adapters/consensus_network/relayed_envelope.hpp"
#include "app/miners/heartbeat_miner.hpp"
#include "app/consensus_node/node_news.hpp"
#include "app/runtime/broadcast.hpp"
#include "app/runtime/runtime.hpp"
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

// What the node's news gives the relay from the miners' holds, read from the
// test thread: each hold's admitted tickets and candidates as one list each,
// and the blocks it connected. Holds marked as a peer's are skipped, as the
// relay skips them.
class Published {
public:
    // Idempotent for one node: news not read yet stays.
    void follow(runtime::Runtime& rt, const node_tasks::SharedNode& node) {
        std::lock_guard lock(mutex_);
        if (node_ == node) return;
        node_ = node;
        rt_ = &rt;
        news_.emplace(node_tasks::test::with_node(rt, node, [](consensus_node::Node& n) { return n.subscribe_news(); }));
    }
    std::vector<std::vector<consensus::TicketTransaction>> tickets() const {
        std::lock_guard lock(mutex_);
        drain();
        return tickets_;
    }
    // Every relayed transaction and ticket, in order.
    std::vector<consensus::Transaction> transactions() const {
        std::lock_guard lock(mutex_);
        drain();
        return transactions_;
    }
    std::vector<consensus::TicketTransaction> all_tickets() const {
        std::vector<consensus::TicketTransaction> all;
        for (auto& list : tickets()) all.insert(all.end(), list.begin(), list.end());
        return all;
    }
    std::vector<std::vector<consensus::Sidecar>> candidates() const {
        std::lock_guard lock(mutex_);
        drain();
        return candidates_;
    }
    std::vector<consensus::HeartbeatBlock> blocks() const {
        std::lock_guard lock(mutex_);
        drain();
        return blocks_;
    }

private:
    void drain() const {
        if (!news_) return;
        while (news_->ready()) {
            auto received = runtime::test::run_within(*rt_, news_->recv());
            const auto* news = std::get_if<consensus_node::SharedNews>(&received);
            if (news == nullptr) continue;
            std::vector<consensus::TicketTransaction> tickets;
            std::vector<consensus::Sidecar> candidates;
            for (const consensus_node::NodeEvent& event : (*news)->events) {
                if (const auto* tx = std::get_if<consensus_node::TransactionAdmitted>(&event))
                    transactions_.push_back(tx->transaction);
                if (const auto* ticket = std::get_if<consensus_node::TicketAdmitted>(&event))
                    tickets.push_back(ticket->ticket);
                if (const auto* candidate = std::get_if<consensus_node::CandidateAdmitted>(&event))
                    candidates.push_back(candidate->candidate);
                if (const auto* block = std::get_if<consensus_node::BlockConnected>(&event))
                    blocks_.push_back(block->block);
            }
            if (!tickets.empty()) tickets_.push_back(std::move(tickets));
            if (!candidates.empty()) candidates_.push_back(std::move(candidates));
        }
    }

    mutable std::mutex mutex_;
    runtime::Runtime* rt_ = nullptr;
    node_tasks::SharedNode node_;
    mutable std::optional<consensus_node::NewsReceiver> news_;
    mutable std::vector<consensus::Transaction> transactions_;
    mutable std::vector<std::vector<consensus::TicketTransaction>> tickets_;
    mutable std::vector<std::vector<consensus::Sidecar>> candidates_;
    mutable std::vector<consensus::HeartbeatBlock> blocks_;
};

// One of Published's lists, read again at each look, for assertions written
// over a plain vector.
template <class T>
class Relayed {
public:
    using Read = std::vector<T> (Published::*)() const;
    Relayed(const Published& published, Read read) : published_(&published), read_(read) {}
    std::size_t size() const { return refresh().size(); }
    bool empty() const { return refresh().empty(); }
    // A copy: every look reads the list again.
    T operator[](std::size_t i) const { return refresh()[i]; }
    auto begin() const { return refresh().begin(); }
    auto end() const { return seen_.end(); }

private:
    const std::vector<T>& refresh() const {
        seen_ = (published_->*read_)();
        return seen_;
    }
    const Published* published_;
    Read read_;
    mutable std::vector<T> seen_;
};

// Everything published until the last sender is gone.
inline void read_until_closed(runtime::Runtime& rt,
                              runtime::BroadcastReceiver<adapters::consensus_network::RelayedEnvelope>& subscriber,
                              std::vector<adapters::consensus_network::SharedEnvelope>& published) {
    using adapters::consensus_network::RelayedEnvelope;
    for (;;) {
        auto received = runtime::test::run_within(rt, subscriber.recv());
        if (std::holds_alternative<runtime::Closed>(received)) break;
        ASSERT_TRUE(std::holds_alternative<RelayedEnvelope>(received));
        published.push_back(std::get<RelayedEnvelope>(std::move(received)).envelope());
    }
}

}  // namespace ozra::app::miners::test
