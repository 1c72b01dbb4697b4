/*
 * Checks which sidecar a child of the parent at height 500 may carry, once inside a block and once
 * as a pending candidate. The tests first add tickets whose draws are made to win or lose, then
 * turn a ticket into its Winner and that into a sidecar, and compare the outcome with an exact
 * message. Tickets come first because a draw at 498 turns an optional sidecar into a mandatory
 * one. Table cases start from an acceptable sidecar and spoil one thing, so the message shows
 * which rule refused it and which check ran first.
 */
#include "consensus/lottery_selection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "consensus/lottery/chainlet.hpp"
#include "consensus/outcome_text.hpp"

namespace ozra::consensus {
namespace {

using namespace lottery_test;

// A change to a valid sidecar and the message it must be refused with.
struct SidecarChange {
    const char* name;
    // Runs on a sidecar that is already signed, so an edit leaves the old signature in place
    // unless it signs again itself.
    std::function<void(Sidecar&)> change;
    // Compared as the whole text, not as a part of it.
    const char* message;
};

// Parent at 500: the child's window is 498 (deadline height), 499 and 500.
struct SelectionFixture : ::testing::Test {
    // Holds Heartbeats 497 to 500, one more than the window, so a test can point at a real
    // Heartbeat that is already too old.
    Chainlet c{500};

    HeartbeatBlock block_with(std::optional<Sidecar> sidecar) {
        HeartbeatBlock b = c.block();
        b.sidecar = std::move(sidecar);
        // Sealing comes last because it copies the sidecar's header hash into the block header;
        // without a sidecar that hash stays empty.
        Chainlet::seal(b);
        return b;
    }
};

TEST_F(SelectionFixture, WithoutDeadlineWinner) {
    // Duration 1 and a start of 499 - 6 = 493 make this ticket active at 499 alone, so the two
    // tickets never share a draw.
    const TrackedTicket early = c.add_drawing_ticket(499, 0x70);
    const TrackedTicket late = c.add_drawing_ticket(500, 0x71);
    const Winner w = c.winner_of(early, 499);
    const Transaction tx = c.alice_pays(10);

    // No sidecar is fine while no deadline winner exists.
    auto none = validate_sidecar_selection(c.state, block_with(std::nullopt));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto chosen = validate_sidecar_selection(c.state, block_with(c.sidecar_for(w, {tx})));
    ASSERT_TRUE(chosen) << outcome(chosen);
    EXPECT_EQ(*chosen, w);
    // The winner at 500 is accepted as well as the one at 499: before a deadline the child may use
    // either.
    auto newest = validate_sidecar_selection(c.state, block_with(c.sidecar_for(c.winner_of(late, 500), {tx})));
    ASSERT_TRUE(newest) << outcome(newest);
    EXPECT_EQ((*newest)->ticket_id, late.id);

    // Several edits leave the old signature behind and still expect a header or winner message, so
    // those checks come before the signature check.
    const SidecarChange cases[] = {
        {"empty sidecar", [&](Sidecar& s) { s = c.sidecar_for(w, {}); },
         "pre-deadline candidate must contain transactions"},
        {"candidate version", [](Sidecar& s) { s.header.version = 2; }, "invalid candidate header"},
        {"stale parent anchor", [](Sidecar& s) { s.header.parent_anchor = filled(0xA7); }, "invalid candidate header"},
        {"one bit of the draw", [](Sidecar& s) { s.header.lottery_output[31] ^= 1; },
         "candidate does not reference an eligible winner"},
        {"another slot", [](Sidecar& s) { s.header.slot = 1; }, "candidate does not reference an eligible winner"},
        {"ticket that did not win", [](Sidecar& s) { s.header.ticket_id = id_of(0x72); },
         "candidate does not reference an eligible winner"},
        {"Heartbeat outside the window",
         [&](Sidecar& s) {
             // Hash and height belong together and the state still keeps this Heartbeat, but 497
             // lies below the window's first height, 498.
             s.header.lottery_heartbeat = c.heartbeats.at(497).hash;
             s.header.lottery_height = 497;
         },
         "candidate does not reference an eligible winner"},
        {"unsigned", [](Sidecar& s) { s.header.signature.clear(); }, "invalid Ed25519 signature length"},
        {"signed by another key",
         [&](Sidecar& s) { s.header.signature = c.alice.sign(s.header.signing_digest()); },
         "invalid Ed25519 signature"},
    };
    for (const SidecarChange& k : cases) {
        // A fresh sidecar per case keeps one edit from leaking into the next.
        Sidecar s = c.sidecar_for(w, {tx});
        k.change(s);
        EXPECT_EQ(outcome(validate_sidecar_selection(c.state, block_with(s))), k.message) << k.name;
    }
}

TEST_F(SelectionFixture, WithDeadlineWinner) {
    // A win at 498, the deadline height of child 501, makes this winner mandatory.
    const TrackedTicket due = c.add_drawing_ticket(498, 0x70);
    // Wins inside the window too, so the last case below names a real winner that the deadline
    // overrules.
    const TrackedTicket other = c.add_drawing_ticket(499, 0x71);
    const Winner w = c.winner_of(due, 498);
    const Transaction tx = c.alice_pays(10);

    auto fallback = validate_sidecar_selection(c.state, block_with(c.sidecar_for(w, {}, /*sign=*/false)));
    ASSERT_TRUE(fallback) << outcome(fallback);
    EXPECT_EQ(*fallback, w);

    struct Case {
        const char* name;
        std::optional<Sidecar> sidecar;
        const char* message;
    };
    // The last case is empty and unsigned like a proper fallback, which leaves the choice of
    // winner as its one fault.
    const Case cases[] = {
        {"no sidecar", std::nullopt, "deadline winner requires a sidecar"},
        {"signed and non-empty", c.sidecar_for(w, {tx}), "deadline fallback must be empty and unsigned"},
        {"signed but empty", c.sidecar_for(w, {}), "deadline fallback must be empty and unsigned"},
        {"another winner", c.sidecar_for(c.winner_of(other, 499), {}, false),
         "candidate does not use mandatory deadline winner"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(outcome(validate_sidecar_selection(c.state, block_with(k.sidecar))), k.message) << k.name;
    }
}

TEST_F(SelectionFixture, EligibleSidecarWinnerPicksTheReferencedWinner) {
    const TrackedTicket a = c.add_drawing_ticket(499, 0x70);
    const TrackedTicket b = c.add_drawing_ticket(500, 0x71);
    const std::vector<Winner> winners{c.winner_of(a, 499), c.winner_of(b, 500)};
    // The batch may be empty here because only the header is passed on.
    const Sidecar s = c.sidecar_for(winners[1], {});
    auto found = eligible_sidecar_winner(c.state, s.header, winners);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, winners[1]);
    // The same header fails once its winner is cut from the list: eligibility is judged by the
    // list handed in, even though the state holds the winning ticket.
    EXPECT_EQ(eligible_sidecar_winner(c.state, s.header, std::span<const Winner>(winners).first(1)).error().to_string(),
              "candidate does not reference an eligible winner");
    CandidateHeader stale = s.header;
    stale.parent_anchor = filled(0x01);
    EXPECT_EQ(eligible_sidecar_winner(c.state, stale, winners).error().to_string(), "invalid candidate header");
}

// Adds a counted source of winners, so tests can tell whether a candidate was refused before the
// winners were asked for.
struct PendingFixture : SelectionFixture {
    int provider_calls = 0;

    CStatus check(const Sidecar& sidecar) {
        return validate_pending_candidate_with(c.state, sidecar, [&]() -> CResult<std::shared_ptr<const InclusionWinners>> {
            ++provider_calls;
            // Winners are selected for the child height, 501; any other height is an error, which
            // goes back to the validator.
            auto winners = inclusion_winners(c.state, c.state.height + 1);
            if (!winners) return Unexpected{winners.error()};
            return std::make_shared<const InclusionWinners>(std::move(*winners));
        });
    }
};

TEST_F(PendingFixture, AcceptsACandidateOfAnEligibleWinner) {
    const TrackedTicket t = c.add_drawing_ticket(500, 0x70);
    EXPECT_EQ(outcome(check(c.sidecar_for(c.winner_of(t, 500), {c.alice_pays(10)}))), "ok");
    EXPECT_EQ(provider_calls, 1);
}

TEST_F(PendingFixture, CheapChecksComeBeforeTheWinners) {
    const TrackedTicket t = c.add_drawing_ticket(500, 0x70);
    const Winner w = c.winner_of(t, 500);
    const Transaction tx = c.alice_pays(10);
    // These faults show from the candidate and the tracked tickets alone. The ticket with id 0x7F
    // is not tracked, and the key to check against is known from the ticket, so no draw has to be
    // evaluated.
    const SidecarChange cases[] = {
        {"no transactions", [&](Sidecar& s) { s = c.sidecar_for(w, {}); },
         "signed Ledger candidate must contain transactions"},
        {"candidate version", [](Sidecar& s) { s.header.version = 4; }, "invalid candidate header"},
        {"stale parent anchor", [](Sidecar& s) { s.header.parent_anchor = filled(0xA7); }, "invalid candidate header"},
        {"untracked ticket", [](Sidecar& s) { s.header.ticket_id = id_of(0x7F); },
         "candidate does not reference an eligible winner"},
        {"signed by another key", [&](Sidecar& s) { s.header.signature = c.bob.sign(s.header.signing_digest()); },
         "invalid Ed25519 signature"},
    };
    for (const SidecarChange& k : cases) {
        Sidecar s = c.sidecar_for(w, {tx});
        k.change(s);
        EXPECT_EQ(outcome(check(s)), k.message) << k.name;
    }
    // The counter runs over the whole table, so zero means that no case reached the provider.
    EXPECT_EQ(provider_calls, 0);
}

TEST_F(PendingFixture, ChecksAgainstTheWinnersAndTheBatch) {
    const TrackedTicket due = c.add_drawing_ticket(498, 0x70);
    const TrackedTicket loser = c.add_drawing_ticket(500, 0x71, /*wins=*/false);
    const Transaction tx = c.alice_pays(10);

    // A deadline winner leaves room only for its own empty fallback.
    EXPECT_EQ(outcome(check(c.sidecar_for(c.winner_of(due, 498), {tx}))),
              "deadline accepts only the canonical empty fallback");

    Chainlet plain(500);
    // Starting over drops the ticket that won at 498; with it, the checks below would end in the
    // deadline message.
    c = plain;
    const TrackedTicket w = c.add_drawing_ticket(499, 0x70);
    const TrackedTicket lost = c.add_drawing_ticket(500, 0x71, false);
    Sidecar bad_root = c.sidecar_for(c.winner_of(w, 499), {tx});
    bad_root.header.transactions_root = filled(0x01);
    // Signed again after the root was changed, so the refusal comes from the root and not from a
    // stale signature.
    bad_root.header.signature = c.winner_key.sign(bad_root.header.signing_digest());
    EXPECT_EQ(outcome(check(bad_root)), "invalid candidate header");

    // Tracked and correctly signed, but its draw did not win.
    EXPECT_EQ(outcome(check(c.sidecar_for(c.winner_of(lost, 500), {tx}))),
              "candidate does not reference an eligible winner");

    // A transaction whose output already exists and is not spent by the batch.
    c.add_coin(OutPoint{transaction_id(tx), 0}, c.bob, 5);
    // The added coin sits at the transaction's own output 0, while the batch spends Alice's other
    // coin and so does not free that place.
    EXPECT_EQ(outcome(check(c.sidecar_for(c.winner_of(w, 499), {tx}))), "duplicate transaction output ID");
    (void)loser;

    // A provider's error is passed on.
    auto failing = validate_pending_candidate_with(
        c.state, c.sidecar_for(c.winner_of(w, 499), {tx}),
        []() -> CResult<InclusionWinners> { return arithmetic_error(); });
    // The state still holds the colliding coin, yet the provider's error comes out, so winners are
    // fetched before the batch is checked against the coins. This provider returns its result by
    // value, the fixture's through a shared pointer; both are accepted.
    ASSERT_FALSE(failing);
    EXPECT_TRUE(failing.error().is_arithmetic());
}

}  // namespace
}  // namespace ozra::consensus
