// The kept figures against the scans they replace: after every kind of
// projection pass (appends, reorganisations, a shorter chain, a full
// replacement) the statistics, the mining summaries, the chart series and
// the table counts read from the figures equal those of the scans over the
// rows, written here as SQL of their own.

#include <limits>

#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "base/hex.hpp"
#include "consensus/chain.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using test::key_hex;
using test::value_hex;

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t REPLAY_ANY = NO_LIMIT;

// The statistics windows: (bounded, heights).
const std::pair<bool, std::uint64_t> WINDOWS[] = {{true, 60}, {true, 1'440}, {true, 10'080}, {false, 0}};

// MIN, MAX and SUM give NULL over no rows; this keeps that apart from a real 0.
std::optional<std::uint64_t> nullable_u64(const sqlite::Statement& s, int i) {
    if (s.column_type(i) == sqlite::ColumnType::null) return std::nullopt;
    return s.column_u64(i).value();
}

// The scans, as plain SQL over the rows.
struct Scans {
    sqlite::Connection db;

    // Runs a query for a single number. NULL becomes 0, so a SUM over no rows compares equal to a
    // figure of zero.
    std::uint64_t number(const std::string& sql) {
        auto s = db.prepare(sql);
        EXPECT_TRUE(s && s->step().value()) << sql;
        return nullable_u64(*s, 0).value_or(0);
    }

    // Empty table and genesis alone stay distinct here: nullopt for the first, 0 for the second.
    std::optional<std::uint64_t> top() {
        auto s = db.prepare("SELECT MAX(height) FROM consensus_ui_heartbeats");
        EXPECT_TRUE(s->step().value());
        return nullable_u64(*s, 0);
    }

    // key and reward are column names spliced into the SQL. Ties on count fall to the reward sum
    // and then to the key, so the order is fully determined and can be compared element by
    // element. Rows with a NULL key, such as Ledger blocks without a known winner, take no rank.
    std::vector<UiMinerRank> ranks(const std::string& key, const std::string& reward, std::uint64_t start,
                                   std::uint64_t limit) {
        auto s = db.prepare("SELECT " + key + ", COUNT(*), SUM(" + reward + ") FROM consensus_ui_heartbeats WHERE height >= " +
                            std::to_string(start) + " AND " + key + " IS NOT NULL GROUP BY " + key +
                            " ORDER BY 2 DESC, 3 DESC, 1 LIMIT " + std::to_string(limit));
        std::vector<UiMinerRank> out;
        while (s->step().value()) {
            auto address = address_hex(s->column_text(0).value());
            // A key that address_hex yields nothing for is dropped after LIMIT has been applied,
            // so the list can be shorter than limit.
            if (address) out.push_back({*address, s->column_u64(1).value(), s->column_u64(2).value()});
        }
        return out;
    }

    // The queries have no upper bound: top only fills to_height, so it must be the highest height
    // in the table for the answer to be consistent.
    UiLeaderboards leaderboards(std::uint64_t start, std::uint64_t top, std::uint64_t limit) {
        UiLeaderboards b;
        b.from_height = start;
        b.to_height = top;
        const std::string where = " FROM consensus_ui_heartbeats WHERE height >= " + std::to_string(start);
        // COUNT(DISTINCT) skips NULL, so a Ledger block without a known winner adds to
        // ledger_blocks but not to ledger_winner_count.
        auto s = db.prepare("SELECT COUNT(*), COALESCE(SUM(has_ledger_block), 0), COALESCE(SUM(heartbeat_reward), 0), "
                            "COALESCE(SUM(ledger_reward), 0), COUNT(DISTINCT miner_public_key), "
                            "COUNT(DISTINCT ledger_miner_public_key), MIN(timestamp), MAX(timestamp)" + where);
        EXPECT_TRUE(s->step().value());
        b.heartbeats = s->column_u64(0).value();
        b.ledger_blocks = s->column_u64(1).value();
        b.heartbeat_rewards = s->column_u64(2).value();
        b.ledger_rewards = s->column_u64(3).value();
        b.heartbeat_miner_count = s->column_u64(4).value();
        b.ledger_winner_count = s->column_u64(5).value();
        // The lowest and highest timestamps need not belong to the first and last rows, because
        // branch_row lets time step back between heights.
        b.from_timestamp = nullable_u64(*s, 6);
        b.to_timestamp = nullable_u64(*s, 7);
        b.heartbeat_miners = ranks("miner_public_key", "heartbeat_reward", start, limit);
        b.ledger_winners = ranks("ledger_miner_public_key", "ledger_reward", start, limit);
        return b;
    }

    // The heartbeat and Ledger block totals and the timestamps cover every row from start on; the
    // other numbers are limited to the key, as heartbeat miner, as Ledger winner or as ticket
    // owner.
    UiMiningSummary summary(const std::string& key, std::uint64_t start, std::uint64_t top) {
        UiMiningSummary m;
        m.from_height = start;
        m.to_height = top;
        const std::string from = std::to_string(start);
        const std::string k = "'" + key + "'";
        m.heartbeats = number("SELECT COUNT(*) FROM consensus_ui_heartbeats WHERE height >= " + from);
        m.ledger_blocks = number("SELECT SUM(has_ledger_block) FROM consensus_ui_heartbeats WHERE height >= " + from);
        m.heartbeat_blocks = number("SELECT COUNT(*) FROM consensus_ui_heartbeats WHERE height >= " + from +
                                    " AND miner_public_key = " + k);
        m.heartbeat_rewards = number("SELECT SUM(heartbeat_reward) FROM consensus_ui_heartbeats WHERE height >= " +
                                     from + " AND miner_public_key = " + k);
        m.ledger_wins = number("SELECT COUNT(*) FROM consensus_ui_heartbeats WHERE height >= " + from +
                               " AND ledger_miner_public_key = " + k);
        m.ledger_rewards = number("SELECT SUM(ledger_reward) FROM consensus_ui_heartbeats WHERE height >= " + from +
                                  " AND ledger_miner_public_key = " + k);
        auto times = db.prepare("SELECT MIN(timestamp), MAX(timestamp) FROM consensus_ui_heartbeats WHERE height >= " + from);
        EXPECT_TRUE(times->step().value());
        m.from_timestamp = nullable_u64(*times, 0);
        m.to_timestamp = nullable_u64(*times, 1);
        const std::string tickets = " FROM consensus_ui_tickets WHERE height >= " + from + " AND mining_public_key = " + k;
        m.tickets = number("SELECT COUNT(*)" + tickets);
        m.ticket_budget = number("SELECT SUM(budget)" + tickets);
        m.ticket_fees = number("SELECT SUM(fee)" + tickets);
        return m;
    }

    std::vector<std::uint64_t> sampled_heights() {
        const std::uint64_t rows = number("SELECT COUNT(*) FROM consensus_ui_heartbeats");
        // Rounds rows / 600 up: 900 rows give 1,499 / 600 = 2, and 10,201 rows give 18. An empty
        // table would give 0, which the max raises to 1 so that the modulo below has a usable
        // divisor.
        const std::uint64_t step = std::max<std::uint64_t>(1, (rows + 599) / 600);
        auto s = db.prepare("SELECT height FROM consensus_ui_heartbeats WHERE height % " + std::to_string(step) +
                            " = 0 OR height = (SELECT MAX(height) FROM consensus_ui_heartbeats) ORDER BY height DESC");
        std::vector<std::uint64_t> out;
        while (s->step().value()) out.push_back(s->column_u64(0).value());
        return out;
    }
};

// First height of a window ending at top. With top 1,500 a window of 60 starts at 1,441; with top
// 3 it starts at 1. The comparison comes before the subtraction because unsigned arithmetic would
// wrap for a window longer than the chain. Genesis, height 0, is never inside a window.
std::uint64_t window_start(bool bounded, std::uint64_t window, std::uint64_t top) {
    if (!bounded) return 1;
    return window > top ? 1 : std::max<std::uint64_t>(1, top + 1 - window);
}

// Holds one store in a temporary directory. Tests change it through apply or fill_store and then
// call expect_figures_match, which reads the figures and the scans over the same connection and
// compares them.
class UiStoreFigures : public ::testing::Test {
protected:
    // Declared before store, whose path is built from it, and so also destroyed after it.
    ozra::test::TempDir dir;
    ConsensusUiStore store{dir / "ui.sqlite3"};

    Scans scans() { return Scans{store.connect().value()}; }

    // Every answer the figures give equals the scan's, and the figures do
    // give it: a silent fall back to the scans would pass the comparison.
    void expect_figures_match(const std::string& when, const std::vector<std::string>& keys) {
        SCOPED_TRACE(when);
        Scans scan = scans();
        Statements statements(scan.db);
        // The lambda refers to statements, which in turn was built on scan.db, so the three must
        // be declared in this order and live to the end of the function.
        const Prepare prepare = [&](std::string_view sql) { return statements.prepare(sql); };
        auto table = kept_table_figures(prepare);
        // Two layers: the outer one fails on a read error, the inner one is empty when the figures
        // are not in step with the rows.
        ASSERT_TRUE(table && *table) << "figures out of step";
        EXPECT_EQ((*table)->rows, scan.number("SELECT COUNT(*) FROM consensus_ui_heartbeats"));
        EXPECT_EQ((*table)->zero_chain_bytes_rows,
                  scan.number("SELECT COUNT(*) FROM consensus_ui_heartbeats WHERE chain_bytes = 0"));

        auto metrics = store.metrics(std::nullopt);
        ASSERT_TRUE(metrics) << metrics.error().chain();
        std::vector<std::uint64_t> heights;
        for (const auto& point : *metrics) heights.push_back(point.height);
        EXPECT_EQ(heights, scan.sampled_heights());

        const auto top = scan.top();
        // Windows begin at height 1, so an empty store or one with genesis alone has only the
        // table counts and the chart series to compare.
        if (!top || *top == 0) return;
        for (const auto& [bounded, window] : WINDOWS) {
            const std::uint64_t start = window_start(bounded, window, *top);
            // A limit of 3 cuts into the four heartbeat miners of branch_row, which puts the tie
            // order to the test; NO_LIMIT compares the complete ranking.
            for (const std::uint64_t limit : {std::uint64_t{3}, NO_LIMIT}) {
                auto kept = kept_leaderboards(prepare, start, *top, limit);
                ASSERT_TRUE(kept && *kept) << window;
                // SQLite integers are signed 64-bit, so NO_LIMIT written into the SQL text would
                // not be an integer LIMIT. INT64_MAX still cuts nothing off.
                EXPECT_EQ(**kept, scan.leaderboards(start, *top, std::min<std::uint64_t>(limit, INT64_MAX)))
                    << window << " " << limit;
            }
            // The same window through the store's public read, which works out the start height
            // itself from bounded and window.
            auto through_store = store.leaderboards(bounded, window, 25);
            ASSERT_TRUE(through_store) << through_store.error().chain();
            EXPECT_EQ(*through_store, scan.leaderboards(start, *top, 25)) << window;
            for (const auto& key : keys) {
                auto summary = kept_mining_summary(prepare, key, start, *top);
                ASSERT_TRUE(summary && *summary);
                EXPECT_EQ(**summary, scan.summary(key, start, *top)) << window << " " << key;
            }
        }
    }

    // Rows up to and including common stay and the given rows follow them. nullopt replaces
    // everything, and a height with no rows only cuts the chain.
    void apply(std::optional<std::uint64_t> common, std::vector<ProjectionRow> rows) {
        ProjectionBatch batch;
        batch.common_height = common;
        // Has to read rows before the next line moves them away.
        batch.status = test::status_of(rows);
        batch.rows = std::move(rows);
        auto applied = store.apply_projection(batch);
        ASSERT_TRUE(applied) << applied.error().chain();
    }
};

// Keys 0 to 3 are the heartbeat miners of branch_row and 100 and 101 its Ledger winners. Tickets
// draw from 0 to 2, so the other keys also cover summaries without tickets.
const std::vector<std::string> KEYS = {key_hex(0), key_hex(1), key_hex(2), key_hex(3), key_hex(100), key_hex(101)};

// Row h of a branch: one of four miners, timestamps that step back now and
// then, a Ledger block on about every third row (a few without a known
// winner), tickets on some rows, and rewards that make ties.
ProjectionRow branch_row(std::uint64_t branch, std::uint64_t height) {
    // splitmix64: cheap, and the same sequence on every platform.
    std::uint64_t seed = branch * 1'000'003 + height;
    // Each call advances seed, so a row depends on the order of the draws below. Adding or moving
    // one changes the values drawn after it.
    auto random = [&seed] {
        std::uint64_t z = (seed += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    };
    ProjectionRow row = test::synthetic_row(height);
    // The branch goes into the hash, 0xb0 for branch 0 and 0xb1 for branch 1, so rows of two
    // branches at one height differ.
    row.block_hash = value_hex(static_cast<std::uint8_t>(0xb0 + branch), height);
    row.miner_public_key = key_hex(random() % 4);
    // Heights are 60 seconds apart but up to 199 are taken off: height 10 can get 600 over the
    // base and height 11 only 660 - 199 = 461.
    row.timestamp = 1'700'000'000 + 60 * height - random() % 200;
    // Only 0, 10 or 20, so that reward sums often coincide.
    row.heartbeat_reward = 10 * (random() % 3);
    if (height > 0 && random() % 3 == 0) {
        row.has_ledger_block = true;
        if (random() % 5 != 0) row.ledger_miner_public_key = key_hex(100 + random() % 2);
        row.ledger_reward = 5 * (random() % 2);
    }
    // The start decides the number of tickets: 0 gives two, 1 gives one, 2 and 3 give none.
    for (std::uint64_t t = random() % 4; t < 2; ++t) {
        // height * 4 + t stays distinct across heights because t is below 4: height 5 gives 20 and
        // 21, height 6 starts at 24. The braces fix the order of the two draws, key before fee.
        row.tickets.push_back({value_hex(0x71, height * 4 + t), key_hex(random() % 3), 1'000 + random() % 7, t});
    }
    return row;
}

// Both ends are included.
std::vector<ProjectionRow> branch_rows(std::uint64_t branch, std::uint64_t from, std::uint64_t to) {
    std::vector<ProjectionRow> rows;
    for (std::uint64_t h = from; h <= to; ++h) rows.push_back(branch_row(branch, h));
    return rows;
}

// The passes build on one another: each starts from the chain the one before it left, so the
// common heights below only fit in this order.
TEST_F(UiStoreFigures, EveryKindOfPassKeepsTheFiguresEqualToTheScans) {
    ASSERT_TRUE(test::fill_store(store, {}));
    expect_figures_match("empty", KEYS);
    apply(std::nullopt, branch_rows(0, 0, 0));
    expect_figures_match("genesis only", KEYS);
    // With fewer rows than the shortest window, every window still starts at height 1 and nothing
    // has to leave one.
    for (std::uint64_t h = 1; h <= 3; ++h) {
        apply(h - 1, branch_rows(0, h, h));
        expect_figures_match("one row at " + std::to_string(h), KEYS);
    }
    // Past the hour and the day, so that both slide.
    apply(3, branch_rows(0, 4, 1'500));
    expect_figures_match("to 1500", KEYS);
    // Each new row pushes one out: at top 1,501 the day starts at 62 and the hour at 1,442, at
    // 1,502 at 63 and 1,443.
    for (std::uint64_t h = 1'501; h <= 1'503; ++h) {
        apply(h - 1, branch_rows(0, h, h));
        expect_figures_match("sliding at " + std::to_string(h), KEYS);
    }
    // A reorganisation of 30 blocks replaced by 45 of another branch.
    apply(1'473, branch_rows(1, 1'474, 1'518));
    expect_figures_match("reorganisation", KEYS);
    // A chain that became shorter: the hour and the day move down again.
    apply(1'440, {});
    // At top 1,440 the day starts at 1 again and the hour at 1,381, so rows that had left these
    // windows must be counted in them once more.
    expect_figures_match("shorter chain", KEYS);
    // A reorganisation deeper than the day, past the week.
    apply(20, branch_rows(2, 21, 10'200));
    expect_figures_match("deep reorganisation", KEYS);
    // Two rows in one pass move the week's start from 121 to 123.
    apply(10'200, branch_rows(2, 10'201, 10'202));
    expect_figures_match("week sliding", KEYS);
    // A row without chain bytes is counted for the opening check.
    auto zero = branch_rows(2, 10'203, 10'203);
    zero.front().chain_bytes = 0;
    apply(10'202, zero);
    expect_figures_match("a row without chain bytes", KEYS);
    // With top 700 the day and the week are longer than the chain and start at 1, while the hour
    // starts at 641.
    apply(std::nullopt, branch_rows(3, 0, 700));
    expect_figures_match("full replacement", KEYS);
    apply(std::nullopt, {});
    expect_figures_match("emptied", KEYS);
}

TEST_F(UiStoreFigures, FiguresChangedBehindTheirBackAreNotUsedUntilRebuilt) {
    ASSERT_TRUE(test::fill_store(store, branch_rows(0, 0, 200)));
    expect_figures_match("filled", KEYS);
    // Key 9 mines no other row, so the edit both takes a heartbeat from a ranked miner and adds a
    // new one. Figures kept from before would give a wrong leaderboard.
    const std::string edit_row = "UPDATE consensus_ui_heartbeats SET miner_public_key = '" + key_hex(9) +
                                 "' WHERE height = 7";
    struct Case {
        const char* name;
        std::string change;
    };
    const Case cases[] = {
        {"a row edited", edit_row},
        {"a ticket removed", "DELETE FROM consensus_ui_tickets WHERE height = (SELECT MAX(height) FROM consensus_ui_tickets)"},
        // An older build neither has the figures nor counts its writes.
        {"a file of an older build",
         "DROP TRIGGER ui_figures_heartbeat_insert; DROP TRIGGER ui_figures_heartbeat_delete; "
         "DROP TRIGGER ui_figures_heartbeat_update; DROP TRIGGER ui_figures_ticket_insert; "
         "DROP TRIGGER ui_figures_ticket_delete; DROP TRIGGER ui_figures_ticket_update; DROP TABLE ui_figures; "
         "DROP TABLE ui_span_figures; DROP TABLE ui_span_keys; DROP TABLE ui_span_times; " + edit_row},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Refilled for every case, since the one before leaves an edited store that reaches height
        // 202.
        ASSERT_TRUE(test::fill_store(store, branch_rows(0, 0, 200)));
        {
            // The change goes over a connection of its own, past apply_projection, and the block
            // closes it before the reads.
            auto db = store.connect().value();
            ASSERT_TRUE(db.execute_batch(c.change.c_str()));
        }
        {
            Scans scan = scans();
            Statements statements(scan.db);
            const Prepare prepare = [&](std::string_view sql) { return statements.prepare(sql); };
            auto kept = kept_leaderboards(prepare, 1, 200, 25);
            ASSERT_TRUE(kept);
            // Not in step is no error: the outcome holds, with nothing in it. This applies to the
            // ticket case too, although leaderboards read no tickets.
            EXPECT_FALSE(*kept) << "figures out of step are not used";
            auto read = store.leaderboards(false, 0, 25);
            ASSERT_TRUE(read) << read.error().chain();
            // The store still answers correctly here, from the rows instead of the figures.
            EXPECT_EQ(*read, scan.leaderboards(1, 200, 25));
        }
        {
            // Opening brings them back in step.
            auto db = store.connect().value();
            // The schema comes first because the last case has dropped the tables and triggers
            // that the figures need.
            ASSERT_TRUE(create_schema(db));
            ASSERT_TRUE(bring_figures_in_step(db));
        }
        expect_figures_match(std::string("rebuilt after ") + c.name, KEYS);
        // And the next pass keeps them there.
        apply(200, branch_rows(0, 201, 202));
        expect_figures_match(std::string("a pass after ") + c.name, KEYS);
    }
}

TEST_F(UiStoreFigures, TheChartSeriesOfAStoreWithGapsIsTheScans) {
    // Heights 0 to 1,299 without 500 to 899: 900 rows, stride 2, top odd.
    std::vector<ProjectionRow> rows;
    // With gaps, the stride has to come from the number of rows and not from the top height: 1,300
    // would give 3 instead of 2.
    for (std::uint64_t h = 0; h < 1'300; ++h) {
        if (h < 500 || h >= 900) rows.push_back(test::synthetic_row(h));
    }
    ASSERT_TRUE(test::fill_store(store, rows));
    auto metrics = store.metrics(std::nullopt);
    ASSERT_TRUE(metrics) << metrics.error().chain();
    std::vector<std::uint64_t> heights;
    for (const auto& point : *metrics) heights.push_back(point.height);
    EXPECT_EQ(heights, scans().sampled_heights());
    // Even heights give 250 below 500 and 200 from 900 on; the odd top, 1,299, is added as the
    // last one.
    EXPECT_EQ(heights.size(), 451u);
}

TEST_F(UiStoreFigures, TheOpeningCheckReadsTheCountOfRowsWithoutChainBytes) {
    auto rows = test::synthetic_rows(3);
    // One such row among three is enough for the whole table to be discarded below.
    rows[1].chain_bytes = 0;
    ASSERT_TRUE(test::fill_store(store, rows));
    auto db = store.connect().value();
    ASSERT_TRUE(discard_stale_rows(db, false));
    // Takes over the connection that did the discard, so db must not be used after this line.
    Scans scan{std::move(db)};
    EXPECT_EQ(scan.number("SELECT COUNT(*) FROM consensus_ui_heartbeats"), 0u);
    expect_figures_match("after the discard", KEYS);
}

// Runs the comparison on rows projected from a real consensus chain instead of synthetic ones.
TEST_F(UiStoreFigures, TheFixtureChainAndItsReorganisation) {
    const auto& f = ozra::testing::chain_fixture();
    auto chain = consensus::Chain::from_genesis();
    ASSERT_TRUE(chain);
    for (const auto& block : f.main()) ASSERT_TRUE(chain->submit(block, REPLAY_ANY));
    const std::vector<std::string> keys = {hex(f.miner_public_key), key_hex(0)};
    // Works on the same file as the fixture's store, so the reads through store below see what it
    // projected.
    auto opened = open_ui_store(store.path(), *chain);
    ASSERT_TRUE(opened) << opened.error().chain();
    expect_figures_match("main chain", keys);
    // The side blocks go into the same chain object, and the store changes only when project is
    // called after them.
    for (const auto& block : f.side()) ASSERT_TRUE(chain->submit(block, REPLAY_ANY));
    ASSERT_TRUE(store.project(*chain));
    expect_figures_match("side branch", keys);
}

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
