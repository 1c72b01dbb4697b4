#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/consensus_node/node.hpp"
#include "consensus/chain.hpp"
#include "consensus/hashing.hpp"
#include "consensus/stored_blocks.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::app::consensus_node {
namespace {

using consensus::HeartbeatBlock;
using ozra::testing::NO_CLOCK;

// The active chain's rows, held in memory, counting the blocks read back.
struct CountingRows final : consensus::StoredBlocks {
    std::map<std::uint64_t, HeartbeatBlock> rows;
    std::size_t reads = 0;

    std::optional<HeartbeatBlock> stored_block(std::uint64_t height, const Hash32& hash) override {
        ++reads;
        const auto it = rows.find(height);
        if (it == rows.end() || it->second.header.hash() != hash) return std::nullopt;
        return it->second;
    }
};

// A chain store over CountingRows whose chain lets blocks go twelve below
// the tip: forks of the fixture's branches stay within that window, the
// blocks below it are read back.
class RowsStore {
public:
    explicit RowsStore(std::span<const HeartbeatBlock> blocks)
        : rows_(std::make_shared<CountingRows>()), blocks_(blocks) {}

    Outcome<std::optional<consensus::Chain>> load() const {
        consensus::Chain chain = OZRA_TRY(new_chain());
        for (const HeartbeatBlock& block : blocks_) {
            if (!chain.submit(block, NO_CLOCK)) return fail("fixture block refused");
        }
        OZRA_TRY(save(chain));
        return std::optional<consensus::Chain>(std::move(chain));
    }
    Outcome<consensus::Chain> new_chain() const {
        auto chain = consensus::Chain::from_genesis();
        if (!chain) return fail("no genesis");
        consensus::ChainLimits limits;
        limits.live_window = 16;
        chain->set_limits(limits);
        chain->set_stored_blocks(rows_);
        return std::move(*chain);
    }
    Status save(const consensus::Chain& chain) const {
        const auto entries = chain.canonical_entries_after(std::nullopt);
        for (const auto& [hash, entry] : entries) {
            if (entry->body) rows_->rows.insert_or_assign(entry->height, *entry->body);
        }
        rows_->rows.erase(rows_->rows.upper_bound(entries.back().second->height), rows_->rows.end());
        return {};
    }
    CountingRows& rows() const { return *rows_; }

private:
    std::shared_ptr<CountingRows> rows_;
    std::span<const HeartbeatBlock> blocks_;
};

// Every address a block names, written out apart from the node's index.
std::set<Hash32> named_by(const HeartbeatBlock& block) {
    std::set<Hash32> out{consensus::key_address(block.header.miner_public_key)};
    for (const auto& share : block.header.reward_split) out.insert(share.address);
    for (const auto& ticket : block.tickets) {
        out.insert(consensus::key_address(ticket.mining_public_key));
        if (ticket.change) out.insert(ticket.change->owner);
    }
    if (block.sidecar) {
        for (const auto& tx : block.sidecar->transactions)
            for (const auto& output : tx.outputs) out.insert(output.owner);
    }
    return out;
}

// A node whose chain lets old blocks go follows reorganisations to and fro:
// after each step it calls used exactly the addresses the fixture's blocks of
// the new active chain name (those first named on a branch it left are no
// longer used, those named on both stay), and it reads no block back for it,
// where rebuilding the set would read back every block below the window.
TEST(UsedAddresses, FollowReorganisationsWithoutReadingOldBlocksBack) {
    const auto& f = ozra::testing::long_chain_fixture();
    std::map<Hash32, const HeartbeatBlock*> by_hash;
    for (const HeartbeatBlock& block : f.blocks) by_hash.emplace(block.header.hash(), &block);
    const auto heavier = f.branch("heavier_shorter");
    const auto wallet = f.branch("wallet_activity");
    const auto unserved = f.branch("unserved_winner");
    const Hash32 side_miner = consensus::key_address(f.side_miner_public_key);

    struct Step {
        std::string name;
        std::span<const HeartbeatBlock> blocks;
        Hash32 tip;
    };
    const std::vector<Step> steps = {
        {"side branch, fork at 25", f.side(), f.side_tip},
        {"heavier shorter branch, fork at 19", heavier, heavier.back().header.hash()},
        {"back to the side branch, fork at 19", wallet.first(1), wallet.front().header.hash()},
        {"away from the fan-out, fork at 31", unserved, unserved.back().header.hash()},
        {"back to the fan-out, fork at 31", wallet.subspan(1, 2), wallet[2].header.hash()},
    };

    auto store = RowsStore(f.main());
    // Pools that take nothing: what leaves the chain does not come back as a
    // pending payment, which would count as used.
    PoolLimits no_pools;
    no_pools.max_transactions = 0;
    no_pools.max_tickets = 0;
    no_pools.max_candidates = 0;
    auto opened = BasicNode<RowsStore>::open(store, no_pools);
    ASSERT_TRUE(opened) << opened.error().chain();
    BasicNode<RowsStore> node = std::move(*opened);
    ASSERT_EQ(node.chain().indexed(f.main()[9].header.hash())->body, nullptr) << "height 10 was let go";

    std::set<Hash32> universe;
    for (const HeartbeatBlock& block : f.blocks) {
        if (block.header.height > 40) continue;
        const auto named = named_by(block);
        universe.insert(named.begin(), named.end());
    }
    // Addresses that the steps took out of the set and put into it.
    std::set<Hash32> previous, vanished, appeared;
    auto check = [&](const std::string& name) {
        std::set<Hash32> expected = named_by(*node.chain().block(f.genesis));
        for (Hash32 cursor = node.chain().tip_hash(); cursor != f.genesis;) {
            const HeartbeatBlock& block = *by_hash.at(cursor);
            const auto named = named_by(block);
            expected.insert(named.begin(), named.end());
            cursor = *block.header.parent;
        }
        ASSERT_TRUE(node.transaction_pool().empty() && node.ticket_pool().empty()) << name;
        const std::size_t before = store.rows().reads;
        for (const Hash32& address : universe)
            EXPECT_EQ(node.address_used(address), expected.contains(address)) << name << ": " << hex(address);
        EXPECT_EQ(store.rows().reads, before) << name;
        for (const Hash32& address : previous)
            if (!expected.contains(address)) vanished.insert(address);
        for (const Hash32& address : expected)
            if (!previous.empty() && !previous.contains(address)) appeared.insert(address);
        previous = std::move(expected);
    };
    check("main chain");
    EXPECT_FALSE(node.address_used(side_miner));

    for (const Step& step : steps) {
        const std::size_t reads = store.rows().reads;
        for (const HeartbeatBlock& block : step.blocks) {
            auto moved = node.submit_block(block, NO_CLOCK);
            ASSERT_TRUE(moved) << step.name << ": " << moved.error().chain();
        }
        ASSERT_EQ(node.chain().tip_hash(), step.tip) << step.name;
        check(step.name);
        // The forks lie within the window: no block was read back at all.
        EXPECT_EQ(store.rows().reads, reads) << step.name;
        // The side miner mines the side and the heavier branches.
        EXPECT_TRUE(node.address_used(side_miner)) << step.name;
    }
    // The fan-out at height 32 pays 1,000 receive keys and two change keys of
    // the fixture wallet, which no other block names.
    EXPECT_GE(vanished.size(), 1'002u);
    EXPECT_GE(appeared.size(), 1'002u);
}

}  // namespace
}  // namespace ozra::app::consensus_node
