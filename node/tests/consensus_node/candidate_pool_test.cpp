/*
 * Drives a node's pool of signed candidates for the next block: which competitor keeps a place,
 * when a verdict reached beforehand replaces the full check, what is refused, and what a new tip
 * or prepared work does with the pool. The fixture opens a node, takes the single winner and the
 * miner's outputs from it, and the helpers turn those into signed candidates that the tests
 * submit. open() has to run before any helper, since funds_ and winner_ are read from the node it
 * opens. The last test needs no node and checks only the header built for a winner without
 * transactions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/hashing.hpp"
#include "consensus/signing.hpp"
#include "consensus_node/node_fixture.hpp"

namespace ozra::app::consensus_node::test {
namespace {

using consensus::OutPoint;
using consensus::Output;
using consensus::Sidecar;
using consensus::Transaction;

// Folds the three results into one string: true is "changed", false is "unchanged", and a failure
// gives its whole error chain. A single comparison then tells a losing candidate from a refused
// one and checks the wording of the refusal too.
std::string outcome(const Outcome<bool>& result) {
    return result ? (*result ? "changed" : "unchanged") : result.error().chain();
}

// At main height 29 the lottery has one winner for the next block, whose
// mining key is the fixture miner's.
class CandidatePool : public ::testing::Test {
protected:
    // An ASSERT ends only open() itself. When that happens under SetUp(), GoogleTest skips the
    // test body; a test that calls open() directly runs on.
    void open(PoolLimits limits = {}) {
        node_.emplace(open_node(dir_, main_up_to(29), limits));
        funds_ = outputs_of(node_->tip_state(), address_of(keys().miner));
        auto winners = node_->next_winners();
        ASSERT_TRUE(winners);
        ASSERT_EQ((*winners)->winners.size(), 1u);
        ASSERT_FALSE((*winners)->deadline_winner);
        winner_ = (*winners)->winners[0];
    }
    void SetUp() override { open(); }

    // The funding number indexes funds_, which is sorted by falling value, and different numbers
    // give transactions that share no input. What is left after amount and fee returns to the
    // miner, so changing the amount alone gives another transaction with the same fee.
    Transaction pay(std::size_t funding, std::uint64_t fee, std::uint64_t amount = 500'000) {
        return transfer(keys().miner, funds_[funding].first, funds_[funding].second.value,
                        address_of(keys().recipient), amount, fee);
    }
    Sidecar candidate(std::vector<Transaction> txs) { return signed_candidate(winner_, std::move(txs), keys().miner); }

    // Members are destroyed in reverse order, so declaring the directory before the node means the
    // node and its store are gone before the directory is.
    ozra::test::TempDir dir_;
    // Optional so that a test can destroy the node and open another one with other limits in the
    // same directory.
    std::optional<TestNode> node_;
    std::vector<std::pair<OutPoint, Output>> funds_;
    consensus::Winner winner_;
};

TEST_F(CandidatePool, NextWinnersAreComputedOncePerTip) {
    auto first = node_->next_winners();
    auto second = node_->next_winners();
    ASSERT_TRUE(first && second);
    // Compares addresses, not contents: the second call handed out the object the first one had
    // built.
    EXPECT_EQ(first->get(), second->get());
    // The index counts from zero, so main()[29] is the block right after the 29 that open()
    // submitted.
    ASSERT_TRUE(node_->submit_block(fixture().main()[29], NO_CLOCK));
    auto after = node_->next_winners();
    ASSERT_TRUE(after);
    EXPECT_NE(after->get(), first->get());
    EXPECT_TRUE((*after)->winners.empty());
    // The handle handed out before still holds the old winners.
    EXPECT_EQ((*first)->winners.size(), 1u);
}

TEST_F(CandidatePool, ReplacementByFeeThenHash) {
    const Sidecar base = candidate({pay(0, 2'000)});
    EXPECT_EQ(outcome(node_->submit_candidate(base)), "changed");
    // A repeated submission is neither an error nor a change, so the revision read here must still
    // hold after it.
    const std::uint64_t revision = node_->mempool_revision();
    EXPECT_EQ(outcome(node_->submit_candidate(base)), "unchanged");
    EXPECT_EQ(node_->mempool_revision(), revision);

    // One unit less than the pending 2,000 loses. Losing is a normal result, not an error, and the
    // base candidate stays where it was.
    EXPECT_EQ(outcome(node_->submit_candidate(candidate({pay(1, 1'999)}))), "unchanged");
    EXPECT_TRUE(node_->has_pending_candidate(base.header.hash()));

    // Equal fees: the smaller candidate hash wins, whichever came first.
    std::vector<Sidecar> equal;
    // Same input and same fee with three amounts: the transaction ids differ, and through the root
    // so do the header hashes, which leaves the hash as the only thing to decide by.
    for (std::uint64_t amount : {400'000, 410'000, 420'000}) equal.push_back(candidate({pay(2, 2'000, amount)}));
    std::sort(equal.begin(), equal.end(),
              [](const Sidecar& a, const Sidecar& b) { return a.header.hash() < b.header.hash(); });
    const Sidecar& smallest = equal[0];
    const Sidecar& largest = equal[2];
    // Which of the two hashes is smaller depends on the fixture's data, so both results are
    // allowed for and the expected one is worked out here.
    if (base.header.hash() > smallest.header.hash()) {
        EXPECT_EQ(outcome(node_->submit_candidate(smallest)), "changed");
    } else {
        EXPECT_EQ(outcome(node_->submit_candidate(smallest)), "unchanged");
    }
    // Whichever branch ran, the pool now holds the smaller of base and smallest; its hash is read
    // back for the checks below.
    const Hash32 pending_hash = node_->candidate_pool().begin()->second.sidecar.header.hash();
    EXPECT_EQ(outcome(node_->submit_candidate(largest)),
              largest.header.hash() < pending_hash ? "changed" : "unchanged");

    // A higher fee replaces, and the replaced candidate is no longer pending.
    const std::uint64_t before = node_->mempool_revision();
    // The fees of all transactions in a candidate count together: 5,000 + 1,000 = 6,000 against
    // the pending 2,000.
    const Sidecar better = candidate({pay(3, 5'000), pay(4, 1'000)});
    EXPECT_EQ(outcome(node_->submit_candidate(better)), "changed");
    // One candidate leaves and another enters, yet the replacement moves the revision by a single
    // step.
    EXPECT_EQ(node_->mempool_revision(), before + 1);
    EXPECT_EQ(node_->candidate_pool().size(), 1u);
    EXPECT_FALSE(node_->has_pending_candidate(pending_hash));
    EXPECT_TRUE(node_->has_pending_candidate(better.header.hash()));
    EXPECT_EQ(node_->pending_candidate_fee(better).value(), 6'000u);
}

// The verdict reached outside the node mutex stands in for the full check only
// for a candidate with all the same bytes: the transactions are tied to the
// header's hash only through their root.
TEST_F(CandidatePool, VerdictSpeaksOnlyForAllTheCandidatesBytesOnItsOwnTip) {
    const Sidecar honest = candidate({pay(0, 2'000)});
    Sidecar resigned = honest;
    // The transactions and the signed header fields stay as they were; only the signature is
    // replaced, by one from a key that is not the winner's.
    resigned.header.signature = keys().recipient.sign(resigned.header.signing_digest());
    Sidecar swapped = honest;
    // The header is left alone, so its root still names the transfer paying 2,000 while the body
    // now carries one paying 9,000.
    swapped.transactions = {pay(1, 9'000)};
    ASSERT_EQ(swapped.header.hash(), honest.header.hash());

    TipSnapshot tip = node_->tip_snapshot();
    EXPECT_TRUE(tip.next_winners) << "the fixture asked for the winners, so the snapshot carries them";
    const CandidateVerdict passed = check_against(tip, honest);
    ASSERT_TRUE(passed.fee);
    EXPECT_EQ(*passed.fee, 2'000u);
    EXPECT_EQ(check_against(tip, resigned).fee.error().message(), "invalid Ed25519 signature");
    EXPECT_FALSE(check_against(tip, swapped).fee);
    // Without the winners at hand the check works them out from the state.
    tip.next_winners = nullptr;
    EXPECT_EQ(check_against(tip, honest).fee.value(), 2'000u);

    const std::string bad_signature = "validating pending signed Ledger candidate: invalid Ed25519 signature";
    // This verdict was reached for the honest candidate, so offering it must not help the two
    // altered ones submitted next.
    node_->offer_verdict(passed);
    EXPECT_EQ(outcome(node_->submit_candidate(resigned)), bad_signature);
    const std::string swapped_words = outcome(node_->submit_candidate(swapped));
    // rfind with position 0 is a test for a prefix: the refusal has to come from the full check,
    // whatever reason follows.
    EXPECT_EQ(swapped_words.rfind("validating pending signed Ledger candidate: ", 0), 0u) << swapped_words;
    // One of another kind under its id, or one reached on another tip, leaves
    // it to the full check too.
    node_->offer_verdict(TransactionVerdict{verdict_id(resigned), tip.tip_hash, std::uint64_t{2'000}});
    EXPECT_EQ(outcome(node_->submit_candidate(resigned)), bad_signature);
    // Right type and id, but the tip hash is not the node's.
    node_->offer_verdict(CandidateVerdict{verdict_id(resigned), Hash32{0x01}, std::uint64_t{2'000}});
    EXPECT_EQ(outcome(node_->submit_candidate(resigned)), bad_signature);
    EXPECT_TRUE(node_->candidate_pool().empty());

    // Its own verdict is taken as it is: the fee it names is the one kept.
    CandidateVerdict named = passed;
    // The full check gives 2,000, so finding 1,999 in the pool shows that the fee was taken from
    // the verdict and not worked out again.
    named.fee = std::uint64_t{1'999};
    node_->offer_verdict(named);
    EXPECT_EQ(outcome(node_->submit_candidate(honest)), "changed");
    ASSERT_EQ(node_->candidate_pool().size(), 1u);
    EXPECT_EQ(node_->candidate_pool().begin()->second.fee, 1'999u);
}

TEST_F(CandidatePool, RefusalsAndTheBoundOnPlaces) {
    Sidecar empty = candidate({});
    EXPECT_EQ(outcome(node_->submit_candidate(empty)),
              "validating pending signed Ledger candidate: signed Ledger candidate must contain transactions");
    Sidecar wrong_signer = candidate({pay(0, 2'000)});
    wrong_signer.header.signature = keys().recipient.sign(wrong_signer.header.signing_digest());
    EXPECT_EQ(outcome(node_->submit_candidate(wrong_signer)),
              "validating pending signed Ledger candidate: invalid Ed25519 signature");
    // The count stands at 29 after the 29 blocks submitted by open(), so neither refusal has moved
    // it.
    EXPECT_EQ(node_->mempool_revision(), 29u);

    // The node goes first because it owns the store on this file. open() then submits the chain
    // from its first block again, which calls for a new database.
    node_.reset();
    std::filesystem::remove_all(dir_ / "chain.sqlite3");
    // With no places at all, even a valid candidate is refused with an error, since there is no
    // held place to compete for.
    open(PoolLimits{.max_candidates = 0});
    EXPECT_EQ(outcome(node_->submit_candidate(candidate({pay(0, 2'000)}))), "signed Ledger candidate pool is full");

    // The bound counts places: a better competitor still takes a held place.
    node_.reset();
    std::filesystem::remove_all(dir_ / "chain.sqlite3");
    open(PoolLimits{.max_candidates = 1});
    EXPECT_EQ(outcome(node_->submit_candidate(candidate({pay(0, 2'000)}))), "changed");
    EXPECT_EQ(outcome(node_->submit_candidate(candidate({pay(1, 3'000)}))), "changed");
    EXPECT_EQ(node_->candidate_pool().size(), 1u);
}

TEST_F(CandidatePool, PreparedWorkTakesTheBestCandidateAndFreeTickets) {
    const Sidecar chosen = candidate({pay(0, 4'000)});
    ASSERT_TRUE(node_->submit_candidate(chosen));
    // Candidates reserve nothing: a ticket may spend the candidate's input,
    // and then it stays out of the work.
    const auto clash = ticket(keys().miner, funds_[0].first, funds_[0].second.value, 4'000'000, 5'000, 20, 1);
    const auto free = ticket(keys().miner, funds_[5].first, funds_[5].second.value, 4'000'000, 5'000, 20, 2);
    ASSERT_TRUE(node_->submit_ticket(clash));
    ASSERT_TRUE(node_->submit_ticket(free));
    // Read after the last submission, so the comparison below shows that preparing work leaves the
    // pools as they are.
    const std::uint64_t revision = node_->mempool_revision();

    auto work = node_->prepare_next();
    ASSERT_TRUE(work) << work.error().chain();
    ASSERT_TRUE(work->sidecar);
    EXPECT_EQ(*work->sidecar, chosen);
    ASSERT_EQ(work->tickets.size(), 1u);
    EXPECT_EQ(work->tickets[0], free);
    EXPECT_TRUE(work->parent == node_->tip_state());
    EXPECT_EQ(node_->mempool_revision(), revision);
    EXPECT_EQ(node_->candidate_pool().size(), 1u);
    // Both tickets are still pending: the clashing one was passed over for this work, not removed.
    EXPECT_EQ(node_->ticket_pool().size(), 2u);

    auto block = work->make_template(fixture().main()[29].header.timestamp, keys().miner.public_key(), {});
    ASSERT_TRUE(block) << block.error().chain();
    EXPECT_EQ(block->sidecar, work->sidecar);
    EXPECT_EQ(block->tickets, work->tickets);
}

// A candidate is made for the winner of one tip, so the next block empties the pool even though
// nothing replaced the candidate.
TEST_F(CandidatePool, ANewTipDropsCandidatesOfTheOldOne) {
    ASSERT_TRUE(node_->submit_candidate(candidate({pay(0, 2'000)})));
    ASSERT_TRUE(node_->submit_block(fixture().main()[29], NO_CLOCK));
    EXPECT_TRUE(node_->candidate_pool().empty());
    // Without winners and candidates, the work carries no Ledger block.
    auto work = node_->prepare_next();
    ASSERT_TRUE(work);
    EXPECT_FALSE(work->sidecar);
}

TEST(EmptyFallback, CommitsToNoTransactions) {
    // Every field gets a value of its own, so a field copied into the wrong place would show up in
    // the comparisons.
    consensus::Winner w;
    w.lottery_heartbeat.fill(1);
    w.lottery_height = 7;
    w.parent_anchor.fill(2);
    w.ticket_id.fill(3);
    w.slot = 4;
    w.lottery_output.fill(5);
    const Sidecar s = canonical_empty_fallback(w);
    EXPECT_TRUE(s.transactions.empty());
    EXPECT_TRUE(s.header.signature.empty());
    EXPECT_EQ(s.header.version, 3);
    // The root is that of an empty list, matching the empty body. signed_candidate() starts from
    // the same header and puts in its own root and signature.
    EXPECT_EQ(s.header.transactions_root, consensus::merkle_root({}));
    EXPECT_EQ(s.header.lottery_heartbeat, w.lottery_heartbeat);
    EXPECT_EQ(s.header.lottery_height, 7u);
    EXPECT_EQ(s.header.parent_anchor, w.parent_anchor);
    EXPECT_EQ(s.header.ticket_id, w.ticket_id);
    EXPECT_EQ(s.header.slot, 4u);
    EXPECT_EQ(s.header.lottery_output, w.lottery_output);
}

}  // namespace
}  // namespace ozra::app::consensus_node::test
