// The change cursor over the fixture chain: its tip state with outputs paying
// some of the wallet's change addresses, and a node whose used addresses are
// collected from the fixture's blocks.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

#include "app/wallet_commands/wallet.hpp"
#include "consensus/chain.hpp"
#include "consensus/hashing.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::app::wallet_commands {
namespace {

using consensus::ConsensusState;
using consensus::Output;
using consensus::OutPoint;

Seed seed_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return Seed(bytes.data());
}

// The state after the fixture's main chain.
const ConsensusState& fixture_tip_state() {
    // Built once, on the first call, by submitting the main blocks in order to a chain from
    // genesis; later calls return the same object, so a test that needs more outputs has to change
    // a copy. A refused block throws, so a broken fixture ends the test here and not with a
    // puzzling cursor.
    static const ConsensusState state = [] {
        const auto& f = testing::chain_fixture();
        auto chain = consensus::Chain::from_genesis();
        if (!chain) throw std::runtime_error(chain.error().to_string());
        for (const auto& block : f.main()) {
            auto submitted = chain->submit(block, std::numeric_limits<std::uint64_t>::max());
            if (!submitted) throw std::runtime_error(submitted.error().to_string());
        }
        return chain->tip();
    }();
    return state;
}

Hash32 change_address(const Wallet& wallet, std::uint32_t index) {
    return key_address(wallet.child_key(CHANGE_BRANCH, index));
}

// The fixture state with one more unspent output for each listed change index.
ConsensusState paying(const Wallet& wallet, const std::vector<std::uint32_t>& indexes) {
    ConsensusState state = fixture_tip_state();
    for (std::uint32_t index : indexes) {
        // A made-up outpoint: the id is filled with 0xee and the change index serves as output
        // index, so different indexes never collide and a repeated one replaces its own entry.
        OutPoint at;
        at.transaction_id.fill(0xee);
        at.output_index = index;
        state.utxos.insert_or_assign(at, Output{change_address(wallet, index), 1000});
    }
    return state;
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// The cursor ends one past the index handed out, so two calls give keys 0 and 1 and leave it at 1
// and then 2. The expected numbers rest on the fixture paying neither of these addresses.
TEST(FreshChangeKey, FixtureOutputsOwnNoWalletAddress) {
    const Wallet wallet{SigningKey(seed_of(3))};
    const ConsensusState& state = fixture_tip_state();
    ASSERT_GT(state.utxos.size(), 0u);
    EXPECT_EQ(wallet.change_cursor(), 0u);
    EXPECT_EQ(wallet.fresh_change_key(state), wallet.child_key(CHANGE_BRANCH, 0));
    EXPECT_EQ(wallet.change_cursor(), 1u);
    EXPECT_EQ(wallet.fresh_change_key(state), wallet.child_key(CHANGE_BRANCH, 1));
    EXPECT_EQ(wallet.change_cursor(), 2u);
}

// The search goes up from the cursor to the first index that owns no unspent output, and the
// cursor then stands one above it. When there is none below 980, the lowest free index from 0 on
// is reused and the cursor rests at 980; if all 980 own outputs, index 0 is taken. With cursor 979
// and owners 0, 1, 2 and 979, the key is 3 and the cursor becomes 980.
TEST(FreshChangeKey, CursorMovesOverOwningIndexesAndFallsBackToTheLowestFree) {
    const Wallet wallet{SigningKey(seed_of(4))};
    struct Case {
        std::string name;
        std::uint32_t cursor;
        std::vector<std::uint32_t> owning;
        std::uint32_t key;
        std::uint32_t cursor_after;
    };
    std::vector<std::uint32_t> low_and_top = {0, 1, 2, 979};
    std::vector<std::uint32_t> all = range(0, 980);
    // range leaves out its upper end, so this holds 0 to 979 and each value sits at its own
    // position: erasing position 700 removes index 700.
    std::vector<std::uint32_t> all_but_700 = range(0, 980);
    all_but_700.erase(all_but_700.begin() + 700);
    const Case cases[] = {
        {"skips owning indexes", 0, {0, 1, 3}, 2, 3},
        {"only unspent outputs count", 5, {4, 6}, 5, 6},
        {"979 owns, lowest free is 3", 979, low_and_top, 3, 980},
        {"cursor 980 takes the lowest free", 980, {0, 1}, 2, 980},
        {"cursor 980, all owning: index 0", 980, all, 0, 980},
        {"from 0 with only 700 free", 0, all_but_700, 700, 701},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsensusState state = paying(wallet, c.owning);
        // All cases share one wallet, so the cursor has to be set anew for each or it would start
        // where the last case left it.
        wallet.set_change_cursor(c.cursor);
        EXPECT_EQ(wallet.fresh_change_key(state), wallet.child_key(CHANGE_BRANCH, c.key));
        EXPECT_EQ(wallet.change_cursor(), c.cursor_after);
    }
}

// A locked node as the cursor sees it: addresses on the active chain,
// collected from the fixture's blocks as the node's used-address index does,
// plus pending transactions and tickets.
struct FixtureNode {
    std::set<Hash32> confirmed;
    std::vector<consensus::Transaction> transactions;
    std::vector<consensus::TicketTransaction> tickets;
    mutable int queries = 0;

    // Miners and ticket owners appear in blocks as public keys and are turned into addresses
    // first, so that they compare with the other entries, which are addresses already. Ticket
    // change and the sidecar are optional and skipped when absent.
    FixtureNode() {
        for (const auto& block : testing::chain_fixture().main()) {
            confirmed.insert(consensus::key_address(block.header.miner_public_key));
            for (const auto& share : block.header.reward_split) confirmed.insert(share.address);
            for (const auto& ticket : block.tickets) {
                confirmed.insert(consensus::key_address(ticket.mining_public_key));
                if (ticket.change) confirmed.insert(ticket.change->owner);
            }
            if (block.sidecar)
                for (const auto& tx : block.sidecar->transactions)
                    for (const auto& output : tx.outputs) confirmed.insert(output.owner);
        }
    }

    std::vector<consensus::Transaction> pending_transactions() const { return transactions; }
    std::vector<consensus::TicketTransaction> pending_tickets() const { return tickets; }
    bool address_used(const Hash32& address) {
        ++queries;
        return confirmed.contains(address);
    }
};

// The cursor first drops over free indexes until the one just below it is taken, or to 0, and then
// climbs over taken ones from there. In the second case 9 is taken, so it stays at 10, and 10 to
// 14 being taken lifts it to 15. In the last case nothing below 10 is taken, so it falls to 0 and
// the taken 20 plays no part.
TEST(SyncChangeCursor, MovesToJustAboveTheHighestTakenIndexBelowIt) {
    const Wallet wallet{SigningKey(seed_of(5))};
    const FixtureNode chain_only;
    // Shows that the blocks did supply addresses, so the cases run beside foreign used addresses
    // and not on an empty set.
    ASSERT_GT(chain_only.confirmed.size(), 1u);

    struct Case {
        std::string name;
        std::uint32_t cursor;
        std::vector<std::uint32_t> on_chain, in_transactions, in_ticket_change;
        std::uint32_t cursor_after;
    };
    const Case cases[] = {
        {"0-4 on chain, 5-9 free", 10, {0, 1, 2, 3, 4}, {}, {}, 5},
        {"9-14 taken by chain and pools", 10, {9, 12, 13}, {10, 14}, {11}, 15},
        {"nothing taken", 10, {}, {}, {}, 0},
        {"cursor 0 stays without taken 0", 0, {1, 2}, {}, {}, 0},
        {"cursor 0 moves over taken 0, 1", 0, {0, 1, 3}, {}, {}, 2},
        {"980 with 979 taken stays", 980, {979}, {}, {}, 980},
        {"980 with 979 free falls back", 980, {500, 501, 502}, {}, {}, 503},
        {"above 980 counts as 980", 1200, {978}, {}, {}, 979},
        {"run of taken up to the limit", 10, range(3, 980), {}, {}, 980},
        {"taken above the cursor alone", 10, {20}, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case keeps the addresses and pending entries of one case out of the
        // next.
        FixtureNode node = chain_only;
        for (std::uint32_t i : c.on_chain) node.confirmed.insert(change_address(wallet, i));
        for (std::uint32_t i : c.in_transactions) {
            consensus::Transaction tx;
            // Only the outputs are filled in: an index counts as taken through the owner of a
            // pending output, and the same holds for ticket change below.
            tx.outputs.push_back(Output{change_address(wallet, i), 5});
            node.transactions.push_back(tx);
        }
        for (std::uint32_t i : c.in_ticket_change) {
            consensus::TicketTransaction ticket;
            ticket.change = Output{change_address(wallet, i), 7};
            node.tickets.push_back(ticket);
        }
        wallet.set_change_cursor(c.cursor);
        wallet.sync_change_cursor(node);
        EXPECT_EQ(wallet.change_cursor(), c.cursor_after);
    }
}

TEST(SyncChangeCursor, ThenFreshKeysAreHandedOutAgain) {
    // Keys handed out by builds that never reached the chain or the pools
    // come back after a sync.
    const Wallet wallet{SigningKey(seed_of(6))};
    const ConsensusState& state = fixture_tip_state();
    // Three keys bring the cursor to 3, but only index 0 is then marked as used. The sync drops
    // over the free 2 and 1 and stops at 1, so key 1 is handed out a second time.
    for (int i = 0; i < 3; ++i) wallet.fresh_change_key(state);
    EXPECT_EQ(wallet.change_cursor(), 3u);
    FixtureNode node;
    node.confirmed.insert(change_address(wallet, 0));
    wallet.sync_change_cursor(node);
    EXPECT_EQ(wallet.change_cursor(), 1u);
    EXPECT_EQ(wallet.fresh_change_key(state), wallet.child_key(CHANGE_BRANCH, 1));
}

}  // namespace
}  // namespace ozra::app::wallet_commands
