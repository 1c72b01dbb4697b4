// A run of blocks checked at once, the roots on several threads: the states
// it keeps are exactly those that submitting the blocks one by one retains,
// and it stops at the first block that the chain refuses, whatever the check
// that refuses it and however many threads walk the roots.

#include <string>
#include <vector>

#include "consensus/chain/chain_support.hpp"
#include "consensus/transition.hpp"

namespace ozra::consensus::testing {
namespace {

class BlockRun : public FixtureChainTest {};

std::vector<HeartbeatBlock> join(std::initializer_list<std::span<const HeartbeatBlock>> parts) {
    std::vector<HeartbeatBlock> out;
    for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST_F(BlockRun, KeepsTheBlocksBeforeTheFirstRefusalWithTheirSequentialStates) {
    const auto main = lf.main();
    const auto side = lf.side();
    const auto invalid = lf.invalid_branch();
    const auto heavier = lf.branch("heavier_shorter");
    const auto wrong_target = lf.branch("wrong_target");
    const auto wrong_height = lf.branch("wrong_height");
    const struct {
        const char* name;
        std::size_t base_height;  // the run starts on the main block of this height
        std::vector<HeartbeatBlock> run;
        std::size_t kept;
        const char* refusal;  // what submitting the first block not kept answers; null: all kept
    } cases[] = {
        {"every block valid", 22, join({main.subspan(22, 8)}), 8, nullptr},
        {"a wrong post-state root first", 25, join({side.subspan(0, 1), invalid.subspan(0, 3)}), 1,
         "invalid post-state root"},
        {"a wrong post-state root sixth", 20, join({main.subspan(20, 5), side.subspan(0, 1), invalid.subspan(0, 2)}), 6,
         "invalid post-state root"},
        {"a wrong target third", 19, join({heavier.subspan(0, 2), wrong_target}), 2, "incorrect ASERT target"},
        {"a wrong height at once", 0, join({wrong_height, main.subspan(0, 2)}), 0, "block is not a direct child"},
        {"a block that is not the child of the one before", 10, join({main.subspan(10, 2), main.subspan(13, 2)}), 2,
         "unknown block parent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chain sequential = genesis_chain();
        for (std::size_t i = 0; i < c.base_height; ++i) ASSERT_TRUE(submit_ok(sequential, main[i]));
        const ConsensusState base = sequential.tip();
        for (std::size_t i = 0; i < c.kept; ++i) ASSERT_TRUE(sequential.submit(c.run[i], REPLAY)) << i;
        if (c.refusal) {
            EXPECT_EQ(submit_error(sequential, c.run[c.kept]), c.refusal);
        }

        for (const std::size_t workers : {1, 3, 8}) {
            const auto checked = check_block_run(base, c.run, REPLAY, workers);
            ASSERT_EQ(checked.size(), c.kept) << workers << " threads";
            for (std::size_t i = 0; i < checked.size(); ++i) {
                const Hash32 hash = c.run[i].header.hash();
                EXPECT_EQ(checked[i].hash, hash);
                EXPECT_EQ(checked[i].parent_hash, *c.run[i].header.parent);
                const auto expected = sequential.state(hash);
                ASSERT_TRUE(expected);
                EXPECT_TRUE(checked[i].applied.state == **expected) << "block " << i << ", " << workers << " threads";
            }
        }
    }
}

// The chain takes a checked block for the application of the block it was
// checked for only: offered with another block, it checks that block itself.
TEST_F(BlockRun, TheChainUsesACheckOnlyForItsOwnBlockOnItsOwnParent) {
    Chain chain = genesis_chain();
    for (std::size_t i = 0; i < 25; ++i) ASSERT_TRUE(submit_ok(chain, f.main()[i]));
    const auto run = join({f.side().subspan(0, 1), f.main().subspan(25, 1)});
    auto side = check_block_run(chain.tip(), std::span(run).first(1), REPLAY, 2);
    auto main = check_block_run(chain.tip(), std::span(run).last(1), REPLAY, 2);
    ASSERT_EQ(side.size(), 1u);
    ASSERT_EQ(main.size(), 1u);

    // The main block's check offered with the side block: the side block's own state is kept.
    ASSERT_TRUE(chain.submit(f.side()[0], REPLAY, main[0]));
    EXPECT_TRUE(chain.state(f.side()[0].header.hash())->get() == side[0].applied.state);
    // A check on the side block offered with the invalid block on it: refused as ever.
    CheckedBlock relabelled = side[0];
    relabelled.hash = f.invalid_block;
    EXPECT_FALSE(chain.submit(f.invalid_branch()[0], REPLAY, relabelled));
    EXPECT_TRUE(chain.rejected_hashes().contains(f.invalid_block));
    EXPECT_EQ(chain.block(f.invalid_block), nullptr);
}

// Beside every state it retains from indexing a block, and only beside those,
// the chain keeps the rest of that block's transition, whether it applied
// the block itself or took a checked run's state; the screen-data
// projection reads it instead of running the transition again.
TEST_F(BlockRun, TheChainKeepsTheTransitionOfEveryStateItIndexedAndRetains) {
    Chain chain = genesis_chain();
    chain.set_limits(ChainLimits{4, 4, MAX_DEFERRED_BYTES});
    for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(submit_ok(chain, f.main()[i]));
    for (std::size_t start = 20; start < f.main_length; start += 5) {
        const auto run = f.main().subspan(start, 5);
        auto checked = check_block_run(chain.tip(), run, REPLAY, 3);
        ASSERT_EQ(checked.size(), run.size());
        for (std::size_t i = 0; i < run.size(); ++i) ASSERT_TRUE(chain.submit(run[i], REPLAY, std::move(checked[i])));
    }
    for (const HeartbeatBlock& b : f.side()) ASSERT_TRUE(chain.submit(b, REPLAY));
    ASSERT_EQ(chain.tip_hash(), f.side_tip);

    std::size_t kept = 0;
    for (const auto& [hash, entry] : chain.block_index()) {
        const TransitionResult* applied = chain.applied(hash);
        const bool retained = chain.retained_states().contains(hash);
        EXPECT_EQ(applied != nullptr, retained && entry.parent.has_value()) << entry.height;
        if (!applied) continue;
        ++kept;
        const consensus::BlockRef block = chain.block(hash);
        ASSERT_TRUE(block);
        const auto parent = chain.state(*entry.parent);
        ASSERT_TRUE(parent);
        const auto expected = transition(**parent, *block);
        ASSERT_TRUE(expected);
        EXPECT_EQ(applied->breakdown, expected->breakdown) << entry.height;
        EXPECT_EQ(applied->winner.has_value(), expected->winner.has_value()) << entry.height;
        if (applied->winner && expected->winner) EXPECT_EQ(applied->winner->ticket_id, expected->winner->ticket_id);
        EXPECT_TRUE(applied->ticket_utxos == expected->ticket_utxos) << entry.height;
    }
    // Pruning left the live window and the checkpoints of both branches.
    EXPECT_GT(kept, 4u);
    EXPECT_LT(kept, f.main_length);

    // The side branch waited in the deferred pool and came in with its tip:
    // the rollback forgets all of it, the main tip's transition stays.
    chain.rollback_submission(f.side_tip, f.main_tip);
    for (const HeartbeatBlock& b : f.side()) EXPECT_EQ(chain.applied(b.header.hash()), nullptr);
    EXPECT_NE(chain.applied(f.main_tip), nullptr);
}

}  // namespace
}  // namespace ozra::consensus::testing
