/*
 * A message lives as one alternative of Payload inside an Envelope, and the variant's index is its
 * kind everywhere: tag() uses it to pick the wire name, and the line decoder uses it to pick the
 * reader. The size limits are inclusive and are enforced by validate_shape(), which runs after
 * decoding, before encoding and again when the session handles an envelope. The JSON readers size
 * their lists from the same constants, so changing a limit here moves both the check and what a
 * reader keeps.
 */
#pragma once
// The P2P vocabulary: the nine kinds of envelope in catalogue order, the
// records they carry, their shape limits and the compact form of a block.
// Envelopes are plain values; copying one copies everything it holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::adapters::consensus_p2p {

// One line, its LF included.
inline constexpr std::size_t P2P_LINE_LIMIT = 8'388'608;
// Hello::validate() compares this for equality, so a peer announcing 2 or 4 is refused just as one
// on another network is.
inline constexpr std::uint16_t PROTOCOL_VERSION = 3;

inline constexpr std::size_t MAX_INVENTORY_HASHES = 256;
inline constexpr std::size_t MAX_LOCATOR_HASHES = 32;
// Typed like GetBlocks::limit, which it bounds; a request for 0 blocks is refused as well as one
// for 9.
inline constexpr std::uint16_t MAX_BLOCK_REQUEST = 8;
inline constexpr std::size_t MAX_BLOCKS = 8;
inline constexpr std::size_t MAX_SHORT_IDS = 32'768;
inline constexpr std::size_t MAX_RELAY_TRANSACTIONS = 1'024;
inline constexpr std::size_t MAX_RELAY_TICKETS = 256;
inline constexpr std::size_t MAX_RELAY_CANDIDATES = 8;
// Measured per candidate on canonical_size(), not on the length of its JSON.
inline constexpr std::uint64_t MAX_CANDIDATE_BYTES = 524'288;
inline constexpr std::size_t MAX_KNOWN_PEERS = 8;
inline constexpr std::size_t MAX_KNOWN_PEER_BYTES = 128;
// Covers the canonical size of all tickets together plus 4 bytes for each of them.
inline constexpr std::uint64_t MAX_COMPACT_TICKET_BYTES = 16'384;

struct Hello {
    std::uint16_t protocol_version = PROTOCOL_VERSION;
    std::string network_id;
    Hash32 genesis_hash{};
    std::uint64_t height = 0;
    Hash32 tip_hash{};
    std::optional<std::string> listen_addr;
    std::vector<std::string> known_peers;
    std::optional<std::uint64_t> node_nonce;

    // Against the network selected for this process.
    Status validate() const;
    Hello clone() const { return *this; }

    friend bool operator==(const Hello&, const Hello&) = default;
};

// A Heartbeat block with the sidecar's transactions replaced by short ids.
struct CompactBlock {
    consensus::HeartbeatHeader header;
    std::vector<consensus::TicketTransaction> tickets;
    // Present exactly when header.candidate_hash is; validate_shape() refuses one without the
    // other.
    std::optional<consensus::CandidateHeader> sidecar_header;
    // In the order of the sidecar's transactions, since the block is rebuilt by walking this list.
    std::vector<std::uint64_t> transaction_short_ids;

    static CompactBlock from_block(const consensus::HeartbeatBlock& block);
    Status validate_shape() const;
    CompactBlock clone() const { return *this; }

    friend bool operator==(const CompactBlock&, const CompactBlock&) = default;
};

struct Inventory {
    std::vector<Hash32> block_hashes;
    friend bool operator==(const Inventory&, const Inventory&) = default;
};

struct GetBlocks {
    std::vector<Hash32> locator;
    // The default of 0 is out of range, so a sender has to set it before the envelope will encode.
    std::uint16_t limit = 0;
    friend bool operator==(const GetBlocks&, const GetBlocks&) = default;
};

struct Blocks {
    std::vector<consensus::HeartbeatBlock> blocks;
    friend bool operator==(const Blocks&, const Blocks&) = default;
};

struct GetTransactions {
    Hash32 block_hash{};
    std::vector<std::uint64_t> short_ids;
    friend bool operator==(const GetTransactions&, const GetTransactions&) = default;
};

struct Transactions {
    std::vector<consensus::Transaction> transactions;
    friend bool operator==(const Transactions&, const Transactions&) = default;
};

struct Tickets {
    std::vector<consensus::TicketTransaction> tickets;
    friend bool operator==(const Tickets&, const Tickets&) = default;
};

struct Candidates {
    std::vector<consensus::Sidecar> candidates;
    friend bool operator==(const Candidates&, const Candidates&) = default;
};

// Alternatives in catalogue order: the index is the kind.
using Payload =
    std::variant<Hello, Inventory, GetBlocks, Blocks, CompactBlock, GetTransactions, Transactions, Tickets, Candidates>;

// Must stay in step with Payload: inserting or moving an alternative without its string here would
// label payloads with the wrong kind.
inline constexpr std::string_view ENVELOPE_TAGS[] = {"hello",            "inventory",    "get_blocks",
                                                     "blocks",           "compact_block", "get_transactions",
                                                     "transactions",     "tickets",      "candidates"};

struct Envelope {
    Payload payload;

    std::string_view tag() const { return ENVELOPE_TAGS[payload.index()]; }
    template <class T>
    const T* get_if() const {
        // Null when the payload is of another kind; otherwise the pointer lives as long as this
        // envelope keeps that alternative.
        return std::get_if<T>(&payload);
    }
    Status validate_shape() const;

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The first 8 bytes, big-endian, of tagged_hash("OZRA-COMPACT-TXID-v1",
// block hash ‖ transaction id).
std::uint64_t short_id(const Hash32& block_hash, const Hash32& transaction_id);

}  // namespace ozra::adapters::consensus_p2p
