// JSON form of Heartbeat headers and blocks, Ledger candidate headers and sidecars.

#include "consensus/json_forms.hpp"

namespace ozra::consensus {

using json::field;
using json::field_omitted_when_default;
using json::Presence;
using json::Record;

// The unnamed pointer only selects the overload by type and is not read. The record is a
// function-local static, built on the first call and shared afterwards, so the returned reference
// stays valid between calls.
const Record<RewardShare>& json_record(const RewardShare*) {
    static const Record<RewardShare> record(
        "RewardShare", {field<&RewardShare::address>("address"), field<&RewardShare::basis_points>("basis_points")});
    return record;
}

// The Stratum-era members are left out while they hold their defaults, so a
// header below the activation height keeps its twelve members.
const Record<HeartbeatHeader>& json_record(const HeartbeatHeader*) {
    using H = HeartbeatHeader;
    // Field order is part of the format, because a record can also be read as an array of its
    // values; a new member in the middle would shift those after it. The three members that may be
    // left out stand last. Their defaults are the values check_header_encoding demands below the
    // activation height.
    static const Record<H> record(
        "HeartbeatHeader",
        {field<&H::protocol_version>("protocol_version"), field<&H::network>("network"), field<&H::height>("height"),
         field<&H::parent>("parent", Presence::Optional), field<&H::timestamp>("timestamp"),
         field<&H::target>("target"), field<&H::nonce>("nonce"), field<&H::miner_public_key>("miner_public_key"),
         field<&H::tickets_root>("tickets_root"), field<&H::candidate_hash>("candidate_hash", Presence::Optional),
         field<&H::post_state_root>("post_state_root"), field<&H::payout_commitment>("payout_commitment"),
         field_omitted_when_default<&H::block_version>("block_version"),
         field_omitted_when_default<&H::extranonce>("extranonce"),
         field_omitted_when_default<&H::reward_split>("reward_split")});
    return record;
}

const Record<CandidateHeader>& json_record(const CandidateHeader*) {
    using C = CandidateHeader;
    // No member here is optional or left out at its default, unlike in the Heartbeat header.
    static const Record<C> record(
        "CandidateHeader",
        {field<&C::version>("version"), field<&C::lottery_heartbeat>("lottery_heartbeat"),
         field<&C::lottery_height>("lottery_height"), field<&C::parent_anchor>("parent_anchor"),
         field<&C::ticket_id>("ticket_id"), field<&C::slot>("slot"), field<&C::lottery_output>("lottery_output"),
         field<&C::transactions_root>("transactions_root"), field<&C::signature>("signature")});
    return record;
}

// Reading a sidecar does not compare its transactions with the header's root;
// check_sidecar_commitments does that.
const Record<Sidecar>& json_record(const Sidecar*) {
    static const Record<Sidecar> record(
        "Sidecar", {field<&Sidecar::header>("header"), field<&Sidecar::transactions>("transactions")});
    return record;
}

const Record<HeartbeatBlock>& json_record(const HeartbeatBlock*) {
    // A block may come without a sidecar. Whether that agrees with the header's candidate_hash is
    // decided in check_body_commitments, not while reading.
    static const Record<HeartbeatBlock> record(
        "HeartbeatBlock", {field<&HeartbeatBlock::header>("header"), field<&HeartbeatBlock::tickets>("tickets"),
                           field<&HeartbeatBlock::sidecar>("sidecar", Presence::Optional)});
    return record;
}

// The caller must have an object open on the writer. An empty list is not skipped, so the member
// name is written in that case too.
void write_candidates_member(json::Writer& w, const std::vector<Sidecar>& candidates) {
    w.key("candidates");
    json::write(w, candidates);
}

// These four members find their fields through the json_record overloads above, so a change of
// layout belongs there.
void HeartbeatHeader::serialize(std::string& out) const { json::append(out, *this); }
void CandidateHeader::serialize(std::string& out) const { json::append(out, *this); }
void Sidecar::serialize(std::string& out) const { json::append(out, *this); }
void HeartbeatBlock::serialize(std::string& out) const { json::append(out, *this); }

// The record is filled in a local value and returned only when the whole read succeeds; on failure
// the caller gets the reader's error and no half-filled record.
Result<HeartbeatHeader, json::Error> HeartbeatHeader::deserialize(json::Reader& r) {
    return deserialize_record<HeartbeatHeader>(r);
}
Result<CandidateHeader, json::Error> CandidateHeader::deserialize(json::Reader& r) {
    return deserialize_record<CandidateHeader>(r);
}
Result<Sidecar, json::Error> Sidecar::deserialize(json::Reader& r) { return deserialize_record<Sidecar>(r); }
Result<HeartbeatBlock, json::Error> HeartbeatBlock::deserialize(json::Reader& r) {
    return deserialize_record<HeartbeatBlock>(r);
}

}  // namespace ozra::consensus
