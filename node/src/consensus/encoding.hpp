#pragma once
// Canonical binary encodings of the consensus records and the ids built from
// them. Every node must produce these bytes identically. Integers are
// big-endian; byte strings and lists carry a u32 length or count; an optional
// 32-byte value is a 0 byte, or a 1 byte and the value.
//
// The member functions declared with the records (types.hpp) are defined
// here: Condition::put/address, Transaction::canonical, TicketTransaction::
// canonical/canonical_size/id, CandidateHeader::canonical/hash, Sidecar::
// canonical/canonical_size, HeartbeatHeader::canonical/work_commitment,
// HeartbeatBlock::canonical_size; ConsensusState::state_root is in
// state_root.cpp.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "consensus/payout.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

// u32 count, then per share the 32-byte address and u16 basis points.
void put_reward_split(Bytes& out, const std::vector<RewardShare>& split);

// Id of the synthetic transaction that pays a block's Heartbeat payout. An
// empty reward split adds nothing after the breakdown, not even a count.
Hash32 heartbeat_payout_id(const Hash32& parent_hash, std::uint64_t height, const Hash32& miner_public_key,
                           const std::vector<RewardShare>& reward_split, const std::optional<Hash32>& candidate_hash,
                           const PayoutBreakdown& breakdown);

// Id of the synthetic transaction that pays the Ledger winner. It is fixed
// before the block's ticket amounts are known, so those two hash as zero.
Hash32 ledger_settlement_id(const Hash32& parent_hash, std::uint64_t height, const Hash32& candidate_hash,
                            const Hash32& winner_ticket_id, const Hash32& miner_public_key,
                            const PayoutBreakdown& breakdown);

// tagged_hash("OZRA-HEARTBEAT-v1", header.canonical()), streamed without a
// buffer: the block hash below the Stratum activation height.
Hash32 canonical_header_hash(const HeartbeatHeader& header);

// canonical_header_hash of one header for any nonce, with the bytes before the
// nonce hashed once and the header encoded once: the nonce search below the
// Stratum activation height, where encoding the header for every nonce cost
// more than hashing it.
class CanonicalHeaderHasher {
public:
    explicit CanonicalHeaderHasher(const HeartbeatHeader& header);
    Hash32 operator()(std::uint64_t nonce) const;

private:
    Sha256 prefix_;
    Bytes after_nonce_;
};

}  // namespace ozra::consensus
