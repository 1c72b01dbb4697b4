/*
 * Fills a store with made-up rows whose values follow from their height and checks what each read
 * query returns: pages of Heartbeats, metrics, block details, leaderboards, mining summaries and
 * wallet rewards. The tests put rows in through the fixture's fill, ask the store, and compare
 * with results counted by hand. Much of the attention goes to edges: heights at or past the ends,
 * limits beyond what SQLite can bind, genesis, an empty store and values that do not decode.
 */
#include <limits>
#include <set>

#include "base/sha256.hpp"

#include "adapters/consensus_ui_store/ui_store.hpp"
#include "support/temp_dir.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using test::block_hash_hex;
using test::key_hex;
using test::synthetic_row;
using test::synthetic_rows;

// Larger than the 2^63 - 1 a SQLite integer can hold, so a query given this as height, limit or
// window has to cap it and not pass it on as it is.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The address of key n, assembled independently: tagged hash
// SHA-256(u64 len | "OZRA-ADDRESS-v1" | u64 32 | key).
std::string expected_address(const std::string& key_text) {
    Bytes message;
    const std::string tag = "OZRA-ADDRESS-v1";
    // Both parts carry their length in front, so the hashed message is 8 + 15 + 8 + 32 = 63 bytes.
    // The key goes in as its 32 raw bytes, not as hex text, so key_text must be valid hex of that
    // length.
    put_u64(message, tag.size());
    put_raw(message, tag);
    put_u64(message, 32);
    put_raw(message, ByteView(*hash_from_hex(key_text)));
    return hex(Sha256::digest(message));
}

// dir is declared before store because the store's path is built from it.
class UiStoreQueries : public ::testing::Test {
protected:
    ozra::test::TempDir dir;
    ConsensusUiStore store{dir / "ui.sqlite3"};

    // Each call replaces what the store held, so a test may fill it several times and query only
    // the latest rows. A failed ASSERT in here leaves this helper, not the test that called it.
    void fill(std::vector<ProjectionRow> rows) {
        auto filled = test::fill_store(store, std::move(rows));
        ASSERT_TRUE(filled) << filled.error().chain();
    }
};

TEST_F(UiStoreQueries, HeartbeatPagesAreNewestFirstAndCapped) {
    // Heights 0 to 10,049: fifty rows more than the page cap, so a capped page differs from a full
    // one.
    fill(synthetic_rows(10'050));
    // before is exclusive: 5 yields heights 4 down to 0. first is the height expected at the
    // front, and it is empty when the page is.
    struct Case {
        std::optional<std::uint64_t> before;
        std::uint64_t limit;
        std::size_t rows;
        std::optional<std::uint64_t> first;
    };
    const Case cases[] = {
        {std::nullopt, 50'000, 10'000, 10'049},  // the page cap
        {std::nullopt, 200, 200, 10'049},
        {0, 200, 0, std::nullopt},               // nothing lies below genesis
        {5, 200, 5, 4},
        {20'000, 3, 3, 10'049},                  // above the top: the newest rows
        {U64_MAX, 3, 3, 10'049},                 // capped before binding
        {std::nullopt, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto rows = store.heartbeats_before(c.before, c.limit);
        ASSERT_TRUE(rows) << rows.error().chain();
        ASSERT_EQ(rows->size(), c.rows) << c.limit;
        // An empty page has no front row to look at, so those cases stop at the size check.
        if (c.first) {
            EXPECT_EQ(rows->front().height, *c.first);
        }
        // Each row lies exactly one height below the one before it, which rules out gaps and
        // repeats as well as a wrong order.
        for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].height + 1, (*rows)[i - 1].height);
    }
}

TEST_F(UiStoreQueries, HeartbeatRowsDecodeEveryColumnWithAddresses) {
    ProjectionRow genesis = synthetic_row(0);
    ProjectionRow row = synthetic_row(1);
    row.ticket_count = 2;
    row.has_ledger_block = true;
    row.ledger_transaction_count = 3;
    row.cumulative_ledger_transactions = 3;
    row.ticket_budget = 7'000'000;
    row.tracked_tickets = 4;
    row.ledger_blocks = 1;
    row.active_tickets = 5;
    row.ticket_weight = 6;
    row.ledger_miner_public_key = key_hex(9);
    // The largest value an integer column can hold, to show that it is read back unchanged.
    row.minted = std::numeric_limits<std::int64_t>::max();
    fill({genesis, row});

    auto rows = store.heartbeats_before(std::nullopt, 10);
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 2u);
    const UiHeartbeat& top = (*rows)[0];
    // The values are given by position. Among them, 200 and 400 are the bytes of this block and of
    // the chain after two blocks, and 60 is the interval. Both miner keys are followed by the
    // address computed above, not by one taken from the store's own code.
    UiHeartbeat expected{1, block_hash_hex(1), block_hash_hex(0), row.timestamp, key_hex(0),
                         expected_address(key_hex(0)), key_hex(9), expected_address(key_hex(9)), row.target,
                         2, true, 3, 7'000'000, 200, 400, 60, row.minted, 2, 4, 1, 5, 6};
    EXPECT_EQ(top, expected);
    // Genesis shows the empty side of the optional columns: no parent, no interval and no Ledger
    // miner, hence no address for one either.
    EXPECT_EQ((*rows)[1].parent_hash, std::nullopt);
    EXPECT_EQ((*rows)[1].interval_seconds, std::nullopt);
    EXPECT_EQ((*rows)[1].ledger_miner_address, std::nullopt);
}

TEST_F(UiStoreQueries, BadStoredValuesFailTheHeartbeatPage) {
    struct Case {
        const char* name;
        void (*spoil)(ProjectionRow&);
        const char* inner;
    };
    // The two cases fail for different reasons: "abcd" is proper hex but too short, while 63
    // letters a and a g have the right length of 64 and one bad digit. The second one sits in the
    // Ledger miner column, so both key columns are covered.
    const Case cases[] = {
        {"short key", [](ProjectionRow& r) { r.miner_public_key = "abcd"; },
         "public key must be a 32-byte hexadecimal value"},
        {"non-hex key", [](ProjectionRow& r) { r.ledger_miner_public_key = std::string(63, 'a') + "g"; },
         "public key contains invalid hexadecimal data"},
    };
    for (const auto& c : cases) {
        ProjectionRow row = synthetic_row(0);
        c.spoil(row);
        fill({row});
        auto rows = store.heartbeats_before(std::nullopt, 10);
        ASSERT_FALSE(rows) << c.name;
        EXPECT_EQ(rows.error().chain(), std::string("decoding heartbeat rows: ") + c.inner) << c.name;
    }

    // A negative integer is refused as a row, not read as a huge count.
    fill({synthetic_row(0)});
    {
        auto connection = store.connect();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->execute("UPDATE consensus_ui_heartbeats SET utxos = -1"));
    }
    auto rows = store.heartbeats_before(std::nullopt, 10);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().messages().front(), "decoding heartbeat rows");
}

// Keeps the order of the points, so comparing the result also checks that the newest comes first.
std::vector<std::uint64_t> metric_heights(const std::vector<UiMetric>& points) {
    std::vector<std::uint64_t> out;
    for (const auto& point : points) out.push_back(point.height);
    return out;
}

TEST_F(UiStoreQueries, MetricsSampleLongSeriesToAboutSixHundredPoints) {
    fill(synthetic_rows(1'000));
    auto sampled = store.metrics(std::nullopt);
    ASSERT_TRUE(sampled) << sampled.error().chain();
    // ceil(1000 / 600) = 2: the even heights 998 down to 0, and the top height 999 first.
    std::vector<std::uint64_t> expected{999};
    // h is unsigned, so a condition like h >= 0 would hold for ever; the loop stops by hand after
    // adding 0.
    for (std::uint64_t h = 998;; h -= 2) {
        expected.push_back(h);
        if (h == 0) break;
    }
    EXPECT_EQ(metric_heights(*sampled), expected);
    // 500 even heights from 0 to 998 plus the top height 999, which the step of 2 would miss.
    EXPECT_EQ(sampled->size(), 501u);

    // A limit takes the newest rows without sampling; a limit at or above 2^63 - 1 samples.
    auto newest = store.metrics(10);
    ASSERT_TRUE(newest);
    EXPECT_EQ(metric_heights(*newest), (std::vector<std::uint64_t>{999, 998, 997, 996, 995, 994, 993, 992, 991, 990}));
    auto huge = store.metrics(U64_MAX);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->size(), 501u);

    const UiMetric& top = sampled->front();
    const ProjectionRow row = synthetic_row(999);
    EXPECT_EQ(top, (UiMetric{999, row.timestamp, row.target, false, 0, 0, 200, 200'000, 60, row.minted, 1'000, 0, 0,
                             0}));
}

TEST_F(UiStoreQueries, MetricsReturnEveryRowUpToSixHundred) {
    // The tables are created by hand because nothing has been filled in yet. The query then meets
    // a valid but empty store and must return no points, not an error.
    auto empty = [&] {
        auto connection = store.connect();
        EXPECT_TRUE(create_schema(*connection));
        return store.metrics(std::nullopt);
    }();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // 600 rows are the most that still give a step of ceil(600 / 600) = 1, so every row comes
    // back. One row more raises the step to 2 and about halves the result.
    fill(synthetic_rows(600));
    auto all = store.metrics(std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 600u);
    EXPECT_EQ(all->back().interval_seconds, std::nullopt);

    fill(synthetic_rows(601));
    auto sampled = store.metrics(std::nullopt);
    ASSERT_TRUE(sampled);
    // Step 2 over 0..600: 301 even heights, the top being even itself.
    EXPECT_EQ(sampled->size(), 301u);
}

TEST_F(UiStoreQueries, BlockDetailAndProjectedBlockNeedBothRows) {
    fill(synthetic_rows(3));
    auto detail = store.block_detail(block_hash_hex(2));
    ASSERT_TRUE(detail);
    EXPECT_EQ(*detail, "{\"height\":2}");
    // Only the first two characters are replaced. The lookup must find nothing and still succeed,
    // because an unknown hash is an empty answer and not an error.
    auto upper = store.block_detail(std::string(block_hash_hex(2)).replace(0, 2, "B1"));
    ASSERT_TRUE(upper);
    EXPECT_EQ(*upper, std::nullopt) << "texts compare byte for byte";

    auto projected = store.projected_block(block_hash_hex(1));
    ASSERT_TRUE(projected) << projected.error().chain();
    ASSERT_TRUE(projected->has_value());
    EXPECT_EQ((*projected)->first.height, 1u);
    EXPECT_EQ((*projected)->second, "{\"height\":1}");

    {
        // Removes the detail but leaves the Heartbeat row, so the block is only half there.
        // projected_block must then answer as it does for a hash it does not know.
        auto connection = store.connect();
        ASSERT_TRUE(connection->execute("DELETE FROM consensus_ui_block_details WHERE height = 1"));
    }
    auto without_detail = store.projected_block(block_hash_hex(1));
    ASSERT_TRUE(without_detail);
    EXPECT_EQ(*without_detail, std::nullopt);
    auto unknown = store.projected_block(block_hash_hex(7));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, std::nullopt);
}

// Rows 0..top where block h is mined by key miner_of(h) with reward h and, for
// every third block, won on the Ledger side by key 100 + h % 2 with reward 10.
std::vector<ProjectionRow> ranked_rows(std::uint64_t top, std::uint64_t (*miner_of)(std::uint64_t)) {
    std::vector<ProjectionRow> rows;
    for (std::uint64_t h = 0; h <= top; ++h) {
        ProjectionRow row = synthetic_row(h);
        row.miner_public_key = key_hex(miner_of(h));
        row.heartbeat_reward = h;
        // 0 is divisible by 3 as well, so genesis is left out explicitly. Height 3 goes to key 101
        // and height 6 to key 100, taking turns from there on.
        if (h > 0 && h % 3 == 0) {
            row.has_ledger_block = true;
            row.ledger_miner_public_key = key_hex(100 + h % 2);
            row.ledger_reward = 10;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST_F(UiStoreQueries, StatisticsOfAnEmptyOrGenesisOnlyStoreAreEmpty) {
    fill({});
    // The first round runs on no rows and the second on genesis alone; both must give the default,
    // all-empty results.
    for (int genesis = 0; genesis < 2; ++genesis) {
        if (genesis) fill({synthetic_row(0)});
        auto boards = store.leaderboards(true, 60, 25);
        ASSERT_TRUE(boards) << boards.error().chain();
        EXPECT_EQ(*boards, UiLeaderboards{});
        auto summary = store.mining_summary(key_hex(0), false, 0);
        ASSERT_TRUE(summary);
        EXPECT_EQ(*summary, UiMiningSummary{});
    }
}

TEST_F(UiStoreQueries, LeaderboardWindowsNeverCountGenesis) {
    struct Case {
        std::uint64_t top;
        bool bounded;
        std::uint64_t window;
        std::uint64_t from;
    };
    // The window counts back from the top, which is included: 100 + 1 - 60 = 41. Where that would
    // reach genesis or go below it, the start is held at 1, as with 30 and 60, or with U64_MAX. A
    // window of 0 starts at 101, above the top, and so covers nothing.
    const Case cases[] = {
        {100, true, 60, 41}, {30, true, 60, 1}, {100, false, 60, 1}, {100, true, 101, 1},
        {100, true, U64_MAX, 1}, {100, true, 1, 100}, {100, true, 0, 101},
    };
    for (const auto& c : cases) {
        fill(ranked_rows(c.top, [](std::uint64_t) -> std::uint64_t { return 1; }));
        auto boards = store.leaderboards(c.bounded, c.window, 25);
        ASSERT_TRUE(boards) << boards.error().chain();
        EXPECT_EQ(boards->from_height, c.from) << c.top << " " << c.window;
        EXPECT_EQ(boards->to_height, c.top);
        // For window 0 this is 100 + 1 - 101 = 0. The board then has no timestamps and no miners,
        // though to_height still names the top.
        const std::uint64_t count = c.top + 1 - c.from;
        EXPECT_EQ(boards->heartbeats, count);
        if (count == 0) {
            EXPECT_EQ(boards->from_timestamp, std::nullopt);
            EXPECT_TRUE(boards->heartbeat_miners.empty());
        } else {
            EXPECT_EQ(boards->from_timestamp, synthetic_row(c.from).timestamp);
            EXPECT_EQ(boards->to_timestamp, synthetic_row(c.top).timestamp);
        }
    }
}

TEST_F(UiStoreQueries, LeaderboardsRankByBlocksThenRewardsThenKeyText) {
    // Heights 1..12: key 5 mines 1-4 (rewards 10), key 3 mines 5-6 (11), key 7
    // mines 7-8 (15), key 2 mines 9-10 (19), key 8 mines 11 and key 4 mines 12.
    fill(ranked_rows(12, [](std::uint64_t h) -> std::uint64_t {
        if (h <= 4) return 5;
        if (h <= 6) return 3;
        if (h <= 8) return 7;
        if (h <= 10) return 2;
        return h == 11 ? 8 : 4;
    }));
    // The window is not bounded here, so the 0 passed for it has no effect; only the third
    // argument limits the lists.
    auto boards = store.leaderboards(false, 0, 25);
    ASSERT_TRUE(boards) << boards.error().chain();
    auto rank = [](std::uint64_t key, std::uint64_t blocks, std::uint64_t rewards) {
        return UiMinerRank{expected_address(key_hex(key)), blocks, rewards};
    };
    // Keys 2, 7 and 3 tie on two blocks and are ordered by rewards 19, 15 and 11; keys 4 and 8 tie
    // on one block with 12 and 11. Key text does not come into play here, only in the Ledger list
    // below.
    EXPECT_EQ(boards->heartbeat_miners,
              (std::vector<UiMinerRank>{rank(5, 4, 10), rank(2, 2, 19), rank(7, 2, 15), rank(3, 2, 11),
                                        rank(4, 1, 12), rank(8, 1, 11)}));
    // Ledger wins at 3, 6, 9, 12: key 101 wins 3 and 9, key 100 wins 6 and 12, all
    // with reward 10, so the key text decides.
    EXPECT_EQ(boards->ledger_winners, (std::vector<UiMinerRank>{rank(100, 2, 20), rank(101, 2, 20)}));
    // The totals cover heights 1 to 12, so the Heartbeat rewards are 1 + 2 + ... + 12 = 78, and
    // four Ledger wins at 10 each make 40.
    EXPECT_EQ(boards->heartbeats, 12u);
    EXPECT_EQ(boards->ledger_blocks, 4u);
    EXPECT_EQ(boards->heartbeat_rewards, 78u);
    EXPECT_EQ(boards->ledger_rewards, 40u);
    EXPECT_EQ(boards->heartbeat_miner_count, 6u);
    EXPECT_EQ(boards->ledger_winner_count, 2u);

    // The limit shortens the list, but the miner count still covers all six.
    auto limited = store.leaderboards(false, 0, 2);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->heartbeat_miners, (std::vector<UiMinerRank>{rank(5, 4, 10), rank(2, 2, 19)}));
    EXPECT_EQ(limited->heartbeat_miner_count, 6u);
    auto unlimited = store.leaderboards(false, 0, U64_MAX);
    ASSERT_TRUE(unlimited) << unlimited.error().chain();
    EXPECT_EQ(unlimited->heartbeat_miners.size(), 6u);
}

TEST_F(UiStoreQueries, LeaderboardsSkipKeysThatAreNotHex) {
    // Each height has its own miner, so heights 1 to 4 give four keys. The broken one is left off
    // the board yet still counted, hence 3 ranks and a count of 4.
    auto rows = ranked_rows(4, [](std::uint64_t h) -> std::uint64_t { return h; });
    rows[2].miner_public_key = "not hex";
    fill(rows);
    auto boards = store.leaderboards(false, 0, 25);
    ASSERT_TRUE(boards) << boards.error().chain();
    EXPECT_EQ(boards->heartbeat_miners.size(), 3u);
    EXPECT_EQ(boards->heartbeat_miner_count, 4u);
    // The same stored value makes a page of Heartbeats fail as a whole; skipping bad keys is
    // particular to the leaderboards.
    EXPECT_FALSE(store.heartbeats_before(std::nullopt, 10));
}

TEST_F(UiStoreQueries, MiningSummaryCountsOneKey) {
    auto rows = ranked_rows(12, [](std::uint64_t h) -> std::uint64_t { return h % 2 ? 100 : 5; });
    // The ticket of key 5 must stay out of the results for key 100, and the one in block 1 must
    // count only when the window is not bounded.
    rows[11].tickets = {{test::value_hex(0x71, 1), key_hex(100), 2'000'000, 3},
                        {test::value_hex(0x71, 2), key_hex(5), 9'000'000, 4}};
    rows[12].tickets = {{test::value_hex(0x71, 3), key_hex(100), 1'000'000, 5}};
    rows[1].tickets = {{test::value_hex(0x71, 4), key_hex(100), 8'000'000, 6}};
    fill(rows);

    // Window 2 on top 12: heights 11 and 12. Key 100 mines 11 (reward 11) and wins 12.
    auto summary = store.mining_summary(key_hex(100), true, 2);
    ASSERT_TRUE(summary) << summary.error().chain();
    // The last three numbers are the key's tickets in blocks 11 and 12: two of them, budgets
    // 2,000,000 + 1,000,000 and fees 3 + 5 = 8. The same three below add the ticket of block 1,
    // giving 11,000,000 and 14.
    UiMiningSummary expected{11, 12, rows[11].timestamp, rows[12].timestamp, 2, 1, 1, 11, 1, 10, 2,
                             3'000'000, 8};
    EXPECT_EQ(*summary, expected);

    auto all = store.mining_summary(key_hex(100), false, 0);
    ASSERT_TRUE(all);
    // Odd heights 1..11 mined (rewards 36); Ledger wins at 6 and 12.
    UiMiningSummary expected_all{1, 12, rows[1].timestamp, rows[12].timestamp, 12, 4, 6, 36, 2, 20, 3,
                                 11'000'000, 14};
    EXPECT_EQ(*all, expected_all);
}

// Both ends are included. A set is used because the order of a page is not part of what is
// compared.
std::set<std::string> detail_set(std::uint64_t from, std::uint64_t to) {
    std::set<std::string> out;
    for (std::uint64_t h = from; h <= to; ++h) out.insert("{\"height\":" + std::to_string(h) + "}");
    return out;
}

TEST_F(UiStoreQueries, BlockDetailPagesCoverTheWindowBelowTheBoundary) {
    fill({});
    auto empty = store.block_details_before(std::nullopt, 200);
    ASSERT_TRUE(empty) << empty.error().chain();
    EXPECT_TRUE(empty->empty());

    fill(synthetic_rows(1'001));
    struct Case {
        std::optional<std::uint64_t> before;
        std::uint64_t window;
        std::uint64_t from, to;
    };
    // The window is a span of heights below the exclusive boundary: 500 with 200 covers 300 to
    // 499. It is cut off at genesis, so 100 yields only heights 0 to 99.
    const Case cases[] = {{std::nullopt, 200, 801, 1'000}, {500, 200, 300, 499}, {100, 200, 0, 99}, {1, 200, 0, 0}};
    for (const auto& c : cases) {
        auto page = store.block_details_before(c.before, c.window);
        ASSERT_TRUE(page) << page.error().chain();
        EXPECT_EQ(std::set<std::string>(page->begin(), page->end()), detail_set(c.from, c.to));
        // Turning the page into a set hides repeated entries, so the number of entries is checked
        // on its own.
        EXPECT_EQ(page->size(), c.to - c.from + 1);
    }
    auto none = store.block_details_before(0, 200);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(UiStoreQueries, WalletRewardsSeparateMinedAndWonBlocks) {
    std::vector<ProjectionRow> rows = synthetic_rows(6);
    const std::string wallet = key_hex(42);
    // In block 2 the wallet only mines, so the 55 on the Ledger side must not be credited to it.
    // Block 3 is the reverse: the 800 for mining belongs to another key.
    rows[2].miner_public_key = wallet;  // X: mined
    rows[2].heartbeat_reward = 700;
    rows[2].ledger_reward = 55;
    rows[3].ledger_miner_public_key = wallet;  // Y: won
    rows[3].heartbeat_reward = 800;
    rows[3].ledger_reward = 5'000;
    rows[5].miner_public_key = wallet;  // both
    rows[5].ledger_miner_public_key = wallet;
    rows[5].heartbeat_reward = 900;
    rows[5].ledger_reward = 6'000;
    fill(rows);

    auto rewards = store.wallet_rewards_before(wallet, std::nullopt, 200);
    ASSERT_TRUE(rewards) << rewards.error().chain();
    EXPECT_EQ(*rewards, (WalletRewardsByBlock{{block_hash_hex(2), {700, 0}},
                                              {block_hash_hex(3), {0, 5'000}},
                                              {block_hash_hex(5), {900, 6'000}}}));
    // Below 5 with a window of 2 leaves heights 3 and 4. Block 2 has a reward for the wallet but
    // lies outside, and block 5 is the boundary itself.
    auto below = store.wallet_rewards_before(wallet, 5, 2);
    ASSERT_TRUE(below);
    EXPECT_EQ(*below, (WalletRewardsByBlock{{block_hash_hex(3), {0, 5'000}}}));
    auto other = store.wallet_rewards_before(key_hex(43), std::nullopt, 200);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
}

TEST_F(UiStoreQueries, OpeningFailuresNameThePath) {
    // Creating the store object does not touch the disk, so the absent directory shows up only
    // when the query opens the file.
    ConsensusUiStore missing_dir{dir / "absent" / "ui.sqlite3"};
    auto rows = missing_dir.heartbeats_before(std::nullopt, 10);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), "opening UI database " + (dir / "absent" / "ui.sqlite3").string());
}

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
