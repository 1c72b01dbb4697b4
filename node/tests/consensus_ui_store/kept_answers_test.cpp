// Answers kept by the reading thread follow every commit to the store: a read
// never gets an answer older than the last commit that finished before it
// began, never one made from two states, and never one kept for other arguments.
// Answers shared between threads are handed out only while no write through
// the store has begun since their read did, so a request that looks there
// first keeps the same guarantees for the store's own writes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/consensus_ui_store/shared_answers.hpp"
#include "adapters/consensus_ui_store/store_reader.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/connection.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

namespace fs = std::filesystem;

// State `generation` of the store: 5 + generation rows, each row's minted
// amount telling the generation that wrote it.
constexpr std::uint64_t FIRST_ROWS = 5;
std::uint64_t minted_of(std::uint64_t generation, std::uint64_t height) { return 1'000'000 * generation + height; }

std::vector<ProjectionRow> generation_rows(std::uint64_t generation) {
    auto rows = test::synthetic_rows(FIRST_ROWS + generation);
    for (auto& row : rows) row.minted = minted_of(generation, row.height);
    return rows;
}

// The unsigned number after each `"name":` in `text`, in order.
std::vector<std::uint64_t> numbers_of(const std::string& text, const std::string& name) {
    std::vector<std::uint64_t> found;
    const std::string needle = "\"" + name + "\":";
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        found.push_back(std::stoull(text.substr(at + needle.size())));
    }
    return found;
}

// What a heartbeat page answer says about the state it was read from: the
// generation, when every row is the one that generation wrote at its place.
struct PageCheck {
    std::optional<std::uint64_t> generation;
    std::string problem;
};

PageCheck check_page(const std::string& json, std::uint64_t limit) {
    const auto heights = numbers_of(json, "height");
    const auto minted = numbers_of(json, "minted");
    if (heights.empty() || heights.size() != minted.size()) return {std::nullopt, "rows without amounts: " + json};
    const std::uint64_t top = heights.front();
    if (top + 1 < FIRST_ROWS) return {std::nullopt, "fewer rows than any state held: " + json};
    const std::uint64_t generation = top + 1 - FIRST_ROWS;
    if (heights.size() != std::min<std::uint64_t>(limit, top + 1)) return {std::nullopt, "wrong row count: " + json};
    for (std::size_t i = 0; i < heights.size(); ++i) {
        if (heights[i] != top - i) return {std::nullopt, "heights not contiguous: " + json};
        if (minted[i] != minted_of(generation, heights[i])) return {std::nullopt, "rows of two states: " + json};
    }
    return {generation, {}};
}

// As a request reads: a shared answer when there is one, else the store.
std::shared_ptr<const std::string> shared_or_read(const ConsensusUiStore& store, std::uint64_t limit) {
    if (auto shared = store.shared_heartbeats_json(std::nullopt, limit)) return shared;
    auto read = store.heartbeats_json(std::nullopt, limit);
    if (!read) throw std::runtime_error(read.error().chain());
    return *read;
}

class KeptAnswers : public ::testing::Test {
protected:
    ozra::test::TempDir dir;
    ConsensusUiStore store{dir / "ui.sqlite3"};

    void commit(std::uint64_t generation) {
        auto done = test::fill_store(store, generation_rows(generation));
        ASSERT_TRUE(done) << done.error().chain();
    }
};

TEST_F(KeptAnswers, EachReadSeesTheLastCommitAndItsOwnArguments) {
    commit(0);
    // The reads run on one thread, so that they share its connection and its kept answers.
    std::thread reader([&] {
        struct Case {
            std::optional<std::uint64_t> before;
            std::uint64_t limit;
            std::vector<std::uint64_t> heights;
        };
        for (std::uint64_t generation = 0; generation < 3; ++generation) {
            if (generation > 0) commit(generation);
            const std::uint64_t top = FIRST_ROWS + generation - 1;
            const std::vector<Case> cases = {
                {std::nullopt, 2, {top, top - 1}},
                {std::nullopt, 1, {top}},
                {3, 2, {2, 1}},
                {1, 10, {0}},
                {0, 10, {}},
            };
            // Twice each: the second read of a key is the kept answer.
            for (int round = 0; round < 2; ++round) {
                for (const auto& c : cases) {
                    auto page = store.heartbeats_json(c.before, c.limit);
                    ASSERT_TRUE(page) << page.error().chain();
                    EXPECT_EQ(numbers_of(**page, "height"), c.heights) << generation << " " << c.limit;
                    for (const auto minted : numbers_of(**page, "minted")) {
                        EXPECT_EQ(minted / 1'000'000, generation) << **page;
                    }
                }
                auto boards = store.kept_leaderboards(false, 0, 25);
                ASSERT_TRUE(boards) << boards.error().chain();
                EXPECT_EQ((*boards)->heartbeats, top) << generation;
                EXPECT_EQ((*boards)->to_height, top);
                auto metrics = store.metrics_json(std::nullopt);
                ASSERT_TRUE(metrics) << metrics.error().chain();
                EXPECT_EQ(numbers_of(**metrics, "height").size(), top + 1);
            }
        }
    });
    reader.join();
}

TEST_F(KeptAnswers, ReadsDuringCommitsNeverGoBackNorMixTwoStates) {
    constexpr std::uint64_t GENERATIONS = 60;
    constexpr std::uint64_t LIMIT = 40;
    commit(0);
    std::atomic<std::uint64_t> committed{0};
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (std::uint64_t generation = 1; generation <= GENERATIONS; ++generation) {
            commit(generation);
            committed.store(generation);
        }
        writing.store(false);
    });
    std::vector<std::thread> readers;
    std::atomic<int> reads{0};
    // Readers 3 and 4 look for a shared answer first, as requests do.
    for (int r = 0; r < 5; ++r) {
        readers.emplace_back([&, r] {
            const std::uint64_t limit = r % 3 == 0 ? 1000 : LIMIT;
            std::uint64_t last_seen = 0;
            do {
                const std::uint64_t waited_for = committed.load();
                // The readers ask with different arguments, one the same as the writer's checks.
                std::shared_ptr<const std::string> page;
                if (r >= 3) {
                    page = shared_or_read(store, limit);
                } else {
                    auto read = store.heartbeats_json(std::nullopt, limit);
                    ASSERT_TRUE(read) << read.error().chain();
                    page = *read;
                }
                const PageCheck check = check_page(*page, limit);
                ASSERT_TRUE(check.generation) << check.problem;
                ASSERT_GE(*check.generation, waited_for);
                ASSERT_GE(*check.generation, last_seen);
                last_seen = *check.generation;
                auto boards = store.kept_leaderboards(false, 0, 25);
                ASSERT_TRUE(boards) << boards.error().chain();
                ASSERT_GE((*boards)->heartbeats, FIRST_ROWS - 1 + waited_for);
                if (auto shared = store.shared_leaderboards(false, 0, 25); shared && r >= 3) {
                    ASSERT_GE(shared->heartbeats, FIRST_ROWS - 1 + waited_for);
                }
                ++reads;
            } while (writing.load());
            // After the last commit every reader sees it.
            auto page = store.heartbeats_json(std::nullopt, LIMIT);
            ASSERT_TRUE(page);
            EXPECT_EQ(check_page(**page, LIMIT).generation, GENERATIONS);
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_GT(reads.load(), 0);
}

TEST_F(KeptAnswers, ACommitFromAnotherConnectionIsSeenAtOnce) {
    commit(0);
    std::thread reader([&] {
        auto before = store.heartbeats_json(std::nullopt, 1);
        ASSERT_TRUE(before);
        EXPECT_EQ(numbers_of(**before, "minted"), std::vector<std::uint64_t>{minted_of(0, 4)});
        {
            // Not through the store's own writer: only the file knows of this commit.
            auto writer = sqlite::Connection::open(store.path().string());
            ASSERT_TRUE(writer);
            ASSERT_TRUE(writer->execute("UPDATE consensus_ui_heartbeats SET minted = 7 WHERE height = 4"));
        }
        auto after = store.heartbeats_json(std::nullopt, 1);
        ASSERT_TRUE(after);
        EXPECT_EQ(numbers_of(**after, "minted"), std::vector<std::uint64_t>{7});
        // A store removed and made again is read afresh, kept answers and all.
        fs::remove(store.path());
        commit(2);
        auto rebuilt = store.heartbeats_json(std::nullopt, 1);
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(numbers_of(**rebuilt, "minted"), std::vector<std::uint64_t>{minted_of(2, 6)});
    });
    reader.join();
}

TEST_F(KeptAnswers, AnswersLargerThanTheBoundAreStillRight) {
    // About 1,000 bytes a row: 2,000 rows pass what one connection keeps.
    ASSERT_TRUE(test::fill_store(store, test::synthetic_rows(2'000)));
    std::thread reader([&] {
        for (int round = 0; round < 2; ++round) {
            auto page = store.heartbeats_json(std::nullopt, 2'000);
            ASSERT_TRUE(page) << page.error().chain();
            ASSERT_GT((*page)->size(), KEPT_ANSWER_BYTES_PER_CONNECTION);
            EXPECT_EQ(numbers_of(**page, "height").size(), 2'000u);
        }
        // Many keys: each still its own answer.
        for (std::uint64_t limit = 1; limit <= KEPT_ANSWERS_PER_CONNECTION + 8; ++limit) {
            auto page = store.heartbeats_json(std::nullopt, limit);
            ASSERT_TRUE(page);
            EXPECT_EQ(numbers_of(**page, "height").size(), limit);
        }
    });
    reader.join();
}

TEST_F(KeptAnswers, SharedUntilAWriteBegins) {
    commit(0);
    EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), nullptr) << "nothing was read yet";
    auto read = store.heartbeats_json(std::nullopt, 3);
    ASSERT_TRUE(read);
    EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), *read);
    // Another thread gets the same answer without a read of its own.
    std::shared_ptr<const std::string> elsewhere;
    std::thread([&] { elsewhere = store.shared_heartbeats_json(std::nullopt, 3); }).join();
    EXPECT_EQ(elsewhere, *read);
    // Other arguments and another store file are other answers.
    EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 2), nullptr);
    EXPECT_EQ(ConsensusUiStore(dir / "other.sqlite3").shared_heartbeats_json(std::nullopt, 3), nullptr);
    {
        const StoreWrite writing(store.path());
        EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), nullptr) << "a write has begun";
        // A read while the write runs is right but not shared.
        ASSERT_TRUE(store.heartbeats_json(std::nullopt, 3));
        EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), nullptr);
    }
    EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), nullptr) << "nothing read since the write";
    commit(1);
    auto after = store.heartbeats_json(std::nullopt, 3);
    ASSERT_TRUE(after);
    EXPECT_EQ(check_page(**after, 3).generation, 1u);
    EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), *after);
    // The least recently used goes first.
    for (std::uint64_t limit = 1; limit <= SHARED_ANSWERS + 1; ++limit) ASSERT_TRUE(store.heartbeats_json(std::nullopt, limit));
    EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 1), nullptr);
    EXPECT_NE(store.shared_heartbeats_json(std::nullopt, 2), nullptr);
}

// A write that begins and ends while a read is under way (one that found
// nothing to change, say): the read's answer is right for the moment it
// began, but is not shared, since the write may have changed the store.
TEST_F(KeptAnswers, AReadThatAWriteOvertookIsNotShared) {
    commit(0);
    auto measure = [](const std::string& text) { return text.size(); };
    auto answer = read_kept<std::string>(
        store.path(), "overtaken",
        [&](StoreReader&) -> Outcome<std::string> {
            { const StoreWrite overtaking(store.path()); }
            return std::string("read before the write");
        },
        measure);
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(shared_answer(store.path(), "overtaken"), nullptr);
    ASSERT_TRUE(read_kept<std::string>(
        store.path(), "overtaken", [](StoreReader&) -> Outcome<std::string> { return std::string("after"); },
        measure));
    EXPECT_NE(shared_answer(store.path(), "overtaken"), nullptr);
}

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
