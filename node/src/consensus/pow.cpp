/*
 * Blocks below the Stratum activation height use the canonical header hash; from that height on,
 * the header fields are recast as an 80-byte header in Bitcoin's layout. There the height and the
 * work commitment travel inside a one-transaction coinbase, whose double SHA-256 fills the Merkle
 * root field. The proof-of-work check compares the resulting hash with the full 32-byte target,
 * while the compact form only fills its field in the 80-byte header.
 */
#include "consensus/pow.hpp"

#include <algorithm>
#include <cstring>

#include "base/sha256.hpp"
#include "consensus/encoding.hpp"
#include "consensus/header_checks.hpp"
#include "consensus/network.hpp"

namespace ozra::consensus {
namespace {

void le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Input sequence, one output of value 0 whose script is a lone OP_RETURN,
// lock time 0.
constexpr std::array<std::uint8_t, 19> coinbase_second{0xff, 0xff, 0xff, 0xff, 0x01, 0, 0, 0, 0, 0,
                                                       0,    0,    0,    0x01, 0x6a, 0, 0, 0, 0};

}  // namespace

HeartbeatHeader::CoinbaseParts HeartbeatHeader::coinbase_parts() const {
    CoinbaseParts parts{};
    std::uint8_t* p = parts.first.data();
    le32(p, 1);         // transaction version
    p[4] = 0x01;        // one input
                        // 5..36: no previous transaction
    std::memset(p + 37, 0xff, 4);  // previous output index
    // 5 bytes for the height push, 33 for the commitment and 9 for the extranonce; changing a push
    // changes this length.
    p[41] = 0x2f;       // input script: 47 bytes
    p[42] = 0x04;       // push 4: the height
    le32(p + 43, static_cast<std::uint32_t>(height));
    p[47] = 0x20;       // push 32: the work commitment
    const Hash32 commitment = work_commitment();
    std::memcpy(p + 48, commitment.data(), 32);
    p[80] = 0x08;       // push 8: the extranonce, inserted between the parts
    parts.second = coinbase_second;
    return parts;
}

Hash32 coinbase_merkle_root(ByteView first, std::uint64_t extranonce, ByteView second) {
    Sha256 hasher;
    hasher.update(first);
    hasher.update_u64(extranonce);
    hasher.update(second);
    return Sha256::digest(hasher.finish());
}

std::array<std::uint8_t, 80> HeartbeatHeader::stratum_header() const {
    const CoinbaseParts parts = coinbase_parts();
    const Hash32 root = coinbase_merkle_root(parts.first, extranonce, parts.second);
    std::array<std::uint8_t, 80> out{};
    le32(out.data(), block_version);
    // From activation on, hash() returns a reversed digest, so this restores the digest's natural
    // order. Without a parent the 32 bytes stay zero.
    if (parent) std::reverse_copy(parent->begin(), parent->end(), out.begin() + 4);
    std::memcpy(out.data() + 36, root.data(), 32);
    le32(out.data() + 68, static_cast<std::uint32_t>(timestamp));
    le32(out.data() + 72, compact_target(target));
    le32(out.data() + 76, static_cast<std::uint32_t>(nonce));
    return out;
}

Hash32 HeartbeatHeader::hash() const {
    if (height < chain_params().stratum_activation_height) return canonical_header_hash(*this);
    Hash32 digest = sha256d(stratum_header());
    // Puts the most significant byte first, as the comparison with the target needs.
    std::reverse(digest.begin(), digest.end());
    return digest;
}

std::uint32_t compact_target(const Hash32& target) {
    std::size_t first = 0;
    while (first < 32 && target[first] == 0) ++first;
    if (first == 32) return 0;
    std::uint32_t size = static_cast<std::uint32_t>(32 - first);
    std::uint32_t mantissa = 0;
    for (std::size_t i = first; i < first + 3; ++i) mantissa = (mantissa << 8) | (i < 32 ? target[i] : 0);
    // The format keeps the mantissa's top bit for a sign, so a mantissa that sets it loses its
    // lowest byte and the size grows by one. Four zero bytes followed by ff ff 00 give 0xffff00
    // with size 28, then 0x00ffff with size 29: 0x1d00ffff.
    if (mantissa >= 0x800000) {
        mantissa >>= 8;
        size += 1;
    }
    return (size << 24) | mantissa;
}

CStatus check_proof_of_work(const HeartbeatHeader& header) {
    OZRA_TRY(check_header_encoding(header));
    // 32-byte arrays compare as big-endian numbers.
    if (header.target > POW_LIMIT) return invalid("proof of work does not meet target");
    if (header.hash() > header.target) return invalid("proof of work does not meet target");
    return {};
}

CResult<BigUint> block_work(const Hash32& target) {
    const BigUint t = BigUint::from_hash(target);
    if (t.is_zero()) return invalid("target out of range");
    const BigUint all_ones = BigUint::power_of_two(256) - BigUint(1);
    // Rounds up through floor((n - 1) / d) + 1, with n = 2^256: a target of 1 gives 2^255.
    return all_ones / (t + BigUint(1)) + BigUint(1);
}

}  // namespace ozra::consensus
