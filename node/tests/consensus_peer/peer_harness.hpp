#pragma once
// Real nodes over chain stores in temporary directories, each with one peer
// session, and a pump that carries encoded lines between two of them.

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/consensus_p2p/line.hpp"
#include "adapters/consensus_peer/session.hpp"
#include "adapters/consensus_store/chain_store.hpp"
#include "app/consensus_node/node.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_peer::test {

using ozra::testing::NO_CLOCK;
using app::consensus_node::Node;
using consensus_p2p::Envelope;

inline const testing::ChainFixture& fixture() { return testing::chain_fixture(); }

struct PeerNode {
    ozra::test::TempDir dir;
    std::unique_ptr<Node> node;
    PeerSession session;

    explicit PeerNode(std::span<const consensus::HeartbeatBlock> blocks) {
        fixture();
        auto store = consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
        if (!store) throw std::runtime_error(store.error().chain());
        auto opened = Node::open(std::move(*store));
        if (!opened) throw std::runtime_error(opened.error().chain());
        node = std::make_unique<Node>(std::move(*opened));
        for (const auto& block : blocks) {
            auto moved = node->submit_block(block, NO_CLOCK);
            if (!moved) throw std::runtime_error(moved.error().chain());
        }
    }

    Hello hello() const {
        Hello h;
        h.network_id = "ozra-testnet";
        h.genesis_hash = fixture().genesis;
        h.height = node->status().height;
        h.tip_hash = node->status().tip_hash;
        return h;
    }

    // Decodes the line and hands it to the session; the replies as lines.
    Outcome<std::vector<std::string>> receive(const std::string& line) {
        auto envelope = OZRA_TRY(consensus_p2p::decode_line(line));
        auto replies = OZRA_TRY(session.handle(*node, std::move(envelope), NO_CLOCK));
        std::vector<std::string> lines;
        for (const auto& reply : replies) lines.push_back(OZRA_TRY(consensus_p2p::encode_line(reply)));
        return lines;
    }
};

inline std::string line_of(const Envelope& envelope) {
    auto line = consensus_p2p::encode_line(envelope);
    if (!line) throw std::runtime_error(line.error().chain());
    return *line;
}

// Carries lines both ways until both directions are quiet; the first error
// of either side stops it. Every line carried is counted by kind.
struct Pump {
    PeerNode& a;
    PeerNode& b;
    std::deque<std::string> to_a;
    std::deque<std::string> to_b;
    std::vector<std::string> carried_tags;

    Status run(std::size_t max_lines = 1000) {
        for (std::size_t n = 0; n < max_lines; ++n) {
            const bool for_a = !to_a.empty();
            if (!for_a && to_b.empty()) return {};
            auto& queue = for_a ? to_a : to_b;
            const std::string line = std::move(queue.front());
            queue.pop_front();
            carried_tags.push_back(std::string(consensus_p2p::decode_line(line)->tag()));
            auto replies = (for_a ? a : b).receive(line);
            if (!replies) return Unexpected{std::move(replies).error()};
            for (auto& reply : *replies) (for_a ? to_b : to_a).push_back(std::move(reply));
        }
        return fail("the peers never went quiet");
    }

    // Both sides greet each other, as connections do first.
    Status handshake_and_run() {
        to_b.push_back(line_of(Envelope{a.hello()}));
        to_a.push_back(line_of(Envelope{b.hello()}));
        return run();
    }
};

}  // namespace ozra::adapters::consensus_peer::test
