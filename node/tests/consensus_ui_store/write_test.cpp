/*
 * Checks that apply_projection writes a batch as a whole or not at all, and that it replaces what
 * lies above the batch's common height. Each test fills a store of its own, applies a second batch
 * and looks at the tables with plain SQL. The first test also uses the process's open descriptors
 * to tell whether the store kept its writing connection.
 */
#include <limits>

#include "adapters/consensus_ui_store/ui_store.hpp"
#include "support/temp_dir.hpp"
#include "consensus_ui_store/descriptors.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using test::synthetic_rows;

// Returns the first column of the first row, so it serves for MAX(height) and single values too.
// Its connection closes on return and does not add to the descriptors counted later.
std::int64_t count(const ConsensusUiStore& store, const char* sql) {
    auto connection = store.connect();
    auto rows = connection->prepare(sql);
    EXPECT_TRUE(rows->step().value());
    return rows->column_i64(0).value();
}

TEST(UiStoreWrite, AFailedRowLeavesThePassUnwritten) {
    ozra::test::TempDir dir;
    ConsensusUiStore store(dir / "ui.sqlite3");
    ASSERT_TRUE(test::fill_store(store, synthetic_rows(5)));

    // Rows above height 2 are replaced; the third new row holds a value SQLite cannot store.
    ProjectionBatch batch;
    // Heights 0 to 2 stay, 3 and 4 are replaced, and 5 is new.
    batch.common_height = 2;
    batch.rows = {test::synthetic_row(3), test::synthetic_row(4), test::synthetic_row(5)};
    for (auto& row : batch.rows) row.detail_json = "{\"replaced\":true}";
    // This is 9223372036854775808, one more than the largest signed 64-bit integer.
    batch.rows[2].minted = std::uint64_t{1} << 63;
    batch.status.tip_hash = test::block_hash_hex(5);
    batch.status.height = 5;
    auto applied = store.apply_projection(batch);
    ASSERT_FALSE(applied);
    // The message names the row by height, not by its index 2 in the batch.
    EXPECT_EQ(applied.error().messages().front(), "projecting Heartbeat 5");

    // Still heights 0 to 4 with their old details and the old tip.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM consensus_ui_heartbeats"), 5);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM consensus_ui_block_details WHERE detail_json LIKE '%replaced%'"), 0);
    EXPECT_EQ(count(store, "SELECT height FROM consensus_ui_status"), 4);
    // The failed pass's connection is not kept for the next.
    EXPECT_EQ(test::descriptors_on(store.path()).live, 0);

    // With a value that fits, the same batch goes through: 3 kept rows and 3 new ones make 6.
    batch.rows[2].minted = 7;
    ASSERT_TRUE(store.apply_projection(batch));
    EXPECT_EQ(test::descriptors_on(store.path()).live, 1);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM consensus_ui_heartbeats"), 6);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM consensus_ui_block_details WHERE detail_json LIKE '%replaced%'"), 3);
    EXPECT_EQ(count(store, "SELECT height FROM consensus_ui_status"), 5);
}

TEST(UiStoreWrite, RowsAboveTheCommonHeightAndTheirTicketsAreReplaced) {
    ozra::test::TempDir dir;
    ConsensusUiStore store(dir / "ui.sqlite3");
    auto rows = synthetic_rows(6);
    // One ticket on each side of the common height used below, so one must go and one must stay.
    rows[4].tickets = {{test::value_hex(0x71, 1), test::key_hex(1), 5, 1}};
    rows[2].tickets = {{test::value_hex(0x71, 2), test::key_hex(1), 5, 1}};
    ASSERT_TRUE(test::fill_store(store, rows));

    // A shorter branch: rows above 2 go, whether or not the batch brings new ones.
    ProjectionBatch batch;
    batch.common_height = 2;
    batch.status.tip_hash = test::block_hash_hex(2);
    batch.status.height = 2;
    ASSERT_TRUE(store.apply_projection(batch));
    EXPECT_EQ(count(store, "SELECT MAX(height) FROM consensus_ui_heartbeats"), 2);
    EXPECT_EQ(count(store, "SELECT MAX(height) FROM consensus_ui_block_details"), 2);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM consensus_ui_tickets"), 1);
    // The status row is replaced, not joined by a second one.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM consensus_ui_status"), 1);
}

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
