// A node killed in the middle of a chain write must start again with the last
// committed chain. A child process saves a growing (and reorganising) chain
// and reports every committed save through a pipe; the test kills it after a
// random number of reports, at a random moment of the next write, and then
// runs start-up's own order: the legacy check, the store opening, the replay.
// Some rounds instead stop the child at its first database page write after
// the reports, where the rollback journal is hot, so that start-up's rollback
// runs in every run of the test, not only when a random kill happens to land.

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/checkpoint_blob.hpp"
#include "adapters/sqlite/statement.hpp"
#include "consensus/chain.hpp"
#include "legacy_data/archive.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"
#include "consensus_store/same_index.hpp"

namespace ozra::adapters::consensus_store {
namespace {

namespace fs = std::filesystem;
using consensus::Chain;
using consensus::HeartbeatBlock;
using sqlite::Connection;
using test::TempDir;

using ozra::testing::NO_CLOCK;
// Generous: a report is one save of a 30-block chain, even on a loaded machine.
constexpr int REPORT_TIMEOUT_MS = 120'000;

// The blocks of one pass of the saver: the main chain, then the side branch
// that overtakes it. Every pass starts again from the genesis chain.
std::vector<HeartbeatBlock> pass_blocks() {
    std::vector<HeartbeatBlock> blocks(ozra::testing::chain_fixture().main().begin(), ozra::testing::chain_fixture().main().end());
    blocks.insert(blocks.end(), ozra::testing::chain_fixture().side().begin(), ozra::testing::chain_fixture().side().end());
    return blocks;
}

// The tip after each save of a pass, worked out in memory without a store.
std::vector<Hash32> tips_after_each_save() {
    // Loading the fixture selects its network before anything reads the parameters.
    const std::vector<HeartbeatBlock> blocks = pass_blocks();
    Chain chain = Chain::from_genesis().value();
    std::vector<Hash32> tips;
    for (const HeartbeatBlock& block : blocks) {
        EXPECT_TRUE(chain.submit(block, NO_CLOCK));
        tips.push_back(chain.tip_hash());
    }
    return tips;
}

// The report that tells the parent the child stopped inside a write.
constexpr std::uint64_t STOPPED_IN_WRITE = std::numeric_limits<std::uint64_t>::max();

// The child's VFS: the default one, except that once armed the first write to
// the database file reports STOPPED_IN_WRITE and waits to be killed. SQLite
// writes database pages only after the journal that undoes them is synced
// and marked, so the kill leaves a hot journal behind.
namespace stopping_vfs {

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs vfs{};
bool armed = false;
int report_fd = -1;

struct File {
    sqlite3_file base;
    bool main_db;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods& real_methods(sqlite3_file* f) { return *of(f)->real()->pMethods; }

int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    if (armed && of(f)->main_db) {
        const std::uint64_t report = STOPPED_IN_WRITE;
        if (::write(report_fd, &report, sizeof report) != sizeof report) ::_exit(4);
        for (;;) ::pause();
    }
    return real_methods(f).xWrite(of(f)->real(), data, amount, offset);
}

const sqlite3_io_methods methods = {
    .iVersion = 3,
    .xClose = [](sqlite3_file* f) { return real_methods(f).xClose(of(f)->real()); },
    .xRead = [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return real_methods(f).xRead(of(f)->real(), d, n, o); },
    .xWrite = write,
    .xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real_methods(f).xTruncate(of(f)->real(), n); },
    .xSync = [](sqlite3_file* f, int flags) { return real_methods(f).xSync(of(f)->real(), flags); },
    .xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real_methods(f).xFileSize(of(f)->real(), n); },
    .xLock = [](sqlite3_file* f, int l) { return real_methods(f).xLock(of(f)->real(), l); },
    .xUnlock = [](sqlite3_file* f, int l) { return real_methods(f).xUnlock(of(f)->real(), l); },
    .xCheckReservedLock = [](sqlite3_file* f, int* out) { return real_methods(f).xCheckReservedLock(of(f)->real(), out); },
    .xFileControl = [](sqlite3_file* f, int op, void* arg) { return real_methods(f).xFileControl(of(f)->real(), op, arg); },
    .xSectorSize = [](sqlite3_file* f) { return real_methods(f).xSectorSize(of(f)->real()); },
    .xDeviceCharacteristics = [](sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(of(f)->real()); },
    .xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
        return real_methods(f).xShmMap(of(f)->real(), r, s, e, p);
    },
    .xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real_methods(f).xShmLock(of(f)->real(), o, n, fl); },
    .xShmBarrier = [](sqlite3_file* f) { real_methods(f).xShmBarrier(of(f)->real()); },
    .xShmUnmap = [](sqlite3_file* f, int d) { return real_methods(f).xShmUnmap(of(f)->real(), d); },
    .xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_methods(f).xFetch(of(f)->real(), o, n, p); },
    .xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real_methods(f).xUnfetch(of(f)->real(), o, p); },
};

int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    File* file = of(f);
    file->base.pMethods = nullptr;
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = real_vfs->xOpen(real_vfs, name, file->real(), flags, out_flags);
    if (file->real()->pMethods) file->base.pMethods = &methods;
    return rc;
}

// Makes the wrapper the default VFS of this (child) process.
void install(int fd) {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (!real_vfs || real_vfs->iVersion < 3) ::_exit(5);
    vfs = *real_vfs;
    vfs.zName = "stopping";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.xOpen = open;
    vfs.pNext = nullptr;
    report_fd = fd;
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) ::_exit(5);
}

}  // namespace stopping_vfs

// The child: saves after every block, pass after pass, and writes the number
// of each committed save to the pipe. With tight limits every block also
// archives checkpoint states and trims them (the StateArchive writes). Given
// stop_after, it stops in the first database write after that many saves.
[[noreturn]] void run_saver(const fs::path& path, bool tight_limits, int report_fd, std::optional<std::uint64_t> stop_after) {
    if (stop_after) stopping_vfs::install(report_fd);
    const ConsensusChainStore store = ConsensusChainStore::open(path).value();
    const std::vector<HeartbeatBlock> blocks = pass_blocks();
    for (std::uint64_t saves = 0;;) {
        auto fresh = store.new_chain();
        if (!fresh) ::_exit(3);
        Chain chain = std::move(fresh).value();
        if (tight_limits) chain.set_limits({.live_window = 1, .min_checkpoint_spacing = 1});
        for (const HeartbeatBlock& block : blocks) {
            if (!chain.submit(block, NO_CLOCK) || !store.save(chain)) ::_exit(3);
            ++saves;
            if (::write(report_fd, &saves, sizeof saves) != sizeof saves) ::_exit(4);
            if (stop_after && saves >= *stop_after) stopping_vfs::armed = true;
        }
    }
}

// Waits for the child's next report; none on end of file or time-out.
std::optional<std::uint64_t> next_report(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, REPORT_TIMEOUT_MS) != 1) return std::nullopt;
    std::uint64_t saves = 0;
    std::size_t got = 0;
    while (got < sizeof saves) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&saves) + got, sizeof saves - got);
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return saves;
}

struct Round {
    std::uint64_t reported = 0;  // committed saves the child reported up to its kill
    bool hot_journal = false;    // a hot rollback journal was left behind
};

// Kills the saver after the given number of reports: at a random moment of
// the next save, or, with stop_in_write, where that save writes its first page.
Round kill_after_reports(const fs::path& path, bool tight_limits, std::uint64_t reports, bool stop_in_write,
                         std::mt19937& random) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        run_saver(path, tight_limits, pipe_fds[1], stop_in_write ? std::optional(reports) : std::nullopt);
    }
    ::close(pipe_fds[1]);
    Round round;
    auto last = std::chrono::steady_clock::now();
    auto interval = std::chrono::steady_clock::duration::zero();
    for (std::uint64_t i = 0; i < reports; ++i) {
        const auto report = next_report(pipe_fds[0]);
        if (!report) break;
        round.reported = *report;
        const auto now = std::chrono::steady_clock::now();
        interval = now - last;
        last = now;
    }
    if (stop_in_write) {
        // The child reports its stop, then waits for the kill.
        const auto stopped = next_report(pipe_fds[0]);
        EXPECT_EQ(stopped, std::optional(STOPPED_IN_WRITE)) << "the saver did not stop in its next write";
    } else {
        // A pause drawn from the time the last save took places the kill at a
        // random point of the next one, on a fast machine as on a slow one;
        // nothing waits on it.
        const auto span =
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(interval).count());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % static_cast<std::uint64_t>(span)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own with status " << WEXITSTATUS(status);
    EXPECT_GE(round.reported, reports) << "the saver stopped reporting";
    // Saves committed during the pause were reported too: the pipe holds them.
    while (const auto report = next_report(pipe_fds[0])) round.reported = *report;
    ::close(pipe_fds[0]);
    // SQLite writes the journal's magic number only once it is synced, just
    // before the database pages change: a journal that starts with non-zero
    // bytes is hot and must be rolled back.
    const std::string journal = test::read_file(path.string() + "-journal");
    round.hot_journal = journal.size() >= 8 && journal.find_first_not_of('\0') < 8;
    return round;
}

// Every archived checkpoint row that is there is whole: a committed write
// leaves its blob intact, an interrupted one leaves no row.
void expect_whole_checkpoints(const fs::path& path) {
    Connection db = Connection::open(path.string()).value();
    auto query = db.prepare("SELECT height, state FROM consensus_chain_checkpoints").value();
    while (query.step().value()) {
        auto state = decode_checkpoint(query.column_blob(1).value());
        EXPECT_TRUE(state) << "checkpoint at height " << query.column_u64(0).value() << ": " << state.error().chain();
    }
}

void kill_and_restart(bool tight_limits) {
    const std::vector<Hash32> tips = tips_after_each_save();
    TempDir dir;
    const fs::path path = dir / "chain.sqlite3";
    std::mt19937 random(tight_limits ? 20261215 : 20261214);
    std::set<std::uint64_t> heights;
    int hot_journals = 0;
    for (int round_number = 0; round_number < 10; ++round_number) {
        SCOPED_TRACE("round " + std::to_string(round_number));
        // Up to a pass and a half, so that kills land in reorganisations too.
        const std::uint64_t reports = 1 + random() % (tips.size() + tips.size() / 2);
        const bool stop_in_write = round_number % 3 == 0;
        const Round round = kill_after_reports(path, tight_limits, reports, stop_in_write, random);
        ASSERT_GE(round.reported, reports);
        if (stop_in_write) {
            EXPECT_EQ(round.reported, reports) << "the saver committed past the write it stopped in";
            EXPECT_TRUE(round.hot_journal) << "stopping in a database write left no hot journal";
        }
        hot_journals += round.hot_journal;

        // Start-up, in its order: the legacy check finds a current chain
        // (rolling back any hot journal) and moves nothing.
        auto moved = legacy_data::archive(dir.path());
        ASSERT_TRUE(moved) << moved.error().chain();
        EXPECT_TRUE(moved->empty());
        if (tight_limits) expect_whole_checkpoints(path);
        // What the full replay makes of the same file.
        const fs::path copy = dir / "replayed.sqlite3";
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
        auto replayed = ConsensusChainStore::open(copy).value().load(LoadMethod::replay);
        ASSERT_TRUE(replayed) << replayed.error().chain();
        auto store = ConsensusChainStore::open(path);
        ASSERT_TRUE(store) << store.error().chain();
        auto loaded = store->load();
        ASSERT_TRUE(loaded) << loaded.error().chain();
        ASSERT_TRUE(loaded->has_value());
        // A save is one transaction: whatever the kill interrupted, the
        // store is as this node left it and starts without a replay.
        EXPECT_TRUE(store->last_load_resumed());
        expect_same_index(**loaded, **replayed);

        // The last reported save, or the one after it when the kill came
        // between its commit and its report.
        const Hash32 committed = tips[(round.reported - 1) % tips.size()];
        const Hash32 next = tips[round.reported % tips.size()];
        const Hash32 tip = (*loaded)->tip_hash();
        EXPECT_TRUE(tip == committed || tip == next) << "height " << (*loaded)->tip().height;
        heights.insert((*loaded)->tip().height);
    }
    EXPECT_GT(heights.size(), 3u) << "the rounds should end at several heights";
    // The random kills leave a hot journal as often as the machine allows;
    // the rounds stopped in a write always do.
    EXPECT_GE(hot_journals, 1) << "no round left a hot rollback journal to roll back";
    std::printf("rounds that left a hot rollback journal: %d of 10\n", hot_journals);
}

TEST(KilledChainWriter, ChainSavesRestartWithTheLastCommittedChain) { kill_and_restart(false); }

TEST(KilledChainWriter, CheckpointArchiveWritesRestartWithTheLastCommittedChain) { kill_and_restart(true); }

}  // namespace
}  // namespace ozra::adapters::consensus_store
