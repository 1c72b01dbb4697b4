// The nonce search on synthetic headers with targets far easier than any the
// chain accepts, so that workers find blocks within a few hashes.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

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
    void SetUp() override { OZRA_SELECT_NETWORK_OR_SKIP(Network::Testnet); }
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

}  // namespace
}  // namespace ozra::consensus
