/*
 * Checks a Heartbeat header and body against the parent state and against the commitments the
 * header carries, stopping at the first broken rule. Header tests run before the body is hashed,
 * and size limits come before ids and Merkle roots. The body's commitments chain downwards: the
 * header names the candidate hash, and the candidate header names the root of the sidecar's
 * transactions. Nothing here changes the state; the median time and the target are both computed
 * from it.
 */
#include "consensus/header_checks.hpp"

#include <algorithm>
#include <vector>

#include "base/checked_math.hpp"
#include "consensus/checked.hpp"
#include "consensus/difficulty.hpp"
#include "consensus/hashing.hpp"
#include "consensus/network.hpp"

namespace ozra::consensus {
namespace {

// First value that no longer fits in 32 bits, so 4,294,967,295 is the largest timestamp or nonce
// accepted.
constexpr std::uint64_t STRATUM_FIELD_LIMIT = std::uint64_t{1} << 32;

bool valid_reward_split(const std::vector<RewardShare>& split) {
    if (split.size() > MAX_REWARD_SHARES) return false;
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < split.size(); ++i) {
        if (split[i].basis_points == 0) return false;
        // Strict order gives a set of shares only one accepted arrangement and also rules out a
        // repeated address.
        if (i > 0 && !(split[i - 1].address < split[i].address)) return false;
        total += split[i].basis_points;  // at most 64 * 65,535
    }
    // The total may stay below the maximum, and an empty split passes with a total of 0.
    return total <= MAX_REWARD_BASIS_POINTS;
}

// Searches for the first neighbouring pair that does not rise, so equal ids fail too. Lists with
// no id or one id pass.
bool strictly_ascending(const std::vector<Hash32>& ids) {
    return std::adjacent_find(ids.begin(), ids.end(), [](const Hash32& a, const Hash32& b) { return !(a < b); }) ==
           ids.end();
}

CStatus check_parentage(const ConsensusState& state, const HeartbeatHeader& header) {
    // At the largest u64 height this returns the Arithmetic error instead of wrapping round to 0.
    const std::uint64_t child = OZRA_TRY(checked_add(state.height, 1));
    // The test for a missing parent has to come before the dereference that follows it.
    if (header.height != child || !header.parent || *header.parent != state.block_hash)
        return invalid("block is not a direct child");
    return {};
}

}  // namespace

CStatus check_header_encoding(const HeartbeatHeader& header) {
    if (header.height < chain_params().stratum_activation_height) {
        if (header.block_version != 0 || header.extranonce != 0 || !header.reward_split.empty())
            return invalid("Stratum header fields before activation");
        return {};
    }
    if (!header.parent || header.timestamp >= STRATUM_FIELD_LIMIT || header.nonce >= STRATUM_FIELD_LIMIT)
        return invalid("header field does not fit the Stratum header");
    if (!valid_reward_split(header.reward_split)) return invalid("invalid reward split");
    return {};
}

CStatus validate_header_shell(const ConsensusState& state, const HeartbeatBlock& block, std::uint64_t now) {
    const HeartbeatHeader& header = block.header;
    if (header.protocol_version != HEARTBEAT_PROTOCOL_VERSION || header.network != chain_params().network_id)
        return invalid("wrong protocol or network");
    OZRA_TRY(check_parentage(state, header));

    const std::uint64_t median = OZRA_TRY(state.median_time_past());
    // With now at 1,000, a timestamp of 1,600 passes and 1,601 fails. The sum saturates, so a huge
    // now cannot wrap to a small bound. A timestamp equal to the median is refused.
    if (header.timestamp > saturating_add(now, MAX_FUTURE_SECONDS) || header.timestamp <= median) return invalid("timestamp outside consensus bounds");

    const Hash32 expected = OZRA_TRY(expected_target(state, header.height));
    if (header.target != expected) return invalid("incorrect ASERT target");
    return check_body_commitments(block);
}

CStatus check_child_header(const ConsensusState& state, const HeartbeatHeader& header) {
    OZRA_TRY(check_parentage(state, header));
    const auto& times = state.recent_timestamps;
    if (times.empty()) return invalid("missing target context");
    // The last entry belongs to the parent and the one before it to the grandparent. Directly
    // after genesis the list has one entry, so no grandparent time is passed on.
    const std::optional<std::uint64_t> grandparent =
        times.size() >= 2 ? std::optional<std::uint64_t>(times[times.size() - 2]) : std::nullopt;
    const Hash32 expected = OZRA_TRY(next_target(state.target, grandparent, times.back()));
    if (header.target != expected) return invalid("incorrect ASERT target");
    return {};
}

CStatus check_body_commitments(const HeartbeatBlock& block) {
    // Sizes first, so an oversized block costs no hashing.
    if (block.canonical_size() > MAX_HEARTBEAT_BLOCK_BYTES) return invalid("Heartbeat block exceeds 16 KiB");
    if (block.sidecar && block.sidecar->canonical_size() > MAX_SIDECAR_BYTES)
        return invalid("Ledger sidecar exceeds 512 KiB");

    std::vector<Hash32> ids;
    ids.reserve(block.tickets.size());
    for (const TicketTransaction& ticket : block.tickets) ids.push_back(ticket.id());
    // Strict order matters for the root as well: merkle_root repeats an odd last value, so ids a,
    // b, c and a, b, c, c give the same root. The repeated id is refused here before the roots are
    // compared.
    if (!strictly_ascending(ids)) return invalid("mining tickets are not in canonical order");
    if (merkle_root(ids) != block.header.tickets_root) return invalid("incorrect ticket Merkle root");

    if (!block.sidecar) {
        // Candidate hash and sidecar must be both present or both absent.
        if (block.header.candidate_hash) return invalid("candidate commitment mismatch");
        return {};
    }
    if (!block.header.candidate_hash || *block.header.candidate_hash != block.sidecar->header.hash())
        return invalid("candidate commitment mismatch");
    return check_sidecar_commitments(*block.sidecar);
}

CStatus check_sidecar_commitments(const Sidecar& sidecar) {
    // The size is tested again because this function can also be called without
    // check_body_commitments before it.
    if (sidecar.canonical_size() > MAX_SIDECAR_BYTES) return invalid("Ledger sidecar exceeds 512 KiB");
    std::vector<Hash32> ids;
    ids.reserve(sidecar.transactions.size());
    for (const Transaction& tx : sidecar.transactions) ids.push_back(transaction_id(tx));
    if (!strictly_ascending(ids)) return invalid("Ledger transactions are not in canonical order");
    if (merkle_root(ids) != sidecar.header.transactions_root) return invalid("invalid candidate header");
    return {};
}

CResult<std::uint64_t> ConsensusState::median_time_past() const {
    if (recent_timestamps.empty()) return invalid("missing median-time-past context");
    // Works on a copy because nth_element reorders its input, while check_child_header reads the
    // newest times from the end of the state's list.
    std::vector<std::uint64_t> sorted = recent_timestamps;
    // Only the middle element needs its sorted place.
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    // An even count yields the upper of the two middle values: for 10, 20, 30, 40 the index is 2
    // and the result 30.
    return *middle;
}

}  // namespace ozra::consensus
