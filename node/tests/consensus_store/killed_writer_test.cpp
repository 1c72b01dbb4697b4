// A node killed in the middle of a chain write must start again with the last
// committed chain. A child process saves a growing (and reorganising) chain
// and reports every committed save through a pipe; the test kills it after a
// random number of reports, at a random moment of the next write, and then
// runs start-up's own order: the legacy check, the store opening, the replay.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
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

namespace ozra::adapters::consensus_store {
namespace {

namespace fs = std::filesystem;
using consensus::Chain;
using consensus::HeartbeatBlock;
using sqlite::Connection;
using test::TempDir;

constexpr std::uint64_t NO_CLOCK = std::numeric_limits<std::uint64_t>::max();
// Generous: a report is one save of a 30-block chain, even on a loaded machine.
constexpr int REPORT_TIMEOUT_MS = 120'000;

const ozra::testing::ChainFixture& fixture() { return ozra::testing::chain_fixture(); }

// The blocks of one pass of the saver: the main chain, then the side branch
// that overtakes it. Every pass starts again from the genesis chain.
std::vector<HeartbeatBlock> pass_blocks() {
    std::vector<HeartbeatBlock> blocks(fixture().main().begin(), fixture().main().end());
    blocks.insert(blocks.end(), fixture().side().begin(), fixture().side().end());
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

// The child: saves after every block, pass after pass, and writes the number
// of each committed save to the pipe. With tight limits every block also
// archives checkpoint states and trims them (the StateArchive writes).
[[noreturn]] void run_saver(const fs::path& path, bool tight_limits, int report_fd) {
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

Round kill_after_reports(const fs::path& path, bool tight_limits, std::uint64_t reports, std::mt19937& random) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        run_saver(path, tight_limits, pipe_fds[1]);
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
    // A pause drawn from the time the last save took places the kill at a
    // random point of the next one, on a fast machine as on a slow one;
    // nothing waits on it.
    const auto span = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(interval).count());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % static_cast<std::uint64_t>(span)));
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
        const Round round = kill_after_reports(path, tight_limits, reports, random);
        ASSERT_GE(round.reported, reports);
        hot_journals += round.hot_journal;

        // Start-up, in its order: the legacy check finds a current chain
        // (rolling back any hot journal) and moves nothing.
        auto moved = legacy_data::archive(dir.path());
        ASSERT_TRUE(moved) << moved.error().chain();
        EXPECT_TRUE(moved->empty());
        if (tight_limits) expect_whole_checkpoints(path);
        auto store = ConsensusChainStore::open(path);
        ASSERT_TRUE(store) << store.error().chain();
        auto loaded = store->load();
        ASSERT_TRUE(loaded) << loaded.error().chain();
        ASSERT_TRUE(loaded->has_value());

        // The last reported save, or the one after it when the kill came
        // between its commit and its report.
        const Hash32 committed = tips[(round.reported - 1) % tips.size()];
        const Hash32 next = tips[round.reported % tips.size()];
        const Hash32 tip = (*loaded)->tip_hash();
        EXPECT_TRUE(tip == committed || tip == next) << "height " << (*loaded)->tip().height;
        heights.insert((*loaded)->tip().height);
    }
    EXPECT_GT(heights.size(), 3u) << "the rounds should end at several heights";
    // How often the kill left a hot journal depends on the machine; printed, not asserted.
    std::printf("rounds that left a hot rollback journal: %d of 10\n", hot_journals);
}

TEST(KilledChainWriter, ChainSavesRestartWithTheLastCommittedChain) { kill_and_restart(false); }

TEST(KilledChainWriter, CheckpointArchiveWritesRestartWithTheLastCommittedChain) { kill_and_restart(true); }

}  // namespace
}  // namespace ozra::adapters::consensus_store
