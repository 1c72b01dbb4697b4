// A restart resumes the chain this node stored instead of replaying it; what
// it gives must be what the replay gives, field by field, on every fixture
// chain, also when the archive of checkpoint states was left short, changed
// or overfull; and a store changed in any other way must be replayed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/checkpoint_blob.hpp"
#include "adapters/sqlite/statement.hpp"
#include "consensus/chain.hpp"
#include "consensus/json_forms.hpp"
#include "json/json.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"
#include "consensus_store/same_index.hpp"

namespace ozra::adapters::consensus_store {
namespace {

namespace fs = std::filesystem;
using consensus::Chain;
using consensus::ConsensusState;
using consensus::HeartbeatBlock;
using sqlite::Connection;
using test::TempDir;

using ozra::testing::NO_CLOCK;

// The fixture is built on the first call and then shared by the tests of this process, so callers
// must treat it as read-only. The short fixture has to come first, because its loading settles the
// network before the longer file is read.
const ozra::testing::ChainFixture& chain_1200() {
    static const ozra::testing::ChainFixture fixture = [] {
        ozra::testing::chain_fixture();  // selects the testnet
        return ozra::testing::load_chain_fixture(std::string(OZRA_BENCH_DATA) + "/testnet_chain_1200.json");
    }();
    return fixture;
}

// Changes a store file behind the store's back, on a connection that ends with this call. A
// failing statement ends only this helper: the test records the failure and the caller goes on.
void run_sql(const fs::path& path, const std::string& sql) {
    Connection db = Connection::open(path.string()).value();
    auto ran = db.execute(sql);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().chain();
}

// One archived state as stored. Equality takes in the height and the raw state bytes, so a state
// kept under the wrong height or encoded differently counts as a difference.
struct ArchiveRow {
    Bytes hash;
    std::uint64_t height;
    Bytes state;
    friend bool operator==(const ArchiveRow&, const ArchiveRow&) = default;
};

std::vector<ArchiveRow> archive_rows(const fs::path& path) {
    Connection db = Connection::open(path.string()).value();
    // Ordering by hash makes the result independent of the order of insertion, so the rows of two
    // files can be compared position by position. The blobs are copied because SQLite's column
    // memory does not outlive the next step.
    auto query = db.prepare("SELECT block_hash, height, state FROM consensus_chain_checkpoints ORDER BY block_hash").value();
    std::vector<ArchiveRow> rows;
    while (query.step().value())
        rows.push_back({query.column_blob_copy(0).value(), query.column_u64(1).value(), query.column_blob_copy(2).value()});
    return rows;
}

std::vector<std::uint64_t> archive_heights(const fs::path& path) {
    std::vector<std::uint64_t> heights;
    for (const ArchiveRow& row : archive_rows(path)) heights.push_back(row.height);
    // The rows arrive in hash order, which says nothing about height.
    std::sort(heights.begin(), heights.end());
    return heights;
}

// A store file holding `blocks` submitted one by one, saved after each block
// that moved the tip (as the node saves) or once at the end.
void store_chain(const fs::path& path, std::span<const HeartbeatBlock> blocks, bool save_each) {
    const ConsensusChainStore store = ConsensusChainStore::open(path).value();
    Chain chain = store.new_chain().value();
    for (const HeartbeatBlock& block : blocks) {
        auto moved = chain.submit(block, NO_CLOCK);
        // Both tests are needed: a refused block gives an error, and a side block that does not
        // yet outweigh the active chain gives false. Neither causes a save here, so the save after
        // a reorganisation covers the whole switch at once.
        if (moved && *moved && save_each) ASSERT_TRUE(store.save(chain));
    }
    // With save_each off this is the one save; with it on, it also covers blocks accepted after
    // the tip last moved.
    ASSERT_TRUE(store.save(chain));
}

// Outcome of one load: on failure the chain is empty and the error holds the text. The resumed
// flag is kept here because the store that reports it ends inside load_copy.
struct Loaded {
    std::optional<Chain> chain;
    std::string error;
    bool resumed = false;
};

// Loads from a copy, because a load may itself write to its file, and both methods must start from
// the same bytes. A copy left under that name by an earlier case is overwritten.
Loaded load_copy(const fs::path& stored, const fs::path& copy, LoadMethod method) {
    fs::copy_file(stored, copy, fs::copy_options::overwrite_existing);
    const ConsensusChainStore store = ConsensusChainStore::open(copy).value();
    auto loaded = store.load(method);
    if (!loaded) return {std::nullopt, loaded.error().chain(), false};
    // The result has two layers: an error means the load failed, while an empty optional means
    // that no chain is stored, which no caller here expects.
    EXPECT_TRUE(loaded->has_value());
    return {std::move(*loaded), "", store.last_load_resumed()};
}

// Resumes one copy of the store and replays another: the chains and the
// archives they leave must agree, and the resume must not have replayed.
void expect_resume_as_replay(const fs::path& stored, bool expect_resumed = true) {
    // The two copies go beside the stored file under fixed names. Callers open resumed.sqlite3
    // afterwards to look at the archive, so the names are part of what this helper offers.
    const fs::path dir = stored.parent_path();
    const Loaded resumed = load_copy(stored, dir / "resumed.sqlite3", LoadMethod::resume);
    const Loaded replayed = load_copy(stored, dir / "replayed.sqlite3", LoadMethod::replay);
    ASSERT_TRUE(resumed.chain) << resumed.error;
    ASSERT_TRUE(replayed.chain) << replayed.error;
    // A caller passes false when the stored rows or the seal must make the store fall back to a
    // replay although a resume was asked for.
    EXPECT_EQ(resumed.resumed, expect_resumed);
    EXPECT_FALSE(replayed.resumed);
    expect_same_index(*resumed.chain, *replayed.chain);
    EXPECT_TRUE(archive_rows(dir / "resumed.sqlite3") == archive_rows(dir / "replayed.sqlite3")) << "archives differ";
    // Both stores now start without a replay, on the same chain.
    for (const char* name : {"resumed.sqlite3", "replayed.sqlite3"}) {
        const ConsensusChainStore again = ConsensusChainStore::open(dir / name).value();
        // This load names no method. It must resume even on the copy that was just replayed, which
        // shows that a replay leaves its file ready for the next start.
        auto reloaded = again.load();
        ASSERT_TRUE(reloaded) << reloaded.error().chain();
        EXPECT_TRUE(again.last_load_resumed()) << name;
        expect_same_index(**reloaded, *replayed.chain);
    }
}

TEST(ChainRestart, ResumedChainIsTheReplayedChainOnEveryFixture) {
    const auto& fx = ozra::testing::chain_fixture();
    {
        SCOPED_TRACE("the short fixture, saved block by block through a reorganisation");
        TempDir dir;
        // Main runs to height 30 and the side branch forks at 25, so main's blocks 26 to 30 are
        // already saved when the side branch takes over.
        std::vector<HeartbeatBlock> blocks(fx.main().begin(), fx.main().end());
        blocks.insert(blocks.end(), fx.side().begin(), fx.side().end());
        store_chain(dir / "chain.sqlite3", blocks, true);
        expect_resume_as_replay(dir / "chain.sqlite3");
    }
    {
        SCOPED_TRACE("the long fixture, with its thousands of outputs");
        TempDir dir;
        const auto& blocks = ozra::testing::long_chain_fixture().blocks;
        store_chain(dir / "chain.sqlite3", blocks, false);
        expect_resume_as_replay(dir / "chain.sqlite3");
    }
    {
        SCOPED_TRACE("the 1,200-block chain, whose states come from the archive");
        TempDir dir;
        store_chain(dir / "chain.sqlite3", chain_1200().main(), false);
        // Tip 1,199: 768 and 512 are the checkpoints left below the live
        // window; 256 was trimmed once 1,024 blocks above it.
        EXPECT_EQ(archive_heights(dir / "chain.sqlite3"), (std::vector<std::uint64_t>{512, 768}));
        expect_resume_as_replay(dir / "chain.sqlite3");
    }
}

// The block hash of the archived state at `height`.
std::string archived_hash_hex(const fs::path& path, std::uint64_t height) {
    // Gives the hash as hex text, so a mismatch prints readably. Only the first row at that height
    // is read; extra rows are caught by the comparison of whole archives instead.
    Connection db = Connection::open(path.string()).value();
    auto query = db.prepare("SELECT hex(block_hash) FROM consensus_chain_checkpoints WHERE height = ?1").value();
    query.bind_u64(1, height).value();
    EXPECT_TRUE(query.step().value());
    return query.column_text(0).value();
}

// The archive can be rebuilt from the blocks, so in each case the load must still resume and mend
// it, not fall back to a replay. The saved file itself is never changed; the cases work on copies.
TEST(ChainRestart, AnArchiveLeftOtherThanAReplayLeavesItIsMadeSo) {
    TempDir dir;
    const fs::path saved = dir / "saved.sqlite3";
    store_chain(saved, chain_1200().main(), false);
    // Taken from the untouched archive before any case runs, as the answer each mended archive is
    // held to.
    const std::string at512 = archived_hash_hex(saved, 512);
    const std::string at768 = archived_hash_hex(saved, 768);
    // Another state, well formed and with a valid checksum, under the same block.
    const Bytes changed = [&] {
        Connection db = Connection::open(saved.string()).value();
        auto query = db.prepare("SELECT state FROM consensus_chain_checkpoints WHERE height = 768").value();
        EXPECT_TRUE(query.step().value());
        ConsensusState state = decode_checkpoint(query.column_blob(0).value()).value();
        // Encoding again after the edit gives the state a matching checksum, so decoding alone
        // cannot tell it from the right one.
        state.block_timestamp += 1;
        return encode_checkpoint(state);
    }();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"the newest archived state missing",
         [&](const fs::path& p) { run_sql(p, "DELETE FROM consensus_chain_checkpoints WHERE height = 768"); }},
        {"both archived states missing", [&](const fs::path& p) { run_sql(p, "DELETE FROM consensus_chain_checkpoints"); }},
        {"one byte of the oldest archived state changed",
         [&](const fs::path& p) {
             // SQLite's substr counts from 1: bytes 1 to 20 stay, byte 21 is replaced and the rest
             // follows from byte 22, so the length does not change.
             run_sql(p, "UPDATE consensus_chain_checkpoints SET state = substr(state, 1, 20) || x'ee' || "
                        "substr(state, 22) WHERE height = 512");
         }},
        {"an archived state replaced by another one with a valid checksum",
         [&](const fs::path& p) {
             Connection db = Connection::open(p.string()).value();
             auto update = db.prepare("UPDATE consensus_chain_checkpoints SET state = ?1 WHERE height = 768").value();
             update.bind_blob(1, changed).value();
             update.run().value();
         }},
        {"an archived state under another height",
         [&](const fs::path& p) { run_sql(p, "UPDATE consensus_chain_checkpoints SET height = 256 WHERE height = 512"); }},
        {"the digests of the archived states missing",
         [&](const fs::path& p) { run_sql(p, "DELETE FROM consensus_chain_checkpoint_digests"); }},
        {"states a replay would not leave: another branch's, one inside the live window",
         [&](const fs::path& p) {
             run_sql(p, "INSERT INTO consensus_chain_checkpoints SELECT zeroblob(32), height, state FROM "
                        "consensus_chain_checkpoints WHERE height = 512");
             // With the tip at 1,199 and a live window of 256 blocks, the window's floor is 943.
             // Height 1,024 lies above it, so a replay archives no state there.
             run_sql(p, "INSERT INTO consensus_chain_checkpoints SELECT randomblob(32), 1024, state FROM "
                        "consensus_chain_checkpoints WHERE height = 768");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path changed_store = dir / "changed.sqlite3";
        // A fresh copy for each case keeps one case's damage out of the next.
        fs::copy_file(saved, changed_store, fs::copy_options::overwrite_existing);
        c.change(changed_store);
        expect_resume_as_replay(changed_store);
        // Agreement with the replayed copy would also hold if both archives had lost the same row,
        // so the hashes are checked against the untouched file as well. This must follow the call
        // above, which writes the resumed copy.
        EXPECT_EQ(archived_hash_hex(dir / "resumed.sqlite3", 512), at512);
        EXPECT_EQ(archived_hash_hex(dir / "resumed.sqlite3", 768), at768);
    }
}

TEST(ChainRestart, AnOlderCopyOfTheFileStartsOnItsOwnChain) {
    const auto& fx = ozra::testing::chain_fixture();
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    const ConsensusChainStore store = ConsensusChainStore::open(path).value();
    Chain chain = store.new_chain().value();
    // Heights start at 1, so indexes 0 to 19 are blocks 1 to 20 and the older copy has its tip at
    // 20.
    for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(chain.submit(fx.main()[i], NO_CLOCK));
    ASSERT_TRUE(store.save(chain));
    fs::copy_file(path, dir / "older.sqlite3");
    for (std::size_t i = 20; i < fx.main_length; ++i) {
        ASSERT_TRUE(chain.submit(fx.main()[i], NO_CLOCK));
        ASSERT_TRUE(store.save(chain));
    }
    // The file goes back from height 30 to 20 as a whole, so its rows and seal still agree with
    // each other and it must resume, not replay.
    fs::copy_file(dir / "older.sqlite3", path, fs::copy_options::overwrite_existing);
    expect_resume_as_replay(path);
    // The check above loaded only copies, so this is the first load from the path itself since the
    // older file came back.
    const ConsensusChainStore reopened = ConsensusChainStore::open(path).value();
    EXPECT_EQ((*reopened.load().value()).tip().height, 20u);
}

// Rows or metadata that are not as this node wrote them, but that a replay
// accepts, are replayed (not trusted) and sealed again afterwards.
TEST(ChainRestart, RowsChangedButValidAreReplayedThenResumed) {
    const auto& fx = ozra::testing::chain_fixture();
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    store_chain(path, fx.main(), true);
    const std::string block3 = json::to_json(fx.main()[2]);
    Connection db = Connection::open(path.string()).value();
    auto update = db.prepare("UPDATE consensus_chain_blocks SET block_json = ?1 WHERE height = 3").value();
    // Trailing white space leaves the parsed block the same but changes the stored bytes. A replay
    // therefore accepts the row, while a resume must notice that it is not what was sealed.
    update.bind_blob(1, as_bytes(block3 + "  \n")).value();
    update.run().value();
    expect_resume_as_replay(path, false);

    // A store written before the seal existed is replayed once, then resumed.
    run_sql(path, "DROP TABLE consensus_chain_seal");
    run_sql(path, "DROP TABLE consensus_chain_row_digests");
    expect_resume_as_replay(path, false);
}

}  // namespace
}  // namespace ozra::adapters::consensus_store
