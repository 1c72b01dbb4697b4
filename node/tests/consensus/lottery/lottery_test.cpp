/*
 * Follows the lottery from one ticket's slot and weight, through the draw hash and its threshold,
 * to the winners of a Heartbeat and those a child block may or must use. Expected values come from
 * worked numbers, from SHA-256 over a preimage built by hand, and from a separate model of the
 * rule. Tests of the inclusion window need known winners, so they search for seeds that give the
 * wanted outcome. A draw depends on the Heartbeat's anchor and its threshold on the total weight
 * at that height, so both must be settled before seeds are chosen.
 */
#include "consensus/lottery.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include <boost/multiprecision/cpp_int.hpp>

#include <gtest/gtest.h>

#include "consensus/checked.hpp"
#include "consensus/lottery/lottery_fixture.hpp"

namespace ozra::consensus {
namespace {

using namespace lottery_test;

// A ticket draws at the heights from start + 6 up to, but not including, start + 6 + duration.
// Budget 10 over 4 slots gives 2 with 2 left over, and the first two slots take one more each: 3 +
// 3 + 2 + 2 = 10.
TEST(LotterySlot, ActiveHeightsSlotsAndWeights) {
    const std::uint64_t start = 1000;
    const TrackedTicket ticket = tracked(id_of(1), start, 10, 4);
    struct Case {
        std::uint64_t height;
        std::optional<LotterySlot> expected;
    };
    const Case cases[] = {
        {start, std::nullopt},
        {start + 5, std::nullopt},
        {start + 6, LotterySlot{0, 3}},
        {start + 7, LotterySlot{1, 3}},
        {start + 8, LotterySlot{2, 2}},
        {start + 9, LotterySlot{3, 2}},
        {start + 10, std::nullopt},
        {start - 1, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(lottery_slot(ticket, c.height), c.expected) << c.height;

    // Budget 1,220,705 over one Heartbeat: one slot at start + 6 holding all of it.
    const TrackedTicket single = tracked(id_of(2), 100, 1'220'705, 1);
    EXPECT_EQ(lottery_slot(single, 105), std::nullopt);
    EXPECT_EQ(lottery_slot(single, 106), (LotterySlot{0, 1'220'705}));
    EXPECT_EQ(lottery_slot(single, 107), std::nullopt);

    // A start whose first draw height overflows is never active.
    EXPECT_EQ(lottery_slot(tracked(id_of(3), UINT64_MAX - 5, 10, 4), UINT64_MAX), std::nullopt);
    // Here the first draw height is exactly UINT64_MAX and still fits, although adding the
    // duration of 4 to it would overflow. Slot 0 must be found all the same.
    EXPECT_EQ(lottery_slot(tracked(id_of(3), UINT64_MAX - 6, 10, 4), UINT64_MAX), (LotterySlot{0, 3}));
    // A budget smaller than the duration leaves weight 0 in the late slots.
    EXPECT_EQ(lottery_slot(tracked(id_of(4), 0, 2, 3), 8), (LotterySlot{2, 0}));
}

// Splitting a budget into slots must not lose or create units. 1,220,705 over 7 is 174,386 with 3
// left over, so three slots weigh 174,387 and four weigh 174,386. With 999 over 1000 the quotient
// is 0: 999 slots weigh 1 and the last weighs 0.
TEST(LotterySlot, WeightsOverAllSlotsAddUpToTheBudget) {
    for (const auto& [budget, duration] : {std::pair<std::uint64_t, std::uint64_t>{10, 4}, {1'220'705, 7},
                                           {176'879'883, 1440}, {1'000'000, 1}, {999, 1000}}) {
        const TrackedTicket ticket = tracked(id_of(1), 50, budget, duration);
        std::uint64_t sum = 0;
        // Start 50 puts the first draw at 56. The result is dereferenced unchecked, which relies
        // on a slot existing at each height of this range.
        for (std::uint64_t h = 56; h < 56 + duration; ++h) sum += lottery_slot(ticket, h)->weight;
        EXPECT_EQ(sum, budget) << budget << "/" << duration;
    }
}

TEST(LotteryDraw, HashesTheHeartbeatTicketAndSlot) {
    const Heartbeat heartbeat{filled(0x11), filled(0x22), 77};
    // The fields hold different bytes, so swapping two of them in the preimage would change the
    // hash. The mining key, 0x99, does not enter the preimage.
    const TrackedTicket ticket = tracked(id_of(0x33, 0x01), 10, 5, 5, filled(0x99), filled(0x55));
    const std::string tag = "OZRA-LEDGER-LOT-v1";
    Bytes preimage;
    put_u64(preimage, tag.size());
    put_raw(preimage, tag);
    // Length of the body that follows: four 32-byte values and the 8-byte slot, 4 * 32 + 8 = 136.
    put_u64(preimage, 136);
    put_raw(preimage, heartbeat.hash);
    put_raw(preimage, heartbeat.anchor);
    put_raw(preimage, ticket.id);
    // Slot 4 as eight big-endian bytes, seven zeros and then the 4, written out so that the byte
    // order is tested too.
    for (int i = 0; i < 7; ++i) preimage.push_back(0);
    preimage.push_back(4);
    put_raw(preimage, ticket.lottery_seed);
    Hash32 expected;
    SHA256(preimage.data(), preimage.size(), expected.data());
    EXPECT_EQ(lottery_draw(heartbeat, ticket, 4), expected);
}

// A draw wins when it is strictly below the threshold, so the test probes the threshold itself and
// the value one below it.
TEST(LotteryThreshold, DrawEqualToTheThresholdLoses) {
    struct Case {
        std::uint64_t weight;
        std::uint64_t total;
    };
    const Case cases[] = {{1, 1}, {3, 7}, {1, MAX_MONEY}, {MAX_MONEY, MAX_MONEY}, {122'071, 1'220'705}};
    for (const Case& c : cases) {
        const BigUint threshold = lottery_threshold(c.weight, c.total);
        // floor(2^256 * w / (10 W)): threshold * 10W <= 2^256 w < (threshold + 1) * 10W.
        const BigUint scaled = BigUint(c.weight) << 256;
        // The factor 10 is applied in 128 bits, where a 64-bit total cannot wrap.
        const BigUint denominator = BigUint::from_u128(static_cast<unsigned __int128>(c.total) * 10);
        // The two bounds together pin the rounded-down quotient by multiplication, without
        // repeating the division under test.
        EXPECT_LE(threshold * denominator, scaled);
        EXPECT_GT((threshold + BigUint(1)) * denominator, scaled);

        const Hash32 at = *threshold.to_hash();
        const Hash32 below = *(threshold - BigUint(1)).to_hash();
        EXPECT_FALSE(draw_wins(at, c.weight, c.total)) << c.weight << "/" << c.total;
        EXPECT_TRUE(draw_wins(below, c.weight, c.total)) << c.weight << "/" << c.total;
    }
    // The whole weight wins a tenth of the draw space: 2^256 / 10 rounded down.
    EXPECT_EQ(lottery_threshold(5, 5), BigUint::from_decimal("11579208923731619542357098500868790785326998466564056403945758400791312963993"));
    EXPECT_FALSE(draw_wins(filled(0xff), 1, 1));
    EXPECT_TRUE(draw_wins(Hash32{}, 1, 1));
    // Weight 0 gives threshold 0, and no draw lies below that, not even the smallest one.
    EXPECT_FALSE(draw_wins(Hash32{}, 0, 1));
}

// Leaves recent_heartbeats empty, since lottery_winners is handed its Heartbeat directly. Tickets
// with the same id would replace one another.
ConsensusState state_with(std::vector<TrackedTicket> tickets, std::uint64_t height = 200) {
    ConsensusState state;
    state.height = height;
    for (const TrackedTicket& t : tickets) state.tracked_tickets.insert_or_assign(t.id, t);
    return state;
}

// The winners of a Heartbeat by a model of the rule that shares no code with
// the lottery: the active slot and weight by the rule's arithmetic, the draw
// as OpenSSL's SHA-256 of the preimage laid out byte by byte, and the
// threshold floor(2^256 w / (10 W)) in Boost's big integers. In ascending
// ticket id.
std::vector<Winner> model_winners(std::vector<TrackedTicket> tickets, const Heartbeat& heartbeat) {
    using boost::multiprecision::cpp_int;
    // Sorting first gives the result its order. It must also come before pointers to the elements
    // are taken below, because sorting moves tickets between places.
    std::sort(tickets.begin(), tickets.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    struct Active {
        const TrackedTicket* ticket;
        std::uint64_t slot;
        std::uint64_t weight;
    };
    // Two passes are needed: a threshold depends on the total weight of the active tickets, which
    // is known only after the last one has been seen.
    std::vector<Active> active;
    std::uint64_t total = 0;
    for (const TrackedTicket& t : tickets) {
        const std::uint64_t first = t.start_height + 6;
        if (heartbeat.height < first || heartbeat.height >= first + t.duration) continue;
        const std::uint64_t slot = heartbeat.height - first;
        // For example, budget 1,007,919 over 2 slots gives 503,960 in slot 0 and 503,959 in slot
        // 1.
        const std::uint64_t weight = t.budget / t.duration + (slot < t.budget % t.duration ? 1 : 0);
        active.push_back({&t, slot, weight});
        total += weight;
    }
    auto be64 = [](Bytes& out, std::uint64_t v) {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::string tag = "OZRA-LEDGER-LOT-v1";
    std::vector<Winner> winners;
    for (const Active& a : active) {
        Bytes preimage;
        be64(preimage, tag.size());
        preimage.insert(preimage.end(), tag.begin(), tag.end());
        be64(preimage, 136);
        preimage.insert(preimage.end(), heartbeat.hash.begin(), heartbeat.hash.end());
        preimage.insert(preimage.end(), heartbeat.anchor.begin(), heartbeat.anchor.end());
        preimage.insert(preimage.end(), a.ticket->id.begin(), a.ticket->id.end());
        be64(preimage, a.slot);
        preimage.insert(preimage.end(), a.ticket->lottery_seed.begin(), a.ticket->lottery_seed.end());
        Hash32 draw;
        SHA256(preimage.data(), preimage.size(), draw.data());
        cpp_int draw_value;
        // Reads the hash with its most significant byte first, so the number orders the same way
        // as the bytes.
        import_bits(draw_value, draw.begin(), draw.end());
        // Multiplies before dividing, so the one rounding happens at the end. These integers grow
        // as needed, and the product of more than 256 bits is kept whole.
        const cpp_int threshold = (cpp_int(1) << 256) * a.weight / (cpp_int(total) * 10);
        if (draw_value < threshold) {
            winners.push_back({heartbeat.hash, heartbeat.height, heartbeat.anchor, a.ticket->id,
                               a.ticket->mining_public_key, a.slot, draw, a.weight});
        }
    }
    return winners;
}

TEST(LotteryWinners, MatchTheThresholdRuleForEveryActiveTicket) {
    // 300 tickets of different budgets and ages: the winners are exactly those
    // whose draw lies below their threshold, in ascending ticket id.
    std::vector<TrackedTicket> tickets;
    for (std::uint32_t i = 0; i < 300; ++i) {
        Hash32 id{};
        // The index goes in high byte first, so ids ascend with it; 300 tickets need the second
        // byte.
        id[0] = static_cast<std::uint8_t>(i >> 8);
        id[1] = static_cast<std::uint8_t>(i);
        id[2] = 0x7C;
        // At height 130 this mixes active and inactive tickets. Ticket 0 starts at 100 with
        // duration 1 and is long over; ticket 39 starts at 119 with duration 40 and is in slot 5.
        tickets.push_back(tracked(id, 100 + i % 20, 1'000'000 + 7'919 * i, 1 + i % 40, filled(0x01), id_of(0xE0, i & 0xff)));
    }
    const ConsensusState state = state_with(tickets);

    // A Heartbeat has about one winner in ten, so many Heartbeats are drawn.
    std::size_t winner_count = 0;
    for (std::uint8_t n = 0; n < 150; ++n) {
        // The height stays at 130, so the active set and its weights stay the same; the new hash
        // alone makes a new draw.
        const Heartbeat heartbeat{id_of(0xAB, n), filled(0xCD), 130};
        const std::vector<Winner> expected = model_winners(tickets, heartbeat);
        const auto winners = lottery_winners(state, heartbeat);
        ASSERT_TRUE(winners);
        EXPECT_EQ(*winners, expected);
        winner_count += expected.size();
    }
    // Two empty lists also compare equal, so this makes sure that real winners were compared.
    // About 15 are expected from 150 draws.
    EXPECT_GE(winner_count, 5u);
}

TEST(LotteryWinners, NoActiveTicketAndWeightLimits) {
    const Heartbeat heartbeat{filled(1), filled(2), 50};
    // Tracked but not yet active.
    auto none = lottery_winners(state_with({tracked(id_of(1), 45, 2'000'000, 10)}), heartbeat);
    // Start 45 puts the first draw at 51, one past this Heartbeat. No active weight is an empty
    // result, not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Active weight of MAX_MONEY is allowed; one more base unit is refused.
    auto at_limit = lottery_winners(state_with({tracked(id_of(1), 44, MAX_MONEY - 1, 1), tracked(id_of(2), 44, 1, 1)}),
                                    heartbeat);
    EXPECT_TRUE(at_limit);
    // Start 44 and duration 1 make both tickets active at 50, so their weights add up to MAX_MONEY
    // + 1.
    auto above = lottery_winners(state_with({tracked(id_of(1), 44, MAX_MONEY, 1), tracked(id_of(2), 44, 1, 1)}),
                                 heartbeat);
    ASSERT_FALSE(above);
    EXPECT_EQ(above.error().message(), "active lottery weight exceeds MAX_MONEY");

    // The sum itself overflows here and is reported as an arithmetic error, not with the message
    // about the limit.
    auto overflow = lottery_winners(
        state_with({tracked(id_of(1), 44, UINT64_MAX, 1), tracked(id_of(2), 44, UINT64_MAX, 1)}), heartbeat);
    ASSERT_FALSE(overflow);
    EXPECT_TRUE(overflow.error().is_arithmetic());
}

Winner winner_with(std::uint8_t id, std::uint64_t output, std::uint64_t weight, std::uint64_t height = 10) {
    Winner w;
    w.ticket_id = id_of(id);
    w.lottery_output = *BigUint(output).to_hash();
    w.weight = weight;
    w.lottery_height = height;
    return w;
}

// Compares draw / weight without dividing, by cross products. For draws 10 and 7 with weights 3
// and 2 these are 10 * 2 = 20 and 7 * 3 = 21, so the first goes ahead.
TEST(CompareWinners, LowerDrawPerWeightFirstThenTicketId) {
    EXPECT_TRUE(compare_winners(winner_with(9, 5, 1), winner_with(1, 6, 1)) < 0);
    // 10/3 < 7/2 although 10 > 7.
    EXPECT_TRUE(compare_winners(winner_with(9, 10, 3), winner_with(1, 7, 2)) < 0);
    // Draws 2x and x with weights 2 and 1 tie on the products: the smaller id first.
    EXPECT_TRUE(compare_winners(winner_with(1, 2000, 2), winner_with(2, 1000, 1)) < 0);
    // The ids are swapped against the line above and the sign turns, so a tie is settled by id and
    // not by argument order.
    EXPECT_TRUE(compare_winners(winner_with(2, 2000, 2), winner_with(1, 1000, 1)) > 0);
    EXPECT_TRUE(compare_winners(winner_with(3, 7, 7), winner_with(3, 7, 7)) == 0);
    // Products beyond 256 bits compare exactly.
    Winner big_a = winner_with(1, 0, UINT64_MAX);
    // The highest possible draw times a 64-bit weight needs 320 bits. With equal draws the heavier
    // winner has the lower ratio and comes first.
    big_a.lottery_output = filled(0xff);
    Winner big_b = big_a;
    big_b.ticket_id = id_of(2);
    big_b.weight = UINT64_MAX - 1;
    EXPECT_TRUE(compare_winners(big_a, big_b) < 0);
}

// Tickets of duration 1 take part in exactly one draw, so each Heartbeat's
// total weight is known when the seeds are chosen.
struct WindowFixture {
    ConsensusState state;
    // The same entries as in state.recent_heartbeats, by height. Seeds are searched with this copy
    // while the selection reads the state's, so the two must agree.
    std::map<std::uint64_t, Heartbeat> heartbeats;

    explicit WindowFixture(std::uint64_t height) {
        state.height = height;
        state.ledger_anchor = filled(0xA0);
        // Keeps four Heartbeats, one more than a child's window. Below height 3 it starts at 0, as
        // the subtraction would wrap.
        for (std::uint64_t h = height >= 3 ? height - 3 : 0; h <= height; ++h) {
            Heartbeat hb{id_of(0xB0, static_cast<std::uint8_t>(h)), state.ledger_anchor, h};
            heartbeats[h] = hb;
            state.recent_heartbeats.push_back(hb);
        }
    }

    // Adds tickets drawing at `height` with the given budgets; `wins` says which win.
    void add_draw(std::uint64_t height, std::vector<std::pair<std::uint64_t, bool>> budgets, std::uint8_t id_base) {
        // The total is summed before any seed is searched because thresholds depend on it. A
        // second call for the same height would raise the total and could undo outcomes already
        // chosen.
        std::uint64_t total = 0;
        for (const auto& [budget, wins] : budgets) total += budget;
        std::uint8_t n = 0;
        for (const auto& [budget, wins] : budgets) {
            // A start of height - 6 puts the single slot at this height, so the height must be at
            // least 6.
            TrackedTicket t = tracked(id_of(static_cast<std::uint8_t>(id_base + n++)), height - 6, budget, 1,
                                      filled(static_cast<std::uint8_t>(id_base + 0x40)));
            t.lottery_seed = seed_with_outcome(heartbeats.at(height), t, 0, budget, total, wins);
            state.tracked_tickets.insert_or_assign(t.id, t);
        }
    }

    // Call this before add_draw for the same height: the anchor is part of the draw, and a seed
    // found with the old one no longer guarantees its outcome.
    void set_anchor(std::uint64_t height, const Hash32& anchor) {
        heartbeats[height].anchor = anchor;
        for (Heartbeat& hb : state.recent_heartbeats) {
            if (hb.height == height) hb.anchor = anchor;
        }
    }

    // Rebuilds the expected record from the ticket and its Heartbeat. Slot 0 and the full budget
    // as weight hold because duration is 1; the ticket must have been added before.
    Winner winner(std::uint64_t height, std::uint8_t id) const {
        const TrackedTicket& t = *state.tracked_tickets.find(id_of(id));
        const Heartbeat& hb = heartbeats.at(height);
        return Winner{hb.hash, height, hb.anchor, t.id, t.mining_public_key, 0, lottery_draw(hb, t, 0), t.budget};
    }
};

TEST(InclusionWinners, WindowOrderAndDeadlineWinner) {
    WindowFixture f(20);
    f.add_draw(17, {{4'000'000, true}}, 0x10);  // outside the window of height 21
    f.add_draw(18, {{3'000'000, true}, {2'000'000, true}, {1'000'000, false}}, 0x20);
    f.add_draw(19, {{5'000'000, true}}, 0x30);
    f.add_draw(20, {{2'500'000, true}, {2'500'000, true}}, 0x40);

    const auto result = inclusion_winners(f.state, 21);
    ASSERT_TRUE(result);
    std::vector<Winner> at18{f.winner(18, 0x20), f.winner(18, 0x21)};
    std::vector<Winner> at20{f.winner(20, 0x40), f.winner(20, 0x41)};
    // Which of the two goes first depends on the seeds found, so the expected order is computed
    // and not written down.
    std::sort(at18.begin(), at18.end(), [](auto& a, auto& b) { return compare_winners(a, b) < 0; });
    std::sort(at20.begin(), at20.end(), [](auto& a, auto& b) { return compare_winners(a, b) < 0; });
    // Older heights come first, and within one height the better winner does. The ticket made to
    // lose at 18 is absent.
    const std::vector<Winner> expected{at18[0], at18[1], f.winner(19, 0x30), at20[0], at20[1]};
    EXPECT_EQ(result->winners, expected);
    ASSERT_TRUE(result->deadline_winner);
    EXPECT_EQ(*result->deadline_winner, at18[0]);

    // One block later the deadline height is 19.
    WindowFixture g(21);
    g.add_draw(19, {{5'000'000, true}}, 0x30);
    g.add_draw(21, {{5'000'000, true}}, 0x50);
    const auto later = inclusion_winners(g.state, 22);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->deadline_winner, g.winner(19, 0x30));
    EXPECT_EQ(later->winners, (std::vector<Winner>{g.winner(19, 0x30), g.winner(21, 0x50)}));
}

TEST(InclusionWinners, OnlyHeartbeatsOfTheCurrentAnchorCount) {
    WindowFixture f(20);
    // Block 19 carried a sidecar: the two older entries were recorded with the previous anchor.
    f.state.ledger_anchor = filled(0xA1);
    f.set_anchor(19, f.state.ledger_anchor);
    f.set_anchor(20, f.state.ledger_anchor);
    f.add_draw(18, {{3'000'000, true}}, 0x20);
    f.add_draw(19, {{3'000'000, true}}, 0x30);
    f.add_draw(20, {{3'000'000, true}}, 0x40);
    auto result = inclusion_winners(f.state, 21);
    ASSERT_TRUE(result);
    // Height 18 is the deadline height and its ticket wins the draw, but that Heartbeat still has
    // the old anchor 0xA0, so no fallback is owed.
    EXPECT_FALSE(result->deadline_winner);
    ASSERT_EQ(result->winners.size(), 2u);
    EXPECT_EQ(result->winners[0].ticket_id, id_of(0x30));
    EXPECT_EQ(result->winners[0].parent_anchor, filled(0xA1));
    EXPECT_EQ(result->winners[1].ticket_id, id_of(0x40));

    // All entries recorded with an older anchor: nobody may author, nobody must.
    f.state.ledger_anchor = filled(0xA2);
    // Tickets and Heartbeats are as before; changing the state's anchor alone empties the result.
    result = inclusion_winners(f.state, 21);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->winners.empty());
    EXPECT_FALSE(result->deadline_winner);
}

TEST(InclusionWinners, EarlyHeightsAndHeightErrors) {
    WindowFixture f(7);
    f.add_draw(6, {{3'000'000, true}}, 0x20);
    // Child 8: window 5..7, deadline height 5; the winner at 6 is no deadline winner yet.
    auto at8 = inclusion_winners(f.state, 8);
    ASSERT_TRUE(at8);
    EXPECT_EQ(at8->winners.size(), 1u);
    EXPECT_FALSE(at8->deadline_winner);

    // Child 2 of the state at height 1: deadline height 0, and nothing can win there.
    ConsensusState early;
    early.height = 1;
    // Both entries carry the current anchor, so it is not the anchor that keeps the result empty:
    // no ticket is tracked.
    early.recent_heartbeats = {{filled(1), early.ledger_anchor, 0}, {filled(2), early.ledger_anchor, 1}};
    auto at2 = inclusion_winners(early, 2);
    ASSERT_TRUE(at2);
    EXPECT_TRUE(at2->winners.empty());
    EXPECT_FALSE(at2->deadline_winner);

    // The state is at 7, so 8 is the one height accepted; its own height, a skipped one and 0 are
    // refused.
    for (std::uint64_t height : {std::uint64_t{7}, std::uint64_t{9}, std::uint64_t{0}}) {
        auto wrong = inclusion_winners(f.state, height);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message(), "winner selection requested for non-child height");
    }
    ConsensusState last;
    last.height = UINT64_MAX;
    // UINT64_MAX + 1 would wrap to 0, the very height asked for, so an unchecked addition would
    // take this for the child.
    auto overflow = inclusion_winners(last, 0);
    ASSERT_FALSE(overflow);
    EXPECT_TRUE(overflow.error().is_arithmetic());
}

}  // namespace
}  // namespace ozra::consensus
