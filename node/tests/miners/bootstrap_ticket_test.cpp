// The chain's first ticket: paid from the genesis payout with the public
// bootstrap key for the local wallet's root key, exactly as fixture block 1
// carries it, and only on a chain that has nothing else yet.

#include <gtest/gtest.h>

#include "app/miners/bootstrap_ticket.hpp"
#include "consensus/bootstrap.hpp"
#include "consensus/hashing.hpp"
#include "miner_fixture.hpp"

namespace ozra::app::miners::test {
namespace {

// Both calls go through the same node, so the second one sees the ticket that the first left
// pending.
TEST(BootstrapTicket, AtGenesisPaysFixtureBlockOnesTicketAndRelaysItOnce) {
    ozra::test::TempDir dir;
    runtime::Runtime rt(1);
    const auto node = std::make_shared<node_tasks::NodeMutex>(open_fixture_node(dir, 0));
    const auto wallet = fixture_miner_wallet();
    Published published;
    // Following starts before the first submission, so the relay counts below cover both calls.
    published.follow(rt, node);
    const auto submit = [&] {
        return runtime::test::run_within(rt, submit_bootstrap_ticket(node, wallet->root_key().public_key()));
    };

    const auto first = submit();
    // The result has two layers: the outer one carries an error, the inner optional tells whether
    // a ticket was made at all.
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE((*first)->pending);

    const auto& block_one = cn::fixture().main()[0];
    ASSERT_EQ(block_one.tickets.size(), 1u);
    EXPECT_EQ((*first)->id, block_one.tickets[0].id());
    const auto relayed = published.tickets();
    ASSERT_EQ(relayed.size(), 1u);
    ASSERT_EQ(relayed[0].size(), 1u);
    EXPECT_EQ(relayed[0][0], block_one.tickets[0]);

    // Pending now: not due any more, nothing more relayed.
    const auto second = submit();
    // A ticket that is not due counts as success with an empty optional, not as an error, so the
    // outer layer must still hold here.
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(published.tickets().size(), 1u);
}

TEST(BootstrapTicket, IsDueOnlyOnAFreshChain) {
    ozra::test::TempDir dir;
    const auto genesis = open_fixture_node(dir, 0).tip_state();
    const Hash32 bootstrap_address =
        consensus::tagged_hash(consensus::tags::ADDRESS, consensus::bootstrap_public_key());

    // Each variant is a copy of the genesis state with a single aspect changed, so a wrong answer
    // points to one condition.
    consensus::ConsensusState more_minted = genesis;
    more_minted.minted += 1;
    consensus::ConsensusState tracked = genesis;
    tracked.tracked_tickets.insert_or_assign(Hash32{1}, consensus::TrackedTicket{});
    consensus::ConsensusState spent = genesis;
    // The outpoints are collected first and erased afterwards, because erasing inside the
    // range-for could invalidate the iterator it is walking with.
    std::vector<consensus::OutPoint> at_bootstrap;
    for (const auto& [outpoint, output] : spent.utxos)
        if (output.owner == bootstrap_address) at_bootstrap.push_back(outpoint);
    // With nothing to erase, this state would equal genesis and its case would contradict the
    // fresh chain case.
    ASSERT_FALSE(at_bootstrap.empty());
    for (const auto& outpoint : at_bootstrap) spent.utxos.erase(outpoint);

    struct Case {
        const char* name;
        const consensus::ConsensusState* state;
        // Passed beside the state: the pending ticket case uses the unchanged genesis state and
        // differs from the fresh chain only in this flag.
        bool pending;
        bool due;
    };
    const Case cases[] = {
        {"fresh chain", &genesis, false, true},
        {"minted other than the genesis payout", &more_minted, false, false},
        {"a tracked ticket", &tracked, false, false},
        {"a pending ticket", &genesis, true, false},
        {"nothing at the bootstrap address", &spent, false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(bootstrap_ticket_due(*c.state, c.pending), c.due) << c.name;
}

TEST(BootstrapTicket, PastGenesisIsNotDue) {
    ozra::test::TempDir dir;
    runtime::Runtime rt(1);
    const auto node = std::make_shared<node_tasks::NodeMutex>(open_fixture_node(dir, 1));
    Published published;
    published.follow(rt, node);
    const auto result =
        runtime::test::run_within(rt, submit_bootstrap_ticket(node, fixture_miner_wallet()->root_key().public_key()));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    // An empty return value alone would not show a ticket that was admitted but not reported, so
    // the pool and the relay are checked too.
    EXPECT_TRUE(node_tasks::test::with_node(rt, node, [](consensus_node::Node& n) { return n.ticket_pool().empty(); }));
    EXPECT_TRUE(published.tickets().empty());
}

}  // namespace
}  // namespace ozra::app::miners::test
