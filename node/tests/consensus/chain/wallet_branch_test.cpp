// The long fixture's wallet branch holds what the wallet, miner and HTLC
// tests rely on, checked here from the blocks alone (no wallet code).

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "consensus/chain.hpp"
#include "consensus/network.hpp"
#include "consensus/pow.hpp"
#include "consensus/chain/chain_support.hpp"

namespace ozra::consensus::testing {
namespace {

using ozra::testing::fixture_htlc_payment_hash;
using ozra::testing::fixture_htlc_preimage;
using ozra::testing::WALLET_HTLC_LOCK_HEIGHT;
using ozra::testing::WALLET_HTLC_LOCK_TX;
using ozra::testing::WALLET_HTLC_LOCKS;

// Shared by the tests that need the chain as it stands after every fixture block, refused ones
// included.
class WalletBranch : public FixtureChainTest {
protected:
    // Replays every block of the long fixture; the refused ones are exactly
    // the invalid branch and the branches marked invalid.
    Chain replay_all() {
        // One flag per block, by position in lf.blocks: main blocks first, then the side branch,
        // then the invalid branch. Blocks of the named branches are flagged afterwards from each
        // branch's own first, length and valid.
        std::vector<bool> refused(lf.blocks.size(), false);
        for (std::size_t i = 0; i < lf.invalid_branch_length; ++i) refused[lf.main_length + lf.side_length + i] = true;
        for (const auto& b : lf.branches)
            for (std::size_t i = 0; i < b.length; ++i) refused[b.first + i] = !b.valid;
        Chain chain = genesis_chain();
        for (std::size_t i = 0; i < lf.blocks.size(); ++i) {
            auto r = chain.submit(lf.blocks[i], REPLAY);
            // Success means only that the block was accepted, not that the tip moved. EXPECT is
            // needed here, as ASSERT cannot be used in a function that returns a value; a mismatch
            // is reported and the replay goes on.
            EXPECT_EQ(static_cast<bool>(r), !refused[i]) << "block " << i;
        }
        return chain;
    }
};

TEST_F(WalletBranch, ContinuesTheSideTipAndBecomesActive) {
    const auto branch = lf.branch("wallet_activity");
    // Heights start at 32, so 81 blocks reach 32 + 80 = 112, the height asked for after the loop.
    ASSERT_GE(branch.size(), 81u);
    // Holds the hash the next block must name as its parent, starting from the side tip and moving
    // on with each block, so a gap or a swapped block breaks the comparison.
    Hash32 parent = lf.side_tip;
    for (std::size_t i = 0; i < branch.size(); ++i) {
        const HeartbeatHeader& h = branch[i].header;
        EXPECT_EQ(h.height, 32 + i);
        EXPECT_EQ(h.parent, parent);
        EXPECT_EQ(h.timestamp, testnet_params().genesis_timestamp + 60 * h.height);
        EXPECT_EQ(h.target, POW_LIMIT);
        EXPECT_EQ(h.miner_public_key, lf.miner_public_key);
        EXPECT_TRUE(check_proof_of_work(h)) << "height " << h.height;
        parent = h.hash();
    }
    EXPECT_GE(branch.back().header.height, 112u);

    // After heavier_shorter took the tip, the first block of the branch gives
    // the side branch back the most work, and every later one moves the tip.
    Chain chain = genesis_chain();
    for (std::size_t i = 0; i < lf.main_length + lf.side_length; ++i) submit_ok(chain, lf.blocks[i]);
    for (const HeartbeatBlock& b : lf.branch("heavier_shorter")) (void)chain.submit(b, REPLAY);
    // The takeover by the other branch is the precondition of the next loop. Without it, the first
    // wallet block would move the tip for a different reason than the one tested.
    ASSERT_EQ(chain.tip_hash(), lf.branch("heavier_shorter").back().header.hash());
    for (const HeartbeatBlock& b : branch) EXPECT_TRUE(submit_ok(chain, b)) << "height " << b.header.height;
    EXPECT_EQ(chain.tip_hash(), branch.back().header.hash());
}

TEST_F(WalletBranch, HoldsSmallOutputsHtlcSpendsAndTheVersionSwitch) {
    const auto branch = lf.branch("wallet_activity");
    Chain chain = replay_all();
    // Asked for by hash because the active tip after the full replay is the end of stratum_era,
    // whose later blocks could have changed the outputs counted here.
    const auto tip = chain.state(branch.back().header.hash());
    ASSERT_TRUE(tip);
    const ConsensusState& state = **tip;

    // 4,000 outputs of 10,000 base units, four for each of 1,000 owners.
    std::map<Hash32, int> small_owners;
    // Outputs are picked by value alone, so any other unspent output of exactly 10'000 would
    // disturb the counts. The number of owners and the count for each together fix the total at
    // 4,000.
    for (const auto& [outpoint, output] : state.utxos)
        if (output.value == 10'000) ++small_owners[output.owner];
    EXPECT_EQ(small_owners.size(), 1'000u);
    for (const auto& [owner, count] : small_owners) EXPECT_EQ(count, 4) << hex(owner);

    // The preimages the README gives.
    EXPECT_EQ(hex(fixture_htlc_preimage("claimable")), "1850f7e4681bd44111e6ffc90bc51d680c419bdb073084b2f90c30d92754265f");
    EXPECT_EQ(hex(fixture_htlc_preimage("refundable")), "26e68c723d8e967c38d1708c10380df444a91f24d410b78557425aa615df92e1");

    // The lock transaction and its four outputs.
    const Hash32 lock_tx = *hash_from_hex(WALLET_HTLC_LOCK_TX);
    // The branch begins at height 32, so a block's index is its height minus 32; height 40 would
    // be index 8.
    const HeartbeatBlock& lock_block = branch[WALLET_HTLC_LOCK_HEIGHT - 32];
    ASSERT_TRUE(lock_block.sidecar);
    // Points into lock_block, which belongs to branch, so it stays valid for the rest of the test.
    // The id is compared because the lock may share its sidecar with other transactions.
    const Transaction* lock = nullptr;
    for (const Transaction& tx : lock_block.sidecar->transactions)
        if (transaction_id(tx) == lock_tx) lock = &tx;
    ASSERT_NE(lock, nullptr);
    ASSERT_GE(lock->outputs.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lock->outputs[i].value, WALLET_HTLC_LOCKS[i].value) << WALLET_HTLC_LOCKS[i].name;
        // The state is that of the branch's last block, so a missing output was spent somewhere
        // within the branch. The table's flag has to agree in both directions.
        const bool unspent = state.utxos.find(OutPoint{lock_tx, i}) != nullptr;
        EXPECT_EQ(unspent, !WALLET_HTLC_LOCKS[i].spent_in_branch) << WALLET_HTLC_LOCKS[i].name;
    }
    // One lock refundable at the tip, one still before its timeout.
    EXPECT_GT(state.height, WALLET_HTLC_LOCKS[3].timeout_height);
    EXPECT_LT(state.height, WALLET_HTLC_LOCKS[2].timeout_height);

    // Every sidecar transaction: version 3 below the switch, and the HTLC
    // spends with their conditions, witnesses and heights.
    std::size_t v4_transfers = 0, claims = 0, refunds = 0, tickets = 0;
    for (const HeartbeatBlock& b : branch) {
        // Counted before the sidecar check, since a block without a sidecar can still carry
        // tickets.
        tickets += b.tickets.size();
        if (!b.sidecar) continue;
        // The version switch and the refund timeout are compared with this height from the
        // sidecar, not with the height of the block that carries it.
        const std::uint64_t lottery_height = b.sidecar->header.lottery_height;
        for (const Transaction& tx : b.sidecar->transactions) {
            if (lottery_height < testnet_params().v4_transaction_height) EXPECT_EQ(tx.version, 3) << b.header.height;
            for (const Input& input : tx.inputs) {
                const HtlcCondition* htlc = input.condition.htlc();
                if (htlc == nullptr) {
                    // Counts inputs, not transactions: a version 4 transaction with three plain
                    // key inputs adds three.
                    if (tx.version == 4) ++v4_transfers;
                    continue;
                }
                EXPECT_EQ(tx.version, 4);
                EXPECT_GE(lottery_height, testnet_params().v4_transaction_height);
                // The witness decides which lock is expected: a claim must spend output 0 and
                // reveal the preimage of "claimed", a refund must spend output 1. These match
                // entries 0 and 1 of the lock table.
                if (const auto* claim = std::get_if<Witness::HtlcClaim>(&input.witness.value)) {
                    ++claims;
                    EXPECT_EQ(input.previous_output, (OutPoint{lock_tx, 0}));
                    EXPECT_EQ(claim->preimage, fixture_htlc_preimage("claimed"));
                    EXPECT_EQ(htlc->payment_hash, fixture_htlc_payment_hash("claimed"));
                    EXPECT_EQ(htlc->timeout_height, WALLET_HTLC_LOCKS[0].timeout_height);
                    // The fixture's recipient key sits on the refund side here and on the
                    // recipient side in the refunded lock below. In both cases it belongs to the
                    // side that did not spend the output.
                    EXPECT_EQ(htlc->refund.public_key, lf.recipient_public_key);
                } else {
                    // Whatever is not a claim lands here, so the variant check below is what rules
                    // out a plain key witness on an HTLC input.
                    ++refunds;
                    EXPECT_TRUE(std::holds_alternative<Witness::HtlcRefund>(input.witness.value));
                    EXPECT_EQ(input.previous_output, (OutPoint{lock_tx, 1}));
                    EXPECT_EQ(htlc->payment_hash, fixture_htlc_payment_hash("refunded"));
                    EXPECT_EQ(htlc->timeout_height, WALLET_HTLC_LOCKS[1].timeout_height);
                    EXPECT_EQ(htlc->recipient.public_key, lf.recipient_public_key);
                    // A refund is allowed from the timeout height itself onwards, hence equality
                    // passes.
                    EXPECT_GE(lottery_height, htlc->timeout_height);
                }
            }
        }
    }
    EXPECT_EQ(claims, 1u);
    EXPECT_EQ(refunds, 1u);
    EXPECT_GE(v4_transfers, 1u);
    // Integer division: a branch of 81 blocks needs at least 8 tickets.
    EXPECT_GE(tickets, branch.size() / 10);
}

TEST_F(WalletBranch, StratumEraContinuesItPastTheStratumActivation) {
    const auto wallet = lf.branch("wallet_activity");
    const auto era = lf.branch("stratum_era");
    const std::uint64_t activation = testnet_params().stratum_activation_height;
    // Pins the network parameter the fixture was built around. With another activation height, the
    // version and length checks below would no longer describe these blocks.
    ASSERT_EQ(activation, 314u);
    Hash32 parent = wallet.back().header.hash();
    for (std::size_t i = 0; i < era.size(); ++i) {
        const HeartbeatHeader& h = era[i].header;
        EXPECT_EQ(h.height, wallet.back().header.height + 1 + i);
        EXPECT_EQ(h.parent, parent);
        EXPECT_EQ(h.target, POW_LIMIT);
        EXPECT_EQ(h.miner_public_key, lf.miner_public_key);
        // Compares two truth values, so both directions are checked: height 313 must have version
        // 0 and height 314 a nonzero one.
        EXPECT_EQ(h.block_version != 0, h.height >= activation) << "height " << h.height;
        EXPECT_TRUE(check_proof_of_work(h)) << "height " << h.height;
        parent = h.hash();
    }
    // The last height is 320, which leaves seven blocks, 314 to 320, at or above the activation.
    EXPECT_EQ(era.back().header.height, activation + 6);

    // The whole file: the era's tip ends active, with signed Ledger blocks
    // and tickets after the wallet branch.
    Chain chain = replay_all();
    EXPECT_EQ(chain.tip_hash(), era.back().header.hash());
    std::size_t signed_sidecars = 0, tickets = 0;
    for (const HeartbeatBlock& b : era) {
        tickets += b.tickets.size();
        // A sidecar with an empty signature is not counted, so its mere presence cannot satisfy
        // the check at the end.
        if (b.sidecar && !b.sidecar->header.signature.empty()) ++signed_sidecars;
    }
    // Exact here, unlike the lower bound for the wallet branch: an era of 208 blocks, for
    // instance, must hold 20 tickets, the remainder being dropped.
    EXPECT_EQ(tickets, era.size() / 10);
    EXPECT_GE(signed_sidecars, 1u);
}

}  // namespace
}  // namespace ozra::consensus::testing
