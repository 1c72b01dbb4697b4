/*
 * Saves chains to a SQLite file through ConsensusChainStore, reads them back, and checks both the
 * rows on disk and the chain that a load rebuilds. The blocks come from a shared fixture, which
 * has to be loaded before anything reads the network parameters. Small helpers open connections of
 * their own to read, mark or damage the tables behind the store's back; a marked row that survives
 * a save proves that it was not rewritten. The damage cases alter a saved chain, load it twice,
 * once by a forced full replay on a copy, and require the same answer from both.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/schema.hpp"
#include "adapters/sqlite/statement.hpp"
#include "consensus/chain.hpp"
#include "consensus/json_forms.hpp"
#include "json/json.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_store {
namespace {

namespace fs = std::filesystem;
using consensus::Chain;
using consensus::HeartbeatBlock;
using sqlite::Connection;
using test::TempDir;

using ozra::testing::NO_CLOCK;

// Stops at the first refused block. The assertion leaves only this helper, so the caller goes on
// and has to check the tip where it matters.
void submit_all(Chain& chain, std::span<const HeartbeatBlock> blocks) {
    for (const HeartbeatBlock& block : blocks) {
        auto submitted = chain.submit(block, NO_CLOCK);
        ASSERT_TRUE(submitted) << submitted.error().to_string();
    }
}

struct Row {
    std::uint64_t height;
    Hash32 hash;
    std::string json;
};

// Reads the table itself and not the store's view of it. The block text is kept as a blob, so the
// query casts it to text before it is compared.
std::vector<Row> block_rows(const fs::path& path) {
    Connection db = Connection::open(path.string()).value();
    auto query = db.prepare("SELECT height, block_hash, CAST(block_json AS TEXT) FROM consensus_chain_blocks "
                            "ORDER BY height").value();
    std::vector<Row> rows;
    while (query.step().value()) {
        Row row{query.column_u64(0).value(), {}, query.column_text(2).value()};
        // A view into the statement's current row, so the bytes are copied out before the next
        // step. The column holds 32 bytes, as many as the array.
        const ByteView hash = query.column_blob(1).value();
        std::copy(hash.begin(), hash.end(), row.hash.begin());
        rows.push_back(std::move(row));
    }
    return rows;
}

struct Metadata {
    std::string network_id;
    std::uint64_t height;
    Hash32 tip;
};

// Expects exactly one row: the first step must find it and the second must find nothing.
Metadata metadata(const fs::path& path) {
    Connection db = Connection::open(path.string()).value();
    auto query = db.prepare("SELECT network_id, height, tip_hash FROM consensus_chain_metadata").value();
    EXPECT_TRUE(query.step().value());
    Metadata row{query.column_text(0).value(), query.column_u64(1).value(), {}};
    const ByteView tip = query.column_blob(2).value();
    // Copied before the second step, which would end the life of the view.
    std::copy(tip.begin(), tip.end(), row.tip.begin());
    EXPECT_FALSE(query.step().value());
    return row;
}

// Runs one statement with text and integer parameters on the store's file.
void execute(const fs::path& path, const std::string& sql, std::vector<std::string> texts = {}) {
    Connection db = Connection::open(path.string()).value();
    auto statement = db.prepare(sql).value();
    // SQLite numbers its parameters from 1, so text i goes to parameter i + 1.
    for (std::size_t i = 0; i < texts.size(); ++i)
        ASSERT_TRUE(statement.bind_blob(static_cast<int>(i + 1), as_bytes(texts[i])));
    auto ran = statement.run();
    ASSERT_TRUE(ran) << sql << ": " << ran.error().chain();
}

// Marks every stored row, keeping its hash: a row that still carries the mark
// after a save was not rewritten.
void mark_rows(const fs::path& path) { execute(path, "UPDATE consensus_chain_blocks SET block_json = CAST('marked' AS BLOB)"); }

// Replaces the row at `height` with this block, its hash kept consistent.
void store_row(const fs::path& path, std::uint64_t height, const HeartbeatBlock& block, std::string json = {}) {
    // Without a text of its own the row gets the block's usual JSON. A caller passes one to store
    // padded or broken text under a hash that is still right.
    if (json.empty()) json = json::to_json(block);
    Connection db = Connection::open(path.string()).value();
    auto update =
        db.prepare("UPDATE consensus_chain_blocks SET block_hash = ?1, block_json = ?2 WHERE height = ?3").value();
    ASSERT_TRUE(update.bind_blob(1, block.header.hash()));
    ASSERT_TRUE(update.bind_blob(2, as_bytes(json)));
    ASSERT_TRUE(update.bind_u64(3, height));
    ASSERT_TRUE(update.run());
    // An update of a height that is not there would succeed and change nothing, so the count
    // proves that the damage was done.
    ASSERT_EQ(db.changes(), 1);
}

// With no starting point the list begins at genesis, so an index into it is also a height.
std::vector<ozra::consensus::BlockRef> active_blocks(const Chain& chain) { return chain.canonical_blocks_after(std::nullopt); }

// A store holding the fixture's main chain (heights 0 to 30).
struct SavedMain {
    // Loading the fixture selects its network before anything reads the parameters.
    const ozra::testing::ChainFixture& fx = ozra::testing::chain_fixture();
    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the store opens its file, and the chain and the store must be gone before the directory is.
    TempDir dir;
    fs::path path = dir / "chain.sqlite3";
    ConsensusChainStore store = ConsensusChainStore::open(path).value();
    Chain chain = store.new_chain().value();

    // Uses a non-fatal check, because the fatal ones return from the function and cannot stand in
    // a constructor.
    SavedMain() {
        submit_all(chain, ozra::testing::chain_fixture().main());
        auto saved = store.save(chain);
        EXPECT_TRUE(saved) << saved.error().chain();
    }
};

TEST(ChainStore, SavedChainReplaysToTheSameTip) {
    ozra::testing::chain_fixture();
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    ConsensusChainStore store = ConsensusChainStore::open(path).value();
    // A store without a chain is not an error: the load succeeds and holds no value.
    auto nothing = store.load();
    ASSERT_TRUE(nothing) << nothing.error().chain();
    EXPECT_FALSE(nothing->has_value());

    Chain chain = store.new_chain().value();
    ASSERT_TRUE(chain.state_archive());
    EXPECT_EQ(chain.state_archive()->debug_text(), store.debug_text());
    // Even a chain of genesis alone is written, as a single row at height 0.
    ASSERT_TRUE(store.save(chain));
    ASSERT_EQ(block_rows(path).size(), 1u);
    EXPECT_EQ(block_rows(path)[0].hash, ozra::testing::chain_fixture().genesis);

    submit_all(chain, ozra::testing::chain_fixture().main());
    ASSERT_TRUE(store.save(chain));
    const std::vector<Row> rows = block_rows(path);
    // One row more than the fixture's main blocks, for genesis.
    ASSERT_EQ(rows.size(), ozra::testing::chain_fixture().main_length + 1);
    const auto blocks = active_blocks(chain);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].height, i);
        EXPECT_EQ(rows[i].hash, blocks[i]->header.hash());
        // The stored text must be exactly the block's JSON form, byte for byte.
        EXPECT_EQ(rows[i].json, json::to_json(*blocks[i]));
    }
    const Metadata meta = metadata(path);
    EXPECT_EQ(meta.network_id, "ozra-testnet");
    EXPECT_EQ(meta.height, ozra::testing::chain_fixture().main_length);
    EXPECT_EQ(meta.tip, ozra::testing::chain_fixture().main_tip);

    // A new store object on the same file replays the chain.
    ConsensusChainStore reopened = ConsensusChainStore::open(path).value();
    auto loaded = reopened.load();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    ASSERT_TRUE(loaded->has_value());
    // The first star opens the outcome and the second the optional inside it; both were checked
    // above.
    const Chain& replayed = **loaded;
    EXPECT_EQ(replayed.tip_hash(), ozra::testing::chain_fixture().main_tip);
    EXPECT_EQ(replayed.tip(), chain.tip());
    ASSERT_TRUE(replayed.state_archive());
    EXPECT_EQ(replayed.state_archive()->debug_text(), reopened.debug_text());
    const auto replayed_blocks = active_blocks(replayed);
    ASSERT_EQ(replayed_blocks.size(), blocks.size());
    // Compares the blocks themselves and not their pointers, since the two chains hold separate
    // objects.
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(*replayed_blocks[i], *blocks[i]);
}

TEST(ChainStore, SavesRewriteOnlyRowsAboveTheStoredAncestor) {
    SavedMain saved;
    const fs::path& path = saved.path;
    const auto& fx = ozra::testing::chain_fixture();

    // Unchanged tip: nothing but the metadata row is written.
    mark_rows(path);
    // The stored tip is already the chain's tip, so there are no rows above the common ancestor to
    // replace.
    ASSERT_TRUE(saved.store.save(saved.chain));
    for (const Row& row : block_rows(path)) EXPECT_EQ(row.json, "marked") << row.height;

    // A reorganisation to the side branch: rows above the fork are replaced,
    // rows at or below it stay untouched.
    submit_all(saved.chain, fx.side());
    ASSERT_EQ(saved.chain.tip_hash(), fx.side_tip);
    ASSERT_TRUE(saved.store.save(saved.chain));
    const std::vector<Row> rows = block_rows(path);
    // Fork height 25, six side blocks and genesis make 32 rows.
    ASSERT_EQ(rows.size(), fx.fork_height + fx.side_length + 1);
    const auto blocks = active_blocks(saved.chain);
    for (const Row& row : rows) {
        EXPECT_EQ(row.hash, blocks[row.height]->header.hash()) << row.height;
        // The marks tell the two groups apart: up to the fork they survive, and above it the real
        // text has taken their place.
        if (row.height <= fx.fork_height)
            EXPECT_EQ(row.json, "marked") << row.height;
        else
            EXPECT_EQ(row.json, json::to_json(*blocks[row.height])) << row.height;
    }
    EXPECT_EQ(metadata(path).tip, fx.side_tip);
    EXPECT_EQ(metadata(path).height, fx.fork_height + fx.side_length);

    // A shorter active chain: the rows above its tip go too.
    Chain shorter = saved.store.new_chain().value();
    // Built from genesis to height 10, all of it on the stored branch. Its tip lies below the
    // stored one, and the save must follow the chain it is given and not the longer one on disk.
    submit_all(shorter, fx.main().first(10));
    mark_rows(path);
    ASSERT_TRUE(saved.store.save(shorter));
    const std::vector<Row> short_rows = block_rows(path);
    ASSERT_EQ(short_rows.size(), 11u);
    // The remaining rows are all shared with the shorter chain, so the save only deletes and each
    // mark stays.
    for (const Row& row : short_rows) EXPECT_EQ(row.json, "marked") << row.height;
    EXPECT_EQ(metadata(path).height, 10u);

    // Stored rows of which none is on the active chain: all are written anew.
    execute(path, "UPDATE consensus_chain_blocks SET block_hash = zeroblob(32) WHERE height = 0");
    // Random hashes keep the rows distinct from one another while matching no block of the chain,
    // so the search for a common ancestor finds none, not even genesis.
    execute(path, "UPDATE consensus_chain_blocks SET block_hash = randomblob(32) WHERE height > 0");
    ASSERT_TRUE(saved.store.save(shorter));
    const auto short_blocks = active_blocks(shorter);
    for (const Row& row : block_rows(path)) {
        EXPECT_EQ(row.hash, short_blocks[row.height]->header.hash());
        EXPECT_EQ(row.json, json::to_json(*short_blocks[row.height]));
    }
}

TEST(ChainStore, FailedSaveLeavesTheDatabaseAsItWas) {
    SavedMain saved;
    // The marks make a partial write visible: a row deleted and written again would carry real
    // JSON.
    mark_rows(saved.path);
    // A metadata table that refuses the row makes the last step fail.
    execute(saved.path, "DROP TABLE consensus_chain_metadata");
    execute(saved.path, "CREATE TABLE consensus_chain_metadata(id INTEGER PRIMARY KEY CHECK(id = 2), network_id, "
                        "genesis_hash, height, tip_hash)");
    // Gives the save block rows to delete and insert before it reaches the metadata, so there is
    // something to roll back when that last step fails.
    submit_all(saved.chain, ozra::testing::chain_fixture().side());
    auto failed = saved.store.save(saved.chain);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "persisting chain metadata: CHECK constraint failed: id = 2");
    const std::vector<Row> rows = block_rows(saved.path);
    // Still the 31 rows of the main chain; the side branch would have left 32.
    ASSERT_EQ(rows.size(), ozra::testing::chain_fixture().main_length + 1);
    for (const Row& row : rows) EXPECT_EQ(row.json, "marked") << row.height;
}

// An opening runs the schema batch only when a name it creates is missing, so
// the list it checks must be everything the batch creates.
TEST(ChainStore, OpeningCreatesWhateverTableIsMissing) {
    // Runs the schema batch alone in memory, so the names found are those it creates and nothing
    // an opening might add.
    Connection fresh = Connection::open(":memory:").value();
    ASSERT_TRUE(fresh.execute_batch(CHAIN_SCHEMA));
    std::set<std::string> created;
    // The filter leaves out the names SQLite makes for itself, such as its automatic indexes. The
    // query does not ask for the type, so an index or trigger created by the batch would have to
    // be in the list too.
    auto query = fresh.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite%'").value();
    while (query.step().value()) created.insert(query.column_text(0).value());
    EXPECT_EQ(created, std::set<std::string>(CHAIN_TABLES.begin(), CHAIN_TABLES.end()));

    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    ASSERT_TRUE(ConsensusChainStore::open(path));
    // One table is dropped at a time while the others stay, so each name on its own must be enough
    // to make the opening run the batch.
    for (const char* table : CHAIN_TABLES) {
        execute(path, std::string("DROP TABLE ") + table);
        ASSERT_TRUE(ConsensusChainStore::open(path)) << table;
        EXPECT_TRUE(Connection::open(path.string()).value().table_exists(table).value()) << table;
    }
}

TEST(ChainStore, DamagedStoresAreRefusedWithTheirMessages) {
    const auto& fx = ozra::testing::chain_fixture();
    // Copies the block out, because the chain that holds it ends with the lambda.
    const HeartbeatBlock genesis = [] {
        Chain chain = Chain::from_genesis().value();
        return HeartbeatBlock(*chain.canonical_blocks_after(std::nullopt)[0]);
    }();
    HeartbeatBlock other_genesis = genesis;
    // Flips one bit of the header, which changes the hash. The row is stored with the new hash, so
    // only the comparison with the pinned genesis can refuse it.
    other_genesis.header.nonce ^= 1;
    // Index 2 is the block of height 3, since the fixture's list starts at height 1.
    const std::string block3 = json::to_json(fx.main()[2]);
    // Spaces fill the text up to the limit exactly, and they are harmless after the JSON. The case
    // with one more space therefore tests the length and nothing else.
    const std::string padded_to_limit = block3 + std::string(MAX_STORED_BLOCK_JSON - block3.size(), ' ');

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string expected;  // empty: the chain loads
    };
    // Each case makes one kind of damage and leaves the rest consistent, so the message shows
    // which check caught it.
    const Case cases[] = {
        {"metadata of another network",
         [](const fs::path& p) { execute(p, "UPDATE consensus_chain_metadata SET network_id = 'ozra-mainnet-candidate'"); },
         "stored chain does not identify ozra-testnet"},
        {"another genesis hash",
         [](const fs::path& p) { execute(p, "UPDATE consensus_chain_metadata SET genesis_hash = zeroblob(32)"); },
         "stored chain does not identify ozra-testnet"},
        {"metadata height above the rows",
         [](const fs::path& p) { execute(p, "UPDATE consensus_chain_metadata SET height = height + 1"); },
         "stored metadata does not match replayed chain"},
        {"a missing top row",
         [](const fs::path& p) { execute(p, "DELETE FROM consensus_chain_blocks WHERE height = 30"); },
         "stored metadata does not match replayed chain"},
        {"another tip hash",
         [](const fs::path& p) { execute(p, "UPDATE consensus_chain_metadata SET tip_hash = zeroblob(32)"); },
         "stored metadata does not match replayed chain"},
        {"a gap in the rows",
         [](const fs::path& p) {
             // The height goes down with the missing row, so the metadata fits the number of rows
             // left. What remains wrong is block 13, whose parent is not there.
             execute(p, "DELETE FROM consensus_chain_blocks WHERE height = 12");
             execute(p, "UPDATE consensus_chain_metadata SET height = height - 1");
         },
         "validating stored block 13"},
        {"a block text with trailing bytes",
         [&](const fs::path& p) { store_row(p, 3, fx.main()[2], block3 + " x"); }, "decoding block 3: trailing characters"},
        {"a block text padded with whitespace to the limit",
         [&](const fs::path& p) { store_row(p, 3, fx.main()[2], padded_to_limit); }, ""},
        {"a block text one byte over the limit",
         [&](const fs::path& p) { store_row(p, 3, fx.main()[2], padded_to_limit + " "); },
         "stored block 3 exceeds decoding limit"},
        {"a row holding the block of another height",
         [&](const fs::path& p) {
             // Index 4 is the block of height 5. Its own row goes first, so the same block is not
             // stored twice; row 4 then has a hash that fits its block but a height that does not.
             execute(p, "DELETE FROM consensus_chain_blocks WHERE height = 5");
             store_row(p, 4, fx.main()[4]);
         },
         "stored block 4 has inconsistent identity"},
        {"a row whose hash is not its block's",
         [](const fs::path& p) { execute(p, "UPDATE consensus_chain_blocks SET block_hash = zeroblob(32) WHERE height = 7"); },
         "stored block 7 has inconsistent identity"},
        {"a block text stored as text",
         [](const fs::path& p) {
             // The characters stay the same and only the column type changes, which is enough for
             // the reader to refuse the row.
             execute(p, "UPDATE consensus_chain_blocks SET block_json = CAST(block_json AS TEXT) WHERE height = 2");
         },
         "reading block row: invalid column type text at index 2 (block_json), expected blob"},
        {"another genesis block", [&](const fs::path& p) { store_row(p, 0, other_genesis); },
         "stored genesis does not match the pinned block"},
        {"a row added above the tip",
         [&](const fs::path& p) {
             // store_row can only update, so a row is first made at height 31 from a copy of row
             // 30 and then given the side tip. That block has the right height, but its parent is
             // on the side branch and not in this store.
             execute(p, "INSERT INTO consensus_chain_blocks SELECT 31, randomblob(32), block_json FROM "
                        "consensus_chain_blocks WHERE height = 30");
             store_row(p, 31, fx.side().back());
         },
         "validating stored block 31"},
        {"two rows swapped",
         [&](const fs::path& p) {
             // Height -1 serves as a parking place, so 8 and 9 are never both claimed by two rows.
             // Afterwards each row still has its own block's hash but stands at the wrong height.
             execute(p, "UPDATE consensus_chain_blocks SET height = -1 WHERE height = 8");
             execute(p, "UPDATE consensus_chain_blocks SET height = 8 WHERE height = 9");
             execute(p, "UPDATE consensus_chain_blocks SET height = 9 WHERE height = -1");
         },
         "stored block 8 has inconsistent identity"},
        {"the metadata and the top row taken back one block together",
         [](const fs::path& p) {
             // Row and metadata go back together, so what is left is a complete chain ending at
             // height 29, which no check can tell from one saved there.
             execute(p, "DELETE FROM consensus_chain_blocks WHERE height = 30");
             execute(p, "UPDATE consensus_chain_metadata SET height = 29, tip_hash = (SELECT block_hash FROM "
                        "consensus_chain_blocks WHERE height = 29)");
         },
         ""},
        {"a block that fails validation",
         [&](const fs::path& p) {
             // Index 19 is block 20. store_row hashes the changed header again, so the identity
             // check passes and the refusal has to come from the consensus rules.
             HeartbeatBlock changed = fx.main()[19];
             changed.header.timestamp += 1;
             store_row(p, 20, changed);
         },
         "validating stored block 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavedMain saved;
        // A planted archive row at height 1. Whether it is still there at the end shows if the
        // load got as far as clearing the archived states.
        execute(saved.path, "INSERT INTO consensus_chain_checkpoints VALUES(zeroblob(32), 1, x'00')");
        c.damage(saved.path);
        // The full replay, on a copy, answers the same.
        const fs::path copy = saved.dir / "replayed.sqlite3";
        // Copied after the damage and before either load, because a load may itself change the
        // file by clearing states.
        fs::copy_file(saved.path, copy);
        auto replayed = ConsensusChainStore::open(copy).value().load(LoadMethod::replay);
        ConsensusChainStore reopened = ConsensusChainStore::open(saved.path).value();
        auto loaded = reopened.load();
        // None of these stores is as the node left it: each is replayed.
        EXPECT_FALSE(reopened.last_load_resumed());
        // Both ways of loading must agree on whether the chain is accepted before the details are
        // compared.
        ASSERT_EQ(loaded.has_value(), replayed.has_value());
        if (c.expected.empty()) {
            ASSERT_TRUE(loaded) << loaded.error().chain();
            EXPECT_EQ((*loaded)->tip_hash(), (*replayed)->tip_hash());
            // Only the store taken back by one block ends below the main tip: index 28 is the
            // block of height 29.
            EXPECT_EQ((*loaded)->tip_hash(), c.name == std::string("the metadata and the top row taken back one block together")
                                                 ? fx.main()[28].header.hash()
                                                 : fx.main_tip);
            // A chain that loaded has no error text to compare.
            continue;
        }
        ASSERT_FALSE(loaded);
        // Compared in full, before the text is shortened for the expected message.
        EXPECT_EQ(loaded.error().chain(), replayed.error().chain());
        std::string chain = loaded.error().chain();
        // The decoder's position and the consensus message are theirs to word.
        if (const auto at = chain.rfind(" at line "); at != std::string::npos) chain.resize(at);
        // Takes the outermost message alone, since the chain of errors goes on with the reason
        // given by the consensus code.
        if (c.expected.starts_with("validating stored block ")) chain = loaded.error().message();  // over the consensus message
        EXPECT_EQ(chain, c.expected);
        // Archived states are cleared once the rows were read, even when the replay then fails.
        const bool before_clearing = c.expected.starts_with("stored chain does not identify") ||
                                     c.expected.starts_with("decoding block") ||
                                     c.expected.starts_with("stored block") || c.expected.starts_with("reading block row");
        Connection db = Connection::open(saved.path.string()).value();
        auto count = db.prepare("SELECT count(*) FROM consensus_chain_checkpoints WHERE height = 1").value();
        ASSERT_TRUE(count.step().value());
        // Refusals met while the metadata and rows are read leave the planted row in place, so 1
        // is expected. A failed replay, a wrong genesis or a metadata mismatch comes after the
        // clearing, so 0 is.
        EXPECT_EQ(count.column_i64(0).value(), before_clearing ? 1 : 0);
    }
}

}  // namespace
}  // namespace ozra::adapters::consensus_store
