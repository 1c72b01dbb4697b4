#pragma once
// The node-free pieces of blocks-first synchronisation and compact block
// completion: the locator, the block batch cut to one line, the merge of
// transaction sources and the batches of relayed transactions.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/consensus_p2p/envelope.hpp"
#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::adapters::consensus_peer {

using consensus_p2p::Envelope;

inline constexpr std::uint16_t BLOCK_REQUEST_LIMIT = 8;

// The locator of a chain whose canonical hashes by height are `canonical`
// (genesis first, at least one entry): the tip and the 9 blocks below it,
// then ever sparser, at most 31 computed, the genesis hash last; the sync
// target leads when set.
std::vector<Hash32> build_locator(std::span<const Hash32> canonical, const std::optional<Hash32>& sync_target);

// The locator of the chain `canonical` followed by the blocks `extension`
// (their hashes in height order), without copying the chain.
std::vector<Hash32> build_locator(std::span<const Hash32> canonical, std::span<const Hash32> extension,
                                  const std::optional<Hash32>& sync_target);

// A Blocks envelope holding the leading blocks whose line fits the wire limit,
// measured block by block.
Outcome<Envelope> block_batch(std::vector<consensus::HeartbeatBlock> blocks);

// The line of block_batch's envelope, byte for byte, with each block encoded
// once: the measuring pass already holds the text that goes on the wire.
Outcome<std::string> block_batch_line(std::span<const consensus::HeartbeatBlock> blocks);

// Every id once, ordered by id.
std::map<Hash32, consensus::Transaction> merge_transactions(std::vector<consensus::Transaction> first,
                                                            std::vector<consensus::Transaction> second);

// Transactions envelopes of at most 1,024 transactions each, in order.
std::vector<Envelope> transaction_batches(std::vector<consensus::Transaction> transactions);

}  // namespace ozra::adapters::consensus_peer
