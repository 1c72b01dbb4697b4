#pragma once
// One Stratum job: a block template for one payout address and everything a
// miner needs to rebuild its 80-byte header, with the same pieces kept in
// binary so that judging a share costs only the hashes of its coinbase and
// header.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/sha256.hpp"
#include "consensus/types.hpp"

namespace ozra::app::stratum_pool {

struct Job {
    consensus::HeartbeatBlock block;  // never changed once built
    std::string coinb1;               // hex, 81 bytes
    std::string coinb2;               // hex, 19 bytes
    std::string prevhash;             // hex, the parent's words reversed
    double difficulty = 0;            // block difficulty of the target
    std::uint32_t nbits = 0;
    std::uint32_t ntime = 0;

    // Takes over a template at or above the Stratum activation height.
    static Job from_template(consensus::HeartbeatBlock block);

    // The block hash of the template's header with these share fields:
    // extranonce1 << 32 | extranonce2, the block version after rolling, the
    // nonce; the same as HeartbeatHeader::hash of that header.
    Hash32 share_hash(std::uint64_t extranonce, std::uint32_t block_version, std::uint32_t nonce) const;
    // A copy of the template with these share fields.
    consensus::HeartbeatBlock block_with(std::uint64_t extranonce, std::uint32_t block_version,
                                         std::uint32_t nonce) const;

private:
    // SHA-256 state after the first 64 coinbase bytes, the remaining 17
    // bytes of the first part, and the second part.
    Sha256 coinbase_prefix_;
    std::array<std::uint8_t, 17> first_tail_{};
    std::array<std::uint8_t, 19> second_{};
    // The 80-byte header with version, Merkle root and nonce left to fill.
    std::array<std::uint8_t, 80> header_{};
};

using SharedJob = std::shared_ptr<const Job>;

}  // namespace ozra::app::stratum_pool
