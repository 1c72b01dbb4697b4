/*
 * Runs signed mining tickets against small in-memory states and checks which are accepted, which
 * error comes first and what an accepted batch reports. TicketScene supplies funded outputs and
 * signs tickets against them; check_ticket_batch judges a batch at a given height, and
 * validate_pending_tickets does so for the child of a state, adding checks for clashing ids. The
 * later tests take the arithmetic apart: the fee, the minimum budget, the number of tickets that
 * may still be tracked and the blocks in which a budget is paid out.
 */
#include "consensus/tickets.hpp"

#include <functional>
#include <limits>

#include "consensus/encoding/golden.hpp"
#include "consensus/signatures/fixtures.hpp"
#include "consensus/transition_payouts.hpp"

namespace ozra::consensus {
namespace {

using namespace signatures_test;
using encoding_test::filled;

// A state at height 200 whose next Ledger block would mint 5,000,000,000.
struct TicketScene {
    // The members are const, so a scene cannot be assigned as a whole; a test that needs another
    // ledger replaces or edits its state.
    const OutPoint small = outpoint(0xa1);  // alice, 3,000,000
    const OutPoint large = outpoint(0xa2);  // alice, 300,000,000
    const OutPoint bobs = outpoint(0xb1);   // bob, 5,000,000
    const OutPoint max = outpoint(0xe1);    // carol, 2^64 - 1
    ConsensusState state;

    TicketScene() {
        state.height = 200;
        state.minted = 100'000'000;
        state.utxos.insert_or_assign(small, Output{address_of(alice()), 3'000'000});
        state.utxos.insert_or_assign(large, Output{address_of(alice()), 300'000'000});
        state.utxos.insert_or_assign(bobs, Output{address_of(bob()), 5'000'000});
        // One more unit on top of this value overflows 64 bits, which the overflow tests for fees
        // rely on.
        state.utxos.insert_or_assign(max, Output{address_of(carol()), U64_MAX});
    }

    // A ticket signed by the owners of its inputs; the lottery seed tells tickets apart.
    TicketTransaction ticket(std::vector<std::pair<OutPoint, const TestKey*>> inputs, std::uint64_t budget,
                             std::uint64_t duration, std::optional<std::uint64_t> change = std::nullopt,
                             std::uint8_t seed = 1) const {
        TicketTransaction out;
        std::vector<const TestKey*> signers;
        for (const auto& [from, key] : inputs) {
            // The key is the one the caller names, not the one that owns the output, so a test can
            // claim an output for the wrong owner. The signature stays empty until sign_ticket
            // fills it.
            out.inputs.push_back(TicketInput{from, key->public_key(), {}});
            signers.push_back(key);
        }
        out.budget = budget;
        out.duration = duration;
        out.mining_public_key = carol().public_key();
        out.lottery_seed = filled(seed);
        if (change) out.change = Output{address_of(alice()), *change};
        // Signing comes last because the digest covers the budget, duration, mining key, seed and
        // change. A field altered afterwards leaves a signature that no longer matches.
        sign_ticket(out, state.utxos, signers);
        return out;
    }

    // Budget 1,220,704 (the minimum for duration 1) from alice's 3,000,000.
    TicketTransaction plain(std::uint8_t seed = 1) const {
        // With no change output, the remaining 1,779,296 is the fee. Two seeds give two tickets
        // with different ids that spend the same output.
        return ticket({{small, &alice()}}, 1'220'704, 1, std::nullopt, seed);
    }
};

// Takes a copy, so the caller's ticket stays validly signed. The length remains 64 bytes, which
// lets the signature pass the length check and fail in the verification itself. The ticket must
// have at least one input.
TicketTransaction with_flipped_ticket_signature(TicketTransaction ticket) {
    ticket.inputs[0].signature[3] ^= 0x01;
    return ticket;
}

struct TicketCase {
    const char* name;
    // Runs on a fresh scene before the batch is built, so the batch function sees the adjusted
    // state.
    std::function<void(ConsensusState&)> adjust;
    std::function<std::vector<TicketTransaction>(const TicketScene&)> batch;
    // The text that outcome gives for the result: "ok", or the message of the first check that
    // failed.
    std::string expected;
};

void keep(ConsensusState&) {}

void minted_above_max(ConsensusState& state) { state.minted = MAX_MONEY + 1; }

// Cases with two faults pin which check answers first. Canonical order comes before the minted
// supply, and that before the tickets themselves; within a ticket, shape precedes duration, budget
// precedes change, change precedes the inputs, and the owner precedes the signature. Reordering
// the checks changes the reported error even where the same batches are refused.
TEST(TicketBatch, ChecksInOrderWithTheirMessages) {
    using S = const TicketScene&;
    using Tickets = std::vector<TicketTransaction>;
    // Turns a function that makes one ticket into one that makes a batch of one. The inner lambda
    // captures make by copy because it outlives this call.
    auto one = [](std::function<TicketTransaction(S)> make) {
        return [make](S s) { return Tickets{make(s)}; };
    };
    const TicketCase cases[] = {
        {"empty list", keep, [](S) { return Tickets{}; }, "ok"},
        {"empty list with minted above MAX_MONEY", minted_above_max, [](S) { return Tickets{}; },
         "minted supply exceeds MAX_MONEY"},
        {"descending ids", keep,
         [](S s) {
             // The order of the ids is not known beforehand, so the batch is sorted first and then
             // swapped, which makes it descending for certain. The tickets spend different
             // outputs, leaving the order as the sole fault.
             auto tickets = sorted_by_id({s.plain(1), s.ticket({{s.bobs, &bob()}}, 1'220'704, 1, std::nullopt, 2)});
             std::swap(tickets[0], tickets[1]);
             return tickets;
         },
         "mining tickets are not in canonical order"},
        {"the same ticket twice", keep, [](S s) { return Tickets{s.plain(), s.plain()}; },
         "mining tickets are not in canonical order"},
        {"order before the minted supply", minted_above_max, [](S s) { return Tickets{s.plain(), s.plain()}; },
         "mining tickets are not in canonical order"},
        {"minted supply before the tickets", minted_above_max,
         one([](S s) { return with_flipped_ticket_signature(s.plain()); }), "minted supply exceeds MAX_MONEY"},
        {"version 2", keep,
         one([](S s) {
             // The change of version also spoils the signature, but the shape check answers before
             // the signature is reached.
             TicketTransaction t = s.plain();
             t.version = 2;
             return t;
         }),
         "invalid ticket shape"},
        {"no inputs", keep, one([](S s) { return s.ticket({}, 1'220'704, 1); }), "invalid ticket shape"},
        {"shape before duration", keep, one([](S s) { return s.ticket({}, 0, 0); }), "invalid ticket shape"},
        {"duration 0", keep, one([](S s) { return s.ticket({{s.small, &alice()}}, 0, 0); }),
         "ticket duration out of range"},
        {"duration 1441", keep, one([](S s) { return s.ticket({{s.large, &alice()}}, 200'000'000, 1441); }),
         "ticket duration out of range"},
        {"duration 1 at its minimum", keep, one([](S s) { return s.ticket({{s.small, &alice()}}, 1'220'704, 1); }),
         "ok"},
        {"duration 1 below its minimum", keep,
         one([](S s) { return s.ticket({{s.small, &alice()}}, 1'220'703, 1); }),
         "ticket budget below consensus minimum"},
        {"duration 10 at its minimum", keep, one([](S s) { return s.ticket({{s.small, &alice()}}, 2'319'336, 10); }),
         "ok"},
        {"duration 10 below its minimum", keep,
         one([](S s) { return s.ticket({{s.small, &alice()}}, 2'319'335, 10); }),
         "ticket budget below consensus minimum"},
        {"duration 1440 at its minimum", keep,
         one([](S s) { return s.ticket({{s.large, &alice()}}, 176'879'883, 1440); }), "ok"},
        {"duration 1440 below its minimum", keep,
         one([](S s) { return s.ticket({{s.large, &alice()}}, 176'879'882, 1440); }),
         "ticket budget below consensus minimum"},
        {"all money minted: the floor of 1,000,000",
         [](ConsensusState& state) { state.minted = MAX_MONEY; },
         one([](S s) { return s.ticket({{s.small, &alice()}}, 1'000'000, 1440); }), "ok"},
        {"all money minted: below the floor", [](ConsensusState& state) { state.minted = MAX_MONEY; },
         one([](S s) { return s.ticket({{s.small, &alice()}}, 999'999, 1); }),
         "ticket budget below consensus minimum"},
        {"after the first halving", [](ConsensusState& state) { state.ledger_blocks = 420'768; },
         one([](S s) { return s.ticket({{s.small, &alice()}}, 1'159'668, 10); }), "ok"},
        {"after the first halving, one below", [](ConsensusState& state) { state.ledger_blocks = 420'768; },
         one([](S s) { return s.ticket({{s.small, &alice()}}, 1'159'667, 10); }),
         "ticket budget below consensus minimum"},
        {"last halving: a subsidy of 1", [](ConsensusState& state) { state.ledger_blocks = 13'885'343; },
         one([](S s) { return s.ticket({{s.small, &alice()}}, 1'000'000, 1440); }), "ok"},
        {"end of the schedule: the whole rest",
         [](ConsensusState& state) {
             // 13,885,344 is 33 times 420,768, the block count of the first halving above. From
             // here the next block mints all that is left, 10^12 units. For duration 1 the minimum
             // is 10^12 * 10 / 40,960 = 244,140,625 exactly, so the next case, one unit lower,
             // must fail.
             state.ledger_blocks = 13'885'344;
             state.minted = MAX_MONEY - 1'000'000'000'000;
         },
         one([](S s) { return s.ticket({{s.large, &alice()}}, 244'140'625, 1); }), "ok"},
        {"end of the schedule, one below",
         [](ConsensusState& state) {
             state.ledger_blocks = 13'885'344;
             state.minted = MAX_MONEY - 1'000'000'000'000;
         },
         one([](S s) { return s.ticket({{s.large, &alice()}}, 244'140'624, 1); }),
         "ticket budget below consensus minimum"},
        {"budget before change", keep, one([](S s) { return s.ticket({{s.small, &alice()}}, 5, 1, 0); }),
         "ticket budget below consensus minimum"},
        {"zero-valued change", keep, one([](S s) { return s.ticket({{s.small, &alice()}}, 1'220'704, 1, 0); }),
         "zero-valued ticket change"},
        {"change before inputs", keep,
         one([](S s) { return s.ticket({{outpoint(0x01), &alice()}}, 1'220'704, 1, 0); }),
         "zero-valued ticket change"},
        {"missing input", keep, one([](S s) { return s.ticket({{outpoint(0x01), &alice()}}, 1'220'704, 1); }),
         "missing ticket input"},
        {"same output twice in one ticket", keep,
         one([](S s) { return s.ticket({{s.small, &alice()}, {s.small, &alice()}}, 1'220'704, 1); }),
         "duplicate input in ticket batch"},
        {"same output in two tickets", keep, [](S s) { return sorted_by_id({s.plain(1), s.plain(2)}); },
         "duplicate input in ticket batch"},
        {"owner mismatch", keep, one([](S s) { return s.ticket({{s.small, &bob()}}, 1'220'704, 1); }),
         "ticket input owner mismatch"},
        {"owner before signature", keep,
         one([](S s) { return with_flipped_ticket_signature(s.ticket({{s.small, &bob()}}, 1'220'704, 1)); }),
         "ticket input owner mismatch"},
        {"bad signature", keep, one([](S s) { return with_flipped_ticket_signature(s.plain()); }),
         "invalid Ed25519 signature"},
        {"65-byte signature", keep,
         one([](S s) {
             TicketTransaction t = s.plain();
             // The first 64 bytes are still the valid signature, so the extra byte alone causes
             // the refusal.
             t.inputs[0].signature.push_back(0);
             return t;
         }),
         "invalid Ed25519 signature length"},
        {"inputs below budget and change", keep,
         one([](S s) { return s.ticket({{s.small, &alice()}}, 2'000'000, 1, 1'000'001); }),
         "ticket inputs do not cover budget and change"},
        {"inputs exactly budget and change", keep,
         one([](S s) { return s.ticket({{s.small, &alice()}}, 2'000'000, 1, 1'000'000); }),
         "ticket inclusion fee must be positive"},
        {"one unit more: fee 1", keep,
         one([](S s) { return s.ticket({{s.small, &alice()}}, 2'000'000, 1, 999'999); }), "ok"},
        {"fee total overflows", keep,
         [](S s) {
             // Each ticket is valid alone, and so is its fee: 2^64 - 1 - 1,220,704 and 3,779,296.
             // Their sum passes 2^64 in whichever order the ids put them.
             return sorted_by_id({s.ticket({{s.max, &carol()}}, 1'220'704, 1),
                                  s.ticket({{s.bobs, &bob()}}, 1'220'704, 1)});
         },
         ARITHMETIC},
    };
    for (const TicketCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scene for each case keeps one adjustment from leaking into the next.
        TicketScene scene;
        c.adjust(scene.state);
        const std::vector<TicketTransaction> tickets = c.batch(scene);
        EXPECT_EQ(outcome(check_ticket_batch(scene.state, 201, tickets)), c.expected);
    }
}

TEST(TicketBatch, ReportsChangeTrackedTicketsSpentOutpointsAndFees) {
    const TicketScene scene;
    const TicketTransaction with_change = scene.ticket({{scene.small, &alice()}}, 1'500'000, 1, 1'000'000, 7);
    const TicketTransaction without = scene.ticket({{scene.bobs, &bob()}, {scene.large, &alice()}}, 2'319'336, 10,
                                                   std::nullopt, 8);
    const std::vector<TicketTransaction> tickets = sorted_by_id({with_change, without});
    // 321 is not the child height of a state at 200. The batch check takes the height as given and
    // records it as the start of each tracked ticket.
    const TicketBatch batch = check_ticket_batch(scene.state, 321, tickets).value();

    // A change output is stored under the id of its ticket with index 0. The ticket without change
    // adds no entry.
    EXPECT_EQ(batch.change_outputs,
              (std::vector<std::pair<OutPoint, Output>>{{OutPoint{with_change.id(), 0}, *with_change.change}}));
    ASSERT_EQ(batch.tracked.size(), 2u);
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        EXPECT_EQ(batch.tracked[i], (TrackedTicket{tickets[i].id(), carol().public_key(), tickets[i].lottery_seed, 321,
                                                   tickets[i].budget, tickets[i].duration}));
    }
    EXPECT_EQ(batch.spent, (std::set<OutPoint>{scene.small, scene.bobs, scene.large}));
    // 500,000 from the first ticket and 302,680,664 from the second. Inputs are summed per ticket,
    // 5,000,000 + 300,000,000 for the second, before change and budget are taken off.
    EXPECT_EQ(batch.fees, (3'000'000 - 1'500'000 - 1'000'000) + (305'000'000 - 2'319'336));
    EXPECT_EQ(check_ticket_batch(scene.state, 5, {}).value(), TicketBatch{});
}

TEST(PendingTickets, ChildHeightAndNewChangeAndIds) {
    TicketScene scene;
    const TicketTransaction ticket = scene.ticket({{scene.small, &alice()}}, 1'500'000, 1, 1'000'000);
    EXPECT_EQ(validate_pending_tickets(scene.state, std::vector{ticket}).value(), 500'000u);
    EXPECT_EQ(check_ticket_batch(scene.state, 201, std::vector{ticket}).value().tracked[0].start_height, 201u);

    ConsensusState tracked = scene.state;
    // The lookup is by id, so the other fields can stay at their defaults.
    tracked.tracked_tickets.insert_or_assign(ticket.id(), TrackedTicket{.id = ticket.id()});
    EXPECT_EQ(outcome(validate_pending_tickets(tracked, std::vector{ticket})), "duplicate tracked ticket ID");

    ConsensusState taken = scene.state;
    // The outpoint follows from the ticket id, so an output can be planted there before the ticket
    // is applied, and the new change would then overwrite it.
    const OutPoint change{ticket.id(), 0};
    taken.utxos.insert_or_assign(change, Output{address_of(bob()), 9});
    EXPECT_EQ(outcome(validate_pending_tickets(taken, std::vector{ticket})), "duplicate ticket change ID");
    // The change check comes before the tracked-id check.
    taken.tracked_tickets = tracked.tracked_tickets;
    EXPECT_EQ(outcome(validate_pending_tickets(taken, std::vector{ticket})), "duplicate ticket change ID");

    // An output that the batch itself spends may be replaced by a change output.
    taken.tracked_tickets = {};
    TicketScene spending_scene;
    spending_scene.state = taken;
    // Bob's planted output holds just 9 units, so his 5,000,000 joins it to pay the budget. The
    // scene must hold the planted output too, since tickets are signed against its own state.
    const TicketTransaction spender = spending_scene.ticket({{change, &bob()}, {scene.bobs, &bob()}}, 1'220'704, 1,
                                                            std::nullopt, 9);
    EXPECT_EQ(outcome(validate_pending_tickets(taken, sorted_by_id({ticket, spender}))), "ok");

    ConsensusState last = scene.state;
    // There is no child height after the largest one, so adding 1 must fail and not wrap to 0.
    last.height = U64_MAX;
    EXPECT_EQ(outcome(validate_pending_tickets(last, std::vector{ticket})), ARITHMETIC);

    // Errors of the batch check are passed on.
    EXPECT_EQ(outcome(validate_pending_tickets(scene.state, std::vector{with_flipped_ticket_signature(ticket)})),
              "invalid Ed25519 signature");
}

TEST(TicketFee, InputsMinusChangeMinusBudget) {
    const TicketScene scene;
    TicketTransaction ticket;
    // The ticket is never signed: ticket_fee looks at amounts and leaves signatures to the batch
    // check.
    ticket.inputs.push_back(TicketInput{scene.small, alice().public_key(), {}});
    ticket.budget = 2'000'000;
    EXPECT_EQ(ticket_fee(scene.state.utxos, ticket), 1'000'000u);
    ticket.change = Output{address_of(alice()), 1'000'000};
    // An exact match gives a fee of 0, not nullopt; refusing a zero fee is up to the batch check.
    EXPECT_EQ(ticket_fee(scene.state.utxos, ticket), 0u);
    ticket.change->value = 1'000'001;
    EXPECT_EQ(ticket_fee(scene.state.utxos, ticket), std::nullopt);
    // Here the change alone exceeds the 3,000,000 of input, before the budget is even counted. An
    // unsigned subtraction without a check would wrap to a huge fee.
    ticket.change->value = 3'000'001;
    EXPECT_EQ(ticket_fee(scene.state.utxos, ticket), std::nullopt);
    ticket.change.reset();

    EXPECT_EQ(ticket_fee(UtxoMap{}, ticket), std::nullopt);
    // One known input is not enough: a single missing output leaves the whole fee undefined.
    ticket.inputs.push_back(TicketInput{outpoint(0x01), alice().public_key(), {}});
    EXPECT_EQ(ticket_fee(scene.state.utxos, ticket), std::nullopt);
    ticket.inputs.back().previous_output = scene.max;
    EXPECT_EQ(ticket_fee(scene.state.utxos, ticket), std::nullopt);  // the sum overflows
}

// The expected values equal subsidy * (duration + 9) / 40,960, rounded up and never below
// 1,000,000. For 5,000,000,000 and duration 1 that is 1,220,703.125, hence 1,220,704; for duration
// 10 the factor is 19 and 2,319,335.9 becomes 2,319,336. A subsidy of 4096 gives just 1, so the
// floor applies.
TEST(MinimumTicketBudget, RoundsUpAndLeavesRoomForTheRounding) {
    EXPECT_EQ(minimum_ticket_budget(5'000'000'000, 1).value(), 1'220'704u);
    EXPECT_EQ(minimum_ticket_budget(5'000'000'000, 10).value(), 2'319'336u);
    EXPECT_EQ(minimum_ticket_budget(5'000'000'000, 1440).value(), 176'879'883u);
    EXPECT_EQ(minimum_ticket_budget(0, 1440).value(), 1'000'000u);
    EXPECT_EQ(minimum_ticket_budget(4096, 1).value(), 1'000'000u);
    // (2^60 - 2560) * 16 = 2^64 - 40,960 is the largest product allowed.
    const std::uint64_t largest = (std::uint64_t{1} << 60) - 2560;
    // Duration 7 makes the factor 16. Adding 40,959 to round up brings the product to exactly 2^64
    // - 1. One more unit of subsidy adds 16 and no longer fits, although the product itself still
    // would.
    EXPECT_EQ(minimum_ticket_budget(largest, 7).value(), U64_MAX / 40'960);
    EXPECT_EQ(outcome(minimum_ticket_budget(largest + 1, 7)), ARITHMETIC);
    EXPECT_EQ(outcome(minimum_ticket_budget(U64_MAX / 2, 1)), ARITHMETIC);
}

TrackedTicket tracked_ticket(std::uint32_t number, std::uint64_t start, std::uint64_t duration) {
    Hash32 id{};
    // The number fills the first four bytes of the id, so different numbers give different map
    // keys and none replaces another.
    for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
    return TrackedTicket{.id = id, .start_height = start, .budget = 1'000'000, .duration = duration};
}

ConsensusState state_with_tickets(std::uint64_t height, std::uint32_t count, std::uint32_t finishing) {
    ConsensusState state;
    state.height = height;
    for (std::uint32_t n = 0; n < count; ++n) {
        // Finishing tickets make their last payment in the child block: start + duration + 8 = height + 1.
        const TrackedTicket ticket =
            n < finishing ? tracked_ticket(n, height - 8 - 2, 3) : tracked_ticket(n, height - 5, 100);
        state.tracked_tickets.insert_or_assign(ticket.id, ticket);
    }
    return state;
}

TEST(TrackedTicketCapacity, CountsTicketsThatOutliveTheChildBlock) {
    EXPECT_EQ(tracked_ticket_capacity(ConsensusState{}), 4096u);
    EXPECT_EQ(tracked_ticket_capacity(state_with_tickets(1000, 3, 0)), 4093u);
    // All 4096 places are taken, but ten tickets end in the child block and free theirs.
    EXPECT_EQ(tracked_ticket_capacity(state_with_tickets(1000, 4096, 10)), 10u);
    EXPECT_EQ(tracked_ticket_capacity(state_with_tickets(1000, 4096, 0)), 0u);
    // 4098 tickets outlive the child block, two more than the cap; the result stops at 0 and does
    // not wrap.
    EXPECT_EQ(tracked_ticket_capacity(state_with_tickets(1000, 4100, 2)), 0u);

    ConsensusState last;
    last.height = U64_MAX;
    EXPECT_EQ(tracked_ticket_capacity(last), std::nullopt);

    ConsensusState early = state_with_tickets(1000, 2, 0);
    // The high numbers keep these ids apart from the tickets numbered 0 and 1 already in the
    // state.
    const TrackedTicket in_child = tracked_ticket(0xffffffff, 1001, 5);
    early.tracked_tickets.insert_or_assign(in_child.id, in_child);
    EXPECT_EQ(tracked_ticket_capacity(early), 4093u);  // starting in the child block itself
    const TrackedTicket after_child = tracked_ticket(0xfffffffe, 1002, 5);
    early.tracked_tickets.insert_or_assign(after_child.id, after_child);
    // A ticket that starts after the child block has no place in this state, so there is no
    // capacity to report.
    EXPECT_EQ(tracked_ticket_capacity(early), std::nullopt);
}

// A ticket of duration d started at s pays in the blocks s to s + d + 8 and
// leaves the tracked tickets in the last of them, so it no longer counts
// against the cap for the block that makes its last payment.
TEST(TrackedTicketCapacity, MatchesTheReleaseSchedule) {
    // Duration 1 pays in ten blocks, 100 to 109. The budget is 10 * 122,070 + 5, so the five left
    // over go one each to the first five blocks, 100 to 104.
    const TrackedTicket ticket{.id = filled(0x01), .start_height = 100, .budget = 1'220'705, .duration = 1};
    std::uint64_t released = 0;
    std::uint64_t last_paying_height = 0;
    // Runs three blocks past the last payment to show that nothing more is released.
    for (std::uint64_t height = 100; height <= 112; ++height) {
        const std::uint64_t amount = ticket_release(ticket, height).value();
        EXPECT_EQ(amount, height <= 104 ? 122'071u : height <= 109 ? 122'070u : 0u) << "height " << height;
        if (amount) last_paying_height = height;
        released += amount;
    }
    EXPECT_EQ(released, ticket.budget);
    EXPECT_EQ(last_paying_height, 109u);

    ConsensusState state;
    state.tracked_tickets.insert_or_assign(ticket.id, ticket);
    for (std::uint64_t height = 100; height <= 109; ++height) {
        state.height = height;
        // True just at state height 108, whose child 109 makes the last payment. The loop keeps
        // the ticket in the state by hand, so at 109 it counts against the cap again: the place is
        // freed for that one child block alone.
        const bool finishes_in_child = height + 1 == last_paying_height;
        EXPECT_EQ(tracked_ticket_capacity(state), finishes_in_child ? 4096u : 4095u) << "state height " << height;
    }
}

}  // namespace
}  // namespace ozra::consensus
