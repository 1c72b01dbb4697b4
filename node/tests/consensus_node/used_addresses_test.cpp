#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "app/consensus_node/node.hpp"
#include "consensus/chain.hpp"
#include "consensus/hashing.hpp"
#include "consensus/stored_blocks.hpp"
#include "adapters/sqlite/connection.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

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

// What the active chain of `chain` names, from the fixture's blocks.
std::set<Hash32> named_on_active_chain(const consensus::Chain& chain) {
    const auto& f = ozra::testing::long_chain_fixture();
    std::map<Hash32, const HeartbeatBlock*> by_hash;
    for (const HeartbeatBlock& block : f.blocks) by_hash.emplace(block.header.hash(), &block);
    std::set<Hash32> expected = named_by(*chain.block(f.genesis));
    for (Hash32 cursor = chain.tip_hash(); cursor != f.genesis;) {
        const HeartbeatBlock& block = *by_hash.at(cursor);
        const auto named = named_by(block);
        expected.insert(named.begin(), named.end());
        cursor = *block.header.parent;
    }
    return expected;
}

// Every address the fixture's blocks up to height 40 name.
std::set<Hash32> fixture_universe() {
    std::set<Hash32> universe;
    for (const HeartbeatBlock& block : ozra::testing::long_chain_fixture().blocks) {
        if (block.header.height > 40) continue;
        const auto named = named_by(block);
        universe.insert(named.begin(), named.end());
    }
    return universe;
}

// Pools that take nothing: what leaves the chain does not come back as a
// pending payment, which would count as used.
PoolLimits no_pools() {
    PoolLimits limits;
    limits.max_transactions = 0;
    limits.max_tickets = 0;
    limits.max_candidates = 0;
    return limits;
}

// A node whose chain lets old blocks go follows reorganisations to and fro:
// after each step it calls used exactly the addresses the fixture's blocks of
// the new active chain name (those first named on a branch it left are no
// longer used, those named on both stay), and it reads no block back for it,
// where rebuilding the set would read back every block below the window.
TEST(UsedAddresses, FollowReorganisationsWithoutReadingOldBlocksBack) {
    const auto& f = ozra::testing::long_chain_fixture();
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
    auto opened = BasicNode<RowsStore>::open(store, no_pools());
    ASSERT_TRUE(opened) << opened.error().chain();
    BasicNode<RowsStore> node = std::move(*opened);
    ASSERT_EQ(node.chain().indexed(f.main()[9].header.hash())->body, nullptr) << "height 10 was let go";

    const std::set<Hash32> universe = fixture_universe();
    // Addresses that the steps took out of the set and put into it.
    std::set<Hash32> previous, vanished, appeared;
    auto check = [&](const std::string& name) {
        std::set<Hash32> expected = named_on_active_chain(node.chain());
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

// The runs the real chain store keeps of the used addresses, for the chain
// the node holds.
adapters::consensus_store::StoredAddressRuns stored_runs(const std::filesystem::path& path, const NodeState& node) {
    const CanonicalHashes hashes = node.canonical_hashes();
    return adapters::consensus_store::ConsensusChainStore::open(path).value().read_address_runs(
        [&](std::uint64_t height, const Hash32& hash) { return height < hashes->size() && (*hashes)[height] == hash; });
}

// Over its real chain store, a node keeps its used addresses in the store and
// starts from them: an address planted in a run the store wrote is used
// after a restart, which shows the blocks were not read for it. Runs that no
// longer fit (a byte changed, a chain reorganised while the node was away)
// are left for the blocks, and written again. After every step and restart
// the node calls used exactly the addresses its active chain names.
TEST(UsedAddresses, AreKeptInTheChainStoreAndReadFromTheBlocksWhenTheRunsDoNotFit) {
    using adapters::consensus_store::AddressRun;
    using adapters::consensus_store::ConsensusChainStore;
    const auto& f = ozra::testing::long_chain_fixture();
    ozra::test::TempDir dir;
    const std::filesystem::path path = dir / "chain.sqlite3";
    {
        const ConsensusChainStore store = ConsensusChainStore::open(path).value();
        consensus::Chain chain = store.new_chain().value();
        for (const HeartbeatBlock& block : f.main()) ASSERT_TRUE(chain.submit(block, NO_CLOCK));
        ASSERT_TRUE(store.save(chain));
    }
    const std::set<Hash32> universe = fixture_universe();
    Hash32 planted{};
    planted.fill(0x5A);
    auto open = [&] {
        auto opened = Node::open(ConsensusChainStore::open(path).value(), no_pools());
        EXPECT_TRUE(opened) << opened.error().chain();
        return std::move(opened).value();
    };
    auto check = [&](Node& node, const std::string& name, bool planted_used) {
        const std::set<Hash32> expected = named_on_active_chain(node.chain());
        for (const Hash32& address : universe)
            EXPECT_EQ(node.address_used(address), expected.contains(address)) << name << ": " << hex(address);
        EXPECT_EQ(node.address_used(planted), planted_used) << name;
        // The store's runs end on the chain, a few blocks below the tip at most.
        const auto stored = stored_runs(path, node);
        ASSERT_FALSE(stored.runs.empty()) << name;
        EXPECT_LT(node.chain().tip().height - stored.runs.back().to_height, 64u) << name;
    };

    {
        Node node = open();
        check(node, "main chain, first start", false);
    }
    {
        // The runs as the node left them, and one more address at height 1.
        Node node = open();
        const ConsensusChainStore store = ConsensusChainStore::open(path).value();
        auto stored = stored_runs(path, node);
        stored.entries.push_back({planted, 1});
        const FirstUseIndex index = FirstUseIndex::from_entries(stored.entries).value();
        const AddressRun run{0, node.chain().tip().height, node.chain().tip_hash(), index.size()};
        ASSERT_TRUE(store.write_address_run(0, run, index));
    }
    {
        Node node = open();
        check(node, "restarted on the planted run", true);
    }
    {
        adapters::sqlite::Connection db = adapters::sqlite::Connection::open(path.string()).value();
        ASSERT_TRUE(db.execute("UPDATE consensus_chain_address_run_pieces SET bytes = x'00' || substr(bytes, 2) WHERE id = 0"));
    }
    {
        Node node = open();
        check(node, "restarted on a changed run", false);
    }

    // A restarted node holds its active chain alone: a step brings the
    // blocks of its branch from the fork up.
    struct Step {
        std::string name;
        std::vector<HeartbeatBlock> blocks;
        bool behind_the_node = false;  // saved by a chain of its own while the node is not running
    };
    auto blocks_of = [](std::initializer_list<std::span<const HeartbeatBlock>> parts) {
        std::vector<HeartbeatBlock> blocks;
        for (const auto& part : parts) blocks.insert(blocks.end(), part.begin(), part.end());
        return blocks;
    };
    const auto wallet = f.branch("wallet_activity");
    const std::vector<Step> steps = {
        {"side branch, fork at 25", blocks_of({f.side()})},
        {"heavier shorter branch, fork at 19", blocks_of({f.branch("heavier_shorter")})},
        {"back to the side branch, fork at 19", blocks_of({f.main().subspan(19, 6), f.side(), wallet.first(1)})},
        // The runs then end on a block the stored chain no longer holds.
        {"away from the fan-out behind the node, fork at 31", blocks_of({f.branch("unserved_winner")}), true},
        {"back to the fan-out, fork at 31", blocks_of({wallet.first(3)})},
    };
    for (const Step& step : steps) {
        if (step.behind_the_node) {
            const ConsensusChainStore store = ConsensusChainStore::open(path).value();
            consensus::Chain chain = store.load().value().value();
            for (const HeartbeatBlock& block : step.blocks) ASSERT_TRUE(chain.submit(block, NO_CLOCK)) << step.name;
            ASSERT_EQ(chain.tip_hash(), step.blocks.back().header.hash()) << step.name;
            ASSERT_TRUE(store.save(chain)) << step.name;
        } else {
            Node node = open();
            for (const HeartbeatBlock& block : step.blocks) {
                auto submitted = node.submit_block(block, NO_CLOCK);
                ASSERT_TRUE(submitted) << step.name << ": " << submitted.error().chain();
            }
            ASSERT_EQ(node.chain().tip_hash(), step.blocks.back().header.hash()) << step.name;
            check(node, step.name, false);
        }
        Node node = open();
        check(node, step.name + ", restarted", false);
    }
}

}  // namespace
}  // namespace ozra::app::consensus_node
