// The chain store keeps one connection open between operations. Whatever
// happens to the file at its path meanwhile (removed, replaced by a
// directory, renamed over by garbage, by an older copy of the chain or by an
// unrelated database), every operation must answer about the file now at the
// path, as a connection opened for that operation would, and a save that
// reports success must be readable from the path by another process.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/sqlite/statement.hpp"
#include "consensus/chain.hpp"
#include "support/chain_fixture.hpp"
#include "support/filled.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_store {
namespace {

namespace fs = std::filesystem;
using consensus::Chain;
using consensus::ConsensusState;
using sqlite::Connection;
using test::TempDir;

using ozra::test::filled;
using ozra::testing::NO_CLOCK;

ConsensusState archived_state(std::uint64_t height, std::uint8_t hash_byte) {
    ConsensusState state;
    state.height = height;
    state.block_hash = filled(hash_byte);
    state.work = BigUint(height);
    state.recent_timestamps = {height};
    return state;
}

Chain chain_of(const ConsensusChainStore& store, std::size_t blocks) {
    Chain chain = store.new_chain().value();
    for (const auto& block : ozra::testing::chain_fixture().main().first(blocks))
        EXPECT_TRUE(chain.submit(block, NO_CLOCK));
    return chain;
}

// What the path holds, read with plain SQL on a connection of its own:
// "directory", "not a database", or the stored tip height ("no chain" without
// a metadata row), the archived heights, and "notes" when the unrelated
// database's table is there. A journal left beside it (by a write to a file
// no longer at the path, say) is named first.
std::string at_path(const fs::path& path) {
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        if (fs::exists(path.string() + suffix)) return std::string("a ") + suffix + " file beside it";
    if (fs::is_directory(path)) return "directory";
    if (!fs::exists(path)) return "nothing";
    auto db = Connection::open_existing(path.string());
    if (!db) return "unopenable";
    auto tip = db->prepare("SELECT height FROM consensus_chain_metadata");
    if (!tip) return tip.error().message() == "file is not a database" ? "not a database" : tip.error().chain();
    std::string text = tip->step().value() ? "height " + std::to_string(tip->column_u64(0).value()) : "no chain";
    auto heights = db->prepare("SELECT height FROM consensus_chain_checkpoints ORDER BY height").value();
    text += "; checkpoints";
    bool any = false;
    while (heights.step().value()) {
        text += (any ? "," : " ") + std::to_string(heights.column_u64(0).value());
        any = true;
    }
    if (!any) text += " -";
    if (db->table_exists("notes").value()) text += "; notes";
    return text;
}

// The stored tip height as another process loads it from the path: a fresh
// store in a forked child, which answers through its exit status. Like any
// load, it empties the archived states of the file.
std::string loaded_by_another_process(const fs::path& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        auto store = ConsensusChainStore::open(path);
        if (!store) ::_exit(255);
        auto loaded = store->load();
        if (!loaded) ::_exit(255);
        ::_exit(*loaded ? static_cast<int>((*loaded)->tip().height) : 254);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "no child";
    const int code = WEXITSTATUS(status);
    return code == 255 ? "error" : code == 254 ? "none" : "height " + std::to_string(code);
}

// A store on `chain.sqlite3` whose connection is open and has been used:
// the fixture chain saved up to height 10 with a state archived at 256 (kept
// as `older.sqlite3`), then up to height 30 with a state archived at 512 (kept
// as `good.sqlite3`); beside them garbage and an unrelated database.
struct UsedStore {
    const ozra::testing::ChainFixture& fx = ozra::testing::chain_fixture();
    TempDir dir;
    fs::path path = dir / "chain.sqlite3";
    ConsensusChainStore store = ConsensusChainStore::open(path).value();
    Chain chain = chain_of(store, fx.main_length);

    UsedStore() {
        EXPECT_TRUE(store.save(chain_of(store, 10)));
        store.put(archived_state(256, 0xb1));
        fs::copy_file(path, dir / "older.sqlite3");
        EXPECT_TRUE(store.save(chain));
        store.put(archived_state(512, 0xa1));
        fs::copy_file(path, dir / "good.sqlite3");
        test::write_file(dir / "garbage", std::string(4096, 'g'));
        Connection other = Connection::open((dir / "other.sqlite3").string()).value();
        other.execute("CREATE TABLE notes(text TEXT)").value();
        other.execute("INSERT INTO notes VALUES('kept')").value();
    }
};

struct Damage {
    const char* name;
    std::function<void(const UsedStore&)> apply;
};

const Damage DAMAGES[] = {
    {"removed", [](const UsedStore& s) { fs::remove(s.path); }},
    {"replaced by a directory",
     [](const UsedStore& s) {
         fs::remove(s.path);
         fs::create_directory(s.path);
     }},
    {"renamed over by garbage", [](const UsedStore& s) { fs::rename(s.dir / "garbage", s.path); }},
    {"renamed over by an older copy", [](const UsedStore& s) { fs::rename(s.dir / "older.sqlite3", s.path); }},
    {"renamed over by an unrelated database", [](const UsedStore& s) { fs::rename(s.dir / "other.sqlite3", s.path); }},
};

// One operation's answer as text, with what it printed on standard error.
using Operation = std::function<std::string(UsedStore&)>;

std::string printed(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
}

std::string save(UsedStore& s) {
    auto saved = s.store.save(s.chain);
    return saved ? "saved" : saved.error().chain();
}

std::string load(UsedStore& s) {
    auto loaded = s.store.load();
    if (!loaded) return loaded.error().chain();
    return *loaded ? "height " + std::to_string((*loaded)->tip().height) : "none";
}

std::string get(UsedStore& s) {
    std::optional<ConsensusState> state;
    const std::string lines = printed([&] { state = s.store.get(filled(0xa1)); });
    return (state ? "state " + std::to_string(state->height) : std::string("none")) + lines;
}

std::string put(UsedStore& s) {
    return "put" + printed([&] { s.store.put(archived_state(768, 0xc1)); });
}

std::string retain(UsedStore& s) {
    return "retained" + printed([&] { s.store.retain([](std::uint64_t height) { return height != 256; }); });
}

struct Expected {
    std::string answer;
    std::string at_path;  // after the operation
};

TEST(ChainStoreReplacedFile, EveryOperationAnswersForTheFileAtThePath) {
    // The failure of a connection opened on a directory (SQLite cannot open
    // it at all) or on garbage (met by the schema batch), as the operations
    // report it and print it. PATH stands for the store's path.
    const std::string directory_error = "opening chain database PATH: unable to open database file";
    const std::string garbage_error = "ensuring chain schema: file is not a database";
    const auto lines = [](const std::string& error) {
        return std::vector<std::string>{"reading checkpoint state failed: " + error + "\n",
                                        "archiving checkpoint state 768 failed: " + error + "\n",
                                        "trimming checkpoint states failed: " + error + "\n"};
    };
    const std::vector<std::string> directory_lines = lines(directory_error);
    const std::vector<std::string> garbage_lines = lines(garbage_error);

    struct Row {
        const char* operation_name;
        Operation operation;
        // One expectation per damage, in the order of DAMAGES.
        std::vector<Expected> expected;
    };
    const std::vector<Row> rows = {
        {"save",
         save,
         {{"saved", "height 30; checkpoints -"},
          {directory_error, "directory"},
          {garbage_error, "not a database"},
          {"saved", "height 30; checkpoints 256"},
          {"saved", "height 30; checkpoints -; notes"}}},
        {"load",
         load,
         {{"none", "no chain; checkpoints -"},
          {directory_error, "directory"},
          {garbage_error, "not a database"},
          {"height 10", "height 10; checkpoints -"},
          {"none", "no chain; checkpoints -; notes"}}},
        {"archive get",
         get,
         {{"none", "no chain; checkpoints -"},
          {"none" + directory_lines[0], "directory"},
          {"none" + garbage_lines[0], "not a database"},
          {"none", "height 10; checkpoints 256"},
          {"none", "no chain; checkpoints -; notes"}}},
        {"put",
         put,
         {{"put", "no chain; checkpoints 768"},
          {"put" + directory_lines[1], "directory"},
          {"put" + garbage_lines[1], "not a database"},
          {"put", "height 10; checkpoints 256,768"},
          {"put", "no chain; checkpoints 768; notes"}}},
        {"retain",
         retain,
         {{"retained", "no chain; checkpoints -"},
          {"retained" + directory_lines[2], "directory"},
          {"retained" + garbage_lines[2], "not a database"},
          {"retained", "height 10; checkpoints -"},
          {"retained", "no chain; checkpoints -; notes"}}},
    };

    for (const Row& row : rows) {
        for (std::size_t d = 0; d < std::size(DAMAGES); ++d) {
            const Damage& damage = DAMAGES[d];
            const Expected& expected = row.expected[d];
            SCOPED_TRACE(std::string(damage.name) + ", then " + row.operation_name);
            UsedStore s;
            ASSERT_EQ(at_path(s.path), "height 30; checkpoints 256,512");
            damage.apply(s);
            std::string answer = expected.answer;
            if (const auto at = answer.find("PATH"); at != std::string::npos) answer.replace(at, 4, s.path.string());
            EXPECT_EQ(row.operation(s), answer);
            EXPECT_EQ(at_path(s.path), expected.at_path);
            if (expected.answer == "saved") {
                EXPECT_EQ(loaded_by_another_process(s.path), "height 30");
            }

            // Repaired: the good file is back at the path, and the store answers from it again.
            fs::remove_all(s.path);
            fs::copy_file(s.dir / "good.sqlite3", s.path);
            EXPECT_EQ(get(s), "state 512");
            EXPECT_EQ(load(s), "height 30");
            EXPECT_EQ(save(s), "saved");
            EXPECT_EQ(at_path(s.path), "height 30; checkpoints -");
            EXPECT_EQ(loaded_by_another_process(s.path), "height 30");
        }
    }
}

// Each store answers for the file at its path, also after one of two
// stores on two paths has its file moved to the other's path.
TEST(ChainStoreReplacedFile, AFileMovedBetweenTwoStoresIsAnsweredByTheStoreOfItsNewPath) {
    UsedStore first;
    const fs::path second_path = first.dir / "second.sqlite3";
    ConsensusChainStore second = ConsensusChainStore::open(second_path).value();
    ASSERT_TRUE(second.save(chain_of(second, 5)));
    EXPECT_EQ(loaded_by_another_process(second_path), "height 5");
    second.put(archived_state(640, 0xd1));

    // The first store's file goes to the second path; the first path is left empty.
    fs::rename(first.path, second_path);
    // Reads first: they alone never meet SQLite's refusal to write a moved file.
    EXPECT_EQ(second.get(filled(0xd1)), std::nullopt);
    ASSERT_TRUE(second.get(filled(0xa1)));
    EXPECT_EQ(second.get(filled(0xa1))->height, 512u);
    EXPECT_EQ(first.store.get(filled(0xa1)), std::nullopt);
    auto moved = second.load();
    ASSERT_TRUE(moved) << moved.error().chain();
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ((*moved)->tip().height, 30u);
    auto emptied = first.store.load();
    ASSERT_TRUE(emptied) << emptied.error().chain();
    EXPECT_FALSE(emptied->has_value());

    // A save through the first store lands at the first path only.
    ASSERT_TRUE(first.store.save(chain_of(first.store, 20)));
    EXPECT_EQ(loaded_by_another_process(first.path), "height 20");
    EXPECT_EQ(loaded_by_another_process(second_path), "height 30");
}

}  // namespace
}  // namespace ozra::adapters::consensus_store
