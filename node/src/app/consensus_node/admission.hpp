#pragma once
// Admission of a transaction, mining ticket or signed Ledger candidate with
// its signatures checked outside the node mutex, one path for every
// submitter. Under the mutex, `NodeState::precheck_transaction` or
// `precheck_ticket` runs the admission's checks that need no signature and
// `NodeState::tip_snapshot` copies what the full check needs; outside it,
// `check_against` runs the full check with its signature work; under the
// mutex again, `NodeState::offer_verdict` hands the result to the admission of
// that same item, which takes it in place of its own full check while the
// active tip is still the one the verdict was reached on.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "consensus/error.hpp"
#include "consensus/lottery.hpp"
#include "consensus/types.hpp"

namespace ozra::app::consensus_node {

using SharedWinners = std::shared_ptr<const consensus::InclusionWinners>;

struct TipSnapshot {
    Hash32 tip_hash{};
    std::shared_ptr<const consensus::ConsensusState> state;
    // The lottery's winners for the next block when the node had them at
    // hand; a candidate's check works them out from `state` otherwise.
    SharedWinners next_winners;
};

// Works out the snapshot's next winners once, ahead of checking several
// candidates against it; left unset when the lottery fails, so that each
// check reports that failure in its place.
void fill_next_winners(TipSnapshot& tip);

// The transactions a candidate carries are tied to its own hash only by the
// root that the full check compares: its verdict is keyed by the digest of
// all its bytes.
Hash32 verdict_id(const consensus::Sidecar& candidate);

// The verdict on one item of the kind `Item`; ids cover the signatures.
template <class Item>
struct Verdict {
    Hash32 id{};
    Hash32 tip_hash{};
    consensus::CResult<std::uint64_t> fee;  // the full check's result
};

using TransactionVerdict = Verdict<consensus::Transaction>;
using TicketVerdict = Verdict<consensus::TicketTransaction>;
using CandidateVerdict = Verdict<consensus::Sidecar>;

// The full check of a pending item against the snapshot.
TransactionVerdict check_against(const TipSnapshot& tip, const consensus::Transaction& transaction);
TicketVerdict check_against(const TipSnapshot& tip, const consensus::TicketTransaction& ticket);
CandidateVerdict check_against(const TipSnapshot& tip, const consensus::Sidecar& candidate);

// An item signed outside the node mutex with the full check's verdict on it,
// to be offered to its admission; the signing's error or the check's refusal
// (without the admission's context, as a build under one hold gives it) and
// no verdict otherwise.
template <class Item>
struct CheckedItem {
    Outcome<Item> item;
    std::optional<Verdict<Item>> verdict;
};

template <class Item>
CheckedItem<Item> check_signed(Outcome<Item> signed_item, const TipSnapshot& tip) {
    CheckedItem<Item> out{std::move(signed_item), std::nullopt};
    if (!out.item) return out;
    Verdict<Item> verdict = check_against(tip, *out.item);
    if (!verdict.fee) {
        out.item = Unexpected{Error(verdict.fee.error())};
        return out;
    }
    out.verdict.emplace(std::move(verdict));
    return out;
}

}  // namespace ozra::app::consensus_node
