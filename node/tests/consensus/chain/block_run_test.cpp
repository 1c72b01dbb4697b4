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
                EXPECT_TRUE(checked[i].state == **expected) << "block " << i << ", " << workers << " threads";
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
    EXPECT_TRUE(chain.state(f.side()[0].header.hash())->get() == side[0].state);
    // A check on the side block offered with the invalid block on it: refused as ever.
    CheckedBlock relabelled = side[0];
    relabelled.hash = f.invalid_block;
    EXPECT_FALSE(chain.submit(f.invalid_branch()[0], REPLAY, relabelled));
    EXPECT_TRUE(chain.rejected_hashes().contains(f.invalid_block));
    EXPECT_EQ(chain.block(f.invalid_block), nullptr);
}

}  // namespace
}  // namespace ozra::consensus::testing
