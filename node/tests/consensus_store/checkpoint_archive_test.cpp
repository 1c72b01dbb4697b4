/*
 * Exercises the SQLite store that keeps consensus states by block hash, through its open, put, get
 * and retain calls, and then checks the database file directly. state_at builds the states that go
 * in, while stored_rows, overwrite_state and plain connections read or alter rows without the
 * store, so a mistake shared by its write and read paths would still show. The archive calls
 * report trouble as a line on stderr, so tests start a capture before the calls and compare the
 * text afterwards; an empty capture stands for success.
 */
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/checkpoint_blob.hpp"
#include "adapters/sqlite/error.hpp"
#include "adapters/sqlite/statement.hpp"
#include "base/sha256.hpp"
#include "support/filled.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_store {
namespace {

namespace fs = std::filesystem;
using consensus::ConsensusState;
using sqlite::Connection;
using test::TempDir;

using ozra::test::filled;

// Equal arguments give equal states, which lets tests compare a loaded state with a freshly built
// one. The height also sets the work and the value of the single output: 512 gives work 512001.
// For 2^63 the product wraps to 0 in 64 bits and the work is 1.
ConsensusState state_at(std::uint64_t height, std::uint8_t hash_byte) {
    ConsensusState state;
    state.height = height;
    state.block_hash = filled(hash_byte);
    state.work = BigUint(height * 1000 + 1);
    state.utxos.insert_or_assign({filled(0x40), 1}, {filled(0x41), height});
    state.recent_timestamps = {height};
    return state;
}

// Reads over its own connection, so the result is what reached the file. The first byte of a hash
// is enough because rows within a test have different hash bytes. Sorting by hash after height
// fixes the order of two branches at one height.
std::vector<std::pair<std::uint64_t, std::uint8_t>> stored_rows(const fs::path& path) {
    Connection db = Connection::open(path.string()).value();
    auto query = db.prepare("SELECT height, block_hash FROM consensus_chain_checkpoints ORDER BY height, block_hash").value();
    std::vector<std::pair<std::uint64_t, std::uint8_t>> rows;
    while (query.step().value()) rows.emplace_back(query.column_u64(0).value(), query.column_blob(1).value()[0]);
    return rows;
}

// Swaps the stored blob but leaves hash and height alone, so get still finds the row. SQLite
// treats an UPDATE that matches no row as success, so the state must have been put first or the
// damage would silently not happen.
void overwrite_state(const fs::path& path, const Hash32& hash, const Bytes& blob) {
    Connection db = Connection::open(path.string()).value();
    auto update = db.prepare("UPDATE consensus_chain_checkpoints SET state = ?1 WHERE block_hash = ?2").value();
    update.bind_blob(1, blob).value();
    update.bind_blob(2, hash).value();
    update.run().value();
}

TEST(ChainStoreOpen, CreatesTheThreeTables) {
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    auto store = ConsensusChainStore::open(path);
    ASSERT_TRUE(store) << store.error().chain();
    EXPECT_EQ(store->debug_text(), "ConsensusChainStore { path: \"" + path.string() + "\" }");
    Connection db = Connection::open(path.string()).value();
    EXPECT_EQ(db.table_columns("consensus_chain_blocks").value(),
              (std::vector<std::string>{"height", "block_hash", "block_json"}));
    EXPECT_EQ(db.table_columns("consensus_chain_metadata").value(),
              (std::vector<std::string>{"id", "network_id", "genesis_hash", "height", "tip_hash"}));
    EXPECT_EQ(db.table_columns("consensus_chain_checkpoints").value(),
              (std::vector<std::string>{"block_hash", "height", "state"}));
    // The column checks hold: a short hash is refused.
    auto bad = db.execute("INSERT INTO consensus_chain_checkpoints VALUES(x'00', 1, x'00')");
    // The hash is what the check turns down: the last test inserts the same one-byte state under a
    // 32-byte hash and succeeds.
    ASSERT_FALSE(bad);
    EXPECT_EQ(sqlite::extended_code(bad.error()), 275);  // SQLITE_CONSTRAINT_CHECK
}

TEST(ChainStoreOpen, FailuresNameTheDatabase) {
    TempDir dir;
    const fs::path missing_dir = dir / "absent" / "chain.sqlite3";
    // SQLite creates a missing file but not a missing directory, so the opening itself fails here.
    auto unopenable = ConsensusChainStore::open(missing_dir);
    ASSERT_FALSE(unopenable);
    EXPECT_EQ(unopenable.error().chain(), "opening chain database " + missing_dir.string() + ": unable to open database file");

    const fs::path garbage = dir / "chain.sqlite3";
    test::write_file(garbage, std::string(4096, 'g'));
    // SQLite reads the file header only when a statement first needs it. Opening 4096 bytes of 'g'
    // therefore succeeds and the schema step fails, hence the different prefix.
    auto damaged = ConsensusChainStore::open(garbage);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().chain(), "creating chain schema: file is not a database");
    EXPECT_TRUE(sqlite::is_damaged(damaged.error()));
}

TEST(CheckpointArchive, PutGetAndReplace) {
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    ConsensusChainStore store = ConsensusChainStore::open(path).value();
    ::testing::internal::CaptureStderr();
    store.put(state_at(512, 0xa1));
    store.put(state_at(1024, 0xa2));
    EXPECT_EQ(store.get(filled(0xa1)), state_at(512, 0xa1));
    // An unknown hash is a plain miss: it gives nullopt and prints nothing, unlike a damaged row.
    EXPECT_EQ(store.get(filled(0xa3)), std::nullopt);
    // A second put of the same block hash replaces height and blob.
    ConsensusState replaced = state_at(2048, 0xa1);
    store.put(replaced);
    EXPECT_EQ(store.get(filled(0xa1)), replaced);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // No row is left at 512: the replacement moved 0xa1 to 2048, which sorts it after 0xa2.
    EXPECT_EQ(stored_rows(path), (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{1024, 0xa2}, {2048, 0xa1}}));
}

// A state of thousands of outputs is written in many pieces; replaced by a
// smaller one under the same block hash, the row takes the new size exactly.
TEST(CheckpointArchive, LargeStatesAreStoredWholeAndReplacedBySmallerOnes) {
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    ConsensusChainStore store = ConsensusChainStore::open(path).value();
    ConsensusState large = state_at(512, 0xe1);
    // Each output takes 76 bytes in the blob, so the 3001 outputs alone come to 228076 bytes. The
    // index i keeps their keys apart.
    for (std::uint32_t i = 0; i < 3000; ++i) large.utxos.insert_or_assign({filled(0x50), i}, {filled(0x51), i + 1});
    // Guards the premise: with a piece size too large for this state, the test would pass without
    // covering a write in several pieces.
    ASSERT_GT(encode_checkpoint(large).size(), 5 * CHECKPOINT_PIECE_BYTES);
    ::testing::internal::CaptureStderr();
    store.put(large);
    EXPECT_EQ(store.get(large.block_hash), large);
    const ConsensusState smaller = state_at(768, 0xe1);
    // The blob shrinks from 228295 to 295 bytes, so any tail left from the larger one would show
    // in the comparisons below.
    store.put(smaller);
    EXPECT_EQ(store.get(smaller.block_hash), smaller);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // What a restart checks: the stored blob and digest are those of the state.
    Connection db = Connection::open(path.string()).value();
    // The join needs a row for the hash in both tables, so a digest missing after the replacement
    // would give no row at all.
    auto row = db.prepare("SELECT c.state, d.digest FROM consensus_chain_checkpoints c "
                          "JOIN consensus_chain_checkpoint_digests d USING(block_hash)").value();
    ASSERT_TRUE(row.step().value());
    const Bytes blob = encode_checkpoint(smaller);
    EXPECT_EQ(row.column_blob_copy(0).value(), blob);
    EXPECT_EQ(row.column_blob_copy(1).value(), Bytes(blob.end() - 32, blob.end()));
    EXPECT_FALSE(row.step().value());
}

TEST(CheckpointArchive, DamagedBlobsArePrintedAndNeverUsed) {
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    ConsensusChainStore store = ConsensusChainStore::open(path).value();
    const ConsensusState state = state_at(256, 0xb1);
    store.put(state);
    const Bytes blob = encode_checkpoint(state);
    const Bytes payload(blob.begin(), blob.end() - 32);
    // Gives an altered payload a matching digest. Without it the checksum would fail first, and
    // the count and trailing-byte cases would not reach the checks they are meant for.
    auto sealed = [](Bytes body) {
        const Hash32 digest = Sha256::digest(body);
        body.insert(body.end(), digest.begin(), digest.end());
        return body;
    };
    Bytes flipped = blob;
    // Byte 40 is the first one after the 8-byte height and the 32-byte hash. The old digest stays
    // in place, so it no longer matches.
    flipped[40] ^= 0x80;
    Bytes oversized_count = payload;
    // The output count follows the 8-byte work length and its bytes.
    const std::size_t work_length = payload[136];
    // Offset 7 is the top byte of the little-endian count, which turns 1 output into 2^56 + 1. The
    // work 256001 takes 3 bytes, so the byte changed is 154.
    oversized_count[144 + work_length + 7] = 0x01;
    Bytes trailing = payload;
    trailing.push_back(0);
    struct Case {
        const char* name;
        Bytes blob;
        const char* cause;
    };
    const Case cases[] = {
        {"31 bytes", Bytes(blob.begin(), blob.begin() + 31), "checkpoint state is truncated"},
        {"a flipped byte", flipped, "checkpoint state fails its checksum"},
        {"an oversized count", sealed(oversized_count), "checkpoint state is truncated"},
        {"a trailing byte", sealed(trailing), "checkpoint state has trailing bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store stays open through all cases, so get has to notice a row that another
        // connection changed after the put.
        overwrite_state(path, state.block_hash, c.blob);
        ::testing::internal::CaptureStderr();
        // GoogleTest allows one stderr capture at a time, so each pass must fetch its text before
        // the next one starts another.
        EXPECT_EQ(store.get(state.block_hash), std::nullopt);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("reading checkpoint state failed: ") + c.cause + "\n");
    }

    Connection db = Connection::open(path.string()).value();
    // SQLite ties a type to each value rather than strictly to the column, so text can end up here
    // and the type has to be checked on reading.
    db.execute("UPDATE consensus_chain_checkpoints SET state = 'text'").value();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.get(state.block_hash), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "reading checkpoint state failed: reading checkpoint state: invalid column type text at index 0 "
              "(state), expected blob\n");
}

TEST(CheckpointArchive, RetainDeletesRejectedHeightsOnly) {
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    ConsensusChainStore store = ConsensusChainStore::open(path).value();
    store.put(state_at(256, 0xc1));
    store.put(state_at(512, 0xc2));
    store.put(state_at(512, 0xc3));  // another branch at the same height
    store.put(state_at(768, 0xc4));
    ::testing::internal::CaptureStderr();
    store.retain([](std::uint64_t) { return true; });
    EXPECT_EQ(stored_rows(path).size(), 4u);
    // The predicate sees only the height, so both branches at 512 go together.
    store.retain([](std::uint64_t height) { return height != 512; });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stored_rows(path), (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{256, 0xc1}, {768, 0xc4}}));
}

TEST(CheckpointArchive, FailuresArePrintedNotReturned) {
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    ConsensusChainStore store = ConsensusChainStore::open(path).value();
    store.put(state_at(256, 0xd1));

    // Heights above 2^63 - 1 cannot be stored and are refused, not wrapped.
    ::testing::internal::CaptureStderr();
    store.put(state_at(std::uint64_t{1} << 63, 0xd2));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "archiving checkpoint state 9223372036854775808 failed: persisting checkpoint state: integer value "
              "9223372036854775808 is too large to store\n");

    // A height that is no u64 stops the trim; nothing is deleted.
    {
        Connection db = Connection::open(path.string()).value();
        // The 32 zero bytes satisfy the length check on the hash, leaving the height as the only
        // thing the trim can stumble on.
        db.execute("INSERT INTO consensus_chain_checkpoints VALUES(zeroblob(32), -1, x'00')").value();
    }
    ::testing::internal::CaptureStderr();
    store.retain([](std::uint64_t) { return false; });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "trimming checkpoint states failed: reading checkpoint heights: negative integer -1 at index 0 "
              "(height), expected an unsigned value\n");
    {
        Connection db = Connection::open(path.string()).value();
        // Counted in SQL because stored_rows reads heights as unsigned and would fail on -1. The
        // two rows are 0xd1 and the inserted one; the refused put left none.
        auto count = db.prepare("SELECT count(*) FROM consensus_chain_checkpoints").value();
        ASSERT_TRUE(count.step().value());
        EXPECT_EQ(count.column_i64(0).value(), 2);
    }

    // A database that is no database: every operation prints its line.
    test::write_file(path, std::string(4096, 'g'));
    ::testing::internal::CaptureStderr();
    // The store was opened while the file was still a database, yet each call meets the new
    // content and fails in its schema step.
    store.put(state_at(5, 0xd3));
    EXPECT_EQ(store.get(filled(0xd3)), std::nullopt);
    store.retain([](std::uint64_t) { return false; });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "archiving checkpoint state 5 failed: ensuring chain schema: file is not a database\n"
              "reading checkpoint state failed: ensuring chain schema: file is not a database\n"
              "trimming checkpoint states failed: ensuring chain schema: file is not a database\n");
}

}  // namespace
}  // namespace ozra::adapters::consensus_store
