/*
 * Turns a block template into the texts a miner is sent and a partly hashed binary copy for
 * judging shares. `from_template` does once the work that does not depend on a share; `share_hash`
 * then adds a share's three fields to copies of that state, and `block_with` puts the same fields
 * into a full block.
 */
#include "app/stratum_pool/job.hpp"

#include <algorithm>
#include <cstring>

#include "app/pool_policy/pool_policy.hpp"
#include "base/hex.hpp"
#include "consensus/pow.hpp"

namespace ozra::app::stratum_pool {

namespace {

// Least significant byte first, whatever the machine's own order: 0x12345678 is stored as 78 56 34
// 12.
void le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

Job Job::from_template(consensus::HeartbeatBlock block) {
    Job job;
    const consensus::HeartbeatHeader& header = block.header;
    const auto parts = header.coinbase_parts();
    job.coinb1 = hex(parts.first);
    job.coinb2 = hex(parts.second);
    job.prevhash = pool_policy::prevhash_text(header.parent);
    job.nbits = consensus::compact_target(header.target);
    job.ntime = static_cast<std::uint32_t>(header.timestamp);
    job.difficulty = pool_policy::difficulty_of(header.target);

    job.coinbase_prefix_.update(parts.first.data(), 64);
    std::copy(parts.first.begin() + 64, parts.first.end(), job.first_tail_.begin());
    job.second_ = parts.second;
    const Hash32 parent = header.parent.value_or(Hash32{});
    std::reverse_copy(parent.begin(), parent.end(), job.header_.begin() + 4);
    le32(job.header_.data() + 68, job.ntime);
    le32(job.header_.data() + 72, job.nbits);
    // Moved last, because `header` refers into `block` and is read up to here.
    job.block = std::move(block);
    return job;
}

Hash32 Job::share_hash(std::uint64_t extranonce, std::uint32_t block_version, std::uint32_t nonce) const {
    // Working on a copy keeps the saved state for the next share. After its 64 bytes come 17 + 8 +
    // 19 more, 108 in all.
    Sha256 coinbase = coinbase_prefix_;
    coinbase.update(first_tail_.data(), first_tail_.size());
    coinbase.update_u64(extranonce);
    coinbase.update(second_.data(), second_.size());
    // The second SHA-256 pass. The coinbase hash serves as the Merkle root directly, with no
    // branch to fold in.
    const Hash32 root = Sha256::digest(coinbase.finish());
    std::array<std::uint8_t, 80> header = header_;
    le32(header.data(), block_version);
    std::memcpy(header.data() + 36, root.data(), 32);
    le32(header.data() + 76, nonce);
    Hash32 digest = sha256d(header);
    std::reverse(digest.begin(), digest.end());
    return digest;
}

consensus::HeartbeatBlock Job::block_with(std::uint64_t extranonce, std::uint32_t block_version,
                                          std::uint32_t nonce) const {
    consensus::HeartbeatBlock copy = block;
    copy.header.extranonce = extranonce;
    copy.header.block_version = block_version;
    copy.header.nonce = nonce;
    return copy;
}

}  // namespace ozra::app::stratum_pool
