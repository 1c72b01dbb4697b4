/*
 * Runs whole blocks through transition and checks the state and payout breakdown it returns, or
 * the error it refuses with. A Chainlet supplies the parent state, keys and coins; a test adjusts
 * that state, completes the block body, seals it and hands both to transition. Expected output IDs
 * are recomputed from the parent hash, the height and the breakdown, so the created coins are
 * looked up by the exact outpoint. Accepted blocks are also checked for balance, apart from the
 * short timestamp test: coins plus unreleased ticket budgets must equal the minted supply.
 */
#include "consensus/transition.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "consensus/encoding.hpp"
#include "consensus/lottery/chainlet.hpp"
#include "consensus/outcome_text.hpp"
#include "consensus/pow.hpp"
#include "consensus/transition_payouts.hpp"

namespace ozra::consensus {
namespace {

using namespace lottery_test;

// A failed ASSERT returns from this helper only, so the calling test carries on with its next
// statement. The assertion on the total must come first, because the comparison below dereferences
// it.
void expect_balanced(const ConsensusState& state) {
    const auto total = state.monetary_total();
    ASSERT_TRUE(total) << total.error().to_string();
    EXPECT_EQ(*total, state.minted);
    EXPECT_LE(state.minted, MAX_MONEY);
}

// With no tickets and no sidecar there is nothing to pay, so the breakdown stays at its defaults
// and the coins, supply and Ledger fields carry over. Height, timestamp, target, accumulated work
// and the timestamp list still advance.
TEST(Transition, EmptyBlockChangesOnlyTheHeaderFields) {
    Chainlet c(500);
    c.state.work = BigUint(1234);
    const HeartbeatBlock block = c.block();
    auto result = transition(c.state, block);
    ASSERT_TRUE(result) << message_of(result.error());
    const ConsensusState& next = result->state;
    EXPECT_EQ(result->breakdown, PayoutBreakdown{});
    EXPECT_EQ(next.utxos, c.state.utxos);
    EXPECT_EQ(next.minted, c.state.minted);
    EXPECT_EQ(next.ledger_anchor, c.state.ledger_anchor);
    EXPECT_EQ(next.ledger_blocks, c.state.ledger_blocks);
    EXPECT_EQ(next.height, 501u);
    EXPECT_EQ(next.block_timestamp, block.header.timestamp);
    EXPECT_EQ(next.target, block.header.target);
    EXPECT_EQ(next.work, BigUint(1234) + *block_work(block.header.target));
    EXPECT_EQ(next.recent_timestamps.size(), KEPT_TIMESTAMPS);
    EXPECT_EQ(next.recent_timestamps.back(), block.header.timestamp);
    // The new first entry is the parent's second: the list was already full, so appending one
    // timestamp pushed out the oldest.
    EXPECT_EQ(next.recent_timestamps.front(), c.state.recent_timestamps[1]);
    // The block hash and the window are apply_block's to record.
    EXPECT_EQ(next.block_hash, c.state.block_hash);
    EXPECT_EQ(next.recent_heartbeats, c.state.recent_heartbeats);
    expect_balanced(next);
}

// Two parent timestamps become three, because nothing is dropped while the list is below its
// limit.
TEST(Transition, TimestampsGrowUpToElevenThenDropTheOldest) {
    Chainlet c(500);
    c.state.recent_timestamps = {10, 20};
    HeartbeatBlock block = c.block();
    auto result = transition(c.state, block);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state.recent_timestamps, (std::vector<std::uint64_t>{10, 20, block.header.timestamp}));
}

// The first three numbers set up the parent and the transaction; the last three are the amounts
// expected in the breakdown.
struct LedgerCase {
    const char* name;
    std::uint64_t fee;
    std::uint64_t ledger_blocks;
    std::uint64_t minted;  // 0: as the coins and the ticket make it
    std::uint64_t subsidy;
    std::uint64_t winner_fees;
    std::uint64_t miner_fees;
};

// Fees are halved with the odd unit going to the winner: 7 becomes 4 and 3, and 1 becomes 1 and 0.
// The subsidy depends on the parent's counters, so the rows walk them through the halvings to the
// end of the schedule, where the last 12,345 are minted, and on to a full supply that mints
// nothing.
TEST(Transition, LedgerStageSplitsFeesMintsAndSettles) {
    constexpr std::uint64_t rest_at_end = MAX_MONEY - 12'345;
    const LedgerCase cases[] = {
        {"fees of 7", 7, 0, 0, 5'000'000'000, 4, 3},
        {"no fee", 0, 0, 0, 5'000'000'000, 0, 0},
        {"fees of 1", 1, 5, 0, 5'000'000'000, 1, 0},
        {"last block before the first halving", 10, 420'767, 0, 5'000'000'000, 5, 5},
        {"first halving", 10, 420'768, 0, 2'500'000'000, 5, 5},
        {"last halving", 3, 13'885'343, 0, 1, 2, 1},
        {"end of the schedule takes the rest", 2, 13'885'344, rest_at_end, 12'345, 1, 1},
        {"all money minted", 9, 13'885'345, MAX_MONEY, 0, 5, 4},
    };
    for (const LedgerCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        Chainlet c(500);
        c.state.ledger_blocks = lc.ledger_blocks;
        const TrackedTicket ticket = c.add_drawing_ticket(499, 0x70);
        // This comes after the ticket is added, because the ticket's unreleased budget is part of
        // the total that minted has to match.
        if (lc.minted != 0) c.set_minted(lc.minted);
        const Winner winner = c.winner_of(ticket, 499);
        HeartbeatBlock block = c.block();
        block.sidecar = c.sidecar_for(winner, {c.alice_pays(lc.fee)});
        Chainlet::seal(block);

        auto result = transition(c.state, block);
        ASSERT_TRUE(result) << message_of(result.error());
        const PayoutBreakdown& b = result->breakdown;
        EXPECT_EQ(b.ledger_subsidy, lc.subsidy);
        EXPECT_EQ(b.winner_transaction_fees, lc.winner_fees);
        EXPECT_EQ(b.miner_transaction_fees, lc.miner_fees);
        EXPECT_EQ(b.ticket_inclusion_fees, 0u);
        EXPECT_EQ(b.ticket_expenditure, 100'000u);  // 1,000,000 over 10 blocks
        const ConsensusState& next = result->state;
        EXPECT_EQ(next.minted, c.state.minted + lc.subsidy);
        EXPECT_EQ(next.ledger_blocks, lc.ledger_blocks + 1);
        EXPECT_EQ(next.ledger_anchor, Hash32{});  // apply_block sets it to the block hash
        EXPECT_FALSE(next.utxos.contains(Chainlet::alice_coin()));
        const Transaction& tx = block.sidecar->transactions[0];
        EXPECT_EQ(next.utxos.find(OutPoint{transaction_id(tx), 0})->value, Chainlet::COIN_VALUE - lc.fee);

        // The settlement ID commits to the Ledger amounts only. The two ticket fields are zeroed
        // in a copy before hashing; with the 100,000 of expenditure left in, the ID would differ
        // and neither output would be found.
        PayoutBreakdown settled = b;
        settled.ticket_inclusion_fees = 0;
        settled.ticket_expenditure = 0;
        const Hash32 settlement = ledger_settlement_id(c.state.block_hash, 501, block.sidecar->header.hash(),
                                                       ticket.id, c.miner.public_key(), settled);
        const Hash32 winner_address = key_address(c.winner_key.public_key());
        const Output* subsidy = next.utxos.find(OutPoint{settlement, 0});
        const Output* fees = next.utxos.find(OutPoint{settlement, 1});
        // Index 0 belongs to the subsidy and index 1 to the fees, and a zero amount creates no
        // output. Once all money is minted, the fees therefore still sit at index 1 with nothing
        // at index 0.
        EXPECT_EQ(subsidy != nullptr, lc.subsidy != 0);
        if (subsidy) {
            EXPECT_EQ(*subsidy, (Output{winner_address, lc.subsidy}));
        }
        EXPECT_EQ(fees != nullptr, lc.winner_fees != 0);
        if (fees) {
            EXPECT_EQ(*fees, (Output{winner_address, lc.winner_fees}));
        }

        const Hash32 payout = heartbeat_payout_id(c.state.block_hash, 501, c.miner.public_key(), {},
                                                  block.sidecar->header.hash(), b);
        // With an empty reward split the miner's output has index 0. It joins the miner's part of
        // the transaction fees with the ticket expenditure: for fees of 7 that is 3 + 100,000.
        EXPECT_EQ(*next.utxos.find(OutPoint{payout, 0}), (Output{address_of(c.miner), lc.miner_fees + 100'000}));
        expect_balanced(next);
    }
}

// A winner drawn at 498 reaches its deadline in block 501. A sidecar built without a signature and
// without transactions is then accepted and still mints the full subsidy, but leaving the sidecar
// out makes the block invalid.
TEST(Transition, DeadlineFallbackMintsForTheMandatoryWinner) {
    Chainlet c(500);
    const TrackedTicket ticket = c.add_drawing_ticket(498, 0x70);
    HeartbeatBlock block = c.block();
    block.sidecar = c.sidecar_for(c.winner_of(ticket, 498), {}, /*sign=*/false);
    Chainlet::seal(block);
    auto result = transition(c.state, block);
    ASSERT_TRUE(result) << message_of(result.error());
    EXPECT_EQ(result->breakdown.ledger_subsidy, 5'000'000'000u);
    EXPECT_EQ(result->breakdown.winner_transaction_fees, 0u);
    // The winning ticket pays its last amount in this block and leaves.
    EXPECT_EQ(result->breakdown.ticket_expenditure, 100'000u);
    EXPECT_FALSE(result->state.tracked_tickets.contains(ticket.id));
    expect_balanced(result->state);

    block.sidecar.reset();
    // The body has changed, so the header is sealed again before the second attempt.
    Chainlet::seal(block);
    auto missing = transition(c.state, block);
    ASSERT_FALSE(missing);
    EXPECT_EQ(message_of(missing.error()), "deadline winner requires a sidecar");
}

// A ticket spends its coin on budget and inclusion fee and returns the change at index 0 under its
// own ID. It is tracked from the including block's height, 501, and the Heartbeat payout collects
// its fee together with its first release, 25 + 100,000.
TEST(Transition, TicketsAreIncludedAndPayTheHeartbeat) {
    Chainlet c(500);
    c.set_minted(MAX_MONEY);  // nothing left to mint: the minimum budget is 1,000,000
    const std::vector<RewardShare> split{{id_of(0x01), 2'500}};
    HeartbeatBlock block = c.block();
    block.header.reward_split = split;
    block.tickets.push_back(Chainlet::ticket(c.alice, Chainlet::alice_coin(), Chainlet::COIN_VALUE, 1'000'000, 1, 25));
    Chainlet::seal(block);

    auto result = transition(c.state, block);
    ASSERT_TRUE(result) << message_of(result.error());
    const ConsensusState& next = result->state;
    const PayoutBreakdown& b = result->breakdown;
    EXPECT_EQ(b.ticket_inclusion_fees, 25u);
    EXPECT_EQ(b.ticket_expenditure, 100'000u);  // the new ticket releases its first amount now
    const Hash32 id = block.tickets[0].id();
    EXPECT_EQ(*next.tracked_tickets.find(id),
              (TrackedTicket{id, c.alice.public_key(), filled(0x61), 501, 1'000'000, 1}));
    EXPECT_FALSE(next.utxos.contains(Chainlet::alice_coin()));
    EXPECT_EQ(*next.utxos.find(OutPoint{id, 0}),
              (Output{address_of(c.alice), Chainlet::COIN_VALUE - 1'000'000 - 25}));

    const Hash32 payout = heartbeat_payout_id(c.state.block_hash, 501, c.miner.public_key(), split, std::nullopt, b);
    // 100,025 split a quarter to the share, the rest to the miner.
    EXPECT_EQ(*next.utxos.find(OutPoint{payout, 0}), (Output{id_of(0x01), 25'006}));
    // The share rounds down from 25,006.25, and the miner's output follows at index 1, the length
    // of the split.
    EXPECT_EQ(*next.utxos.find(OutPoint{payout, 1}), (Output{address_of(c.miner), 75'019}));
    expect_balanced(next);
}

// Follows one ticket through a chain of real transitions, each using the previous result as its
// parent. Included at 100 with duration 1, it pays in that block and the nine after it, and the
// tenth payment at 109 also removes it from the tracked set.
TEST(Transition, TicketLifeOverTenBlocks) {
    Chainlet c(99);
    c.set_minted(MAX_MONEY);
    HeartbeatBlock block = c.block();
    block.tickets.push_back(Chainlet::ticket(c.bob, Chainlet::bob_coin(), Chainlet::COIN_VALUE, 1'220'705, 1, 1));
    Chainlet::seal(block);
    const Hash32 id = block.tickets[0].id();
    ConsensusState state = c.state;
    for (std::uint64_t h = 100; h <= 109; ++h) {
        auto result = transition(state, block);
        ASSERT_TRUE(result) << h << ": " << message_of(result.error());
        EXPECT_EQ(result->breakdown.ticket_expenditure, h < 105 ? 122'071u : 122'070u) << h;
        EXPECT_EQ(result->state.tracked_tickets.contains(id), h < 109) << h;
        expect_balanced(result->state);
        state = std::move(result->state);
        // transition leaves block_hash as it was in the parent, so the test sets a new one for
        // each height; the next block's payout ID is derived from it.
        state.block_hash = id_of(0xB6, static_cast<std::uint8_t>(h));
        // Later blocks are assembled by hand, because the Chainlet's own state stays at height 99.
        block = HeartbeatBlock{};
        block.header.height = h + 1;
        block.header.miner_public_key = c.miner.public_key();
        block.header.target = POW_LIMIT;
        block.header.timestamp = 1'800'000'000 + h * 60;
        Chainlet::seal(block);
    }
}

// Starts from a full set of tracked tickets and adds one more. The block is refused unless an old
// ticket makes its last payment in the same block, which shows that finished tickets free their
// place before the cap is applied.
TEST(Transition, TrackedTicketCap) {
    for (const bool one_finishes : {false, true}) {
        SCOPED_TRACE(one_finishes ? "one finishes" : "none finishes");
        Chainlet c(500);
        // The window was recorded under an older anchor, so none of these tickets draws.
        c.state.ledger_anchor = filled(0xA9);
        for (std::uint32_t i = 0; i < MAX_TRACKED_TICKETS; ++i) {
            Hash32 id = id_of(0x90);
            // The index is spread over two bytes so that the IDs stay distinct beyond 256 tickets;
            // a repeated ID would replace an entry and leave the set short of the cap.
            id[1] = static_cast<std::uint8_t>(i >> 8);
            id[2] = static_cast<std::uint8_t>(i);
            // Age 9 with duration 1 finishes at height 501.
            const std::uint64_t start = (one_finishes && i == 7) ? 492 : 400;
            // Duration 1 from 492 pays at 492 to 501 and ends with this block. Duration 200 from
            // 400 has 209 payments, so those tickets are still running.
            c.state.tracked_tickets.insert_or_assign(id, tracked(id, start, 1'000'000, start == 492 ? 1 : 200));
        }
        // Besides balancing the state with all the tickets in it, a full supply lowers the minimum
        // budget to the 1,000,000 that the new ticket offers, so the cap is what decides.
        c.set_minted(MAX_MONEY);

        HeartbeatBlock block = c.block();
        block.tickets.push_back(Chainlet::ticket(c.alice, Chainlet::alice_coin(), Chainlet::COIN_VALUE, 1'000'000, 5, 3));
        Chainlet::seal(block);
        auto result = transition(c.state, block);
        if (!one_finishes) {
            ASSERT_FALSE(result);
            EXPECT_EQ(message_of(result.error()), "tracked ticket cap exceeded");
        } else {
            ASSERT_TRUE(result) << message_of(result.error());
            EXPECT_EQ(result->state.tracked_tickets.size(), MAX_TRACKED_TICKETS);
            expect_balanced(result->state);
        }
    }
}

// Each setup may alter the parent state in place and returns the block to try on it. Every case
// aims at one particular refusal, so the rest of the state has to stay valid or a different error
// would be reported.
TEST(Transition, RefusedBodies) {
    struct Refusal {
        const char* name;
        std::function<HeartbeatBlock(Chainlet&)> setup;
        const char* message;  // nullptr: the arithmetic error
    };
    const Refusal cases[] = {
        {"unbalanced parent",
         [](Chainlet& c) {
             // Raising minted without adding a coin puts the two sides of the balance one unit
             // apart.
             c.state.minted += 1;
             return c.block();
         },
         "monetary invariant violated"},
        {"minted above MAX_MONEY",
         [](Chainlet& c) {
             c.set_minted(MAX_MONEY + 1);
             return c.block();
         },
         "minted supply exceeds MAX_MONEY"},
        {"Heartbeat payout outpoint already taken",
         [](Chainlet& c) {
             HeartbeatBlock block = c.block_with_sidecar(10);
             // The payout ID depends on the breakdown, so the block is run once on the untouched
             // parent to learn it. A coin is then planted at that outpoint, and the same block
             // collides with it.
             const PayoutBreakdown breakdown = transition(c.state, block)->breakdown;
             const Hash32 payout = heartbeat_payout_id(c.state.block_hash, 501, c.miner.public_key(), {},
                                                       block.sidecar->header.hash(), breakdown);
             c.add_coin(OutPoint{payout, 0}, c.bob, 5);
             c.rebalance();
             return block;
         },
         "duplicate Heartbeat payout ID"},
        {"Ledger output outpoint already taken",
         [](Chainlet& c) {
             HeartbeatBlock block = c.block_with_sidecar(10);
             c.add_coin(OutPoint{transaction_id(block.sidecar->transactions[0]), 0}, c.bob, 5);
             // The planted coin adds 5 to the total; without rebalancing, the parent would be
             // refused as unbalanced before the duplicate mattered.
             c.rebalance();
             return block;
         },
         "duplicate transaction output ID"},
        {"ticket change outpoint already taken",
         [](Chainlet& c) {
             HeartbeatBlock block = c.block_with_ticket(25);
             c.add_coin(OutPoint{block.tickets[0].id(), 0}, c.bob, 5);
             c.set_minted(MAX_MONEY);
             return block;
         },
         "duplicate ticket change ID"},
        {"ticket already tracked",
         [](Chainlet& c) {
             HeartbeatBlock block = c.block_with_ticket(25);
             const Hash32 id = block.tickets[0].id();
             // The same ID is already tracked from height 495, so including the block's ticket
             // would overwrite a ticket that is still paying.
             c.state.tracked_tickets.insert_or_assign(id, tracked(id, 495, 1'000'000, 1));
             c.set_minted(MAX_MONEY);
             return block;
         },
         "duplicate tracked ticket ID"},
        {"tracked ticket starting above the block",
         [](Chainlet& c) {
             // A start of 502 lies above block 501, so counting the payments made so far would go
             // below zero. That surfaces as the arithmetic error, which has no fixed message to
             // compare.
             c.state.tracked_tickets.insert_or_assign(id_of(0x55), tracked(id_of(0x55), 502, 1'000'000, 1));
             return c.block();
         },
         nullptr},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.name);
        Chainlet c(500);
        const HeartbeatBlock block = r.setup(c);
        auto result = transition(c.state, block);
        ASSERT_FALSE(result);
        if (r.message) {
            EXPECT_EQ(message_of(result.error()), r.message);
        } else {
            EXPECT_TRUE(result.error().is_arithmetic());
        }
    }
    // A refused block leaves nothing behind: the parent state is read only.
    static_assert(std::is_same_v<decltype(&transition),
                                 CResult<TransitionResult> (*)(const ConsensusState&, const HeartbeatBlock&)>);
}

}  // namespace
}  // namespace ozra::consensus
