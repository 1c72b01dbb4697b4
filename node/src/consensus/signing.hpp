#pragma once
// Signing digests and the one Ed25519 check of the node. A digest binds a
// signature to the network (its id and genesis hash), to the unsigned record,
// to the values of every spent output and to the input's position.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "consensus/error.hpp"
#include "consensus/network.hpp"
#include "consensus/signature_cache.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

namespace tags {
// Transactions in the legacy layout (version 3, plain key inputs only).
inline constexpr std::string_view TX_SIGN_LEGACY = "OZRA-TX-SIGN-v1";
inline constexpr std::string_view TX_SIGN = "OZRA-TX-SIGN-v2";
inline constexpr std::string_view TICKET_SIGN = "OZRA-TICKET-SIGN-v1";
inline constexpr std::string_view LEDGER_CANDIDATE_SIGN = "OZRA-LEDGER-CANDIDATE-SIGN-v1";
}  // namespace tags

// The SHA-256 state after the prefix shared by all inputs of one record:
// network id, genesis hash, unsigned body and the spent values. Each digest
// continues a copy of it with the input's index, so one instance serves any
// number of inputs.
class SigningDigests {
public:
    SigningDigests(std::string_view tag, const ChainParams& network, ByteView body,
                   std::span<const std::uint64_t> spent_values);

    // tagged_hash(tag, prefix | u32 index); the arithmetic error when the
    // index does not fit 32 bits.
    CResult<Hash32> digest(std::size_t input_index) const;

private:
    Sha256 state_;
};

// The Ed25519 check with the process-wide cache: a triple that verified
// before succeeds at once. Failures in the order "invalid Ed25519 public
// key", "invalid Ed25519 signature length", "invalid Ed25519 signature".
CStatus verify_signature(const Hash32& public_key, ByteView message, ByteView signature);

// The same check against a given cache.
CStatus verify_signature(SharedSignatureCache& cache, const Hash32& public_key, ByteView message,
                         ByteView signature);

}  // namespace ozra::consensus
