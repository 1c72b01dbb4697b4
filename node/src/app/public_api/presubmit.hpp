#pragma once
// A submitted transaction's signatures verified before the admission takes
// the node mutex. Admission checks every signature of the transaction under
// the mutex (a transaction of up to 523,768 bytes holds thousands of inputs);
// verified here first against a copy of the tip's unspent outputs, the
// signatures that hold are in the process-wide signature cache, and admission
// pays one hash per input instead of one Ed25519 verification.
//
// Nothing is decided here: admission judges the transaction on the node's
// state of its own hold, whatever this check found.

#include <cstdint>
#include <optional>

#include "app/consensus_node/node_state.hpp"
#include "base/bytes.hpp"
#include "consensus/types.hpp"

namespace ozra::app::public_api {

// What the check needs of the tip, copied in a short hold of the node mutex.
// The unspent-output map shares its structure with the node's, so the copy is cheap.
struct TipOutputs {
    consensus::UtxoMap utxos;
    std::uint64_t height = 0;
};

// None when admission would refuse the transaction before its signatures (too
// large, already pending, an input listed twice or reserved): verifying it
// would be wasted work.
std::optional<TipOutputs> outputs_for_verification(const consensus_node::NodeState& node,
                                                   const consensus::Transaction& transaction, const Hash32& id,
                                                   std::uint64_t canonical_size);

// Runs the full transaction check against the copy (on the blocking pool);
// true when it passed, so that every signature is cached.
bool verify_before_admission(const TipOutputs& tip, const consensus::Transaction& transaction);

}  // namespace ozra::app::public_api
