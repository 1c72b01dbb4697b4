/*
 * Checks the index from addresses to the pending transactions and tickets that touch them. Each
 * test fills a Pools, hands its two maps to refresh() with a mempool revision, and only then
 * queries, because answers come from the last build and not from the maps. For plain transactions
 * the expected lists come from scanned_spenders, a direct walk over the same pool, so index and
 * scan must agree on both content and order.
 */
#include "app/public_api/pending_spenders.hpp"

#include <gtest/gtest.h>

#include <set>

#include "consensus/hashing.hpp"
#include "support/filled.hpp"

namespace ozra::app::public_api {
namespace {

using namespace consensus;

using ozra::test::filled;

// The key number decides the address and the spent number the outpoint, so key_input(1, 10) and
// key_input(1, 11) spend two different outputs of one address. The signature stays at its default.
Input key_input(std::uint8_t key, std::uint8_t spent) {
    return Input{OutPoint{filled(spent), 0}, Condition{KeyRef{0, filled(key)}}, Witness{Witness::Key{}}};
}

// Everything in the condition but the recipient is fixed, so htlc_input(1, 0) and htlc_input(1,
// 15) have the same address although they spend different outputs.
Input htlc_input(std::uint8_t recipient, std::uint8_t spent) {
    HtlcCondition htlc{filled(0x77), KeyRef{0, filled(recipient)}, KeyRef{0, filled(0x99)}, 50};
    return Input{OutPoint{filled(spent), 1}, Condition{htlc}, Witness{Witness::HtlcClaim{filled(0x55), {}}}};
}

// The scan the index replaces: every input of every pending transaction.
std::vector<Hash32> scanned_spenders(const std::map<Hash32, Transaction>& pool, const std::set<Hash32>& addresses) {
    std::vector<Hash32> out;
    // The map runs in ascending id order, which makes the result sorted without a further step.
    for (const auto& [id, tx] : pool) {
        for (const Input& input : tx.inputs) {
            if (addresses.contains(input.condition.address())) {
                out.push_back(id);
                // One matching input is enough; going on would list a transaction once per
                // matching input, as with two spends from the same address.
                break;
            }
        }
    }
    return out;
}

struct Pools {
    std::map<Hash32, Transaction> transactions;
    std::map<Hash32, TicketTransaction> tickets;

    Hash32 add(Transaction tx) {
        // The id has to be taken before the next line moves the transaction away.
        const Hash32 id = transaction_id(tx);
        transactions.emplace(id, std::move(tx));
        return id;
    }
};

TEST(PendingSpenderIndex, ListsTheSpendersOfAnAddressInIdOrderOnce) {
    Pools pools;
    const Hash32 a = key_address(filled(1));
    const Hash32 b = key_address(filled(2));
    const Hash32 htlc_address = htlc_input(1, 0).condition.address();
    // Spends twice from a; spends from a and b; pays a only; spends an HTLC output.
    const Hash32 twice = pools.add(Transaction{3, {key_input(1, 10), key_input(1, 11)}, {Output{b, 5}}});
    const Hash32 both = pools.add(Transaction{3, {key_input(2, 12), key_input(1, 13)}, {}});
    const Hash32 pays = pools.add(Transaction{3, {key_input(3, 14)}, {Output{a, 9}}});
    const Hash32 claim = pools.add(Transaction{4, {htlc_input(1, 15)}, {Output{a, 1}}});

    PendingSpenderIndex index;
    EXPECT_TRUE(index.refresh(7, pools.transactions, pools.tickets));
    const std::vector<Hash32> expected_a = scanned_spenders(pools.transactions, {a});
    // Guards the comparison below: the scan must find the double spender and the one spending from
    // both addresses, but not the two that merely pay a.
    ASSERT_EQ(expected_a.size(), 2u);
    const auto spending_a = index.transactions_spending(a);
    EXPECT_EQ(std::vector<Hash32>(spending_a.begin(), spending_a.end()), expected_a);
    EXPECT_TRUE(std::is_sorted(spending_a.begin(), spending_a.end()));
    // The HTLC claim is found by the condition's address, not its recipient key's.
    const auto spending_htlc = index.transactions_spending(htlc_address);
    EXPECT_EQ(std::vector<Hash32>(spending_htlc.begin(), spending_htlc.end()), std::vector<Hash32>{claim});
    EXPECT_TRUE(index.transactions_spending(filled(0xee)).empty());

    // Several addresses, a repeated one among them: each id once, ascending.
    const Hash32 ab[] = {a, b, a};
    // With false only spenders count, so the transactions paying a stay out. The one that spends
    // from both a and b is reached through each address and still appears once.
    const std::vector<Hash32> spend_ab = index.transactions_touching(ab, false);
    EXPECT_EQ(spend_ab, scanned_spenders(pools.transactions, {a, b}));
    EXPECT_EQ(std::set<Hash32>(spend_ab.begin(), spend_ab.end()), (std::set<Hash32>{twice, both}));
    // With payees: the transfer that only pays a joins, and so does `twice`, which pays b.
    const Hash32 just_a[] = {a};
    const std::vector<Hash32> touching_a = index.transactions_touching(just_a, true);
    // Two of the four qualify by spending from a, the other two by an output to a. The set drops
    // the order, which the next line checks.
    EXPECT_EQ(std::set<Hash32>(touching_a.begin(), touching_a.end()), (std::set<Hash32>{twice, both, pays, claim}));
    EXPECT_TRUE(std::is_sorted(touching_a.begin(), touching_a.end()));
}

TEST(PendingSpenderIndex, RebuildsOnlyWhenTheMempoolRevisionMoves) {
    Pools pools;
    const Hash32 a = key_address(filled(1));
    const Hash32 first = pools.add(Transaction{3, {key_input(1, 10)}, {}});
    PendingSpenderIndex index;
    ASSERT_TRUE(index.refresh(1, pools.transactions, pools.tickets));
    // Put into the pool without a new revision, so the next refresh must report false and the
    // index must still list one spender.
    const Hash32 second = pools.add(Transaction{3, {key_input(1, 11)}, {}});
    // Same revision: the index stands as built (the node bumps the revision with every change).
    EXPECT_FALSE(index.refresh(1, pools.transactions, pools.tickets));
    EXPECT_EQ(index.transactions_spending(a).size(), 1u);
    EXPECT_TRUE(index.refresh(2, pools.transactions, pools.tickets));
    const auto both = index.transactions_spending(a);
    EXPECT_EQ(std::set<Hash32>(both.begin(), both.end()), (std::set<Hash32>{first, second}));
    // A removal is seen the same way as an addition: the rebuild for revision 3 must drop the
    // erased id.
    pools.transactions.erase(first);
    ASSERT_TRUE(index.refresh(3, pools.transactions, pools.tickets));
    const auto left = index.transactions_spending(a);
    EXPECT_EQ(std::vector<Hash32>(left.begin(), left.end()), std::vector<Hash32>{second});
    EXPECT_EQ(index.revision(), 3u);
}

TEST(PendingSpenderIndex, TicketsByTheAddressesOfTheirInputKeys) {
    Pools pools;
    TicketTransaction one;
    one.inputs = {TicketInput{OutPoint{filled(20), 0}, filled(4), {}}, TicketInput{OutPoint{filled(21), 0}, filled(5), {}}};
    one.budget = 100;
    TicketTransaction other = one;
    // A different input gives this ticket an id of its own, so both fit in the map and the lookup
    // has something to leave out.
    other.inputs = {TicketInput{OutPoint{filled(22), 0}, filled(6), {}}};
    pools.tickets.emplace(one.id(), one);
    pools.tickets.emplace(other.id(), other);
    PendingSpenderIndex index;
    // Revision 0 is a real revision: a fresh index must build for it and not take it as already
    // covered, or the lookup below would find nothing.
    index.refresh(0, pools.transactions, pools.tickets);
    // Key 5 belongs to the second input of the first ticket, so inputs after the first must be
    // indexed too.
    const Hash32 later_key[] = {key_address(filled(5))};
    EXPECT_EQ(index.tickets_spending(later_key), std::vector<Hash32>{one.id()});
    // The bare key instead of the address derived from it must match nothing.
    const Hash32 none[] = {filled(5)};
    EXPECT_TRUE(index.tickets_spending(none).empty());
}

}  // namespace
}  // namespace ozra::app::public_api
