/*
 * Tests which heights below, at and above a tip count as checkpoints, and whether a block put away
 * in deferred form comes back equal. The checkpoint tests compare fixed tables and single heights
 * with the rule. The deferral test builds one block with many shapes, strips two copies of it
 * down, and sends all three through hold and take. Each test makes its own data, so their order
 * does not matter.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/retention.hpp"
#include "support/filled.hpp"

namespace ozra::consensus {
namespace {

std::vector<std::uint64_t> checkpoints_below(std::uint64_t tip) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t h = 0; h < tip; ++h) {
        if (is_checkpoint_height(tip, h)) out.push_back(h);
    }
    return out;
}

TEST(CheckpointHeights, OnePerDoublingOfTheDistanceBelowTheTip) {
    struct Case {
        std::uint64_t tip;
        std::vector<std::uint64_t> expected;
    };
    // The gaps widen with distance. From tip 10'000, 8192 lies 1808 below and is a multiple of
    // 1024, so it is listed; 8704 lies 1296 below, is only a multiple of 512, and is not.
    const Case cases[] = {
        {10'000, {0, 4096, 6144, 8192, 9216, 9728, 9984}},
        {1'000, {0, 512, 768}},
        {256, {0}},
        {257, {0, 256}},
        {0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(checkpoints_below(c.tip), c.expected) << "tip " << c.tip;
}

TEST(CheckpointHeights, AtAndAboveTheTipEveryMultipleOf256) {
    // 10'240 is 40 * 256 and counts even while the tip is still below it.
    EXPECT_TRUE(is_checkpoint_height(10'000, 10'240));
    EXPECT_TRUE(is_checkpoint_height(10'240, 10'240));
    EXPECT_FALSE(is_checkpoint_height(10'000, 10'001));
    EXPECT_TRUE(is_checkpoint_height(5, 0));
    // The minimum spacing is a parameter of the rule.
    EXPECT_TRUE(is_checkpoint_height(100, 96, 4));
    EXPECT_FALSE(is_checkpoint_height(100, 98, 4));
}

}  // namespace
}  // namespace ozra::consensus

namespace ozra::consensus {
namespace {

using ozra::test::filled;

// A block that uses every variant the packed form must tell apart.
HeartbeatBlock every_variant_block() {
    HeartbeatBlock block;
    block.header.network = "ozra-testnet";
    block.header.height = 7;
    block.header.parent = filled(1);
    block.header.candidate_hash = filled(2);
    block.header.reward_split = {{filled(3), 2500}, {filled(4), 7500}};

    TicketTransaction with_change;
    // The second input takes the largest 32-bit index and empty bytes, the edges of a packed index
    // and length.
    with_change.inputs = {{{filled(5), 1}, filled(6), Bytes(64, 0x07)}, {{filled(8), 0xffffffff}, filled(9), {}}};
    with_change.budget = 12;
    with_change.duration = 1440;
    with_change.mining_public_key = filled(10);
    with_change.lottery_seed = filled(11);
    with_change.change = Output{filled(12), 99};
    TicketTransaction without_change = with_change;
    without_change.change.reset();
    without_change.version = 2;
    block.tickets = {with_change, without_change};

    Transaction tx;
    tx.version = 4;
    Input key_spend{{filled(13), 2}, Condition{KeyRef{0, filled(14)}}, Witness{Witness::Key{Bytes(64, 0x0f)}}};
    HtlcCondition htlc{filled(15), KeyRef{1, filled(16)}, KeyRef{2, filled(17)}, 500};
    Input claim{{filled(18), 0}, Condition{htlc}, Witness{Witness::HtlcClaim{filled(19), Bytes(64, 0x14)}}};
    Input refund{{filled(21), 3}, Condition{htlc}, Witness{Witness::HtlcRefund{Bytes(3, 0x16)}}};
    // An empty key witness must come back as a key witness, not turn into another kind.
    Input unsigned_input{{filled(23), 4}, Condition{KeyRef{0, filled(24)}}, Witness{Witness::Key{}}};
    tx.inputs = {key_spend, claim, refund, unsigned_input};
    tx.outputs = {{filled(25), 1}, {filled(26), MAX_MONEY}};
    Sidecar sidecar;
    sidecar.header.lottery_heartbeat = filled(27);
    sidecar.header.lottery_height = 6;
    sidecar.header.parent_anchor = filled(28);
    sidecar.header.ticket_id = filled(29);
    sidecar.header.slot = 3;
    sidecar.header.lottery_output = filled(30);
    sidecar.header.transactions_root = filled(31);
    sidecar.header.signature = Bytes(64, 0x20);
    sidecar.transactions = {tx, Transaction{}};
    block.sidecar = sidecar;
    return block;
}

TEST(DeferredBlocks, HeldBlocksComeBackUnchanged) {
    const HeartbeatBlock full = every_variant_block();
    HeartbeatBlock bare = full;
    bare.tickets.clear();
    bare.sidecar.reset();
    HeartbeatBlock empty_sidecar = full;
    // A sidecar without transactions must stay distinct from no sidecar, which is the case bare
    // covers.
    empty_sidecar.sidecar->transactions.clear();
    for (const HeartbeatBlock& block : {full, bare, empty_sidecar}) {
        DeferredBlock held = DeferredBlock::hold(block, BigUint(42));
        EXPECT_EQ(held.counted_size, deferred_size(block));
        EXPECT_EQ(held.header, block.header);
        EXPECT_EQ(held.work, BigUint(42));
        // This comes last because take is called on an rvalue and may empty held, which the checks
        // above still read.
        EXPECT_EQ(std::move(held).take(), block);
    }
}

}  // namespace
}  // namespace ozra::consensus
