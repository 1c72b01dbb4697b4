#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "consensus/hashing.hpp"
#include "consensus_node/pool_fixture.hpp"

namespace ozra::app::consensus_node::test {
namespace {

using consensus::OutPoint;
using consensus::Output;
using consensus::Transaction;

// Appends bytes to the first signature: the size grows byte by byte while
// the transaction stays well formed (its signature no longer verifies).
Transaction padded(Transaction tx, std::size_t bytes) {
    auto& witness = std::get<consensus::Witness::Key>(tx.inputs[0].witness.value);
    witness.signature.resize(witness.signature.size() + bytes, 0);
    return tx;
}

Transaction of_size(Transaction tx, std::uint64_t size) {
    const std::uint64_t base = tx.canonical(true).size();
    EXPECT_LE(base, size);
    return padded(std::move(tx), size - base);
}

class TransactionPool : public FundedPool {
protected:
    Transaction pay(std::size_t funding, std::uint64_t fee, std::size_t extra_outputs = 0, std::uint64_t amount = 500'000) {
        return transfer(keys().miner, funds_[funding].first, funds_[funding].second.value,
                        address_of(keys().recipient), amount, fee, extra_outputs);
    }
    void expect_consistent() { EXPECT_EQ(broken_invariant(*node_), ""); }
};

TEST_F(TransactionPool, AdmissionChecksInOrder) {
    const Transaction first = pay(0, 1'000);
    Transaction doubled = pay(1, 1'000);
    doubled.inputs.push_back(doubled.inputs[0]);
    Transaction doubled_reserved = pay(1, 1'000);
    doubled_reserved.inputs = {first.inputs[0], first.inputs[0]};
    Transaction same_input = pay(0, 2'000);
    Transaction chained = transfer(keys().recipient, OutPoint{consensus::transaction_id(first), 0}, 500'000,
                                   address_of(keys().miner), 100'000, 1'000);
    Transaction bad_signature = pay(3, 1'000);
    std::get<consensus::Witness::Key>(bad_signature.inputs[0].witness.value).signature[5] ^= 1;

    struct Case {
        const char* name;
        Transaction tx;
        std::string expected;
        bool revision_moves;
    };
    const std::vector<Case> cases = {
        {"admitted", first, "fee 1000", true},
        {"again", first, "Ledger transaction is already pending", false},
        {"repeated input", doubled, "object spends the same input more than once", false},
        // Each outpoint is checked for repetition, then for reservation.
        {"repeated reserved input", doubled_reserved, "input is already reserved by the mempool", false},
        {"reserved input", same_input, "input is already reserved by the mempool", false},
        {"too large before the inputs are looked at", of_size(same_input, 523'769),
         "Ledger transaction is larger than a Ledger block", false},
        {"no fee", pay(2, 0), "Ledger transaction fee is below the relay minimum of 1 units", false},
        {"output of a pending transaction", chained, "validating pending Ledger transaction: missing Ledger input", false},
        {"bad signature", bad_signature, "validating pending Ledger transaction: invalid Ed25519 signature", false},
        {"second input of the miner", pay(2, 1'000), "fee 1000", true},
    };
    for (const Case& c : cases) {
        const std::uint64_t revision = node_->mempool_revision();
        EXPECT_EQ(outcome(node_->submit_transaction(c.tx)), c.expected) << c.name;
        EXPECT_EQ(node_->mempool_revision(), revision + (c.revision_moves ? 1 : 0)) << c.name;
        expect_consistent();
    }
    EXPECT_EQ(node_->transaction_pool().size(), 2u);
}

TEST_F(TransactionPool, SizeAndRelayMinimumBoundaries) {
    // The size check passes at the limit, so the next check speaks.
    EXPECT_EQ(outcome(node_->submit_transaction(of_size(pay(0, 1'000), 523'768))),
              "validating pending Ledger transaction: invalid Ed25519 signature length");
    EXPECT_EQ(outcome(node_->submit_transaction(of_size(pay(0, 1'000), 523'769))),
              "Ledger transaction is larger than a Ledger block");
    // The cheap fee check comes before any signature work.
    struct Case {
        std::uint64_t size;
        std::uint64_t fee;
        std::string expected;
    };
    const Case cases[] = {
        {1'000, 0, "Ledger transaction fee is below the relay minimum of 1 units"},
        {1'000, 1, "validating pending Ledger transaction: invalid Ed25519 signature length"},
        {1'001, 1, "Ledger transaction fee is below the relay minimum of 2 units"},
        {1'001, 2, "validating pending Ledger transaction: invalid Ed25519 signature length"},
        {2'001, 2, "Ledger transaction fee is below the relay minimum of 3 units"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(node_->submit_transaction(of_size(pay(1, c.fee), c.size))), c.expected)
            << c.size << " bytes, fee " << c.fee;
    }
    // A real transaction near the largest size is admitted.
    Transaction large = pay(2, 600, 13'000);
    const std::uint64_t size = large.canonical(true).size();
    ASSERT_GT(size, 520'000u);
    EXPECT_EQ(outcome(node_->submit_transaction(large)), "fee 600");
    EXPECT_EQ(node_->transactions().bytes(), size);
    expect_consistent();
}

TEST_F(TransactionPool, EvictionByFeePerByteAtTheEntryLimit) {
    open(PoolLimits{.max_transactions = 3});
    // Same shape, so the same size: fee per byte follows the fee.
    const Transaction a = pay(0, 2'000), b = pay(1, 1'000), c = pay(2, 1'000);
    for (const Transaction& tx : {a, b, c}) ASSERT_TRUE(node_->submit_transaction(tx));
    const Hash32 b_id = consensus::transaction_id(b), c_id = consensus::transaction_id(c);
    const Hash32 greater = std::max(b_id, c_id), smaller = std::min(b_id, c_id);

    // Paying the same per byte as the cheapest: nobody leaves.
    EXPECT_EQ(outcome(node_->submit_transaction(pay(3, 1'000))),
              "Ledger transaction mempool is full of transactions paying at least as much per byte");
    EXPECT_EQ(node_->transaction_pool().size(), 3u);

    // Paying more: exactly one of the two cheapest leaves, the greater id.
    const std::uint64_t revision = node_->mempool_revision();
    EXPECT_EQ(outcome(node_->submit_transaction(pay(4, 1'500))), "fee 1500");
    EXPECT_EQ(node_->mempool_revision(), revision + 1);
    EXPECT_EQ(node_->transaction_pool().size(), 3u);
    EXPECT_FALSE(node_->transaction_pool().contains(greater));
    EXPECT_TRUE(node_->transaction_pool().contains(smaller));
    expect_consistent();
    // The evicted transaction's input is free again.
    const Transaction& evicted = greater == b_id ? b : c;
    const std::size_t evicted_funding = greater == b_id ? 1 : 2;
    EXPECT_FALSE(node_->reserved_inputs().contains(evicted.inputs[0].previous_output));
    EXPECT_EQ(outcome(node_->submit_transaction(pay(evicted_funding, 3'000))), "fee 3000");
    EXPECT_FALSE(node_->transaction_pool().contains(smaller));
    expect_consistent();
}

TEST_F(TransactionPool, EvictionFreesBytesCheapestFirst) {
    const std::uint64_t small = pay(0, 1'000).canonical(true).size();
    // Room for three small transactions only.
    open(PoolLimits{.max_transaction_pool_bytes = 3 * small + 10});
    ASSERT_TRUE(node_->submit_transaction(pay(0, 3'000)));
    ASSERT_TRUE(node_->submit_transaction(pay(1, 1'000)));
    ASSERT_TRUE(node_->submit_transaction(pay(2, 2'000)));
    // Two small ones must go for a newcomer of twice the size; both pay less per byte.
    const Transaction big = pay(3, 9'000, (small + 10) / 40);
    const std::uint64_t big_size = big.canonical(true).size();
    ASSERT_GT(big_size, small + 10);
    ASSERT_LE(big_size, 2 * small + 10);
    EXPECT_EQ(outcome(node_->submit_transaction(big)), "fee 9000");
    EXPECT_EQ(node_->transaction_pool().size(), 2u);
    EXPECT_TRUE(node_->transaction_pool().contains(consensus::transaction_id(pay(0, 3'000))));
    expect_consistent();
    // A newcomer that would need the better-paying member gone is refused, and nothing leaves.
    EXPECT_EQ(outcome(node_->submit_transaction(pay(4, 2'500, (small + 10) / 40))),
              "Ledger transaction mempool is full of transactions paying at least as much per byte");
    EXPECT_EQ(node_->transaction_pool().size(), 2u);
    expect_consistent();
}

TEST(Eviction, RuleOnSyntheticEntries) {
    const auto id = [](std::uint8_t n) {
        Hash32 h{};
        h[0] = n;
        return h;
    };
    // Inserted in no particular order; ranked cheapest first, greater id first.
    const FeeRanking ranking{{id(4), {30, 100}}, {id(1), {10, 100}}, {id(3), {5, 100}},
                             {id(2), {10, 100}}, {id(5), {0, 1}},    {id(6), {20, 100}}};
    std::vector<Hash32> order;
    auto all = evictions_for(ranking, EntryFee{20, 100}, [&](const Hash32& h) {
        order.push_back(h);
        return false;
    });
    EXPECT_FALSE(all);
    // Only members strictly cheaper than the newcomer: id 6 pays the same per byte.
    EXPECT_EQ(order, (std::vector<Hash32>{id(5), id(3), id(2), id(1)}));
    // Exactly as many as needed.
    int removed = 0;
    auto two = evictions_for(ranking, EntryFee{20, 100}, [&](const Hash32&) { return ++removed == 2; });
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<Hash32>{id(5), id(3)}));
    // Fee per byte, not fee: 10 over 100 bytes is cheaper than 3 over 20 bytes.
    const FeeRanking sizes{{id(1), {10, 100}}, {id(2), {3, 20}}};
    EXPECT_EQ(evictions_for(sizes, EntryFee{1, 1}, [](const Hash32&) { return true; }), std::vector<Hash32>{id(1)});
    // A newcomer paying nothing evicts nobody.
    EXPECT_FALSE(evictions_for(ranking, EntryFee{0, 100}, [](const Hash32&) { return true; }));
    // Products beyond 64 bits compare exactly.
    const std::uint64_t big = 0xFFFF'FFFF'FFFF'FFFFULL;
    EXPECT_TRUE(pays_less_per_byte(EntryFee{big - 1, big}, EntryFee{big, big}));
    EXPECT_FALSE(pays_less_per_byte(EntryFee{big, big}, EntryFee{big - 1, big - 1}));
    EXPECT_FALSE(pays_less_per_byte(EntryFee{big - 1, big - 1}, EntryFee{big, big}));
}

}  // namespace
}  // namespace ozra::app::consensus_node::test
