// The chain lets go of the old blocks its store holds. When the store's file
// is replaced under the running node by an older copy, the next save has to
// write the rows above what that copy holds, blocks let go among them: the
// node carries on when it can still read them, and otherwise refuses the
// save without touching the file, so that a restart resumes from the copy.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement.hpp"
#include "app/consensus_node/node.hpp"
#include "consensus/hashing.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::consensus_node {
namespace {

namespace fs = std::filesystem;
using adapters::consensus_store::ConsensusChainStore;
using consensus::HeartbeatBlock;
using ozra::testing::NO_CLOCK;

const std::vector<const HeartbeatBlock*>& active_chain() {
    static const std::vector<const HeartbeatBlock*> chain =
        ozra::testing::branch_chain(ozra::testing::long_chain_fixture(), "stratum_era");
    return chain;
}

Node open_node_at(const fs::path& path) { return Node::open(ConsensusChainStore::open(path).value()).value(); }

// Submits the active chain's blocks from `first` (a height) up to `last`.
void submit(Node& node, std::size_t first, std::size_t last) {
    for (std::size_t h = first; h <= last; ++h) {
        auto moved = node.submit_block(*active_chain()[h - 1], NO_CLOCK);
        ASSERT_TRUE(moved) << "height " << h << ": " << moved.error().chain();
        ASSERT_TRUE(*moved) << "height " << h;
    }
}

struct Replacement {
    const char* name;
    std::function<void(const fs::path& older, const fs::path& path, Node& node)> apply;
    // Whether the node still reads the blocks it let go after the replacement.
    bool carries_on;
};

TEST(ReplacedChainStore, AnOlderCopyIsBroughtUpToTheChainOrRefusedUntilARestart) {
    const std::vector<Replacement> replacements = {
        // The replaced file stays open: its rows are read for the save.
        {"renamed over the file", [](const fs::path& older, const fs::path& path, Node&) { fs::rename(older, path); }, true},
        // The replaced file lives on elsewhere and must be left as it was.
        {"moved away for a copy",
         [](const fs::path& older, const fs::path& path, Node&) {
             fs::rename(path, path.parent_path() / "moved.sqlite3");
             fs::copy_file(older, path);
         },
         true},
        // Away while a block is read back, then back: the file holds every row.
        {"away for a read and back",
         [](const fs::path&, const fs::path& path, Node& node) {
             const fs::path aside = path.parent_path() / "aside.sqlite3";
             fs::rename(path, aside);
             fs::create_directory(path);
             EXPECT_EQ(node.chain().block(active_chain()[0]->header.hash()), nullptr);
             fs::remove(path);
             fs::rename(aside, path);
         },
         true},
        // The file itself is rewritten: the blocks let go are nowhere.
        {"copied into the file",
         [](const fs::path& older, const fs::path& path, Node&) {
             const auto before = adapters::sqlite::file_identity(path.string());
             fs::copy_file(older, path, fs::copy_options::overwrite_existing);
             ASSERT_EQ(adapters::sqlite::file_identity(path.string()), before);
         },
         false},
    };
    const std::size_t copied_at = 40;
    const std::size_t replaced_at = 300;
    const std::size_t tip = active_chain().size();
    ASSERT_EQ(tip, 320u);

    for (const Replacement& replacement : replacements) {
        SCOPED_TRACE(replacement.name);
        ozra::test::TempDir dir;
        const fs::path path = dir / "chain.sqlite3";
        const fs::path older = dir / "older.sqlite3";
        {
            Node node = open_node_at(path);
            submit(node, 1, copied_at);
            fs::copy_file(path, older);
            submit(node, copied_at + 1, replaced_at);
            ASSERT_EQ(node.chain().indexed(active_chain()[copied_at]->header.hash())->body, nullptr)
                << "the block above the copy is let go";
            replacement.apply(older, path, node);

            if (replacement.carries_on) {
                submit(node, replaced_at + 1, tip);
                EXPECT_EQ(node.tip_state().height, tip);
            } else {
                // Every later block is refused, with the same error, and the
                // node stays at the tip it had.
                for (std::size_t h : {replaced_at + 1, replaced_at + 1}) {
                    auto moved = node.submit_block(*active_chain()[h - 1], NO_CLOCK);
                    ASSERT_FALSE(moved);
                    EXPECT_EQ(moved.error().chain(),
                              "persisting activated chain: persisting block 41: block no longer held, and the chain "
                              "database was changed under the node; a restart resumes from what it holds");
                    EXPECT_EQ(node.tip_state().height, replaced_at);
                }
            }
        }

        const fs::path moved = dir / "moved.sqlite3";
        if (fs::exists(moved)) {
            auto check = adapters::sqlite::Connection::open_existing(moved.string()).value();
            auto integrity = check.prepare("PRAGMA integrity_check").value();
            ASSERT_TRUE(integrity.step().value());
            EXPECT_EQ(integrity.column_text(0).value(), "ok");
            const auto kept = ConsensusChainStore::open(moved).value().load().value();
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(kept->tip().height, replaced_at);
        }

        // A restart finds the rows the node wrote, or the copy as it was.
        Node restarted = open_node_at(path);
        EXPECT_EQ(restarted.tip_state().height, replacement.carries_on ? tip : copied_at);
        if (!replacement.carries_on) submit(restarted, copied_at + 1, tip);
        ASSERT_EQ(restarted.tip_state().height, tip);
        ASSERT_EQ(restarted.tip_state().block_hash, active_chain().back()->header.hash());
        // Let go again, every block reads back from the file as it was accepted.
        for (const HeartbeatBlock* block : active_chain()) {
            const consensus::BlockRef read = restarted.chain().block(block->header.hash());
            ASSERT_NE(read, nullptr) << "height " << block->header.height;
            EXPECT_TRUE(*read == *block) << "height " << block->header.height;
        }
    }
}

}  // namespace
}  // namespace ozra::app::consensus_node
