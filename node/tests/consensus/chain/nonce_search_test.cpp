// The nonce search on synthetic headers with targets far easier than any the
// chain accepts, so that workers find blocks within a few hashes.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/sha256.hpp"
#include "consensus/nonce_search.hpp"
#include "support/network_select.hpp"
#include "consensus/network.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {
namespace {

// About one hash in sixteen meets this target.
Hash32 easy_target() {
    Hash32 t;
    t.fill(0xff);
    t[0] = 0x0f;
    return t;
}

HeartbeatHeader synthetic_header(std::uint64_t height) {
    HeartbeatHeader h;
    h.network = std::string(testnet_params().network_id);
    h.height = height;
    h.parent = Hash32{};
    (*h.parent)[0] = 0xab;
    h.timestamp = testnet_params().genesis_timestamp + 60 * height;
    h.target = easy_target();
    h.miner_public_key[5] = 7;
    if (height >= testnet_params().stratum_activation_height) h.block_version = STRATUM_BLOCK_VERSION;
    return h;
}

struct Search {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> counter{0};
    WorkerContext context(const HeartbeatHeader& header, std::uint64_t start, std::uint64_t step) {
        return WorkerContext{header, start, step, std::make_shared<std::atomic<bool>>(false), &stop, &counter, 0};
    }
};

class NonceSearch : public ::testing::Test {
protected:
    void SetUp() override { OZRA_SELECT_NETWORK(Network::Testnet); }
};

TEST_F(NonceSearch, BelowActivationWorkerTakesItsResidueClassAndCountsEveryHash) {
    Search search;
    WorkerContext ctx = search.context(synthetic_header(5), 2, 4);
    auto found = mine_nonce_worker(ctx);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->nonce % 4, 2u);
    EXPECT_LE(found->hash(), found->target);
    EXPECT_TRUE(ctx.found->load());
    // Every nonce of the class before the winner was tried and missed.
    HeartbeatHeader probe = *found;
    for (std::uint64_t n = 2; n < found->nonce; n += 4) {
        probe.nonce = n;
        EXPECT_GT(probe.hash(), probe.target) << "nonce " << n;
    }
    EXPECT_EQ(search.counter.load(), (found->nonce - 2) / 4 + 1);
}

TEST_F(NonceSearch, FromActivationStratumResultIsTheHeaderHash) {
    Search search;
    const std::uint64_t activation = testnet_params().stratum_activation_height;
    WorkerContext ctx = search.context(synthetic_header(activation), 2, 4);
    auto found = mine_nonce_worker(ctx);
    ASSERT_TRUE(found.has_value());
    // Worker 2 of 4 starts at extranonce 2; an easy target is met within it.
    EXPECT_EQ(found->extranonce, 2u);
    EXPECT_LE(found->hash(), found->target);
    EXPECT_EQ(search.counter.load(), found->nonce + 1);

    // The winning hash is the byte-reversed double SHA-256 of the 80 bytes.
    const auto layout = found->stratum_header();
    Hash32 reversed = sha256d(layout);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(found->hash(), reversed);
    // Every earlier nonce of that extranonce missed.
    HeartbeatHeader probe = *found;
    for (std::uint64_t n = 0; n < found->nonce; ++n) {
        probe.nonce = n;
        EXPECT_GT(probe.hash(), probe.target) << "nonce " << n;
    }
}

TEST_F(NonceSearch, RaisedFlagsEndWorkersBeforeTheirFirstHash) {
    for (std::uint64_t height : {std::uint64_t{5}, testnet_params().stratum_activation_height + 1}) {
        Search stopped;
        stopped.stop = true;
        WorkerContext a = stopped.context(synthetic_header(height), 0, 1);
        EXPECT_FALSE(mine_nonce_worker(a).has_value());
        EXPECT_EQ(stopped.counter.load(), 0u);

        Search beaten;
        WorkerContext b = beaten.context(synthetic_header(height), 0, 1);
        b.found->store(true);
        EXPECT_FALSE(mine_nonce_worker(b).has_value());
        EXPECT_EQ(beaten.counter.load(), 0u);
    }
}

TEST_F(NonceSearch, CounterReceivesBatchesOf1024AndTheRemainder) {
    // About one hash in 2^15 meets this target: the worker runs through
    // several batches of 1024 before it finds one.
    Search search;
    HeartbeatHeader h = synthetic_header(testnet_params().stratum_activation_height);
    h.target.fill(0xff);
    h.target[0] = 0x00;
    h.target[1] = 0x01;
    WorkerContext ctx = search.context(h, 0, 1);
    auto found = search_stratum(ctx);
    ASSERT_TRUE(found.has_value());
    const std::uint64_t hashes = found->nonce + 1;
    EXPECT_EQ(search.counter.load() + ctx.pending_hashes, hashes);
    EXPECT_EQ(search.counter.load(), hashes / 1024 * 1024);
    EXPECT_GT(hashes, 1024u);
}

// One 80-byte header of arbitrary bytes, searched nonce by nonce against
// targets built from its own hashes, so that the leading word alone, or only
// the words after it, decide whether a nonce meets the target.
class NonceSearchCandidates : public ::testing::Test {
protected:
    NonceSearchCandidates() {
        for (std::size_t i = 0; i < 80; ++i) header[i] = static_cast<std::uint8_t>(i * 29 + 7);
        Sha256::compress(midstate, header, 1);
    }

    // Byte-reversed double SHA-256 of the header with `nonce`, by OpenSSL.
    Hash32 hash_of(std::uint32_t nonce) {
        std::uint8_t bytes[80];
        std::memcpy(bytes, header, 80);
        for (int i = 0; i < 4; ++i) bytes[76 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        Hash32 first, second;
        SHA256(bytes, 80, first.data());
        SHA256(first.data(), first.size(), second.data());
        std::reverse(second.begin(), second.end());
        return second;
    }

    std::uint32_t first_meeting(const Hash32& target) {
        for (std::uint32_t n = 0;; ++n) {
            if (n == hashes.size()) hashes.push_back(hash_of(n));
            if (hashes[n] <= target) return n;
        }
    }

    std::optional<std::uint32_t> search(const Hash32& target, std::uint64_t& hashes) {
        Search s;
        WorkerContext ctx = s.context(HeartbeatHeader{}, 0, 1);
        std::uint8_t tail[16];
        std::memcpy(tail, header + 64, 16);
        auto found = search_nonces(ctx, midstate, tail, target);
        hashes = s.counter.load() + ctx.pending_hashes;
        return found;
    }

    std::uint8_t header[80];
    std::vector<Hash32> hashes;  // of nonces 0, 1, ..., as far as needed
    Sha256::Words midstate = Sha256::initial_words;
};

TEST_F(NonceSearchCandidates, LeadingWordAndLaterWordsDecide) {
    // The lowest hash of the first 4096 nonces; the targets below sit right
    // at it, so its nonce is decided by the part of the hash each one names.
    std::uint32_t best = 0;
    Hash32 lowest = hash_of(0);
    for (std::uint32_t n = 1; n < 4096; ++n) {
        if (const Hash32 h = hash_of(n); h < lowest) {
            lowest = h;
            best = n;
        }
    }
    const auto with_tail = [&](std::int64_t leading_delta, std::uint8_t fill) {
        Hash32 t;
        t.fill(fill);
        const auto leading = static_cast<std::uint32_t>(read_u32_be(lowest.data()) + leading_delta);
        for (int i = 0; i < 4; ++i) t[i] = static_cast<std::uint8_t>(leading >> (24 - 8 * i));
        return t;
    };
    Hash32 just_below = lowest;
    for (std::size_t i = 32; i-- > 0;) {
        if (just_below[i]-- != 0) break;
    }
    ASSERT_EQ(read_u32_be(just_below.data()), read_u32_be(lowest.data()));

    struct Case {
        const char* what;
        Hash32 target;
        bool best_meets;
    };
    for (const Case& c : {
             Case{"equal to the lowest hash", lowest, true},
             Case{"one below it: the last bit decides", just_below, false},
             Case{"same leading word, zeros after it", with_tail(0, 0x00), false},
             Case{"same leading word, ones after it", with_tail(0, 0xff), true},
             Case{"leading word one below, ones after it", with_tail(-1, 0xff), false},
             Case{"leading word one above, zeros after it", with_tail(1, 0x00), true},
         }) {
        const std::uint32_t expected = first_meeting(c.target);
        EXPECT_EQ(expected == best, c.best_meets) << c.what;
        std::uint64_t hashes = 0;
        EXPECT_EQ(search(c.target, hashes), std::optional<std::uint32_t>(expected)) << c.what;
        EXPECT_EQ(hashes, std::uint64_t{expected} + 1) << c.what;
    }
}

}  // namespace
}  // namespace ozra::consensus
