/*
 * Checks how the relay splits items into envelopes, and how relayed messages change which inbound
 * session would be evicted. The first test collects envelopes in memory; the second feeds a real
 * limiter through a session's activity record.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "adapters/consensus_network/consensus_relay.hpp"
#include "adapters/consensus_network/inbound_limiter.hpp"

namespace ozra::adapters::consensus_network {
namespace {

namespace p2p = consensus_p2p;

struct RecordingSender {
    // Shared, so a copy of the sender still appends to the vector the test reads.
    std::shared_ptr<std::vector<RelayedEnvelope>> sent = std::make_shared<std::vector<RelayedEnvelope>>();
    void send(RelayedEnvelope e) { sent->push_back(std::move(e)); }
};

// Lists the item count of each envelope in sending order. Every envelope in sent must hold a
// Payload, since the result of get_if is dereferenced unchecked.
template <class Payload, class Item>
std::vector<std::size_t> sizes(const std::vector<RelayedEnvelope>& sent, std::vector<Item> Payload::*field) {
    std::vector<std::size_t> out;
    for (const auto& e : sent) out.push_back((e->get_if<Payload>()->*field).size());
    return out;
}

TEST(ConsensusRelay, ChunksByKind) {
    RecordingSender sender;
    ConsensusRelay relay(sender);
    relay.transactions({});
    EXPECT_TRUE(sender.sent->empty());
    relay.tickets(std::vector<consensus::TicketTransaction>(257));
    EXPECT_EQ(sizes(*sender.sent, &p2p::Tickets::tickets), (std::vector<std::size_t>{256, 1}));
    sender.sent->clear();
    std::vector<consensus::Sidecar> candidates(9);
    // Numbered slots reveal order: after a first chunk of 0..7, the second must begin with slot 8.
    for (std::size_t i = 0; i < 9; ++i) candidates[i].header.slot = i;
    relay.candidates(candidates);
    ASSERT_EQ(sizes(*sender.sent, &p2p::Candidates::candidates), (std::vector<std::size_t>{8, 1}));
    EXPECT_EQ(sender.sent->back()->get_if<p2p::Candidates>()->candidates[0].header.slot, 8u);
}

TEST(ConsensusRelay, ActivityFeedsTheEvictionChoice) {
    // Sessions 0..3 open four netgroups and are kept as their oldest; 4 and 5
    // share the first netgroup. With nothing relayed the older of them is kept
    // and 5 goes; once 5 makes us relay a block, 4 goes instead.
    auto limiter = InboundLimiter::create();
    auto ip = [](const std::string& t) { return IpSocketAddress::parse(t + ":1")->ip; };
    // Keeps the permits alive; dropping one would end its session and change the choice.
    std::vector<InboundLimiter::Acquired> held;
    for (const char* a : {"127.1.0.1", "127.2.0.1", "127.3.0.1", "127.4.0.1", "127.1.0.2", "127.1.0.3"}) {
        auto acquired = InboundLimiter::acquire(limiter, ip(a));
        ASSERT_TRUE(acquired);
        held.push_back(std::move(*acquired));
    }
    EXPECT_EQ(limiter->eviction_candidate(), 5u);
    SessionActivity activity(limiter, held[5].permit.session_id());
    // A Hello is no block activity, so 5 stays the candidate; the Inventory below is what protects
    // it.
    std::vector<SharedEnvelope> hello_only{std::make_shared<const p2p::Envelope>(p2p::Envelope{p2p::Hello{}})};
    activity.record_relayed(hello_only);
    EXPECT_EQ(limiter->eviction_candidate(), 5u);
    std::vector<SharedEnvelope> inventory{std::make_shared<const p2p::Envelope>(p2p::Envelope{p2p::Inventory{}})};
    activity.record_relayed(inventory);
    EXPECT_EQ(limiter->eviction_candidate(), 4u);
}

}  // namespace
}  // namespace ozra::adapters::consensus_network
