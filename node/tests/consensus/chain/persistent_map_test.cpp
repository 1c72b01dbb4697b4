#include <algorithm>
#include <iterator>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/persistent_map.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {
namespace {

using Map = PersistentMap<std::uint32_t, std::string>;
using Model = std::map<std::uint32_t, std::string>;

void expect_same(const Map& map, const Model& model) {
    ASSERT_EQ(map.size(), model.size());
    EXPECT_EQ(map.empty(), model.empty());
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    for (const auto& entry : map) seen.emplace_back(entry.first, entry.second);
    std::vector<std::pair<std::uint32_t, std::string>> expected(model.begin(), model.end());
    EXPECT_EQ(seen, expected);
    std::vector<std::pair<std::uint32_t, std::string>> visited;
    map.for_each_run([&](const auto run) {
        EXPECT_FALSE(run.empty());
        for (const auto& entry : run) visited.emplace_back(entry.first, entry.second);
    });
    EXPECT_EQ(visited, expected);

    // From a key: every entry not below it, whether the key is held, falls
    // between two entries, or lies below or above them all. The visit after
    // its start is for_each_run's, so the first entries and the count tell.
    // Trees of three levels show every way down; larger ones add only time.
    if (model.size() > 7000) return;
    std::vector<std::uint32_t> froms{0, 0xffffffffu};
    if (!model.empty()) {
        for (const std::size_t at : {model.size() / 3, model.size() - 1}) {
            const std::uint32_t key = std::next(model.begin(), static_cast<std::ptrdiff_t>(at))->first;
            froms.push_back(key);
            froms.push_back(key + 1);
        }
    }
    for (const std::uint32_t from : froms) {
        std::vector<std::pair<std::uint32_t, std::string>> head;
        std::size_t count = 0;
        map.for_each_run_from(from, [&](const auto run) {
            EXPECT_FALSE(run.empty());
            for (const auto& entry : run) {
                if (head.size() < 60) head.emplace_back(entry.first, entry.second);
            }
            count += run.size();
        });
        auto expected_head = model.lower_bound(from);
        std::vector<std::pair<std::uint32_t, std::string>> expected_first;
        for (; expected_first.size() < 60 && expected_head != model.end(); ++expected_head)
            expected_first.emplace_back(expected_head->first, expected_head->second);
        EXPECT_EQ(head, expected_first) << "from " << from;
        EXPECT_EQ(count, static_cast<std::size_t>(std::distance(model.lower_bound(from), model.end())))
            << "from " << from;
    }
}

TEST(PersistentMap, RandomOperationsMatchStdMapAndSnapshotsStayUnchanged) {
    std::mt19937 rng(20261214);
    Map map;
    Model model;
    // Snapshots taken along the way must keep their contents while the map
    // they were copied from goes on changing.
    std::vector<std::pair<Map, Model>> snapshots;
    for (int step = 0; step < 20000; ++step) {
        const std::uint32_t key = rng() % 2000;
        switch (rng() % 4) {
            case 0:
            case 1: {
                const std::string value = std::to_string(rng());
                map.insert_or_assign(key, value);
                model.insert_or_assign(key, value);
                break;
            }
            case 2:
                EXPECT_EQ(map.erase(key), model.erase(key) == 1) << "step " << step;
                break;
            default: {
                const std::string* found = map.find(key);
                auto it = model.find(key);
                ASSERT_EQ(found != nullptr, it != model.end()) << "step " << step;
                if (found != nullptr) {
                    EXPECT_EQ(*found, it->second);
                }
                EXPECT_EQ(map.contains(key), it != model.end());
            }
        }
        if (step % 1000 == 0) snapshots.emplace_back(map, model);
    }
    expect_same(map, model);
    for (const auto& [snapshot, snapshot_model] : snapshots) expect_same(snapshot, snapshot_model);
}

// The prefetching visit walks leaf by leaf and asks for each next node ahead;
// every entry must come exactly once and in key order whatever the tree's
// shape: sizes around a leaf's capacity (25 entries of this map) and an inner
// node's (16 children) and their products, trees grown from ascending keys
// (half-full leaves) and ragged ones left by erasing a run and scattered keys.
TEST(PersistentMap, PrefetchingVisitMatchesTheModelOnLargeAndRaggedTrees) {
    std::mt19937 rng(7);
    for (const std::uint32_t size : {0u, 1u, 2u, 24u, 25u, 26u, 399u, 400u, 401u, 6401u, 70000u}) {
        for (const bool ascending : {true, false}) {
            SCOPED_TRACE(::testing::Message() << size << (ascending ? " ascending" : " random"));
            Map map;
            Model model;
            for (std::uint32_t i = 0; i < size; ++i) {
                const std::uint32_t key = ascending ? i : static_cast<std::uint32_t>(rng());
                map.insert_or_assign(key, std::to_string(i));
                model.insert_or_assign(key, std::to_string(i));
            }
            expect_same(map, model);
            std::vector<std::uint32_t> keys;
            for (const auto& [key, value] : model) keys.push_back(key);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i < keys.size() / 3 || rng() % 5 == 0) {
                    map.erase(keys[i]);
                    model.erase(keys[i]);
                }
            }
            expect_same(map, model);
        }
    }
}

TEST(PersistentMap, SequentialInsertAndEraseKeepOrderAndSize) {
    // Ascending and descending runs are the worst case for an unbalanced tree
    // and exercise every rotation of a balanced one.
    Map map;
    Model model;
    for (std::uint32_t k = 0; k < 5000; ++k) {
        map.insert_or_assign(k, std::to_string(k));
        model.emplace(k, std::to_string(k));
    }
    for (std::uint32_t k = 10000; k > 5000; --k) {
        map.insert_or_assign(k, std::to_string(k));
        model.emplace(k, std::to_string(k));
    }
    expect_same(map, model);
    for (std::uint32_t k = 0; k < 10000; k += 3) {
        map.erase(k);
        model.erase(k);
    }
    expect_same(map, model);
    EXPECT_FALSE(map.erase(0));
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_EQ(map.find(1), nullptr);
}

// Emptying a large map in random order shrinks it level by level (small
// nodes join their neighbours, a root with one child gives way to it); every
// stage must still find, order and count what is left, and the emptied map
// must take new entries like a fresh one.
TEST(PersistentMap, EmptyingInRandomOrderAndGrowingAgain) {
    std::mt19937 rng(99);
    Map map;
    Model model;
    for (std::uint32_t i = 0; i < 30000; ++i) {
        const std::uint32_t key = static_cast<std::uint32_t>(rng() % 1000000);
        map.insert_or_assign(key, std::to_string(key));
        model.insert_or_assign(key, std::to_string(key));
    }
    std::vector<std::uint32_t> keys;
    for (const auto& [key, value] : model) keys.push_back(key);
    std::shuffle(keys.begin(), keys.end(), rng);
    const Map full = map;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(map.erase(keys[i])) << i;
        model.erase(keys[i]);
        if (i % 4999 == 0 || model.size() < 40) {
            expect_same(map, model);
            for (std::size_t j = i + 1; j < std::min(keys.size(), i + 50); ++j) ASSERT_TRUE(map.contains(keys[j]));
            ASSERT_EQ(map.find(keys[i]), nullptr);
        }
    }
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_EQ(full.size(), keys.size());
    for (std::uint32_t k = 0; k < 3000; ++k) {
        map.insert_or_assign(2999 - k, "again");
        model.insert_or_assign(2999 - k, "again");
    }
    expect_same(map, model);
}

TEST(PersistentMap, EqualityComparesContentsNotShape) {
    Map ascending, descending;
    for (std::uint32_t k = 0; k < 100; ++k) ascending.insert_or_assign(k, "x");
    for (std::uint32_t k = 100; k-- > 0;) descending.insert_or_assign(k, "x");
    EXPECT_EQ(ascending, descending);

    Map copy = ascending;
    EXPECT_EQ(copy, ascending);
    copy.insert_or_assign(50, "y");
    EXPECT_NE(copy, ascending);
    EXPECT_EQ(*ascending.find(50), "x");
    copy.insert_or_assign(50, "x");
    EXPECT_EQ(copy, ascending);
    EXPECT_TRUE(copy.erase(99));
    EXPECT_NE(copy, ascending);
    EXPECT_EQ(Map(), Map());
}

TEST(PersistentMap, OutPointKeysOrderByIdThenIndex) {
    UtxoMap utxos;
    Hash32 low{}, high{};
    high[0] = 1;
    utxos.insert_or_assign(OutPoint{high, 0}, Output{{}, 1});
    utxos.insert_or_assign(OutPoint{low, 10}, Output{{}, 2});
    utxos.insert_or_assign(OutPoint{low, 2}, Output{{}, 3});
    std::vector<std::uint64_t> order;
    for (const auto& [outpoint, output] : utxos) order.push_back(output.value);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 2, 1}));
}

// The unspent outputs keep the sum of their values through every change:
// new keys, values replaced under a key, erasures, missed erasures, copies
// that go on changing apart and clearing. The model sums std::map's values
// afresh; values near 2^64 make the sum pass the u64 range.
TEST(PersistentMap, UtxoTotalIsTheSumOfTheValuesThroughEveryChange) {
    using Sums = std::map<OutPoint, std::uint64_t>;
    const auto model_total = [](const Sums& model) {
        unsigned __int128 sum = 0;
        for (const auto& [outpoint, value] : model) sum += value;
        return sum;
    };
    std::mt19937_64 rng(20261217);
    UtxoMap utxos;
    Sums model;
    std::vector<std::pair<UtxoMap, Sums>> snapshots;
    for (int step = 0; step < 30000; ++step) {
        const OutPoint outpoint{Hash32{static_cast<std::uint8_t>(rng() % 50)}, static_cast<std::uint32_t>(rng() % 40)};
        if (rng() % 3 == 0) {
            EXPECT_EQ(utxos.erase(outpoint), model.erase(outpoint) == 1);
        } else {
            const std::uint64_t value = rng() % 8 == 0 ? UINT64_MAX - rng() % 1000 : rng() % 1'000'000;
            utxos.insert_or_assign(outpoint, Output{{}, value});
            model.insert_or_assign(outpoint, value);
        }
        if (step % 997 == 0) {
            ASSERT_EQ(utxos.total(), model_total(model)) << "step " << step;
            snapshots.emplace_back(utxos, model);
        }
    }
    EXPECT_GT(utxos.total(), static_cast<unsigned __int128>(UINT64_MAX));
    EXPECT_EQ(utxos.total(), model_total(model));
    for (const auto& [snapshot, snapshot_model] : snapshots) EXPECT_EQ(snapshot.total(), model_total(snapshot_model));
    utxos.clear();
    EXPECT_EQ(utxos.total(), 0u);
    utxos.insert_or_assign(OutPoint{}, Output{{}, 5});
    EXPECT_EQ(utxos.total(), 5u);
}

// Many new entries at once, as a block's outputs arrive: into empty maps and
// maps around a leaf's (25) and an inner node's (16) capacity, as one run in a
// gap, spread over the whole range, or above every key. The map
// must then hold what the model holds, keep copies taken before unchanged, and
// go on taking single changes and erasures, down to empty for the smaller
// ones (the shapes the bulk build leaves must suit the single-entry paths).
TEST(PersistentMap, SortedRunsOfNewEntriesMatchTheModel) {
    std::mt19937 rng(58);
    // Held keys are far apart and even; the run's are odd or beyond them all.
    constexpr std::uint32_t GAP = 100000;
    for (const std::uint32_t size : {0u, 1u, 26u, 3000u}) {
        Map held;
        Model held_model;
        for (std::uint32_t i = 0; i < size; ++i) {
            held.insert_or_assign(i * GAP, std::to_string(i));
            held_model.insert_or_assign(i * GAP, std::to_string(i));
        }
        for (const std::uint32_t added : {1u, 26u, 417u, 3000u}) {
            for (const int layout : {0, 1, 2}) {
                SCOPED_TRACE(::testing::Message() << size << " + " << added << " layout " << layout);
                Map map = held;
                Model model = held_model;
                std::set<std::uint32_t> keys;
                while (keys.size() < added) {
                    std::uint32_t key = 0;
                    if (layout == 0) key = GAP * (size / 2) + 1 + static_cast<std::uint32_t>(keys.size());  // one gap
                    if (layout == 1) key = static_cast<std::uint32_t>(rng() % (GAP * (size + 1))) | 1u;  // spread
                    if (layout == 2) key = GAP * size + static_cast<std::uint32_t>(keys.size());  // above all
                    keys.insert(key);
                }
                std::vector<std::pair<std::uint32_t, std::string>> run;
                for (std::uint32_t key : keys) run.emplace_back(key, "new " + std::to_string(key));
                const Map before = map;
                const Model model_before = model;
                ASSERT_TRUE(map.insert_new_sorted(run));
                for (const auto& [key, value] : run) model.emplace(key, value);
                expect_same(map, model);
                expect_same(before, model_before);
                for (const auto& [key, value] : run) ASSERT_NE(map.find(key), nullptr);

                std::vector<std::uint32_t> all;
                for (const auto& [key, value] : model) all.push_back(key);
                std::shuffle(all.begin(), all.end(), rng);
                // Down to empty when small; a few hundred changes of a large one.
                for (std::size_t i = 0; i < std::min<std::size_t>(all.size(), 600); ++i) {
                    if (i % 7 == 3) {
                        map.insert_or_assign(all[i] + 1, "single");
                        model.insert_or_assign(all[i] + 1, "single");
                    }
                    ASSERT_TRUE(map.erase(all[i]));
                    model.erase(all[i]);
                }
                expect_same(map, model);
            }
        }
    }
}

// A run that is not strictly ascending, or that holds a key the map already
// has (first, last or in the middle of the run, at a leaf's edge or inside),
// is refused whole: nothing of it lands, size and order stay.
TEST(PersistentMap, SortedRunsAreRefusedWholeWhenAKeyIsTakenOrOutOfOrder) {
    Map map;
    Model model;
    for (std::uint32_t k = 0; k < 1000; k += 2) {
        map.insert_or_assign(k, "held");
        model.emplace(k, "held");
    }
    using Run = std::vector<std::pair<std::uint32_t, std::string>>;
    const auto run_of = [](std::vector<std::uint32_t> keys) {
        Run run;
        for (std::uint32_t key : keys) run.emplace_back(key, "new");
        return run;
    };
    const std::vector<std::vector<std::uint32_t>> refused = {
        {0},                     // the first key held
        {998},                   // the last key held
        {1, 3, 500, 501},        // one held in the middle
        {1001, 1003, 1003},      // twice in the run
        {1001, 1005, 1003},      // out of order
        {5, 3},                  // out of order, both free
        {999, 1001, 1002, 998},  // out of order and held
    };
    for (const auto& keys : refused) {
        SCOPED_TRACE(::testing::Message() << "run starting " << keys.front() << ", " << keys.size() << " keys");
        EXPECT_FALSE(map.insert_new_sorted(run_of(keys)));
        expect_same(map, model);
    }
    EXPECT_TRUE(map.insert_new_sorted(Run{}));
    expect_same(map, model);

    // The outputs' running total counts each new value once.
    UtxoMap utxos;
    utxos.insert_or_assign(OutPoint{Hash32{2}, 0}, Output{{}, 7});
    std::vector<std::pair<OutPoint, Output>> outputs;
    for (std::uint32_t i = 0; i < 100; ++i) outputs.emplace_back(OutPoint{Hash32{3}, i}, Output{{}, UINT64_MAX - i});
    ASSERT_TRUE(utxos.insert_new_sorted(outputs));
    unsigned __int128 expected = 7;
    for (const auto& [outpoint, output] : outputs) expected += output.value;
    EXPECT_EQ(utxos.total(), expected);
    EXPECT_EQ(utxos.size(), 101u);
    EXPECT_FALSE(utxos.insert_new_sorted(std::vector<std::pair<OutPoint, Output>>{{OutPoint{Hash32{2}, 0}, Output{{}, 1}}}));
    EXPECT_EQ(utxos.total(), expected);
}

TEST(PersistentMap, CopiesCanBeReadFromSeveralThreadsWhileTheOriginalChanges) {
    Map base;
    for (std::uint32_t k = 0; k < 20000; ++k) base.insert_or_assign(k, std::to_string(k));
    std::vector<std::thread> readers;
    std::vector<std::uint64_t> sums(4, 0);
    for (std::size_t t = 0; t < sums.size(); ++t) {
        readers.emplace_back([snapshot = base, &sum = sums[t]] {
            for (int round = 0; round < 5; ++round) {
                for (const auto& entry : snapshot) sum += entry.first;
                Map local = snapshot;  // copies and drops share the same nodes
                local.erase(static_cast<std::uint32_t>(round));
            }
        });
    }
    for (std::uint32_t k = 0; k < 20000; k += 2) base.erase(k);
    for (auto& reader : readers) reader.join();
    const std::uint64_t expected = 5ULL * (19999ULL * 20000ULL / 2);
    for (std::uint64_t sum : sums) EXPECT_EQ(sum, expected);
    EXPECT_EQ(base.size(), 10000u);
}

}  // namespace
}  // namespace ozra::consensus
