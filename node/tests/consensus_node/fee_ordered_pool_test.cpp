/*
 * Checks a pool that ranks its members by fee per byte: who would have to leave for a newcomer
 * under a count limit and an optional byte limit, and whether entries, ranking and byte total stay
 * in step when members go or their fees change. Small numbers serve as both ids and items;
 * filled_pool() inserts them, and ids() turns an expected list into the form room_for() returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/consensus_node/fee_ordered_pool.hpp"

namespace ozra::app::consensus_node::test {
namespace {

// Only the first byte is set, so ids compare in the order of their numbers, which the tie cases
// rely on.
Hash32 pool_id(std::uint8_t n) {
    Hash32 h{};
    h[0] = n;
    return h;
}

struct Member {
    std::uint8_t id;
    std::uint64_t fee;
    std::uint64_t size;
};

using NumberPool = FeeOrderedPool<int>;

// Inserts without asking room_for() first, so a pool may start beyond its limits: one tie case
// holds 100 + 50 + 200 = 350 bytes under a limit of 250.
NumberPool filled_pool(FeePoolLimits limits, const std::vector<Member>& members) {
    NumberPool pool(limits);
    for (const Member& m : members) pool.insert(pool_id(m.id), m.id, EntryFee{m.fee, m.size});
    return pool;
}

// Keeps two answers apart: an empty list means the newcomer fits with nobody leaving, no list
// means it cannot be admitted.
std::optional<std::vector<Hash32>> ids(std::optional<std::vector<std::uint8_t>> numbers) {
    if (!numbers) return std::nullopt;
    std::vector<Hash32> out;
    for (std::uint8_t n : *numbers) out.push_back(pool_id(n));
    return out;
}

TEST(FeeOrderedPool, RoomForNewcomers) {
    // Used to push sums past 64 bits: max - 10 plus 20 would wrap round to 9 and seem to fit under
    // the limit.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string name;
        FeePoolLimits limits;
        std::vector<Member> members;
        EntryFee newcomer;
        std::optional<std::vector<std::uint8_t>> leaving;
    };
    // These pay 0.1, 0.2 and 0.9 per byte, so they leave in the order 1, 2, 3.
    const std::vector<Member> three_hundred_bytes{{1, 10, 100}, {2, 20, 100}, {3, 90, 100}};
    const std::vector<Case> cases{
        {"room left", {4, 400}, three_hundred_bytes, {1, 50}, std::vector<std::uint8_t>{}},
        {"exactly at the byte limit", {4, 400}, three_hundred_bytes, {1, 100}, std::vector<std::uint8_t>{}},
        {"one byte over evicts the cheapest", {4, 400}, three_hundred_bytes, {100, 101}, std::vector<std::uint8_t>{1}},
        // 250 bytes fit only once 250 have left: all three go for a newcomer
        // paying 2 per byte, cheapest first.
        {"one newcomer evicts several", {10, 300}, three_hundred_bytes, {500, 250},
         std::vector<std::uint8_t>{1, 2, 3}},
        // At 0.8 per byte member 3 (0.9) stays, and two leaving are not enough.
        {"cheaper members run out", {10, 300}, three_hundred_bytes, {200, 250}, std::nullopt},
        {"larger than the whole limit", {10, 300}, three_hundred_bytes, {1'000'000, 301}, std::nullopt},
        {"count full, bytes free", {3, 1'000'000}, three_hundred_bytes, {30, 100}, std::vector<std::uint8_t>{1}},
        {"equal per byte never leaves for an equal newcomer", {3, std::nullopt}, three_hundred_bytes, {10, 100},
         std::nullopt},
        // 10/100, 20/200 and 5/50 pay the same per byte: the greatest id first.
        {"tie: greater id first", {3, std::nullopt}, {{5, 10, 100}, {7, 5, 50}, {6, 20, 200}}, {50, 100},
         std::vector<std::uint8_t>{7}},
        {"tie: two needed, greater ids first", {3, 250}, {{5, 10, 100}, {7, 5, 50}, {6, 20, 200}}, {50, 100},
         std::vector<std::uint8_t>{7, 6}},
        // Without a byte limit a pool counts its members only, whatever their size.
        {"count only ignores sizes", {4, std::nullopt}, {{1, 1, max / 2}, {2, 1, max / 2}}, {1, max},
         std::vector<std::uint8_t>{}},
        {"byte sum beyond 64 bits does not fit", {4, max}, {{1, 1, max - 10}}, {100, 20}, std::vector<std::uint8_t>{1}},
        {"a pool of no members admits none", {0, std::nullopt}, {}, {1'000, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        const NumberPool pool = filled_pool(c.limits, c.members);
        // The lists are compared in order, so the sequence of leaving is checked as well as the
        // choice. The pool is const: room_for() names members but removes none.
        EXPECT_EQ(pool.room_for(c.newcomer), ids(c.leaving)) << c.name;
    }
}

TEST(FeeOrderedPool, RemoveAndRetainKeepEntriesRankingAndBytesTogether) {
    NumberPool pool = filled_pool({10, 1'000}, {{1, 10, 100}, {2, 20, 100}, {3, 90, 100}, {4, 5, 40}});
    EXPECT_EQ(pool.bytes(), 340u);
    // Removal hands back the stored item, and a second attempt finds nothing.
    EXPECT_EQ(pool.remove(pool_id(2)), 2);
    EXPECT_FALSE(pool.remove(pool_id(2)));
    // With 240 bytes left, a newcomer of 900 would make 1,140. Member 1 leaving brings that to
    // 1,040, and member 4 to exactly the limit of 1,000.
    EXPECT_EQ(pool.bytes(), 240u);
    EXPECT_FALSE(pool.fees().contains(pool_id(2)));
    // 4 pays 0.125 per byte, more than 1 at 0.1.
    EXPECT_EQ(pool.room_for({1'000, 900}), ids(std::vector<std::uint8_t>{1, 4}));

    // Member 3 drops; member 1 now pays 95 at its admitted size.
    pool.retain([](const Hash32& id, const int& item) -> std::optional<std::uint64_t> {
        // The callback sees each member's id and item; no value drops the member, a number becomes
        // its new fee.
        EXPECT_EQ(id, pool_id(static_cast<std::uint8_t>(item)));
        if (item == 3) return std::nullopt;
        return item == 1 ? 95 : 5;
    });
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.bytes(), 140u);
    EXPECT_EQ(pool.fees().at(pool_id(1)), (EntryFee{95, 100}));
    EXPECT_EQ(pool.fees().at(pool_id(4)), (EntryFee{5, 40}));
    std::vector<Hash32> order;
    for (const RankedEntry& entry : pool.ranking()) order.push_back(entry.id);
    // The ranking runs from the cheapest up and follows the new fees: member 4 at 0.125 per byte
    // now comes before member 1 at 0.95.
    EXPECT_EQ(order, (std::vector<Hash32>{pool_id(4), pool_id(1)}));
}

}  // namespace
}  // namespace ozra::app::consensus_node::test
