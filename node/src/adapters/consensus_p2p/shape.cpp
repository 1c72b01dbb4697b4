/*
 * Envelope::validate_shape() visits the payload and overload resolution picks the matching
 * shape_of, so an alternative of Payload without one does not compile. Most overloads only compare
 * a count with its limit. Hello is also compared with the selected chain's parameters, and
 * CompactBlock has its header, sidecar header and tickets checked against each other by hash. The
 * first failing test decides the message, and no check changes the payload.
 */
#include <string>

#include "adapters/consensus_p2p/envelope.hpp"
#include "consensus/hashing.hpp"
#include "consensus/network.hpp"

namespace ozra::adapters::consensus_p2p {

namespace {

// The message is a plain pointer, so nothing is built for it when the check passes.
Status check(bool passes, const char* message) {
    if (passes) return {};
    return fail(message);
}

Status shape_of(const Hello& hello) { return hello.validate(); }
Status shape_of(const CompactBlock& block) { return block.validate_shape(); }
Status shape_of(const Inventory& inv) {
    return check(inv.block_hashes.size() <= MAX_INVENTORY_HASHES, "inventory exceeds hash limit");
}
// An empty locator is refused because the answer starts from the first hash both sides share, and
// none could be found.
Status shape_of(const GetBlocks& request) {
    return check(!request.locator.empty() && request.locator.size() <= MAX_LOCATOR_HASHES && request.limit >= 1 &&
                     request.limit <= MAX_BLOCK_REQUEST,
                 "block request exceeds range limits");
}
Status shape_of(const Blocks& blocks) {
    return check(blocks.blocks.size() <= MAX_BLOCKS, "block response exceeds item limit");
}
Status shape_of(const GetTransactions& request) {
    return check(request.short_ids.size() <= MAX_SHORT_IDS, "missing-transaction request exceeds item limit");
}
Status shape_of(const Transactions& relay) {
    return check(relay.transactions.size() <= MAX_RELAY_TRANSACTIONS, "transaction relay exceeds item limit");
}
Status shape_of(const Tickets& relay) {
    return check(relay.tickets.size() <= MAX_RELAY_TICKETS, "ticket relay exceeds item limit");
}
Status shape_of(const Candidates& relay) {
    constexpr const char* message = "signed candidate relay exceeds limits";
    // The count is tested first, so that sizes are computed for at most 8 candidates.
    if (relay.candidates.size() > MAX_RELAY_CANDIDATES) return fail(message);
    for (const auto& candidate : relay.candidates)
        if (candidate.canonical_size() > MAX_CANDIDATE_BYTES) return fail(message);
    return {};
}

}  // namespace

Status Hello::validate() const {
    const auto& params = consensus::chain_params();
    // All three must match exactly; one message covers them and does not say which one differed.
    if (protocol_version != PROTOCOL_VERSION || network_id != params.network_id ||
        genesis_hash != params.genesis_hash) {
        return fail("peer does not speak the pinned " + std::string(params.network_id) + " protocol");
    }
    bool fits = known_peers.size() <= MAX_KNOWN_PEERS;
    // Peer addresses are measured in bytes and not parsed here; 128 bytes pass, 129 do not.
    for (const auto& peer : known_peers) fits = fits && peer.size() <= MAX_KNOWN_PEER_BYTES;
    return check(fits, "hello peer list exceeds limits");
}

Status CompactBlock::validate_shape() const {
    // The cheap count comes before the steps that hash.
    if (transaction_short_ids.size() > MAX_SHORT_IDS) {
        return fail("compact block contains too many transaction short IDs");
    }
    // The header commits to the sidecar header by hash, so both must be there and agree, or both
    // be absent. Without a sidecar header there can be no short ids either, as nothing would hold
    // their transactions.
    if (sidecar_header) {
        if (!header.candidate_hash || *header.candidate_hash != sidecar_header->hash()) {
            return fail("compact block candidate commitment does not match its sidecar header");
        }
    } else {
        if (header.candidate_hash) return fail("compact block candidate commitment does not match its sidecar header");
        if (!transaction_short_ids.empty()) return fail("compact block without a sidecar contains transaction IDs");
    }
    if (header.network != consensus::chain_params().network_id) {
        return fail("compact block belongs to another network");
    }
    std::uint64_t ticket_bytes = 0;
    for (const auto& ticket : tickets) {
        // Each ticket counts 4 bytes beyond its own size: four tickets of 4,092 bytes come to
        // exactly 16,384 and pass, and any further ticket fails. Testing inside the loop stops the
        // sum early and keeps an oversized list from being hashed below.
        ticket_bytes += ticket.canonical_size() + 4;
        if (ticket_bytes > MAX_COMPACT_TICKET_BYTES) return fail("compact block tickets exceed the Heartbeat block size");
    }
    // Ids are gathered in list order and compared even for an empty list, so a header cannot claim
    // tickets that were not sent.
    std::vector<Hash32> ids;
    ids.reserve(tickets.size());
    for (const auto& ticket : tickets) ids.push_back(ticket.id());
    if (consensus::merkle_root(ids) != header.tickets_root) {
        return fail("compact block tickets do not match the header's ticket root");
    }
    return {};
}

// Short ids depend on the block hash, so it is computed once, before the loop. A block without a
// sidecar leaves both the sidecar header and the ids empty, which is the pairing validate_shape()
// asks for.
CompactBlock CompactBlock::from_block(const consensus::HeartbeatBlock& block) {
    CompactBlock compact;
    compact.header = block.header;
    compact.tickets = block.tickets;
    if (block.sidecar) {
        compact.sidecar_header = block.sidecar->header;
        const Hash32 block_hash = block.header.hash();
        compact.transaction_short_ids.reserve(block.sidecar->transactions.size());
        for (const auto& tx : block.sidecar->transactions) {
            compact.transaction_short_ids.push_back(short_id(block_hash, consensus::transaction_id(tx)));
        }
    }
    return compact;
}

Status Envelope::validate_shape() const {
    return std::visit([](const auto& payload) { return shape_of(payload); }, payload);
}

// Hashing the block hash along with the transaction id gives one transaction a different short id
// in each block, so an id is only meaningful beside its block hash.
std::uint64_t short_id(const Hash32& block_hash, const Hash32& transaction_id) {
    std::array<std::uint8_t, 64> data;
    std::copy(block_hash.begin(), block_hash.end(), data.begin());
    std::copy(transaction_id.begin(), transaction_id.end(), data.begin() + 32);
    const Hash32 h = consensus::tagged_hash("OZRA-COMPACT-TXID-v1", ByteView(data.data(), data.size()));
    std::uint64_t id = 0;
    // Earlier bytes end up higher: if the first eight are six zeros, 1 and 2, the id is 1 * 256 +
    // 2 = 258.
    for (std::size_t i = 0; i < 8; ++i) id = id << 8 | h[i];
    return id;
}

}  // namespace ozra::adapters::consensus_p2p
