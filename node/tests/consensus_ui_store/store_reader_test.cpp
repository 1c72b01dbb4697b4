// Reads keep one connection per thread and store file: the descriptors that
// this process holds on the file show it. A rebuilt file and more files than
// a thread keeps each get a fresh connection; a read refused inside its
// transaction does not.

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "adapters/consensus_ui_store/store_reader.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/connection.hpp"
#include "support/temp_dir.hpp"
#include "consensus_ui_store/descriptors.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

namespace fs = std::filesystem;
using test::descriptors_on;
using test::Descriptors;
using test::synthetic_rows;

std::size_t heartbeat_count(const ConsensusUiStore& store) {
    auto rows = store.heartbeats_before(std::nullopt, 1000);
    EXPECT_TRUE(rows) << rows.error().chain();
    return rows ? rows->size() : 0;
}

class UiStoreReads : public ::testing::Test {
protected:
    ozra::test::TempDir dir;
    fs::path path = dir / "ui.sqlite3";
    ConsensusUiStore store{path};

    // Through a store of its own, whose writing connection goes with it: only
    // the reads' connections are left on the file.
    void fill(std::uint64_t rows, const ConsensusUiStore& target) {
        auto filled = test::fill_store(ConsensusUiStore(target.path()), synthetic_rows(rows));
        ASSERT_TRUE(filled) << filled.error().chain();
    }
};

// Each case runs on a thread of its own, so that it starts with nothing kept.
template <class F>
void on_fresh_thread(F body) {
    std::thread thread(body);
    thread.join();
}

TEST_F(UiStoreReads, ManyReadsOfEveryKindShareOneConnection) {
    fill(30, store);
    on_fresh_thread([&] {
        for (int round = 0; round < 5; ++round) {
            EXPECT_EQ(heartbeat_count(store), 30u);
            EXPECT_TRUE(store.metrics(std::nullopt));
            EXPECT_TRUE(store.block_detail(test::block_hash_hex(3)));
            EXPECT_TRUE(store.projected_block(test::block_hash_hex(3)));
            EXPECT_TRUE(store.leaderboards(true, 10, 25));
            EXPECT_TRUE(store.mining_summary(test::key_hex(0), false, 0));
            EXPECT_TRUE(store.wallet_page_rows(test::key_hex(0), std::nullopt, 200));
        }
        EXPECT_EQ(descriptors_on(path).live, 1);
    });
    // The thread's connection went with it.
    EXPECT_EQ(descriptors_on(path).live, 0);
}

TEST_F(UiStoreReads, AStoreRemovedAndRebuiltIsReadAfresh) {
    fill(10, store);
    on_fresh_thread([&] {
        EXPECT_EQ(heartbeat_count(store), 10u);
        fs::remove(path);
        fill(4, store);
        EXPECT_EQ(heartbeat_count(store), 4u);
        const Descriptors held = descriptors_on(path);
        EXPECT_EQ(held.live, 1);
        EXPECT_EQ(held.removed, 0);
    });
}

// The failed read is rolled back and leaves the connection as a finished
// read does: the same connection serves the next read once the table is back.
TEST_F(UiStoreReads, AReadRefusedInsideItsTransactionKeepsItsConnectionAndTheNextReadRecovers) {
    fill(10, store);
    on_fresh_thread([&] {
        EXPECT_EQ(heartbeat_count(store), 10u);
        {
            auto writer = sqlite::Connection::open(path.string());
            ASSERT_TRUE(writer);
            ASSERT_TRUE(writer->execute("ALTER TABLE consensus_ui_heartbeats RENAME TO moved_away"));
        }
        EXPECT_FALSE(store.heartbeats_before(std::nullopt, 10));
        EXPECT_FALSE(store.heartbeats_before(std::nullopt, 10));
        EXPECT_EQ(descriptors_on(path).live, 1);
        {
            auto writer = sqlite::Connection::open(path.string());
            ASSERT_TRUE(writer);
            ASSERT_TRUE(writer->execute("ALTER TABLE moved_away RENAME TO consensus_ui_heartbeats"));
        }
        EXPECT_EQ(heartbeat_count(store), 10u);
        EXPECT_EQ(descriptors_on(path).live, 1);
    });
}

TEST_F(UiStoreReads, AMissingStoreIsNotCreatedByARead) {
    on_fresh_thread([&] {
        auto rows = store.heartbeats_before(std::nullopt, 10);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message(), "opening UI database " + path.string());
    });
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(UiStoreReads, AThreadKeepsConnectionsToAFewStoresOnly) {
    std::vector<ConsensusUiStore> stores;
    for (std::size_t i = 0; i < KEPT_STORES_PER_THREAD + 2; ++i) {
        stores.emplace_back(dir / ("ui-" + std::to_string(i) + ".sqlite3"));
        fill(2, stores.back());
    }
    on_fresh_thread([&] {
        for (const auto& each : stores) EXPECT_EQ(heartbeat_count(each), 2u);
        int held = 0;
        for (const auto& each : stores) held += descriptors_on(each.path()).live;
        EXPECT_EQ(held, static_cast<int>(KEPT_STORES_PER_THREAD));
        // The most recent ones are kept.
        EXPECT_EQ(descriptors_on(stores.back().path()).live, 1);
        EXPECT_EQ(descriptors_on(stores.front().path()).live, 0);
    });
}

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
