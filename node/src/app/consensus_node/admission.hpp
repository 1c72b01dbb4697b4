#pragma once
// Admission of a transaction or mining ticket with its signatures checked
// outside the node mutex, one path for every submitter. Under the mutex,
// `NodeState::precheck_transaction` or `precheck_ticket` runs the admission's
// checks that need no signature and `NodeState::tip_snapshot` copies what the
// full check needs; outside it, `check_against` runs the full check with its
// signature work; under the mutex again, `NodeState::offer_verdict` hands the
// result to the admission of that same item, which takes it in place of its
// own full check while the active tip is still the one the verdict was
// reached on.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "consensus/error.hpp"
#include "consensus/types.hpp"

namespace ozra::app::consensus_node {

struct TipSnapshot {
    Hash32 tip_hash{};
    std::shared_ptr<const consensus::ConsensusState> state;
};

// The verdict on one item of the kind `Item`; ids cover the signatures.
template <class Item>
struct Verdict {
    Hash32 id{};
    Hash32 tip_hash{};
    consensus::CResult<std::uint64_t> fee;  // the full check's result
};

using TransactionVerdict = Verdict<consensus::Transaction>;
using TicketVerdict = Verdict<consensus::TicketTransaction>;

// The full check of a pending item against the snapshot.
TransactionVerdict check_against(const TipSnapshot& tip, const consensus::Transaction& transaction);
TicketVerdict check_against(const TipSnapshot& tip, const consensus::TicketTransaction& ticket);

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
