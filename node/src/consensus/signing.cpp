/*
 * Builds the digests that signatures cover and checks signatures through a cache. For a
 * transaction or ticket, signing_digests hashes once everything its inputs share, and digest then
 * finishes a copy of that state for one input by adding its index. A candidate header uses the
 * same prefix with no spent values and no index. Both forms of verify_signature run the same
 * steps; the shorter one supplies the process-wide cache.
 */
#include "consensus/signing.hpp"

#include "consensus/checked.hpp"
#include "consensus/ed25519.hpp"
#include "consensus/hashing.hpp"

namespace ozra::consensus {
namespace {

constexpr std::size_t INDEX_BYTES = 4;

// Starts tagged_hash(tag, prefix | extra) where the prefix is the network id,
// genesis hash, body and spent values, and `extra_length` bytes follow later.
Sha256 start_signing_hash(std::string_view tag, const ChainParams& network, ByteView body,
                          std::span<const std::uint64_t> spent_values, std::size_t extra_length) {
    // The length is hashed ahead of the data, so it has to count the bytes that digest appends
    // later. With a 4-byte network id, a 100-byte body, two spent values and an index it is 4 + 4
    // + 32 + 100 + 16 + 4 = 160.
    const std::size_t prefix_length =
        4 + network.network_id.size() + 32 + body.size() + 8 * spent_values.size() + extra_length;
    Sha256 hasher;
    put_bytes_to_hasher(hasher, tag);
    hasher.update_u64(prefix_length);
    Bytes head;
    head.reserve(4 + network.network_id.size() + 32);
    put_u32(head, static_cast<std::uint32_t>(network.network_id.size()));
    put_raw(head, network.network_id);
    put_raw(head, network.genesis_hash);
    hasher.update(head).update(body);
    for (std::uint64_t value : spent_values) hasher.update_u64(value);
    return hasher;
}

}  // namespace

SigningDigests::SigningDigests(std::string_view tag, const ChainParams& network, ByteView body,
                               std::span<const std::uint64_t> spent_values)
    : state_(start_signing_hash(tag, network, body, spent_values, INDEX_BYTES)) {}

CResult<Hash32> SigningDigests::digest(std::size_t input_index) const {
    const std::uint32_t index = OZRA_TRY(checked_u32(input_index));
    const std::uint8_t bytes[INDEX_BYTES] = {static_cast<std::uint8_t>(index >> 24),
                                             static_cast<std::uint8_t>(index >> 16),
                                             static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    // Finishing a copy leaves state_ at the end of the shared prefix, so the digests can be taken
    // in any order.
    Sha256 copy = state_;
    return copy.update(bytes, sizeof bytes).finish();
}

CResult<SigningDigests> Transaction::signing_digests(std::span<const std::uint64_t> spent_values) const {
    if (spent_values.size() != inputs.size()) return invalid("transaction signing input does not match its inputs");
    const std::string_view tag = uses_legacy_layout() ? tags::TX_SIGN_LEGACY : tags::TX_SIGN;
    return SigningDigests(tag, chain_params(), canonical(false), spent_values);
}

CResult<SigningDigests> TicketTransaction::signing_digests(std::span<const std::uint64_t> spent_values) const {
    if (spent_values.size() != inputs.size()) return invalid("ticket signing input does not match its inputs");
    return SigningDigests(tags::TICKET_SIGN, chain_params(), canonical(false), spent_values);
}

Hash32 CandidateHeader::signing_digest() const {
    return start_signing_hash(tags::LEDGER_CANDIDATE_SIGN, chain_params(), canonical(false), {}, 0).finish();
}

CStatus verify_signature(SharedSignatureCache& cache, const Hash32& public_key, ByteView message,
                         ByteView signature) {
    // The key is made from all three parts, so the same signature over another message is looked
    // up separately. A failed check returns before the insert, so only successes are remembered.
    const Hash32 key = signature_cache_key(public_key, message, signature);
    if (cache.contains(key)) return {};
    OZRA_TRY(ed25519_verify(public_key, message, signature));
    cache.insert(key);
    return {};
}

CStatus verify_signature(const Hash32& public_key, ByteView message, ByteView signature) {
    return verify_signature(SIGNATURE_CACHE, public_key, message, signature);
}

}  // namespace ozra::consensus
