#pragma once
// Tagged SHA-256: every id, address, commitment and signing digest hashes a
// length-prefixed tag followed by length-prefixed data, so that values of
// different kinds can never collide. Also the Merkle root over 32-byte ids.

#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/sha256.hpp"

namespace ozra::consensus {

namespace tags {
inline constexpr std::string_view TX = "OZRA-TX-v1";
inline constexpr std::string_view TICKET = "OZRA-TICKET-v1";
inline constexpr std::string_view LEDGER_CANDIDATE = "OZRA-LEDGER-CANDIDATE-v2";
inline constexpr std::string_view ADDRESS = "OZRA-ADDRESS-v1";
inline constexpr std::string_view CONDITION = "OZRA-CONDITION-v1";
inline constexpr std::string_view MERKLE_LEAF = "OZRA-MERKLE-LEAF-v1";
inline constexpr std::string_view MERKLE_NODE = "OZRA-MERKLE-NODE-v1";
inline constexpr std::string_view MERKLE_EMPTY = "OZRA-MERKLE-EMPTY-v1";
inline constexpr std::string_view STATE = "OZRA-STATE-v1";
inline constexpr std::string_view PAYOUTS = "OZRA-PAYOUTS-v1";
inline constexpr std::string_view HEARTBEAT_PAYOUT = "OZRA-HEARTBEAT-PAYOUT-v1";
inline constexpr std::string_view LEDGER_SETTLEMENT = "OZRA-LEDGER-SETTLEMENT-v1";
inline constexpr std::string_view GENESIS_PAYOUT = "OZRA-GENESIS-PAYOUT-v1";
inline constexpr std::string_view HEARTBEAT = "OZRA-HEARTBEAT-v1";
inline constexpr std::string_view HEARTBEAT_WORK = "OZRA-HEARTBEAT-WORK-v1";
}  // namespace tags

// Feeds the u64 big-endian length of `data`, then `data`.
inline void put_bytes_to_hasher(Sha256& hasher, ByteView data) {
    hasher.update_u64(data.size());
    hasher.update(data);
}

inline void put_bytes_to_hasher(Sha256& hasher, std::string_view text) { put_bytes_to_hasher(hasher, as_bytes(text)); }

// SHA-256 of: u64 length of tag | tag | u64 length of data | data.
Hash32 tagged_hash(std::string_view tag, ByteView data);

// The address of an Ed25519 public key.
Hash32 key_address(const Hash32& public_key);

// Leaves and inner nodes are tagged apart; an odd level repeats its last value.
Hash32 merkle_root(std::span<const Hash32> ids);

}  // namespace ozra::consensus
