#pragma once
// The JSON form of the consensus records, the wire and storage form shared by
// the P2P layer, the chain store, the saved mempool and the signed-transaction
// submission. Hashes, ids and keys are arrays of 32 integers, signatures
// arrays of integers, records objects in field order (read also as arrays of
// their field values).
//
// Every record here works with the generic json::read / json::write (and so
// json::parse, json::to_json, lists and optional values), reading either
// straight from text or from a buffered json::Value:
//   json::Writer w(out); json::write(w, block);          // HeartbeatBlock::serialize
//   json::Reader r(text); json::read(r, block);          // HeartbeatBlock::deserialize
//   auto tx = json::parse<Transaction>(body);            // one document

#include <string>
#include <vector>

#include "consensus/types.hpp"
#include "json/record.hpp"

namespace ozra::consensus {

// Records described once, for both directions.
const json::Record<OutPoint>& json_record(const OutPoint*);
const json::Record<Output>& json_record(const Output*);
const json::Record<KeyRef>& json_record(const KeyRef*);
const json::Record<HtlcCondition>& json_record(const HtlcCondition*);
const json::Record<Transaction>& json_record(const Transaction*);
const json::Record<TicketInput>& json_record(const TicketInput*);
const json::Record<TicketTransaction>& json_record(const TicketTransaction*);
const json::Record<RewardShare>& json_record(const RewardShare*);
const json::Record<HeartbeatHeader>& json_record(const HeartbeatHeader*);
const json::Record<CandidateHeader>& json_record(const CandidateHeader*);
const json::Record<Sidecar>& json_record(const Sidecar*);
const json::Record<HeartbeatBlock>& json_record(const HeartbeatBlock*);

// The two enumerations: {"key": …} / {"htlc": …} and {"key": …} /
// {"htlc_claim": …} / {"htlc_refund": …}.
bool json_read(json::Reader& r, Condition& out);
void json_write(json::Writer& w, const Condition& in);
bool json_read(json::Reader& r, Witness& out);
void json_write(json::Writer& w, const Witness& in);

// An input is written in its key form ({previous_output, public_key,
// signature}) when its condition is a scheme-0 key and its witness a key
// signature, and in its condition form ({previous_output, condition,
// witness}) otherwise. It is read as either form; a value that is neither
// fails with "data did not match any variant of untagged enum InputJson".
bool json_read(json::Reader& r, Input& out);
void json_write(json::Writer& w, const Input& in);

// Members of an enclosing object under construction: a comma when it
// already holds a member, the name, a colon and the array of records.
void write_transactions_member(json::Writer& w, const std::vector<Transaction>& transactions);
void write_tickets_member(json::Writer& w, const std::vector<TicketTransaction>& tickets);
void write_candidates_member(json::Writer& w, const std::vector<Sidecar>& candidates);

// Backs the records' deserialize members.
template <class T>
Result<T, json::Error> deserialize_record(json::Reader& r) {
    T value;
    if (!json::read(r, value)) return Unexpected<json::Error>{r.error()};
    return value;
}

}  // namespace ozra::consensus
