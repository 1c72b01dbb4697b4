/*
 * Checks how the ticket pool admits, evicts and selects mining tickets on a node funded with the
 * miner's outputs at height 30. Tickets are built and signed from chosen entries of funds_, so a
 * test decides which inputs collide and how much each ticket pays per byte. Admission goes through
 * submit_ticket, which shares its input reservations with the transaction pool, and the tests then
 * look at the outcome text, the mempool revision and the pool's invariants. Selection is checked
 * to leave all of that as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/hashing.hpp"
#include "consensus/signing.hpp"
#include "consensus_node/pool_fixture.hpp"

namespace ozra::app::consensus_node::test {
namespace {

using consensus::OutPoint;
using consensus::Output;
using consensus::TicketTransaction;

// Pads the first input's signature with zero bytes until the ticket has the wanted size, one byte
// of signature for one byte of size. The padded signature no longer has a valid length, so such a
// ticket can pass the size check but not validation. The size must not be below the ticket's own,
// as the difference is unsigned.
TicketTransaction ticket_of_size(TicketTransaction t, std::uint64_t size) {
    const std::uint64_t base = t.canonical_size();
    EXPECT_LE(base, size);
    t.inputs[0].signature.resize(t.inputs[0].signature.size() + (size - base), 0);
    return t;
}

class TicketPool : public FundedPool {
protected:
    // One ticket from one output, `funding` being an index into funds_. Two calls with the same
    // index compete for the same input.
    TicketTransaction buy(std::size_t funding, std::uint64_t fee, std::uint8_t seed = 1,
                          std::uint64_t budget = 4'000'000) {
        return ticket(keys().miner, funds_[funding].first, funds_[funding].second.value, budget, fee, 20, seed);
    }
    // A ticket over several of the miner's outputs: larger, so cheaper per byte.
    TicketTransaction buy_wide(std::vector<std::size_t> fundings, std::uint64_t fee) {
        // Inputs go in unsigned, and signatures are added last, because the digests are computed
        // from the ticket and the input values in the same order as the inputs.
        TicketTransaction t;
        std::vector<std::uint64_t> values;
        for (std::size_t f : fundings) {
            t.inputs.push_back(consensus::TicketInput{funds_[f].first, keys().miner.public_key(), {}});
            values.push_back(funds_[f].second.value);
        }
        t.budget = 4'000'000;
        t.duration = 20;
        t.mining_public_key = keys().miner.public_key();
        std::uint64_t total = 0;
        for (std::uint64_t v : values) total += v;
        // What the inputs hold beyond budget and fee returns to the miner. With a fee of 7'000 the
        // change is the total less 4'007'000; the inputs must cover that much or the unsigned
        // subtraction wraps.
        t.change = Output{address_of(keys().miner), total - t.budget - fee};
        const auto digests = t.signing_digests(values).value();
        for (std::size_t i = 0; i < t.inputs.size(); ++i) t.inputs[i].signature = keys().miner.sign(digests.digest(i).value());
        return t;
    }
};

TEST_F(TicketPool, AdmissionChecksInOrder) {
    const TicketTransaction first = buy(0, 5'000);
    TicketTransaction repeated = buy(1, 5'000);
    // Signed before the input was doubled, which does not matter here: the repeat is refused
    // before validation looks at signatures.
    repeated.inputs.push_back(repeated.inputs[0]);
    const auto tx = transfer(keys().miner, funds_[2].first, funds_[2].second.value, address_of(keys().recipient),
                             500'000, 1'000);
    // Reserves funds_[2], which a ticket below then tries to spend.
    ASSERT_TRUE(node_->submit_transaction(tx));

    struct Case {
        const char* name;
        TicketTransaction t;
        std::string expected;
        bool revision_moves;
    };
    // The cases share one pool and depend on their order. The oversized ticket spends funds_[0],
    // already taken by the first one, yet gets the size error, so size is checked before
    // reservations. The last ticket spends funds_[4] after two refused tickets tried it, so a
    // refusal must leave no reservation behind.
    const std::vector<Case> cases = {
        {"admitted", first, "fee 5000", true},
        {"again", first, "mining ticket is already pending", false},
        {"too large before the inputs are looked at", ticket_of_size(buy(0, 6'000), 15'865),
         "mining ticket is larger than a Heartbeat block", false},
        {"largest size passes the size check", ticket_of_size(buy(3, 6'000), 15'864),
         "validating pending mining ticket: invalid Ed25519 signature length", false},
        {"repeated input", repeated, "object spends the same input more than once", false},
        {"input of a pending transaction", buy(2, 5'000), "input is already reserved by the mempool", false},
        {"budget below the minimum", buy(4, 5'000, 1, 1'000'000),
         "validating pending mining ticket: ticket budget below consensus minimum", false},
        {"no fee", buy(4, 0), "validating pending mining ticket: ticket inclusion fee must be positive", false},
        {"another", buy(4, 7'000, 2), "fee 7000", true},
    };
    for (const Case& c : cases) {
        const std::uint64_t revision = node_->mempool_revision();
        EXPECT_EQ(outcome(node_->submit_ticket(c.t)), c.expected) << c.name;
        // An admission moves the revision by exactly one and a refusal leaves it alone.
        EXPECT_EQ(node_->mempool_revision(), revision + (c.revision_moves ? 1 : 0)) << c.name;
        EXPECT_EQ(broken_invariant(*node_), "") << c.name;
    }
    // Only "admitted" and "another" got in.
    EXPECT_EQ(node_->ticket_pool().size(), 2u);
    // A transaction cannot take a ticket's input either.
    EXPECT_EQ(node_->submit_transaction(transfer(keys().miner, funds_[0].first, funds_[0].second.value,
                                                 address_of(keys().recipient), 500'000, 1'000))
                  .error()
                  .chain(),
              "input is already reserved by the mempool");
}

TEST_F(TicketPool, EvictionAtCapacity) {
    // SetUp has already opened a node with default limits; this replaces it with one that holds
    // three tickets and reads funds_ again.
    open(PoolLimits{.max_tickets = 3});
    const TicketTransaction a = buy(0, 9'000, 1), b = buy(1, 5'000, 2), c = buy(2, 5'000, 3);
    for (const auto& t : {a, b, c}) ASSERT_TRUE(node_->submit_ticket(t));
    // b and c pay the same fee, so the id breaks the tie. Which id is greater depends on the
    // hashes and has to be worked out here.
    const Hash32 greater = std::max(b.id(), c.id()), smaller = std::min(b.id(), c.id());

    // Matching the lowest rate is not enough to get in: 5'000 against the 5'000 of b and c is
    // refused.
    EXPECT_EQ(outcome(node_->submit_ticket(buy(3, 5'000, 4))),
              "ticket mempool is full of tickets paying at least as much per byte");
    EXPECT_EQ(node_->ticket_pool().size(), 3u);

    // 6'000 beats the tied 5'000, so one of the two leaves and the pool stays at three. The one
    // with the greater id goes.
    EXPECT_EQ(outcome(node_->submit_ticket(buy(4, 6'000, 5))), "fee 6000");
    EXPECT_EQ(node_->ticket_pool().size(), 3u);
    EXPECT_FALSE(node_->ticket_pool().contains(greater));
    EXPECT_TRUE(node_->ticket_pool().contains(smaller));
    EXPECT_EQ(broken_invariant(*node_), "");

    // Per byte, not absolute: a wide ticket paying more in total but less per
    // byte than every member evicts nobody.
    const TicketTransaction wide = buy_wide({5, 6, 7}, 7'000);
    // The pool now holds fees of 9'000, 6'000 and 5'000. 7'000 is more than two of them, but
    // spread over three inputs and signatures it is the lowest rate.
    EXPECT_EQ(outcome(node_->submit_ticket(wide)), "ticket mempool is full of tickets paying at least as much per byte");
    EXPECT_EQ(broken_invariant(*node_), "");
}

TEST_F(TicketPool, SelectionSkipsSpentInputsAndChangesNothing) {
    // The wide ticket pays the most in total and the least per byte.
    const TicketTransaction wide = buy_wide({0, 1, 2}, 9'000);
    // The fees differ and two are equal, so an order by fee could be told apart from the order by
    // id expected below.
    const TicketTransaction low = buy(3, 3'000, 1), equal_a = buy(4, 5'000, 2), equal_b = buy(5, 5'000, 3);
    for (const auto& t : {wide, low, equal_a, equal_b}) ASSERT_TRUE(node_->submit_ticket(t));
    const std::uint64_t revision = node_->mempool_revision();

    auto ids_of = [](const std::vector<TicketTransaction>& list) {
        std::vector<Hash32> ids;
        for (const auto& t : list) ids.push_back(t.id());
        return ids;
    };
    std::vector<Hash32> all = {wide.id(), low.id(), equal_a.id(), equal_b.id()};
    std::sort(all.begin(), all.end());
    // With no spent inputs every ticket is selected, and the result comes sorted by id whatever
    // the fees.
    EXPECT_EQ(ids_of(node_->select_tickets({})), all);

    // A ticket whose input the Ledger block spends stays out.
    std::vector<Hash32> without_low = {wide.id(), equal_a.id(), equal_b.id()};
    std::sort(without_low.begin(), without_low.end());
    // funds_[3] is the only input of `low`, so just that ticket drops out.
    EXPECT_EQ(ids_of(node_->select_tickets({funds_[3].first})), without_low);
    std::vector<Hash32> without_wide = {low.id(), equal_a.id(), equal_b.id()};
    std::sort(without_wide.begin(), without_wide.end());
    // funds_[1] is the second of the wide ticket's three inputs: one spent input is enough to
    // leave the whole ticket out.
    EXPECT_EQ(ids_of(node_->select_tickets({funds_[1].first})), without_wide);

    // Selection reads the pool only.
    EXPECT_EQ(node_->mempool_revision(), revision);
    // Tickets passed over in a selection stay pending.
    EXPECT_EQ(node_->ticket_pool().size(), 4u);
}

}  // namespace
}  // namespace ozra::app::consensus_node::test
