/*
 * Runs the archive step on temporary directories and checks which files it renames, in which order
 * and to which backup names. Setup helpers write plain files and small SQLite databases, archive()
 * acts on the directory, and the moves it returns are reduced to file names and compared with a
 * table. Further tests cover errors that must stop every move, a database left in mid-transaction
 * by a forked child, and direct calls of the move and naming functions. The selected network
 * decides which chain metadata counts as current, so it must be chosen before that metadata is
 * built.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/consensus_local_state/preferences.hpp"
#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement.hpp"
#include "consensus/network.hpp"
#include "legacy_data/archive.hpp"
#include "support/network_select.hpp"
#include "support/temp_dir.hpp"

namespace ozra::legacy_data {
namespace {

namespace fs = std::filesystem;
using adapters::sqlite::Connection;
using test::read_file;
using test::TempDir;
using test::write_file;
using Moves = std::vector<std::pair<std::string, std::string>>;



// The two values that tie a chain database to a network. A database whose row differs from the
// selected network in either one is expected to be archived.
struct Metadata {
    std::string network_id;
    Bytes genesis_hash;
};

// A chain database with the metadata table (and optionally its row) and any extra tables.
void make_chain_db(const fs::path& path, std::optional<Metadata> row, std::vector<std::string> extra_tables = {}) {
    Connection db = Connection::open(path.string()).value();
    // network_id and genesis_hash have no declared type, so SQLite stores whatever is bound to
    // them without converting it.
    db.execute_batch("CREATE TABLE consensus_chain_metadata(id INTEGER PRIMARY KEY, network_id, genesis_hash, "
                     "height INTEGER, tip_hash BLOB)")
        .value();
    // Without a row the table stays empty. Such a database is kept on its own but archived once an
    // old-layout table stands beside it.
    if (row) {
        auto insert = db.prepare("INSERT INTO consensus_chain_metadata VALUES(1, ?1, ?2, 0, zeroblob(32))").value();
        insert.bind_text(1, row->network_id).value();
        insert.bind_blob(2, row->genesis_hash).value();
        insert.run().value();
    }
    // Table names are fixed by the test, never by outside data.
    for (const std::string& table : extra_tables) db.execute("CREATE TABLE " + table + "(x)").value();
}

// Reads the parameters at call time, so the result follows the network selected at that moment.
// The testnet test relies on this for the database that must stay.
Metadata selected_metadata() {
    const auto& params = consensus::chain_params();
    return {std::string(params.network_id), Bytes(params.genesis_hash.begin(), params.genesis_hash.end())};
}

// Reduces the moves to bare file names after checking that both ends lie directly in dir. The
// order is preserved, so comparing the result with a Moves list checks the sequence of renames as
// well.
Moves relative(const std::vector<MovedFile>& moved, const fs::path& dir) {
    Moves out;
    for (const auto& [from, to] : moved) {
        EXPECT_EQ(from.parent_path(), dir);
        EXPECT_EQ(to.parent_path(), dir);
        out.emplace_back(from.filename().string(), to.filename().string());
    }
    return out;
}

struct Scenario {
    const char* name;
    std::function<void(const fs::path&)> setup;
    // Compared in order, with companions ahead of their database. An empty list means that nothing
    // may move.
    Moves moves;
};

TEST(LegacyArchive, Scenarios) {
    const Scenario scenarios[] = {
        {"empty directory", [](const fs::path&) {}, {}},
        {"current chain database is kept even beside an old-layout table",
         [](const fs::path& d) { make_chain_db(d / "chain.sqlite3", selected_metadata(), {"chain_segments"}); },
         {}},
        {"metadata table without row and no old-layout table is kept",
         [](const fs::path& d) { make_chain_db(d / "chain.sqlite3", std::nullopt); },
         {}},
        {"old layout moves with its companions",
         [](const fs::path& d) {
             // The metadata table has no row here, so chain_segments is what marks the old layout;
             // the scenario above has the same empty table without it and stays.
             make_chain_db(d / "chain.sqlite3", std::nullopt, {"chain_segments"});
             write_file(d / "chain.sqlite3-wal", "wal");
             write_file(d / "chain.sqlite3-shm", "shm");
         },
         {{"chain.sqlite3-wal", "chain.sqlite3.backup-wal"},
          {"chain.sqlite3-shm", "chain.sqlite3.backup-shm"},
          {"chain.sqlite3", "chain.sqlite3.backup"}}},
        {"last old-layout table name alone",
         [](const fs::path& d) {
             // There is no metadata table at all in this database, so the one old-layout table
             // name has to be enough for the move.
             Connection::open((d / "chain.sqlite3").string())->execute("CREATE TABLE pending_transactions_v2(x)").value();
         },
         {{"chain.sqlite3", "chain.sqlite3.backup"}}},
        {"another genesis hash",
         [](const fs::path& d) {
             Metadata other = selected_metadata();
             // Drops the last byte, so the network id still matches and the hash differs in length
             // alone.
             other.genesis_hash.pop_back();
             make_chain_db(d / "chain.sqlite3", other);
         },
         {{"chain.sqlite3", "chain.sqlite3.backup"}}},
        {"an earlier backup takes the first name",
         [](const fs::path& d) {
             make_chain_db(d / "chain.sqlite3", Metadata{"ozra-testnet", Bytes(32, 1)});
             // No -shm file is written here, yet one is expected among the moves: SQLite creates
             // it when the check opens the database beside this -wal.
             write_file(d / "chain.sqlite3-wal", "wal");
             // With the plain backup name taken, the number goes before the companion suffix,
             // giving chain.sqlite3.backup.1-wal. SQLite finds companions by appending the suffix
             // to the database name, so the set still belongs together.
             write_file(d / "chain.sqlite3.backup", "earlier");
         },
         {{"chain.sqlite3-wal", "chain.sqlite3.backup.1-wal"},
          {"chain.sqlite3-shm", "chain.sqlite3.backup.1-shm"},
          {"chain.sqlite3", "chain.sqlite3.backup.1"}}},
        {"a leftover companion backup is never replaced",
         [](const fs::path& d) {
             make_chain_db(d / "chain.sqlite3", std::nullopt, {"chain_snapshots"});
             write_file(d / "chain.sqlite3-wal", "wal");
             write_file(d / "chain.sqlite3-shm", "shm");
             // Only the -shm backup name is taken, yet the whole set must go to .backup.1.
             // Numbering that one file separately would part it from its database.
             write_file(d / "chain.sqlite3.backup-shm", "leftover");
         },
         {{"chain.sqlite3-wal", "chain.sqlite3.backup.1-wal"},
          {"chain.sqlite3-shm", "chain.sqlite3.backup.1-shm"},
          {"chain.sqlite3", "chain.sqlite3.backup.1"}}},
        {"screen data of the old name always moves",
         [](const fs::path& d) {
             write_file(d / "ui_data.sqlite3", "db");
             write_file(d / "ui_data.sqlite3-shm", "shm");
             // This name must not appear among the moves, and the content check below confirms
             // that the file is left as it was.
             write_file(d / "ui.sqlite3", "current");
         },
         {{"ui_data.sqlite3-shm", "ui_data.sqlite3.backup-shm"}, {"ui_data.sqlite3", "ui_data.sqlite3.backup"}}},
        {"lone companions take their own backup names",
         [](const fs::path& d) {
             // With no ui_data.sqlite3 to follow, each companion is treated as a plain file: the
             // ending comes last, as in ui_data.sqlite3-wal.backup, not .backup-wal.
             write_file(d / "ui_data.sqlite3-wal", "wal");
             write_file(d / "ui_data.sqlite3-shm", "shm");
         },
         {{"ui_data.sqlite3-wal", "ui_data.sqlite3-wal.backup"},
          {"ui_data.sqlite3-shm", "ui_data.sqlite3-shm.backup"}}},
        {"config moves past taken names",
         [](const fs::path& d) {
             write_file(d / "config.json", "{}");
             // The plain name and number 1 are both in use, so the search has to go on to
             // .backup.2.
             write_file(d / "config.json.backup", "0");
             write_file(d / "config.json.backup.1", "1");
         },
         {{"config.json", "config.json.backup.2"}}},
        {"a dangling link at a backup name gives way",
         [](const fs::path& d) {
             write_file(d / "config.json", "{}");
             // The link's target does not exist, so no data stands at the backup name and the link
             // may be replaced. Compare the next scenario, where the target is real.
             ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "config.json.backup").c_str()), 0);
         },
         {{"config.json", "config.json.backup"}}},
        {"a link to a real file holds its name",
         [](const fs::path& d) {
             write_file(d / "config.json", "{}");
             write_file(d / "elsewhere", "kept");
             ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "config.json.backup").c_str()), 0);
         },
         {{"config.json", "config.json.backup.1"}}},
        {"a dangling link at a database backup name gives way",
         [](const fs::path& d) {
             make_chain_db(d / "chain.sqlite3", std::nullopt, {"chain_segments"});
             // The same rule as for config.json, here on the path that moves a database.
             ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "chain.sqlite3.backup").c_str()), 0);
         },
         {{"chain.sqlite3", "chain.sqlite3.backup"}}},
        {"the rollback journal moves with its database",
         [](const fs::path& d) {
             write_file(d / "ui_data.sqlite3", "db");
             write_file(d / "ui_data.sqlite3-journal", "journal");
         },
         {{"ui_data.sqlite3-journal", "ui_data.sqlite3.backup-journal"},
          {"ui_data.sqlite3", "ui_data.sqlite3.backup"}}},
        {"a lone journal takes its own backup name",
         [](const fs::path& d) { write_file(d / "ui_data.sqlite3-journal", "journal"); },
         {{"ui_data.sqlite3-journal", "ui_data.sqlite3-journal.backup"}}},
        {"legacy wallet moves with its password file",
         [](const fs::path& d) {
             write_file(d / "wallet.json", R"({"address":"legacy"})");
             write_file(d / "wallet.password", "secret");
             // Occupies the wallet's first backup name only. Wallet and password file are numbered
             // separately, so the first becomes .backup.1 while the second still gets plain
             // .backup.
             write_file(d / "wallet.json.backup", "earlier");
         },
         {{"wallet.json", "wallet.json.backup.1"}, {"wallet.password", "wallet.password.backup"}}},
        {"legacy wallet without a password file",
         [](const fs::path& d) { write_file(d / "wallet.json", R"( {"seed":1,"address":null} )"); },
         {{"wallet.json", "wallet.json.backup"}}},
        {"current wallet stays with its password file",
         [](const fs::path& d) {
             // The public_key beside the address is what sets this wallet apart from the legacy
             // one, and the password file stays with it.
             write_file(d / "wallet.json", R"({"address":"a","public_key":"b"})");
             write_file(d / "wallet.password", "secret");
         },
         {}},
        {"empty object wallet stays", [](const fs::path& d) { write_file(d / "wallet.json", "{}"); }, {}},
        {"array wallet stays", [](const fs::path& d) { write_file(d / "wallet.json", R"([{"address":1}])"); }, {}},
        {"127 nested levels are read",
         [](const fs::path& d) { write_file(d / "wallet.json", std::string(127, '[') + std::string(127, ']')); },
         {}},
        {"databases move before plain files",
         [](const fs::path& d) {
             // Created in the reverse of the expected order, chain database last, so the result
             // cannot simply mirror the order of creation.
             write_file(d / "config.json", "{}");
             write_file(d / "ui_data.sqlite3", "db");
             make_chain_db(d / "chain.sqlite3", Metadata{"ozra-other", Bytes(32, 0)});
         },
         {{"chain.sqlite3", "chain.sqlite3.backup"},
          {"ui_data.sqlite3", "ui_data.sqlite3.backup"},
          {"config.json", "config.json.backup"}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A fresh directory for each scenario, since leftover backups would shift the numbering of
        // the next one.
        TempDir dir;
        scenario.setup(dir.path());
        std::vector<std::pair<fs::path, std::string>> before;
        // Taken before the archive runs, to compare with afterwards. Links are skipped because a
        // dangling one has no content to read.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (!entry.is_symlink()) before.emplace_back(entry.path().filename(), read_file(entry.path()));

        auto moved = archive(dir.path());
        ASSERT_TRUE(moved) << moved.error().chain();
        EXPECT_EQ(relative(*moved, dir.path()), scenario.moves);

        // Every file is still somewhere with its content, and nothing was overwritten.
        // (Inspecting a database beside a -wal file makes SQLite write its -shm, so
        // the chain database's companions are only checked to exist.)
        for (const auto& [name, content] : before) {
            // Assume the file stayed where it was; the loop below replaces this with the backup
            // path if the file is in the list of moves.
            fs::path now = dir / name.string();
            for (const auto& [from, to] : *moved)
                if (from.filename() == name) now = to;
            // The dash at the end of the prefix matters: it picks out the companions, while
            // chain.sqlite3 itself is still compared byte for byte.
            if (name.string().starts_with("chain.sqlite3-"))
                EXPECT_TRUE(fs::exists(now)) << name;
            else
                EXPECT_EQ(read_file(now), content) << name;
        }
        // A dangling link that gave way is gone; nothing else disappeared.
        for (const auto& [from, to] : *moved) EXPECT_FALSE(fs::is_symlink(to)) << to;
        // A second run finds nothing left to move.
        auto again = archive(dir.path());
        // Backup names must not be taken for legacy files themselves, or each run would rename
        // them again.
        ASSERT_TRUE(again) << again.error().chain();
        EXPECT_TRUE(again->empty());
    }
}

TEST(LegacyArchive, AnotherNetworksDatabaseMovesOnTestnet) {
    // Has to come before the first call that depends on the network, as both the check and
    // selected_metadata() follow this choice.
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    TempDir dir;
    const auto& mainnet = consensus::mainnet_params();
    make_chain_db(dir / "chain.sqlite3",
                  Metadata{std::string(mainnet.network_id),
                           Bytes(mainnet.genesis_hash.begin(), mainnet.genesis_hash.end())});
    auto moved = archive(dir.path());
    ASSERT_TRUE(moved) << moved.error().chain();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(relative(*moved, dir.path()), (Moves{{"chain.sqlite3", "chain.sqlite3.backup"}}));

    // The first archive call vacated the name, so this creates a new database there. It carries
    // the testnet's own metadata and must stay, even with a backup beside it.
    make_chain_db(dir / "chain.sqlite3", selected_metadata());
    auto kept = archive(dir.path());
    ASSERT_TRUE(kept) << kept.error().chain();
    EXPECT_EQ(relative(*kept, dir.path()), Moves{});
}

TEST(LegacyArchive, FailedTestsMoveNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
        // The full expected error text, in which {dir} stands for the temporary directory's path.
        std::string chain;
    };
    const Case cases[] = {
        {"not a database",
         [](const fs::path& d) { write_file(d / "chain.sqlite3", std::string(4096, 'x')); },
         "inspecting chain database schema: file is not a database"},
        {"network id of the wrong type",
         [](const fs::path& d) {
             // Built by hand because make_chain_db binds the network id as text. x'00' is a blob
             // literal, and the untyped column keeps it as a blob.
             Connection db = Connection::open((d / "chain.sqlite3").string()).value();
             db.execute_batch("CREATE TABLE consensus_chain_metadata(id INTEGER PRIMARY KEY, network_id, "
                              "genesis_hash);"
                              "INSERT INTO consensus_chain_metadata VALUES(1, x'00', x'00');")
                 .value();
         },
         "checking existing chain metadata: invalid column type blob at index 0 (network_id), expected text"},
        {"network id that is not UTF-8",
         [](const fs::path& d) {
             // The cast relabels the byte as text without checking it. 0xff never occurs in UTF-8,
             // so the column has the right type but unusable content.
             Connection db = Connection::open((d / "chain.sqlite3").string()).value();
             db.execute_batch("CREATE TABLE consensus_chain_metadata(id INTEGER PRIMARY KEY, network_id, "
                              "genesis_hash);"
                              "INSERT INTO consensus_chain_metadata VALUES(1, CAST(x'ff' AS TEXT), x'00');")
                 .value();
         },
         "checking existing chain metadata: network_id is not valid UTF-8"},
        {"wallet that is not JSON", [](const fs::path& d) { write_file(d / "wallet.json", "address"); },
         "inspecting existing wallet file {dir}/wallet.json: expected value"},
        {"wallet with text after its value",
         [](const fs::path& d) { write_file(d / "wallet.json", R"({"address":1} x)"); },
         "inspecting existing wallet file {dir}/wallet.json: trailing characters"},
        {"wallet nested 128 levels",
         [](const fs::path& d) { write_file(d / "wallet.json", std::string(128, '[') + std::string(128, ']')); },
         "inspecting existing wallet file {dir}/wallet.json: recursion limit exceeded"},
        {"wallet that cannot be read", [](const fs::path& d) { fs::create_directory(d / "wallet.json"); },
         "reading existing wallet file {dir}/wallet.json: Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // On its own this file would be archived, as the scenarios above show. Its staying in
        // place is the evidence that a failed check stops the run before the first rename.
        write_file(dir / "config.json", "{}");
        c.setup(dir.path());
        auto moved = archive(dir.path());
        ASSERT_FALSE(moved);
        std::string expected = c.chain;
        // 5 is the length of "{dir}". Messages without the placeholder are compared as they stand.
        if (const auto at = expected.find("{dir}"); at != std::string::npos)
            expected.replace(at, 5, dir.path().string());
        // The JSON reader's position is left out of the comparison.
        std::string chain = moved.error().chain();
        if (const auto at = chain.rfind(" at line "); at != std::string::npos) chain.resize(at);
        EXPECT_EQ(chain, expected);
        EXPECT_TRUE(fs::exists(dir / "config.json"));
        EXPECT_FALSE(fs::exists(dir / "config.json.backup"));
    }
}

// A writer that dies inside a transaction leaves a hot rollback journal and a
// half-changed database. The check must roll it back as any later writer
// would, find the database current, and leave it with its committed content.
TEST(LegacyArchive, AHotJournalIsRolledBackByTheCheck) {
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    make_chain_db(path, selected_metadata());
    {
        // The block closes this connection before the fork below, since an SQLite connection must
        // not be carried into a child process.
        Connection db = Connection::open(path.string()).value();
        // 2000 rows of 1000 random bytes make about 2 MB, far more than a one-page cache can hold
        // back when the child rewrites them.
        db.execute_batch("CREATE TABLE filler(x BLOB); "
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                         "INSERT INTO filler SELECT randomblob(1000) FROM n;")
            .value();
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A one-page cache makes the changes spill into the database file
        // before the commit, with their old pages in the journal.
        Connection db = Connection::open(path.string()).value();
        // Left as it is, the half-changed file would look like an old layout: metadata table gone,
        // chain_segments present. A check that ignored the journal would therefore archive it.
        // _exit skips destructors, so the connection gets no chance to roll back on its way out.
        if (!db.execute_batch("PRAGMA cache_size = 1; BEGIN; UPDATE filler SET x = zeroblob(1000); "
                              "DROP TABLE consensus_chain_metadata; CREATE TABLE chain_segments(x);"))
            ::_exit(3);
        ::_exit(0);  // dies without COMMIT or ROLLBACK
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 3 would mean that the child's statements failed, leaving no interrupted transaction
    // to test.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Confirms that the old pages did reach the journal; with an empty one there would be nothing
    // to roll back and the test would prove nothing.
    ASSERT_GT(fs::file_size(path.string() + "-journal"), 0u);

    auto moved = archive(dir.path());
    ASSERT_TRUE(moved) << moved.error().chain();
    EXPECT_TRUE(moved->empty());
    // A read-only connection cannot roll back a journal itself, so what it reads is the state that
    // the archive run left behind.
    Connection db = Connection::open_read_only(path.string()).value();
    EXPECT_TRUE(db.table_exists("consensus_chain_metadata").value());
    EXPECT_FALSE(db.table_exists("chain_segments").value());
    // The committed blobs are random, so a row of 1000 zero bytes could only come from the child's
    // abandoned UPDATE.
    auto zeroed = db.prepare("SELECT count(*) FROM filler WHERE x = zeroblob(1000)").value();
    ASSERT_TRUE(zeroed.step().value());
    EXPECT_EQ(zeroed.column_i64(0).value(), 0);
}

// The archived configuration is where the P2P fallback looks, even when a
// dangling link stood at its name before.
TEST(LegacyArchive, ArchivedConfigFeedsTheP2pFallbackPastADanglingLink) {
    TempDir dir;
    // 1234 differs from the default port 9444, so finding it below shows that the value was read
    // from the archived file.
    write_file(dir / "config.json", R"({"p2p_bind_port":1234})");
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "config.json.backup").c_str()), 0);
    auto moved = archive(dir.path());
    ASSERT_TRUE(moved) << moved.error().chain();
    EXPECT_EQ(relative(*moved, dir.path()), (Moves{{"config.json", "config.json.backup"}}));
    // No p2p.json exists in this directory, which is what sends the loader to config.json.backup.
    auto p2p = adapters::consensus_local_state::load_p2p(dir.path());
    ASSERT_TRUE(p2p) << p2p.error().chain();
    EXPECT_EQ(p2p->bind_port, 1234);
}

TEST(LegacyArchive, MoveFileRefusesAnExistingTarget) {
    TempDir dir;
    write_file(dir / "a", "from");
    write_file(dir / "b", "kept");
    // move_file appends to this list on success only. It is shared by both calls, so the refused
    // one would show up in the count.
    std::vector<MovedFile> moved;
    auto refused = move_file(dir / "a", dir / "b", moved);
    ASSERT_FALSE(refused);
    // Error 17 is EEXIST on Linux. The context names both paths, source first.
    EXPECT_EQ(refused.error().chain(), "archiving legacy data " + (dir / "a").string() + " as " +
                                           (dir / "b").string() + ": File exists (os error 17)");
    EXPECT_TRUE(moved.empty());
    // A refusal must leave both sides as they were: the source still in place and the target not
    // overwritten.
    EXPECT_EQ(read_file(dir / "a"), "from");
    EXPECT_EQ(read_file(dir / "b"), "kept");

    ASSERT_TRUE(move_file(dir / "a", dir / "c", moved));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0], (MovedFile{dir / "a", dir / "c"}));
    EXPECT_EQ(read_file(dir / "c"), "from");
}

TEST(LegacyArchive, BackupNamesAreTextWithReplacementCharacters) {
    TempDir dir;
    // The literal is split because a hex escape takes in every hex digit after it, and b is one.
    // 0xff is not valid UTF-8 and becomes U+FFFD, written as the bytes ef bf bd.
    EXPECT_EQ(available_backup_path(dir / "a\xff" "b"), dir / "a\xef\xbf\xbd" "b.backup");
    // A truncated three-byte sequence stands for one replacement character.
    EXPECT_EQ(available_backup_path(dir / "x\xe2\x82"), dir / "x\xef\xbf\xbd.backup");
    // A valid two-byte character passes through unchanged.
    EXPECT_EQ(available_backup_path(dir / "\xc3\xa9"), dir / "\xc3\xa9.backup");
    // Even an empty file holds its name, so the next candidate is .backup.1.
    write_file(dir / "n.backup", "");
    EXPECT_EQ(available_backup_path(dir / "n"), dir / "n.backup.1");
}

TEST(LegacyArchiveDeathTest, PathWithoutFileNameStops) {
    // The trailing slash makes filename() empty. EXPECT_DEATH runs the call in a child process and
    // matches the text against what it writes to stderr.
    EXPECT_DEATH(available_backup_path(fs::path("/tmp/")), "legacy data paths always have a filename");
}

}  // namespace
}  // namespace ozra::legacy_data
