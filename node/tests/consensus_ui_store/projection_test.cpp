/*
 * Builds real chains from shared fixture blocks, projects them into a SQLite file in a temporary
 * directory, and compares what was stored with rows worked out separately here. fixture_chain
 * supplies the chain, and expected_contents walks its active blocks from genesis upward, carrying
 * running totals, bought tickets and the parent state from one block to the next. The tests then
 * vary one condition around that comparison: how much a pass may take, which states the chain
 * still holds, a switch to the side branch, altered rows, an older table layout, a damaged file,
 * or a replaced one. Where a test splits a pass, prepare_projection computes a batch and
 * apply_projection writes it, in that order; project does the whole job.
 */
#include <fstream>
#include <limits>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/connection.hpp"
#include "base/hex.hpp"
#include "consensus/chain.hpp"
#include "consensus/retention.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"
#include "consensus_ui_store/descriptors.hpp"
#include "consensus_ui_store/stored_rows.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using consensus::Chain;
using consensus::HeartbeatBlock;
using ozra::testing::chain_fixture;
using test::descriptors_on;
using test::read_contents;
using test::StoredContents;
using test::StoredTicket;

constexpr std::uint64_t REPLAY = std::numeric_limits<std::uint64_t>::max();

// The side blocks go in after the whole main chain, so with_side_branch yields a chain that has
// gone through a reorganisation, not one that grew straight along the branch. Failures are
// reported with EXPECT because the fatal ASSERT macros need a function that returns void.
Chain fixture_chain(bool with_side_branch, std::optional<consensus::ChainLimits> limits = std::nullopt) {
    const auto& f = chain_fixture();
    auto chain = Chain::from_genesis();
    EXPECT_TRUE(chain);
    // Limits are set before the first submit, so they already hold while states pile up block by
    // block.
    if (limits) chain->set_limits(*limits);
    for (const HeartbeatBlock& block : f.main()) EXPECT_TRUE(chain->submit(block, REPLAY));
    if (with_side_branch) {
        for (const HeartbeatBlock& block : f.side()) EXPECT_TRUE(chain->submit(block, REPLAY));
    }
    return std::move(chain).value();
}

// What the projection must store for the active chain, derived from the blocks
// and the chain's states rather than from the projection's own code.
StoredContents expected_contents(const Chain& chain) {
    const auto& f = chain_fixture();
    StoredContents out;
    // These two totals run from genesis over the active chain. A row stores the total up to and
    // including its own block, so they are raised before being copied into the row.
    std::uint64_t chain_bytes = 0;
    std::uint64_t ledger_transactions = 0;
    // Empty until genesis has been handled, which is why the genesis row has no interval rather
    // than an interval of zero.
    std::optional<std::uint64_t> previous_timestamp;
    // What is needed to decide later whether a ticket plays at some height; start is the height of
    // the block that carries the ticket, not the first height it plays at.
    struct Bought {
        std::uint64_t start, budget, duration;
    };
    // Tickets are added as their block is met and not taken out again; the height test further
    // down leaves out those that have not begun or have run out.
    std::vector<Bought> bought;
    // Null for genesis, which has no parent. For later blocks it points into the state that
    // parent_handle holds, so the handle has to live as long as the pointer is used.
    const consensus::ConsensusState* parent = nullptr;
    std::optional<consensus::StateHandle> parent_handle;
    // The order matters: totals, intervals, bought tickets and the parent state all rely on
    // meeting the blocks from genesis upward.
    for (const auto& block : chain.canonical_blocks_after(std::nullopt)) {
        const auto& header = block->header;
        const std::uint64_t h = header.height;
        ProjectionRow row;
        row.height = h;
        row.block_hash = hex(header.hash());
        if (header.parent) row.parent_hash = hex(*header.parent);
        row.timestamp = header.timestamp;
        row.miner_public_key = hex(header.miner_public_key);
        row.target = hex(header.target);
        row.ticket_count = block->tickets.size();
        row.has_ledger_block = block->sidecar.has_value();
        row.ledger_transaction_count = block->sidecar ? block->sidecar->transactions.size() : 0;
        ledger_transactions += row.ledger_transaction_count;
        row.cumulative_ledger_transactions = ledger_transactions;
        for (const auto& ticket : block->tickets) {
            row.ticket_budget += ticket.budget;
            bought.push_back({h, ticket.budget, ticket.duration});
            // The fixture pays 1,000,000 for the bootstrap ticket, 20,000 for every later one.
            out.tickets.push_back(StoredTicket{
                h, {hex(ticket.id()), hex(ticket.mining_public_key), ticket.budget, h == 1 ? 1'000'000u : 20'000u}});
        }
        // The sidecar is counted on top of the Heartbeat block itself; a block without one adds
        // nothing for it.
        row.heartbeat_bytes = block->canonical_size() + (block->sidecar ? block->sidecar->canonical_size() : 0);
        chain_bytes += row.heartbeat_bytes;
        row.chain_bytes = chain_bytes;
        if (previous_timestamp) row.interval_seconds = header.timestamp - *previous_timestamp;
        previous_timestamp = header.timestamp;
        // The state after this block. It has to be available at every height, also for the chains
        // below that retain only a few states.
        auto state = chain.state(header.hash());
        EXPECT_TRUE(state);
        row.minted = (*state)->minted;
        row.utxos = (*state)->utxos.size();
        row.tracked_tickets = (*state)->tracked_tickets.size();
        row.ledger_blocks = (*state)->ledger_blocks;
        for (const Bought& t : bought) {
            // A ticket of block s plays from height s + 6 for duration heights. The first
            // comparison must come first: the values are unsigned, so h - t.start - 6 would wrap
            // to a huge number for a ticket that has not begun. With start 1 and duration 10,
            // heights 7 to 16 pass; at 17 the difference is 10 and the ticket is out.
            if (t.start + 6 <= h && h - t.start - 6 < t.duration) {
                ++row.active_tickets;
                // The budget is split evenly over the slots, and the remainder goes one unit each
                // to the earliest slots. A budget of 23 over 10 heights weighs 3 in the first
                // three slots and 2 in the other seven, which adds up to 23 again.
                row.ticket_weight += t.budget / t.duration + (h - t.start - 6 < t.budget % t.duration ? 1 : 0);
            }
        }
        // Every ticket of the main chain and its branch plays for the fixture's miner key.
        if (block->sidecar) row.ledger_miner_public_key = hex(f.miner_public_key);

        // Takes the state before the block, so it must run before parent moves on at the end of
        // the loop body.
        auto view = consensus_http::explorer_records::block_detail_view(*block, parent);
        EXPECT_TRUE(view);
        row.detail_json = consensus_http::explorer_records::block_detail_json(*view);
        // Without a reward split the miner's own output takes the whole Heartbeat payout.
        row.heartbeat_reward = view->rewards.heartbeat.total;
        row.ledger_reward = view->rewards.ledger ? view->rewards.ledger->total : 0;
        out.rows.push_back(std::move(row));
        // The handle takes over this block's state first, and the pointer is then read from the
        // handle. The other way round, parent would refer to the state of the block before.
        parent_handle = std::move(state);
        parent = &parent_handle->get();
    }
    const auto& tip = chain.tip();
    // The status comes from the chain's tip and not from the last row built above, so it checks
    // the stored status on its own terms.
    out.status = ProjectionStatus{hex(tip.block_hash), tip.height, tip.ledger_blocks, tip.minted,
                                  tip.tracked_tickets.size(), tip.utxos.size()};
    return out;
}

// Each test gets its own directory and so its own database file. dir is declared before path
// because members are initialised in that order and path is built from dir.
class UiStoreProjection : public ::testing::Test {
protected:
    ozra::test::TempDir dir;
    std::filesystem::path path = dir / "ui.sqlite3";
};

// The base case the other tests lean on: an empty file and the unbranched chain, checked first
// against expected_contents and then against numbers that do not depend on that function.
TEST_F(UiStoreProjection, ProjectsTheFixtureChainFromEmpty) {
    const Chain chain = fixture_chain(false);
    auto store = open_ui_store(path, chain);
    ASSERT_TRUE(store) << store.error().chain();
    const StoredContents stored = read_contents(*store);
    const StoredContents expected = expected_contents(chain);
    // Genesis is stored too, hence one row more than the main length. This has to be fatal,
    // because the loop below uses the stored row count to index the expected rows, and the anchors
    // index fixed heights.
    ASSERT_EQ(stored.rows.size(), chain_fixture().main_length + 1);
    for (std::size_t i = 0; i < stored.rows.size(); ++i) EXPECT_EQ(stored.rows[i], expected.rows[i]) << "height " << i;
    EXPECT_EQ(stored.tickets, expected.tickets);
    EXPECT_EQ(stored.status, expected.status);

    // Anchors worked out by hand from the fixture's construction.
    const ProjectionRow& genesis = stored.rows[0];
    EXPECT_EQ(genesis.parent_hash, std::nullopt);
    EXPECT_EQ(genesis.interval_seconds, std::nullopt);
    EXPECT_EQ(genesis.heartbeat_reward, 0u);
    EXPECT_EQ(genesis.ledger_reward, 0u);
    // Genesis counts only its own canonical size, with nothing added for a sidecar, and the chain
    // total starts from that same number.
    EXPECT_EQ(genesis.heartbeat_bytes, chain.canonical_blocks_after(std::nullopt).front()->canonical_size());
    EXPECT_EQ(genesis.chain_bytes, genesis.heartbeat_bytes);
    EXPECT_EQ(stored.rows[1].interval_seconds, 60u);
    // The bootstrap ticket of block 1 (budget 99,000,000 over 10 Heartbeats)
    // plays from height 7 to height 16, weighing 9,900,000 per slot.
    EXPECT_EQ(stored.rows[6].active_tickets, 0u);
    // The ticket sits in block 1, so 1 + 6 = 7 is its first height; row 6 just above shows that it
    // does not count one height early.
    EXPECT_EQ(stored.rows[7].active_tickets, 1u);
    EXPECT_EQ(stored.rows[7].ticket_weight, 9'900'000u);
    // Block 1 pays its miner the bootstrap ticket's inclusion fee and its
    // first budget slice: 1,000,000 + ceil(99,000,000 / 19).
    EXPECT_EQ(stored.rows[1].heartbeat_reward, 1'000'000u + 5'210'527u);
    // Makes sure the fixture really has blocks with a sidecar; otherwise the comparisons of the
    // ledger columns would pass without testing anything.
    std::uint64_t ledger_rows = 0;
    for (const auto& row : stored.rows) ledger_rows += row.has_ledger_block;
    EXPECT_GT(ledger_rows, 0u);
    EXPECT_EQ(stored.status->height, chain_fixture().main_length);
}

// After a long absence the chain holds only its newest states: each block's
// state then comes from its checked application, whose result also gives the
// amounts and the detail.
TEST_F(UiStoreProjection, ProjectsAChainThatNoLongerHoldsItsStates) {
    const Chain chain =
        fixture_chain(false, consensus::ChainLimits{2, consensus::MIN_CHECKPOINT_SPACING, consensus::MAX_DEFERRED_BYTES});
    // Genesis and the newest few of 31.
    ASSERT_LE(chain.retained_states().size(), 5u);
    auto store = open_ui_store(path, chain);
    ASSERT_TRUE(store) << store.error().chain();
    const StoredContents stored = read_contents(*store);
    EXPECT_EQ(stored, expected_contents(chain));
    // Compares with a chain that kept its states as well. Had both the projection and
    // expected_contents been led astray by the dropped states in the same way, the line above
    // would not show it.
    EXPECT_EQ(stored, expected_contents(fixture_chain(false)));
}

// A bounded pass ends below the tip and the next one goes on from its last
// row: the running totals, the parent state of a pass's first block and a
// reorganisation met between passes must all come out as one unbounded pass.
TEST_F(UiStoreProjection, BoundedPassesStoreWhatOnePassStores) {
    const auto& f = chain_fixture();
    // A bound limits the rows of a pass and the size of its details, and SIZE_MAX leaves that side
    // open. A detail size of 1 is smaller than a detail, yet the pass must still take one row, or
    // the projection would not move forward.
    struct Case {
        const char* name;
        ProjectionBound bound;
        bool states_let_go;
    };
    const Case cases[] = {
        {"seven rows a pass", {7, SIZE_MAX}, false},
        {"one row a pass by its detail's size", {SIZE_MAX, 1}, false},
        {"five rows a pass, states let go", {5, SIZE_MAX}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One file per case, so that no case starts from rows another one left.
        const std::filesystem::path file = dir / (std::string(c.name) + ".sqlite3");
        const auto limits = c.states_let_go ? std::optional{consensus::ChainLimits{2, consensus::MIN_CHECKPOINT_SPACING,
                                                                                     consensus::MAX_DEFERRED_BYTES}}
                                            : std::nullopt;
        Chain chain = fixture_chain(false, limits);
        // A separate store object on the same path as the one opened in the block below, which is
        // gone again before the bounded passes begin.
        ConsensusUiStore store(file);
        {
            auto opened = open_ui_store(file, chain);
            ASSERT_TRUE(opened) << opened.error().chain();
        }
        // Start over from an empty store, then pass by pass.
        ASSERT_TRUE(store.connect()->execute("DELETE FROM consensus_ui_heartbeats"));
        // This batch is only inspected and then dropped. The call to project that follows starts
        // from the same empty table.
        auto first = store.prepare_projection(chain, c.bound);
        ASSERT_TRUE(first) << first.error().chain();
        EXPECT_FALSE(first->reaches_tip);
        EXPECT_EQ(first->common_height, std::nullopt);
        EXPECT_EQ(first->rows.size(), c.bound.rows == SIZE_MAX ? 1 : c.bound.rows);
        // One call runs as many bounded passes as it takes to reach the tip, since the full
        // contents are compared straight after it.
        ASSERT_TRUE(store.project(chain, c.bound));
        EXPECT_EQ(read_contents(store), expected_contents(chain));

        // A reorganisation deeper than one pass: its rows replace those above the fork over several passes.
        for (const HeartbeatBlock& block : f.side()) ASSERT_TRUE(chain.submit(block, REPLAY));
        ASSERT_EQ(chain.tip_hash(), f.side_tip);
        // The stored rows now follow the old branch above the fork, so the common height must be
        // the fork itself although the stored tip is higher.
        auto across = store.prepare_projection(chain, c.bound);
        ASSERT_TRUE(across) << across.error().chain();
        EXPECT_EQ(across->common_height, f.fork_height);
        ASSERT_TRUE(store.project(chain, c.bound));
        EXPECT_EQ(read_contents(store), expected_contents(chain));
    }
}

// When the stored top hash equals the tip, no row may be written again, but the status must still
// be put right. Both are falsified by hand first, so that a write, or the lack of one, can be
// seen.
TEST_F(UiStoreProjection, AnUnchangedTipRewritesOnlyTheStatus) {
    const Chain chain = fixture_chain(false);
    auto store = open_ui_store(path, chain);
    ASSERT_TRUE(store) << store.error().chain();
    {
        auto db = store->connect();
        ASSERT_TRUE(db->execute("UPDATE consensus_ui_status SET minted = 1, tip_hash = 'stale'"));
        // A mark no projection would write: it survives unless the row is rewritten.
        ASSERT_TRUE(db->execute("UPDATE consensus_ui_heartbeats SET ticket_weight = 424242"));
    }
    auto batch = store->prepare_projection(chain);
    ASSERT_TRUE(batch) << batch.error().chain();
    // The whole stored chain still matches, so the common height is the tip and the batch holds no
    // rows. Applying it is still needed for the status.
    EXPECT_EQ(batch->common_height, chain_fixture().main_length);
    EXPECT_TRUE(batch->rows.empty());
    ASSERT_TRUE(store->apply_projection(*batch));

    const StoredContents stored = read_contents(*store);
    EXPECT_EQ(stored.status, expected_contents(chain).status);
    for (const auto& row : stored.rows) EXPECT_EQ(row.ticket_weight, 424242u);
}

TEST_F(UiStoreProjection, AReorganisationReplacesTheRowsAboveTheFork) {
    const auto& f = chain_fixture();
    Chain chain = fixture_chain(false);
    auto store = open_ui_store(path, chain);
    ASSERT_TRUE(store) << store.error().chain();
    for (const HeartbeatBlock& block : f.side()) ASSERT_TRUE(chain.submit(block, REPLAY));
    ASSERT_EQ(chain.tip_hash(), f.side_tip);

    // Preparing and applying are split here so that the size of the batch can be checked: it holds
    // just the branch, not the blocks shared below the fork.
    auto batch = store->prepare_projection(chain);
    ASSERT_TRUE(batch) << batch.error().chain();
    EXPECT_EQ(batch->common_height, f.fork_height);
    ASSERT_EQ(batch->rows.size(), f.side_length);
    // Rows come lowest first and begin right above the fork, so the running totals can be carried
    // on from the fork row.
    EXPECT_EQ(batch->rows.front().height, f.fork_height + 1);
    ASSERT_TRUE(store->apply_projection(*batch));

    // Running totals continue from the fork row: the result equals a projection from empty.
    const StoredContents stored = read_contents(*store);
    const StoredContents expected = expected_contents(chain);
    ASSERT_EQ(stored.rows.size(), expected.rows.size());
    for (std::size_t i = 0; i < stored.rows.size(); ++i) EXPECT_EQ(stored.rows[i], expected.rows[i]) << "height " << i;
    EXPECT_EQ(stored.tickets, expected.tickets);
    EXPECT_EQ(stored.status, expected.status);
}

// Rows the kept figures cannot count (another writer's values) leave the
// figures to the scans: the opening and the passes after it go on, and only
// the top row's running totals, which the projection reads, are refused.
TEST_F(UiStoreProjection, RowsTheFiguresCannotCountStopNeitherTheOpeningNorLaterPasses) {
    // The store is opened on a chain two blocks short of the full one, which leaves the later pass
    // something to add on top of the altered rows.
    const auto& f = chain_fixture();
    auto shorter = Chain::from_genesis();
    ASSERT_TRUE(shorter);
    for (const HeartbeatBlock& block : f.main().first(f.main_length - 2)) {
        ASSERT_TRUE(shorter->submit(block, REPLAY));
    }
    const Chain chain = fixture_chain(false);
    struct Case {
        const char* what;
        const char* change;
        const char* refusal;  // empty when the opening goes on
    };
    // SQLite does not force a value into its column's type, so 'x' stays text in an integer
    // column. In the third case each reward is 2^63 - 1, the largest integer SQLite holds; two of
    // them make 2^64 - 2, more than a signed 64-bit sum can carry. Only the last case alters a
    // running total of the top row, and it is the only one that is refused.
    const Case cases[] = {
        {"a time that is text", "UPDATE consensus_ui_heartbeats SET timestamp = 'x' WHERE height = 3", ""},
        {"a negative amount", "UPDATE consensus_ui_heartbeats SET heartbeat_reward = -1 WHERE height = 2", ""},
        {"rewards whose sum passes 64 bits",
         "UPDATE consensus_ui_heartbeats SET heartbeat_reward = 9223372036854775807 WHERE height IN (1, 2)", ""},
        {"a miner key that is a number", "UPDATE consensus_ui_heartbeats SET miner_public_key = 7 WHERE height = 4", ""},
        {"the top row's chain bytes as text",
         "UPDATE consensus_ui_heartbeats SET chain_bytes = 'x' WHERE height = (SELECT MAX(height) FROM "
         "consensus_ui_heartbeats)",
         "reading projection prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is made anew for each case, so one alteration does not add to the one before.
        std::filesystem::remove(path);
        ASSERT_TRUE(open_ui_store(path, *shorter));
        {
            auto db = ConsensusUiStore(path).connect();
            ASSERT_TRUE(db && db->execute(c.change));
        }
        auto reopened = open_ui_store(path, *shorter);
        // A refused case ends here, since there is no store to run a further pass on.
        if (*c.refusal) {
            ASSERT_FALSE(reopened);
            EXPECT_EQ(reopened.error().message(), c.refusal);
            continue;
        }
        ASSERT_TRUE(reopened) << reopened.error().chain();
        // A pass that adds the last two blocks.
        ASSERT_TRUE(reopened->project(chain)) << c.what;
        auto db = reopened->connect();
        ASSERT_TRUE(db);
        auto count = db->prepare("SELECT COUNT(*), MAX(height) FROM consensus_ui_heartbeats");
        ASSERT_TRUE(count && count->step());
        // Count and maximum belong together: main_length + 1 distinct heights from 0 up, with
        // main_length the highest, leave no room for a gap.
        EXPECT_EQ(*count->column_u64(0), f.main_length + 1);
        EXPECT_EQ(*count->column_u64(1), f.main_length);
    }
}

TEST_F(UiStoreProjection, AnUppercaseStoredHashNeverMatches) {
    const Chain chain = fixture_chain(false);
    auto store = open_ui_store(path, chain);
    ASSERT_TRUE(store) << store.error().chain();
    {
        auto db = store->connect();
        // Only the top row is changed. The row below still matches, so the search for the common
        // height ends one step down and a single row is rebuilt.
        ASSERT_TRUE(db->execute(
            "UPDATE consensus_ui_heartbeats SET block_hash = upper(block_hash) WHERE height = "
            "(SELECT MAX(height) FROM consensus_ui_heartbeats)"));
    }
    auto batch = store->prepare_projection(chain);
    ASSERT_TRUE(batch) << batch.error().chain();
    EXPECT_EQ(batch->common_height, chain_fixture().main_length - 1);
    ASSERT_EQ(batch->rows.size(), 1u);
    ASSERT_TRUE(store->apply_projection(*batch));
    EXPECT_EQ(read_contents(*store), expected_contents(chain));
}

TEST_F(UiStoreProjection, TheOldestLayoutGainsItsColumnsAndIsRebuilt) {
    const Chain chain = fixture_chain(false);
    {
        // Connecting through a plain store object gives the bare file without the current tables,
        // so the old layout can be created by hand before open_ui_store sees it.
        auto db = ConsensusUiStore(path).connect();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute_batch(
            "CREATE TABLE consensus_ui_heartbeats (height INTEGER PRIMARY KEY, block_hash TEXT NOT NULL UNIQUE, "
            "parent_hash TEXT, timestamp INTEGER NOT NULL, miner_public_key TEXT NOT NULL, target TEXT NOT NULL, "
            "ticket_count INTEGER NOT NULL, has_ledger_block INTEGER NOT NULL, ledger_transaction_count INTEGER NOT "
            "NULL);"));
        // Rows of the real chain: they still match by hash, so only the discard rebuilds them.
        for (const auto& block : chain.canonical_blocks_after(std::nullopt)) {
            // Apart from height and hash, each column gets a filler such as 0 or 'k'. If these
            // rows were kept because their hashes match, the fillers would show up in the final
            // comparison.
            auto insert = db->prepare(
                "INSERT INTO consensus_ui_heartbeats VALUES(?1, ?2, NULL, 0, 'k', 't', 0, 0, 0)");
            ASSERT_TRUE(insert->bind_u64(1, block->header.height));
            ASSERT_TRUE(insert->bind_text(2, hex(block->header.hash())));
            ASSERT_TRUE(insert->run());
        }
    }
    auto store = open_ui_store(path, chain);
    ASSERT_TRUE(store) << store.error().chain();
    EXPECT_EQ(read_contents(*store), expected_contents(chain));
}

// Covers both ways of opening on the same damaged file: the plain one reports corruption, and the
// rebuilding one prints that same error, clears the file away and projects from empty.
TEST_F(UiStoreProjection, AFileOfRandomBytesIsRebuilt) {
    const Chain chain = fixture_chain(false);
    {
        std::ofstream file(path, std::ios::binary);
        // A xorshift generator with a fixed, non-zero start, so every run writes the same 8192
        // bytes. The inner scope closes the stream, and so flushes it, before the database is
        // opened.
        std::uint32_t x = 0x9e3779b9;
        for (int i = 0; i < 8192; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            file.put(static_cast<char>(x));
        }
        std::ofstream(path.string() + "-shm") << "junk";
    }
    // This failed opening must leave the damage as it is, because the message expected below is
    // built from its error.
    auto plain = open_ui_store(path, chain);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(is_corrupt_database(plain.error()));

    ::testing::internal::CaptureStderr();
    auto store = open_ui_store_rebuilding_damaged(path, chain);
    // The capture is ended before the fatal check, so that a failing test does not leave stderr
    // redirected for the tests after it.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << store.error().chain();
    EXPECT_EQ(printed, "UI database is damaged and is rebuilt: " + plain.error().chain() + "\n");
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm"));
    EXPECT_EQ(read_contents(*store), expected_contents(chain));
}

TEST_F(UiStoreProjection, ADamagedFileThatCannotBeRemovedEndsTheOpening) {
    const Chain chain = fixture_chain(false);
    std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
    // A "-shm" sibling that no file removal can take away, whatever the user's rights.
    const std::filesystem::path shm = path.string() + "-shm";
    std::filesystem::create_directory(shm);
    // The entry makes the directory non-empty, so an ordinary removal fails on it. It also shows
    // at the end that nothing was deleted recursively.
    std::ofstream(shm / "kept") << "x";

    ::testing::internal::CaptureStderr();
    auto store = open_ui_store_rebuilding_damaged(path, chain);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "removing " + shm.string());
    // rfind with position 0 tests for a prefix; the error text that follows it is left open here.
    EXPECT_EQ(printed.rfind("UI database is damaged and is rebuilt: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(shm / "kept"));
}

// Only a corrupt database may be cleared and rebuilt. A path that cannot be opened for another
// reason must give the plain opening error and stay in place.
TEST_F(UiStoreProjection, OtherOpeningFailuresAreNotRebuilt) {
    const Chain chain = fixture_chain(false);
    std::filesystem::create_directory(path);  // a directory where the file should be
    auto store = open_ui_store_rebuilding_damaged(path, chain);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "opening UI database " + path.string());
    EXPECT_FALSE(is_corrupt_database(store.error()));
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

// The store start-up opened, and its copies, write every pass through one
// connection. Between passes it holds no lock and no read (another connection
// takes the file at once), and it follows the path: once the file there was
// replaced, the passes write the new one.
TEST_F(UiStoreProjection, PassesGoThroughOneKeptConnectionThatFollowsThePath) {
    const auto& f = chain_fixture();
    Chain chain = fixture_chain(false);
    auto store = open_ui_store(path, chain);
    ASSERT_TRUE(store) << store.error().chain();
    // Tries to take the file exclusively from a second connection. A busy timeout of 0 makes the
    // attempt fail at once if a lock is held, instead of waiting for it to go away. The rollback
    // gives the file back for the next step.
    auto another_takes_the_file = [&](const char* after) {
        auto other = sqlite::Connection::open(path.string());
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->execute("PRAGMA busy_timeout = 0"));
        EXPECT_TRUE(other->execute("BEGIN EXCLUSIVE")) << after;
        (void)other->execute("ROLLBACK");
    };
    EXPECT_EQ(descriptors_on(path).live, 1);
    another_takes_the_file("the opening");

    for (const HeartbeatBlock& block : f.side()) ASSERT_TRUE(chain.submit(block, REPLAY));
    // The copy prepares and the original applies. The descriptor count must stay at one
    // afterwards, which shows that cloning did not open a second lasting connection.
    const ConsensusUiStore copy = store->clone();
    auto batch = copy.prepare_projection(chain);
    ASSERT_TRUE(batch) << batch.error().chain();
    another_takes_the_file("the read phase");
    ASSERT_TRUE(store->apply_projection(*batch));
    another_takes_the_file("the write phase");
    EXPECT_EQ(descriptors_on(path).live, 1);
    EXPECT_EQ(read_contents(*store), expected_contents(chain));

    std::filesystem::remove(path);
    // Puts a new database at the same path, projected from the chain without the side branch. A
    // pass still writing through the old connection would leave this file on the old tip, and the
    // comparison below would fail.
    ASSERT_TRUE(open_ui_store(path, fixture_chain(false)));
    ASSERT_TRUE(store->project(chain));
    EXPECT_EQ(read_contents(*store), expected_contents(chain));
    const test::Descriptors held = descriptors_on(path);
    EXPECT_EQ(held.live, 1);
    // The descriptor of the deleted file must be closed too, not merely left unused beside the new
    // one.
    EXPECT_EQ(held.removed, 0);
}

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
