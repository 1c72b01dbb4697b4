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

#include "base/bytes.hpp"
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

}  // namespace ozra::app::consensus_node
