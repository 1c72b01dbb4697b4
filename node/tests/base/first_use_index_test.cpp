#include "base/first_use_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace ozra {
namespace {

Hash32 key_of(std::uint32_t n) {
    Hash32 key{};
    // Spread over the key space, with a shared prefix for some, so that the
    // comparisons go past the first bytes.
    key[0] = static_cast<std::uint8_t>(n % 3);
    // Odd keys spread over the leading bits as hashes do, even ones share them.
    if (n % 2) key[1] = static_cast<std::uint8_t>((n * 2654435761u) >> 13);
    for (int i = 0; i < 4; ++i) key[28 + i] = static_cast<std::uint8_t>((n * 2654435761u) >> (8 * i));
    key[27] = static_cast<std::uint8_t>(n >> 24);
    return key;
}

// The model: a map from key to the height it was first noted at.
using Model = std::map<Hash32, std::uint64_t>;

void expect_same(const FirstUseIndex& index, const Model& model, std::uint32_t universe, std::uint64_t tip,
                 const std::string& when) {
    ASSERT_EQ(index.size(), model.size()) << when;
    for (std::uint32_t n = 0; n < universe; ++n)
        ASSERT_EQ(index.contains(key_of(n)), model.contains(key_of(n))) << when << ": key " << n;
    for (std::uint64_t from : {std::uint64_t{0}, tip / 3, tip}) {
        std::vector<FirstUse> got;
        index.for_each_between(from, tip, [&](const FirstUse& entry) { got.push_back(entry); });
        std::vector<FirstUse> expected;
        for (const auto& [key, height] : model)
            if (height >= from) expected.push_back({key, height});
        ASSERT_EQ(got, expected) << when << ": from " << from;
        ASSERT_EQ(index.count_above(from), static_cast<std::size_t>(std::count_if(
                                               model.begin(), model.end(), [&](const auto& e) { return e.second > from; })))
            << when;
    }
}

// Blocks of keys noted at rising heights, some naming keys noted before or
// twice, some many (past the tail's merge into the array), with forks that
// forget the heights above them now and then: the index answers as the map.
TEST(FirstUseIndex, AnswersAsAMapOfFirstHeightsThroughNotesAndForks) {
    std::mt19937 random(58);
    constexpr std::uint32_t UNIVERSE = 30'000;
    FirstUseIndex index;
    Model model;
    std::uint64_t height = 0;
    for (int step = 0; step < 400; ++step) {
        if (step % 37 == 36 && height > 3) {
            const std::uint64_t fork = height - 1 - random() % std::min<std::uint64_t>(height - 1, step % 2 ? 3 : 40);
            index.forget_above(fork);
            std::erase_if(model, [&](const auto& entry) { return entry.second > fork; });
            height = fork;
            expect_same(index, model, UNIVERSE, height, "after the fork at " + std::to_string(fork));
        }
        ++height;
        // Mostly a few keys a block, some blocks with thousands.
        const std::size_t count = step % 25 == 0 ? 3'000 + random() % 3'000 : random() % 12;
        std::vector<Hash32> keys;
        for (std::size_t i = 0; i < count; ++i) keys.push_back(key_of(random() % UNIVERSE));
        if (!keys.empty()) keys.push_back(keys.front());
        std::size_t added = 0;
        for (const Hash32& key : keys) added += model.try_emplace(key, height).second ? 1 : 0;
        ASSERT_EQ(index.note(height, keys), added) << "height " << height;
        if (step % 40 == 0) expect_same(index, model, UNIVERSE, height, "height " + std::to_string(height));
    }
    expect_same(index, model, UNIVERSE, height, "the end");
    index.clear();
    expect_same(index, {}, UNIVERSE, height, "cleared");
}

TEST(FirstUseIndex, IsBuiltFromEntriesInAnyOrderButNotFromAKeyTwice) {
    std::vector<FirstUse> entries{{key_of(5), 9}, {key_of(1), 0}, {key_of(7), 4}, {key_of(2), 9}};
    auto index = FirstUseIndex::from_entries(entries);
    ASSERT_TRUE(index);
    Model model;
    for (const FirstUse& entry : entries) model.emplace(entry.key, entry.height);
    expect_same(*index, model, 10, 9, "built");
    // A key already there is not noted again, and keeps its first height.
    Hash32 again[] = {key_of(7), key_of(8)};
    EXPECT_EQ(index->note(10, again), 1u);
    model.emplace(key_of(8), 10);
    expect_same(*index, model, 10, 10, "noted");
    index->forget_above(4);
    std::erase_if(model, [](const auto& entry) { return entry.second > 4; });
    expect_same(*index, model, 10, 4, "forgotten");

    entries.push_back({key_of(7), 5});
    EXPECT_FALSE(FirstUseIndex::from_entries(entries));
}

}  // namespace
}  // namespace ozra
