// The budget of unfinished lines: whom it ends when a growth passes it, that
// growing never lets the count run away while many threads grow at once, and
// that a line's buffer counts what it allocates and hands it all back.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
    std::string grants;  // the answer to each growth step, in order: Taken, Wait, Ended
    std::string ended;   // shares chosen to end, in name order
    std::string woken;   // shares told by a wake, in name order
    std::string roomed;  // shares told of room, in the order told
    std::size_t held;
};

char letter(Grant grant) {
    switch (grant) {
        case Grant::taken:
            return 'T';
        case Grant::wait:
            return 'W';
        case Grant::ended:
            return 'E';
    }
    return '?';
}

TEST(LineBudget, EndsTheLargestHolderAndLetsGrowersWaitForItsBytes) {
    // Limit 100 in every case.
    const std::vector<Case> cases = {
        {"a growth past the limit ends the largest holder and waits until it gave back",
         {{'A', 60}, {'B', 30}, {'C', 20}, {'A', 0}, {'C', 20}}, "TTWT", "A", "A", "C", 50},
        {"the grower itself holds most: it ends and is not woken",
         {{'A', 30}, {'B', 50}, {'B', 30}}, "TTE", "B", "", "", 80},
        {"equal holders: the line unfinished longest ends",
         {{'A', 40}, {'B', 40}, {'C', 30}, {'A', 0}, {'C', 30}}, "TTWT", "A", "A", "C", 70},
        {"the grower catching up with an older line keeps growing",
         {{'A', 40}, {'C', 30}, {'B', 20}, {'B', 20}, {'A', 0}, {'B', 20}}, "TTTWT", "A", "A", "B", 70},
        {"exactly the limit is within it",
         {{'A', 50}, {'B', 50}}, "TT", "", "", "", 100},
        {"bytes given back make room; a line begun later counts as newer",
         {{'A', 60}, {'A', 0}, {'B', 60}, {'A', 40}, {'A', 20}, {'B', 0}, {'A', 20}}, "TTTWT", "B", "B", "A", 60},
        {"a share already ended grows no more and still counts until it gives back",
         {{'A', 60}, {'B', 50}, {'A', 10}, {'B', 50}, {'A', 0}, {'B', 50}}, "TWEWT", "A", "A", "B", 50},
        {"a waiter ends no second holder while the first one's bytes are on their way",
         {{'A', 50}, {'B', 40}, {'C', 30}, {'C', 30}, {'A', 0}, {'C', 30}}, "TTWWT", "A", "A", "C", 70},
        {"growers waiting at once are all told of room",
         {{'A', 80}, {'B', 10}, {'C', 20}, {'D', 20}, {'A', 0}}, "TTWW", "A", "A", "CD", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = LineBudget::create(100);
        std::map<char, std::unique_ptr<LineBudget::Share>> shares;
        std::string woken;
        std::string roomed;
        for (const Step& step : c.steps) {
            if (!shares.count(step.share))
                shares[step.share] = budget->open([&woken, name = step.share] { woken += name; },
                                                  [&roomed, name = step.share] { roomed += name; });
        }
        std::string grants;
        for (const Step& step : c.steps) {
            if (step.bytes == 0)
                shares[step.share]->release();
            else
                grants += letter(shares[step.share]->charge(step.bytes));
            EXPECT_LE(budget->held(), budget->limit()) << "never counted past the limit";
        }
        std::string ended;
        for (const auto& [name, share] : shares)
            if (share->ended()) ended += name;
        std::sort(woken.begin(), woken.end());
        EXPECT_EQ(grants, c.grants);
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(woken, c.woken);
        EXPECT_EQ(roomed, c.roomed);
        EXPECT_EQ(budget->held(), c.held);
        EXPECT_EQ(budget->ended_count(), c.ended.size());
        shares.clear();
        EXPECT_EQ(budget->held(), 0u) << "closed shares give back everything";
    }
}

// Eight threads grow lines at once past a small budget, each giving back what
// it holds when it ends, as a connection does: the count never passes the
// limit, a grower told to wait is told of room, every ended share hears of it
// at most once, and once all are closed nothing is left counted. All first
// hold half a line, which fills the budget exactly, so that the growths after
// it must make room.
TEST(LineBudget, ManyThreadsGrowingAtOnce) {
    constexpr std::size_t limit = 256 * 1024;
    constexpr std::size_t chunk = 4096;
    constexpr std::size_t line = 64 * 1024;
    constexpr int threads = 8;
    constexpr int lines_each = 200;
    auto budget = LineBudget::create(limit);
    std::vector<std::atomic<int>> wakes(threads);
    std::vector<std::atomic<bool>> room(threads);
    std::vector<std::unique_ptr<LineBudget::Share>> shares;
    for (int t = 0; t < threads; ++t)
        shares.push_back(budget->open([&wakes, t] { wakes[t].fetch_add(1); }, [&room, t] { room[t].store(true); }));
    static_assert(threads * line / 2 == limit);
    std::atomic<std::size_t> worst{0};
    std::atomic<bool> stuck{false};
    std::latch filled(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            LineBudget::Share& share = *shares[t];
            for (std::size_t grown = 0; grown < line / 2; grown += chunk)
                EXPECT_EQ(share.charge(chunk), Grant::taken);
            filled.arrive_and_wait();
            for (int n = 0; n < lines_each && !share.ended(); ++n) {
                for (std::size_t grown = n == 0 ? line / 2 : 0; grown < line;) {
                    room[t].store(false);
                    const Grant grant = share.charge(chunk);
                    if (grant == Grant::ended) {
                        share.release();
                        return;
                    }
                    if (grant == Grant::wait) {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                        while (!room[t].load() && !share.ended()) {
                            if (std::chrono::steady_clock::now() > until) {
                                stuck.store(true);
                                return;
                            }
                            std::this_thread::yield();
                        }
                        continue;
                    }
                    grown += chunk;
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
    EXPECT_FALSE(stuck.load()) << "a grower waited for room that never came";
    EXPECT_LE(worst.load(), limit);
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
    ASSERT_EQ(line.append(piece.data(), piece.size()), Grant::taken);
    EXPECT_EQ(budget->held(), 64u * 1024);
    EXPECT_EQ(line.append(piece.data(), piece.size()), Grant::ended)
        << "120 KiB need a buffer of 128 KiB, past the budget";
    EXPECT_EQ(line.view(), piece);
    EXPECT_TRUE(share->ended());
    EXPECT_EQ(line.append("z", 1), Grant::ended) << "an ended share grows no more, not even within its buffer";
}

// A connection chosen to end keeps its pages until its own task frees them.
// Another line that needs room meanwhile waits for them instead of mapping
// its own beside them, so the mapped lines never pass the budget.
TEST(LineBuffer, AGrowerWaitsUntilTheChosenLinesPagesAreBack) {
    constexpr std::size_t MiB = 1024 * 1024;
    auto budget = LineBudget::create(MiB + MiB / 2);
    const std::size_t mapped_before = mapped_line_bytes();
    bool chosen_told = false;
    bool room_told = false;
    auto chosen_share = budget->open([&] { chosen_told = true; });
    auto grower_share = budget->open({}, [&] { room_told = true; });
    auto chosen = std::make_unique<LineBuffer>(chosen_share.get());
    LineBuffer grower(grower_share.get());
    const std::string piece(MiB / 2, 'x');
    ASSERT_EQ(chosen->append(piece.data(), piece.size()), Grant::taken);
    ASSERT_EQ(chosen->append(piece.data(), piece.size()), Grant::taken);
    ASSERT_EQ(grower.append(piece.data(), piece.size()), Grant::taken);
    EXPECT_EQ(mapped_line_bytes() - mapped_before, MiB + MiB / 2);

    EXPECT_EQ(grower.append(piece.data(), piece.size()), Grant::wait) << "2 MiB would be mapped";
    EXPECT_TRUE(chosen_told);
    EXPECT_TRUE(chosen_share->ended());
    EXPECT_FALSE(room_told);
    EXPECT_EQ(grower.size(), piece.size()) << "nothing appended while it waits";
    EXPECT_EQ(mapped_line_bytes() - mapped_before, MiB + MiB / 2) << "the chosen line's pages are still mapped";
    EXPECT_EQ(budget->held(), MiB + MiB / 2);

    chosen.reset();  // its task ends and frees the line
    EXPECT_TRUE(room_told);
    EXPECT_EQ(mapped_line_bytes() - mapped_before, MiB / 2);
    EXPECT_EQ(grower.append(piece.data(), piece.size()), Grant::taken);
    EXPECT_EQ(grower.view(), piece + piece);
    EXPECT_EQ(mapped_line_bytes() - mapped_before, MiB);
    EXPECT_EQ(budget->held(), MiB);
}

}  // namespace
}  // namespace ozra::adapters::consensus_network
