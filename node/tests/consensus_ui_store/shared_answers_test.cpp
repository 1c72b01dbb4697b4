// Answers shared between threads are handed out only while no write through
// the store has begun since their read did, so a reader that looks there
// first still never goes back to an older state nor sees two states mixed.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/consensus_ui_store/shared_answers.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

constexpr std::uint64_t FIRST_ROWS = 5;

// Every row's minted amount names the generation that wrote it.
std::vector<ProjectionRow> rows_of_generation(std::uint64_t generation) {
    auto rows = test::synthetic_rows(FIRST_ROWS + generation);
    for (auto& row : rows) row.minted = 1'000'000 * generation + row.height;
    return rows;
}

std::vector<std::uint64_t> values_after(const std::string& text, const std::string& name) {
    std::vector<std::uint64_t> found;
    const std::string needle = "\"" + name + "\":";
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        found.push_back(std::stoull(text.substr(at + needle.size())));
    }
    return found;
}

// The generation a page was read from, or none when its rows are not all of one.
std::optional<std::uint64_t> generation_of(const std::string& page) {
    const auto heights = values_after(page, "height");
    const auto minted = values_after(page, "minted");
    if (heights.empty() || heights.size() != minted.size()) return std::nullopt;
    const std::uint64_t generation = heights.front() + 1 - FIRST_ROWS;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        if (minted[i] != 1'000'000 * generation + heights[i]) return std::nullopt;
    }
    return generation;
}

// As a request reads: a shared answer when there is one, else the store.
std::shared_ptr<const std::string> page_of(const ConsensusUiStore& store, std::uint64_t limit) {
    if (auto shared = store.shared_heartbeats_json(std::nullopt, limit)) return shared;
    auto read = store.heartbeats_json(std::nullopt, limit);
    if (!read) throw std::runtime_error(read.error().chain());
    return *read;
}

class SharedAnswers : public ::testing::Test {
protected:
    ozra::test::TempDir dir;
    ConsensusUiStore store{dir / "ui.sqlite3"};

    void commit(std::uint64_t generation) {
        auto done = test::fill_store(store, rows_of_generation(generation));
        ASSERT_TRUE(done) << done.error().chain();
    }
};

TEST_F(SharedAnswers, HandedOutUntilAWriteBegins) {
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
    ConsensusUiStore other(dir / "other.sqlite3");
    EXPECT_EQ(other.shared_heartbeats_json(std::nullopt, 3), nullptr);

    {
        const StoreWrite writing(store.path());
        EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), nullptr) << "a write has begun";
        // A read while the write runs is right but not shared.
        auto during = store.heartbeats_json(std::nullopt, 3);
        ASSERT_TRUE(during);
        EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), nullptr);
    }
    EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), nullptr) << "nothing read since the write";
    commit(1);
    auto after = store.heartbeats_json(std::nullopt, 3);
    ASSERT_TRUE(after);
    EXPECT_EQ(generation_of(**after), 1u);
    EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 3), *after);
}

// A write that begins and ends while a read is under way (one that found
// nothing to change, say): the read's answer is right for the moment it
// began, but is not shared, since the write may have changed the store.
TEST_F(SharedAnswers, AReadThatAWriteOvertookIsNotShared) {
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
    // The next read is shared again.
    ASSERT_TRUE(read_kept<std::string>(
        store.path(), "overtaken", [](StoreReader&) -> Outcome<std::string> { return std::string("after"); },
        measure));
    EXPECT_NE(shared_answer(store.path(), "overtaken"), nullptr);
}

TEST_F(SharedAnswers, ReadsDuringCommitsNeverGoBackNorMixTwoStates) {
    constexpr std::uint64_t GENERATIONS = 60;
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
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            const std::uint64_t limit = r == 0 ? 1000 : 40;
            std::uint64_t last_seen = 0;
            do {
                const std::uint64_t waited_for = committed.load();
                const auto generation = generation_of(*page_of(store, limit));
                ASSERT_TRUE(generation);
                ASSERT_GE(*generation, waited_for);
                ASSERT_GE(*generation, last_seen);
                last_seen = *generation;
            } while (writing.load());
            EXPECT_EQ(generation_of(*page_of(store, limit)), GENERATIONS);
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
}

TEST_F(SharedAnswers, TheLeastRecentlyUsedGoesFirst) {
    commit(0);
    for (std::uint64_t limit = 1; limit <= SHARED_ANSWERS + 1; ++limit) ASSERT_TRUE(store.heartbeats_json(std::nullopt, limit));
    EXPECT_EQ(store.shared_heartbeats_json(std::nullopt, 1), nullptr);
    EXPECT_NE(store.shared_heartbeats_json(std::nullopt, 2), nullptr);
    EXPECT_NE(store.shared_heartbeats_json(std::nullopt, SHARED_ANSWERS + 1), nullptr);
}

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store
