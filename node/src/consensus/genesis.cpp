/*
 * Derives a network's height-0 block and state from its parameters and proves that they match the
 * pinned hash. One helper computes the state from a key and a target; build_genesis puts that
 * state's root into the header, and pinned_genesis_for rebuilds the state from the finished header
 * and compares the commitments. The block hash and the first recent heartbeat are filled in last,
 * because the hash is taken over a header that already holds the state root.
 */
#include "consensus/genesis.hpp"

#include "base/bytes.hpp"
#include "consensus/bootstrap.hpp"
#include "consensus/hashing.hpp"
#include "consensus/header_checks.hpp"
#include "consensus/pow.hpp"

namespace ozra::consensus {
namespace {

// Commits to the amount alone, as one u64; neither the miner key nor its address enters this hash.
Hash32 genesis_payout_commitment() {
    Bytes amount;
    put_u64(amount, GENESIS_PAYOUT);
    return tagged_hash(tags::HEARTBEAT_PAYOUT, amount);
}

// The genesis state as the block's header determines it, without its block
// hash and recent heartbeat.
CResult<ConsensusState> genesis_state(const ChainParams& params, const Hash32& miner_public_key,
                                      const Hash32& target) {
    ConsensusState state;
    state.height = 0;
    state.block_timestamp = params.genesis_timestamp;
    state.target = target;
    state.genesis_timestamp = params.genesis_timestamp;
    state.ledger_anchor = GENESIS_LEDGER_ANCHOR;
    state.ledger_blocks = 0;
    state.minted = GENESIS_PAYOUT;
    state.work = OZRA_TRY(block_work(target));
    // The single starting coin. Its transaction id is a tagged hash of the miner key, so it can be
    // computed without a transaction, and its amount equals minted, which keeps supply and outputs
    // in step from the start.
    state.utxos.insert_or_assign(OutPoint{tagged_hash(tags::GENESIS_PAYOUT, miner_public_key), 0},
                                 Output{tagged_hash(tags::ADDRESS, miner_public_key), GENESIS_PAYOUT});
    // Gives the block at height 1 its time context: median_time_past and check_child_header both
    // fail on an empty list.
    state.recent_timestamps.push_back(params.genesis_timestamp);
    return state;
}

// A hash equal to the target still passes.
bool hash_within(const Hash32& hash, const Hash32& target) { return hash <= target; }

}  // namespace

CResult<Genesis> build_genesis(const ChainParams& params) {
    Genesis g;
    g.state = OZRA_TRY(genesis_state(params, bootstrap_public_key(), POW_LIMIT));
    HeartbeatHeader& h = g.block.header;
    h.protocol_version = HEARTBEAT_PROTOCOL_VERSION;
    h.network = std::string(params.network_id);
    h.height = 0;
    h.parent.reset();
    h.timestamp = params.genesis_timestamp;
    h.target = POW_LIMIT;
    h.nonce = params.genesis_nonce;
    h.miner_public_key = bootstrap_public_key();
    h.tickets_root = merkle_root({});
    h.candidate_hash.reset();
    // The root must be taken while block_hash and recent_heartbeats are unset, since the later
    // check compares it with a state in that same condition.
    h.post_state_root = g.state.state_root();
    h.payout_commitment = genesis_payout_commitment();
    h.block_version = 0;
    h.extranonce = 0;
    h.reward_split.clear();
    return g;
}

CResult<Genesis> pinned_genesis_for(const ChainParams& params) {
    Genesis g = OZRA_TRY(build_genesis(params));
    const HeartbeatHeader& h = g.block.header;

    const bool fields_ok = h.protocol_version == HEARTBEAT_PROTOCOL_VERSION && h.network == params.network_id &&
                           h.timestamp == params.genesis_timestamp && h.height == 0 && !h.parent.has_value() &&
                           h.miner_public_key == bootstrap_public_key() && h.target == POW_LIMIT &&
                           g.block.tickets.empty() && !g.block.sidecar.has_value();
    if (!fields_ok || !check_header_encoding(h)) return invalid("invalid genesis fields");
    if (h.tickets_root != merkle_root({}) || h.candidate_hash.has_value()) {
        return invalid("invalid genesis commitments");
    }
    ConsensusState expected = OZRA_TRY(genesis_state(params, h.miner_public_key, h.target));
    if (h.payout_commitment != genesis_payout_commitment()) return invalid("invalid genesis payout commitment");
    if (h.post_state_root != expected.state_root()) return invalid("invalid genesis state root");
    const Hash32 hash = h.hash();
    if (hash != params.genesis_hash) return invalid("genesis hash does not identify this network");
    if (!hash_within(hash, h.target)) return invalid("genesis proof of work does not meet target");

    // The rebuilt state is completed only after its root was compared; setting these two fields
    // earlier would change the state being checked.
    g.state = std::move(expected);
    g.state.block_hash = hash;
    g.state.recent_heartbeats.push_back(Heartbeat{hash, GENESIS_LEDGER_ANCHOR, 0});
    return g;
}

}  // namespace ozra::consensus
