// The budget of unfinished lines: whom it ends when a growth passes it, that
// growing never lets the count run away while many threads grow at once, and
// that a line's buffer counts what it allocates and hands it all back.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/consensus_network/line_buffer.hpp"
#include "adapters/consensus_network/line_budget.hpp"

namespace ozra::adapters::consensus_network {
namespace {

struct Step {
    char share;         // 'A', 'B', ...
    std::size_t bytes;  // 0: the share gives back all it holds
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<bool> charged;  // the result of each growth step, in order
    std::string ended;          // shares chosen to end, in name order
    std::string woken;          // shares told by a wake, in name order
    std::size_t held;
};

TEST(LineBudget, EndsTheLargestHolderAndLetsTheOthersGrow) {
    // Limit 100 in every case.
    const std::vector<Case> cases = {
        {"a growth past the limit ends the largest holder, not the grower",
         {{'A', 60}, {'B', 30}, {'C', 20}}, {true, true, true}, "A", "A", 50},
        {"the grower itself holds most: it ends and is not woken",
         {{'A', 30}, {'B', 50}, {'B', 30}}, {true, true, false}, "B", "", 30},
        {"equal holders: the line unfinished longest ends",
         {{'A', 40}, {'B', 40}, {'C', 30}}, {true, true, true}, "A", "A", 70},
        {"the grower catching up with an older line keeps growing",
         {{'A', 40}, {'C', 30}, {'B', 20}, {'B', 20}}, {true, true, true, true}, "A", "A", 70},
        {"exactly the limit is within it",
         {{'A', 50}, {'B', 50}}, {true, true}, "", "", 100},
        {"bytes given back make room; a line begun later counts as newer",
         {{'A', 60}, {'A', 0}, {'B', 60}, {'A', 40}, {'A', 20}}, {true, true, true, true}, "B", "B", 60},
        {"a share already ended grows no more and counts nothing",
         {{'A', 60}, {'B', 50}, {'A', 10}, {'B', 10}}, {true, true, false, true}, "A", "A", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = LineBudget::create(100);
        std::map<char, std::unique_ptr<LineBudget::Share>> shares;
        std::string woken;
        for (const Step& step : c.steps) {
            if (!shares.count(step.share))
                shares[step.share] = budget->open([&woken, name = step.share] { woken += name; });
        }
        std::vector<bool> charged;
        for (const Step& step : c.steps) {
            if (step.bytes == 0)
                shares[step.share]->release();
            else
                charged.push_back(shares[step.share]->charge(step.bytes));
        }
        std::string ended;
        for (const auto& [name, share] : shares)
            if (share->ended()) ended += name;
        std::sort(woken.begin(), woken.end());
        EXPECT_EQ(charged, c.charged);
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(woken, c.woken);
        EXPECT_EQ(budget->held(), c.held);
        EXPECT_EQ(budget->ended_count(), c.ended.size());
        shares.clear();
        EXPECT_EQ(budget->held(), 0u) << "closed shares give back everything";
    }
}

// Eight threads grow lines at once past a small budget: the count never runs
// further over the limit than the growths in flight, every ended share hears
// of it at most once, and once all are closed nothing is left counted. All
// first hold half a line, which fills the budget exactly, so that the growths
// after it must make room.
TEST(LineBudget, ManyThreadsGrowingAtOnce) {
    constexpr std::size_t limit = 256 * 1024;
    constexpr std::size_t chunk = 4096;
    constexpr std::size_t line = 64 * 1024;
    constexpr int threads = 8;
    constexpr int lines_each = 200;
    auto budget = LineBudget::create(limit);
    std::vector<std::atomic<int>> wakes(threads);
    std::vector<std::unique_ptr<LineBudget::Share>> shares;
    for (int t = 0; t < threads; ++t) shares.push_back(budget->open([&wakes, t] { wakes[t].fetch_add(1); }));
    static_assert(threads * line / 2 == limit);
    std::atomic<std::size_t> worst{0};
    std::latch filled(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            LineBudget::Share& share = *shares[t];
            for (std::size_t grown = 0; grown < line / 2; grown += chunk) EXPECT_TRUE(share.charge(chunk));
            filled.arrive_and_wait();
            for (int n = 0; n < lines_each && !share.ended(); ++n) {
                for (std::size_t grown = n == 0 ? line / 2 : 0; grown < line; grown += chunk) {
                    if (!share.charge(chunk)) return;
                    std::size_t seen = budget->held();
                    std::size_t before = worst.load();
                    while (seen > before && !worst.compare_exchange_weak(before, seen)) {
                    }
                }
                share.release();
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_LE(worst.load(), limit + threads * chunk);
    std::size_t ended = 0;
    for (int t = 0; t < threads; ++t) {
        EXPECT_LE(wakes[t].load(), 1) << t;
        if (wakes[t].load() == 1) EXPECT_TRUE(shares[t]->ended()) << t;
        ended += shares[t]->ended() ? 1 : 0;
    }
    EXPECT_GT(ended, 0u) << "eight 64 KiB lines at once pass a 256 KiB budget";
    EXPECT_LT(ended, static_cast<std::size_t>(threads)) << "a line alone always fits";
    EXPECT_EQ(budget->ended_count(), ended);
    shares.clear();
    EXPECT_EQ(budget->held(), 0u);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(LineBuffer, CountsWhatItHoldsAndGivesItBack) {
    constexpr std::size_t limit = 8 * 1024 * 1024;
    auto budget = LineBudget::create(64 * 1024 * 1024);
    auto share = budget->open({});
    LineBuffer line(share.get());
    const std::string piece(8192, 'x');
    const std::size_t before = resident_bytes();
    while (line.size() < limit) line.append(piece.data(), piece.size());
    EXPECT_EQ(line.size(), limit);
    EXPECT_EQ(line.capacity(), limit) << "a line of the largest size needs no more than its size";
    EXPECT_EQ(budget->held(), line.capacity());
    EXPECT_EQ(line.view().substr(limit - 3), "xxx");
    const std::size_t during = resident_bytes();
    line.clear();
    const std::size_t after = resident_bytes();
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_TRUE(line.empty());
    EXPECT_GE(during, before + limit - limit / 8) << "the line's pages are resident while it is held";
#if !defined(__SANITIZE_THREAD__)
    // Within half the line: the sanitizer's shadow of the mapped pages stays.
    // ThreadSanitizer's shadow is larger than the line and stays resident
    // after the unmap, so there the other builds make this check.
    EXPECT_LE(after, before + limit / 2) << "the line's pages go back to the system when it ends";
#else
    (void)after;
#endif

    // A small line lives on the heap and is not counted; once it grows to
    // mapped pages, all of them are.
    line.append("hello\n", 6);
    EXPECT_EQ(line.view(), "hello\n");
    EXPECT_LT(line.capacity(), mapped_line_capacity);
    EXPECT_EQ(budget->held(), 0u);
    const std::string more(mapped_line_capacity, 'z');
    line.append(more.data(), more.size());
    EXPECT_EQ(line.capacity(), 2 * mapped_line_capacity);
    EXPECT_EQ(budget->held(), 2 * mapped_line_capacity);
    EXPECT_EQ(line.view().substr(0, 7), "hello\nz");
    line.clear();
    EXPECT_EQ(budget->held(), 0u);
}

TEST(LineBuffer, AGrowthTheBudgetRefusesLeavesTheLineAsItWas) {
    auto budget = LineBudget::create(100 * 1024);
    auto share = budget->open({});
    LineBuffer line(share.get());
    const std::string piece(60 * 1024, 'y');
    ASSERT_TRUE(line.append(piece.data(), piece.size()));
    EXPECT_EQ(budget->held(), 64u * 1024);
    EXPECT_FALSE(line.append(piece.data(), piece.size())) << "120 KiB need a buffer of 128 KiB, past the budget";
    EXPECT_EQ(line.view(), piece);
    EXPECT_TRUE(share->ended());
    EXPECT_FALSE(line.append("z", 1)) << "an ended share grows no more, not even within its buffer";
}

}  // namespace
}  // namespace ozra::adapters::consensus_network
