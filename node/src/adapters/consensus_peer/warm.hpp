#pragma once
// Work on a received envelope that needs no node mutex, so that the hold of
// the mutex that applies it stays short.
//
// The connection copies the active tip's state in a short hold (the state's
// maps are shared, so the copy is cheap), then calls warm_signatures without
// any lock: every Ledger transaction of a `transactions` or `candidates`
// envelope is checked against that snapshot, and the signatures that verify
// land in the process-wide signature cache. Applying the envelope under the
// mutex then finds them there and pays one hash per input instead of one
// Ed25519 verification. Nothing is decided here: a transaction the snapshot
// refuses is still submitted under the mutex and judged on the node's state.

#include "adapters/consensus_p2p/envelope.hpp"
#include "consensus/types.hpp"

namespace ozra::adapters::consensus_peer {

// The number of transactions whose signatures all verified against the snapshot.
std::size_t warm_signatures(const consensus_p2p::Envelope& envelope, const consensus::ConsensusState& tip_snapshot);

}  // namespace ozra::adapters::consensus_peer
