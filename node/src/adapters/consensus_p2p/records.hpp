#pragma once
// JSON descriptions of the envelope payloads. Lists are read whole but keep
// at most one element beyond their shape limit: the shape check refuses such
// a list either way, and a hostile line of tiny elements then costs no more
// than the line itself.

#include "adapters/consensus_p2p/envelope.hpp"
#include "json/record.hpp"

namespace ozra::adapters::consensus_p2p {

const json::Record<Hello>& json_record(const Hello*);
const json::Record<CompactBlock>& json_record(const CompactBlock*);
const json::Record<Inventory>& json_record(const Inventory*);
const json::Record<GetBlocks>& json_record(const GetBlocks*);
const json::Record<Blocks>& json_record(const Blocks*);
const json::Record<GetTransactions>& json_record(const GetTransactions*);
const json::Record<Transactions>& json_record(const Transactions*);
const json::Record<Tickets>& json_record(const Tickets*);
const json::Record<Candidates>& json_record(const Candidates*);

}  // namespace ozra::adapters::consensus_p2p
