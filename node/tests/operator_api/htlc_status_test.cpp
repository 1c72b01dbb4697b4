// The HTLC status: its JSON forms, the sliced walk over a synthetic chain
// (slices, restarts when the tip moves, the one-hold fallback, the window)
// and every status over a real node on the fixture chain.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "app/operator_api/htlc_status.hpp"
#include "app/runtime/runtime.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"
#include "node_tasks/task_fixture.hpp"
#include "runtime/bounded.hpp"
#include "support/filled.hpp"

namespace ozra::app::operator_api {
namespace {

using consensus::HeartbeatBlock;
using consensus::OutPoint;
using consensus::Witness;
namespace cn = consensus_node::test;

using ozra::test::filled;

// The JSON form and the start height are checked as plain functions; the rest drives
// scan_htlc_status, which reads a chain through an access object passed next to its mutex.
// HtlcSlicedScan keeps a synthetic chain, the outpoint looked for and the record of holds and
// restarts; build must run before scan, because the tip height comes from the number of blocks.
// LetGoAccess swaps part of the block reads for a separate store. HtlcStatusOnNode asks the same
// question of a real node, where the answer can also come from the pool or the unspent outputs.
TEST(HtlcStatusJson, EveryCaseInItsKeyOrder) {
    const Hash32 owner = filled(0xab), tx = filled(0x01), preimage = filled(0x5c);
    const std::string hex_ab = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "ab";
        return s;
    }();
    const std::string hex01 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "01";
        return s;
    }();
    const std::string hex5c = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "5c";
        return s;
    }();
    struct Case {
        HtlcStatus status;
        std::string json;
    };
    // The comparison is on the whole string, so key order counts as much as values. A refund or
    // key spend writes its preimage as null instead of leaving the key out, and a value or height
    // of 0 is still written as a number.
    const std::vector<Case> cases = {
        {HtlcUnspent{{owner, 7}}, R"({"status":"unspent","owner":")" + hex_ab + R"(","value":7})"},
        {HtlcLockPending{{owner, 0}}, R"({"status":"lock_pending","owner":")" + hex_ab + R"(","value":0})"},
        {HtlcPendingSpend{tx, Witness{Witness::HtlcClaim{preimage, {}}}},
         R"({"status":"pending","transaction_id":")" + hex01 + R"(","branch":"claim","preimage":")" + hex5c + R"("})"},
        {HtlcConfirmedSpend{Witness{Witness::HtlcRefund{}}, tx, 42},
         R"({"status":"spent","transaction_id":")" + hex01 +
             R"(","heartbeat_height":42,"branch":"refund","preimage":null})"},
        {HtlcConfirmedSpend{Witness{Witness::Key{}}, tx, 0},
         R"({"status":"spent","transaction_id":")" + hex01 + R"(","heartbeat_height":0,"branch":"key","preimage":null})"},
        {HtlcNotFound{}, R"({"status":"not_found"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(htlc_status_json(c.status), c.json);
}

TEST(HtlcScanStart, WindowAndFromHeight) {
    struct Case {
        std::uint64_t tip, from, start;
    };
    // The start is the larger of the requested height and the tip less 80,640, and never goes
    // below 0. Tip 80,641 gives 1, and tip 200,000 gives 119,360 unless the caller asks for the
    // later 150,000. A request above the tip is kept as it is: tip 100 from 101 stays 101.
    for (const Case& c : std::vector<Case>{{100, 0, 0},
                                           {80'639, 0, 0},
                                           {80'640, 0, 0},
                                           {80'641, 0, 1},
                                           {200'000, 0, 119'360},
                                           {200'000, 150'000, 150'000},
                                           {100, 101, 101}}) {
        EXPECT_EQ(htlc_scan_start(c.tip, c.from), c.start) << c.tip << " " << c.from;
    }
}

// Blocks by height, only some carrying a Ledger block, and a tip hash that
// tests change to stand for a new block.
struct SyntheticChain {
    std::vector<HeartbeatBlock> blocks;
    // Held apart from the blocks: changing it leaves heights and contents as they were, so a scan
    // that starts over walks the same blocks again.
    Hash32 tip{};
    // Counts how often the scan looked at the tip: once per hold.
    std::atomic<int> tip_reads{0};
    // When set, every look at the tip sees a new one.
    bool always_moving = false;
};

struct SyntheticAccess {
    // Takes the chain as non-const because a look counts itself. The change comes before the
    // return, so with always_moving two looks in a row never give the same hash.
    static Hash32 tip_hash(SyntheticChain& chain) {
        chain.tip_reads += 1;
        if (chain.always_moving) chain.tip[0] += 1;
        return chain.tip;
    }
    // Needs at least one block; on an empty vector the subtraction would wrap round to a huge
    // height.
    static std::uint64_t tip_height(const SyntheticChain& chain) { return chain.blocks.size() - 1; }
    // The pointer leads into the vector and holds only until that is resized. A height past the
    // tip makes at() throw, so a walk that leaves the chain fails the test.
    static const HeartbeatBlock* block_at(const SyntheticChain& chain, std::uint64_t height) {
        return &chain.blocks.at(height);
    }
    // Nothing outside the blocks ever answers here, so the result rests on the walk alone.
    static std::optional<HtlcStatus> outside_blocks(const SyntheticChain&, const OutPoint&) { return std::nullopt; }
};

class HtlcSlicedScan : public ::testing::Test {
public:
    // A spend_height of 0 means no spend at all, which is why the genesis test plants its own. Any
    // other value must be below length, since the block is reached by unchecked index.
    void build(std::size_t length, std::uint64_t spend_height) {
        auto guard = runtime::test::run_within(rt_, chain_.lock());
        guard->blocks.resize(length);
        for (std::size_t h = 0; h < length; ++h) guard->blocks[h].header.height = h;
        if (spend_height != 0) {
            consensus::Transaction tx;
            tx.inputs.push_back(consensus::Input{spent_, {}, Witness{Witness::HtlcClaim{filled(9), {}}}});
            // The id is taken before the transaction is moved into the sidecar; afterwards tx no
            // longer holds its inputs.
            spend_id_ = consensus::transaction_id(tx);
            consensus::Sidecar sidecar;
            sidecar.transactions.push_back(std::move(tx));
            guard->blocks[spend_height].sidecar = std::move(sidecar);
        }
        guard->tip = filled(0x77);
    }

    // Blocks the test until the scan ends and leaves its counts in record_, which a test clears
    // before it counts a second scan.
    HtlcStatus scan(std::uint64_t from_height, HtlcScanSettings settings = {}) {
        return runtime::test::run_within(
            rt_, scan_htlc_status(chain_, SyntheticAccess{}, spent_, from_height, settings, &record_));
    }

    runtime::Runtime rt_{2};
    runtime::Mutex<SyntheticChain> chain_;
    const OutPoint spent_{filled(0x33), 2};
    Hash32 spend_id_{};
    HtlcScanRecord record_;
};

TEST_F(HtlcSlicedScan, FindsTheSpendInSlicesOfAThousandBlocks) {
    // 5,001 blocks put the tip at height 5,000, and the walk goes down from there.
    build(5'001, 1'500);
    const HtlcStatus status = scan(0);
    ASSERT_TRUE(std::holds_alternative<HtlcConfirmedSpend>(status));
    EXPECT_EQ(std::get<HtlcConfirmedSpend>(status).height, 1'500u);
    EXPECT_EQ(std::get<HtlcConfirmedSpend>(status).transaction_id, spend_id_);
    // 5,000 .. 4,001, 4,000 .. 3,001, 3,000 .. 2,001, 2,000 .. 1,001 with the find: four holds.
    EXPECT_EQ(record_.holds, 4u);
    EXPECT_EQ(record_.restarts, 0u);
    EXPECT_FALSE(record_.one_hold);
}

TEST_F(HtlcSlicedScan, BelowTheScanStartIsNotFound) {
    build(3'001, 100);
    // The walk stops one block above the spend at 100, so the last slice is shorter than a
    // thousand blocks.
    EXPECT_TRUE(std::holds_alternative<HtlcNotFound>(scan(101)));
    // 3,000 .. 2,001, 2,000 .. 1,001, 1,000 .. 101.
    EXPECT_EQ(record_.holds, 3u);
    record_ = {};
    // The start height itself is walked: from 100 the spend at 100 is found, from 101 it was
    // missed.
    EXPECT_TRUE(std::holds_alternative<HtlcConfirmedSpend>(scan(100)));
    record_ = {};
    // A scan start above the tip walks nothing.
    EXPECT_TRUE(std::holds_alternative<HtlcNotFound>(scan(3'001)));
    // One hold is still needed, to learn that the tip at 3,000 lies below the start.
    EXPECT_EQ(record_.holds, 1u);
}

TEST_F(HtlcSlicedScan, TheGenesisBlockIsWalkedFromHeightZero) {
    build(2'500, 0);
    {
        auto guard = runtime::test::run_within(rt_, chain_.lock());
        consensus::Transaction tx;
        tx.inputs.push_back(consensus::Input{spent_, {}, Witness{Witness::Key{}}});
        // Height 0 is the last block of the last, short slice (499 .. 0). Heights are unsigned, so
        // a downward walk has to include 0 and stop there without wrapping.
        guard->blocks[0].sidecar = consensus::Sidecar{};
        guard->blocks[0].sidecar->transactions.push_back(std::move(tx));
    }
    const HtlcStatus status = scan(0);
    ASSERT_TRUE(std::holds_alternative<HtlcConfirmedSpend>(status));
    EXPECT_EQ(std::get<HtlcConfirmedSpend>(status).height, 0u);
}

TEST_F(HtlcSlicedScan, OthersGetTheMutexBetweenSlicesAndAMovedTipStartsOver) {
    // The spend sits near the bottom, so the first slice, 4,000 .. 3,001, cannot end the scan
    // before the competitor has had its turn.
    build(4'001, 10);
    // The scan and then a competitor queue behind this hold; the competitor
    // gets the mutex between the scan's first two slices and moves the tip.
    std::atomic<bool> moved{false};
    auto first_hold = runtime::test::run_within(rt_, chain_.lock());
    // The fixture is passed as a parameter, not captured: parameters live in the coroutine's
    // frame, while captures would go with the temporary lambda before the coroutine is done.
    runtime::TaskHandle scanning = rt_.spawn([](HtlcSlicedScan& self) -> boost::asio::awaitable<void> {
        const HtlcStatus status =
            co_await scan_htlc_status(self.chain_, SyntheticAccess{}, self.spent_, 0, {}, &self.record_);
        EXPECT_TRUE(std::holds_alternative<HtlcConfirmedSpend>(status));
    }(*this));
    // The competitor is spawned only once the scan is queued; otherwise the two could line up in
    // either order and the restart count would vary.
    runtime::test::await_condition([&] { return chain_.waiting() == 1; }, "the scan waiting");
    runtime::TaskHandle moving = rt_.spawn([](runtime::Mutex<SyntheticChain>& chain, std::atomic<bool>& flag)
                                               -> boost::asio::awaitable<void> {
        auto guard = co_await chain.lock();
        guard->tip = filled(0x78);
        flag = true;
    }(chain_, moved));
    runtime::test::await_condition([&] { return chain_.waiting() == 2; }, "the competitor waiting");
    first_hold.unlock();
    runtime::test::join_within(rt_, moving);
    runtime::test::join_within(rt_, scanning);
    EXPECT_TRUE(moved.load());
    // The first slice saw the old tip and the second hold saw the new one, hence one restart. The
    // tip then stays put and the second walk runs to the spend in slices.
    EXPECT_EQ(record_.restarts, 1u);
    EXPECT_FALSE(record_.one_hold);
}

TEST_F(HtlcSlicedScan, ATipThatKeepsMovingEndsInOneHold) {
    build(4'001, 10);
    // The guard is a temporary that ends with this statement, so the mutex is free again when the
    // scan asks for it.
    runtime::test::run_within(rt_, chain_.lock())->always_moving = true;
    const HtlcStatus status = scan(0);
    ASSERT_TRUE(std::holds_alternative<HtlcConfirmedSpend>(status));
    EXPECT_EQ(std::get<HtlcConfirmedSpend>(status).height, 10u);
    // Each second hold sees another tip, and the spend at height 10 is out of the first slice's
    // reach. After three restarts the scan does the whole walk in one hold, where no tip change
    // can come between slices.
    EXPECT_EQ(record_.restarts, 3u);
    EXPECT_TRUE(record_.one_hold);
}

// The store of a synthetic chain that let go of its blocks below a height:
// it serves them and counts the reads made while someone held the mutex.
struct LetGoRows final : consensus::StoredBlocks {
    explicit LetGoRows(runtime::Mutex<SyntheticChain>& c) : chain(c) {}
    runtime::Mutex<SyntheticChain>& chain;
    // The store's own copy, so serving a block needs no access to the chain.
    std::vector<HeartbeatBlock> blocks;
    std::atomic<int> reads{0};
    std::atomic<int> reads_under_hold{0};

    std::optional<HeartbeatBlock> stored_block(std::uint64_t height, const Hash32& hash) override {
        reads += 1;
        // A failed try_lock means the mutex is held at this moment. A lock that succeeds is
        // dropped again at the end of the condition, so the probe does not keep the scan out.
        if (!chain.try_lock()) reads_under_hold += 1;
        // The height alone is not enough: the hash must match too, and a height past the end is
        // answered like a block that is not stored.
        if (height >= blocks.size() || blocks[height].header.hash() != hash) return std::nullopt;
        return blocks[height];
    }
};

// Tip and outside lookups come from the base; block_at hides the base version without being
// virtual, so the scan must get this object by its own type.
struct LetGoAccess : SyntheticAccess {
    std::shared_ptr<LetGoRows> rows;
    // Heights under this count as let go; 0 lets go of none. The synthetic chain keeps all its
    // blocks, and only this access treats them as gone.
    std::uint64_t below = 0;

    consensus::BlockPlace place(const SyntheticChain& chain, std::uint64_t height) const {
        return consensus::BlockPlace{chain.blocks.at(height).header.hash(), height, nullptr};
    }
    // Under the hold a let-go block is read back there and then.
    consensus::BlockRef block_at(const SyntheticChain& chain, std::uint64_t height) const {
        if (height < below) return consensus::read_placed(rows.get(), place(chain, height));
        // Returns a copy with its own lifetime, unlike the base's pointer into the chain.
        return std::make_shared<const HeartbeatBlock>(chain.blocks.at(height));
    }
    // Names the let-go part of a slice, both ends included, in rising order. With below at 1,500,
    // the slice 2,000 .. 1,001 gives 1,001 .. 1,499, and 3,000 .. 2,001 gives nothing. The rows
    // travel along with the places, so the blocks can be read after the mutex is released.
    node_tasks::PlacedBlocks let_go(const SyntheticChain& chain, std::uint64_t high, std::uint64_t low) const {
        node_tasks::PlacedBlocks placed{{}, rows};
        for (std::uint64_t h = low; h <= high && h < below; ++h) placed.places.push_back(place(chain, h));
        return placed;
    }
};

// Blocks the chain let go are named under the mutex and read back without
// it, slice by slice; after a tip that kept moving, the one hold still finds
// the spend, reading what it needs there.
TEST_F(HtlcSlicedScan, BlocksLetGoAreReadBackWithoutTheMutex) {
    for (const bool moving : {false, true}) {
        record_ = {};
        build(3'001, 300);
        auto rows = std::make_shared<LetGoRows>(chain_);
        // Copied after build, so that the stored headers hash to what the access names.
        rows->blocks = runtime::test::run_within(rt_, chain_.lock())->blocks;
        runtime::test::run_within(rt_, chain_.lock())->always_moving = moving;
        // The spend at 300 lies under 1,500, so only a read from the store can find it.
        const LetGoAccess access{{}, rows, 1'500};
        const HtlcStatus status =
            runtime::test::run_within(rt_, scan_htlc_status(chain_, access, spent_, 0, {}, &record_));
        ASSERT_TRUE(std::holds_alternative<HtlcConfirmedSpend>(status)) << "moving " << moving;
        EXPECT_EQ(std::get<HtlcConfirmedSpend>(status).height, 300u) << "moving " << moving;
        EXPECT_EQ(std::get<HtlcConfirmedSpend>(status).transaction_id, spend_id_) << "moving " << moving;
        EXPECT_EQ(record_.one_hold, moving);
        EXPECT_GT(rows->reads.load(), 0);
        // Checked only for a still tip: the one hold reads let-go blocks under the mutex by
        // design.
        if (!moving) {
            EXPECT_EQ(rows->reads_under_hold.load(), 0);
        }
    }
}

// Over the node on the fixture chain: every status the node can hold.
class HtlcStatusOnNode : public ::testing::Test {
protected:
    HtlcStatus status(const OutPoint& outpoint, std::uint64_t from_height = 0) {
        return runtime::test::run_within(rt_, scan_htlc_status(*node_, NodeHtlcAccess{}, outpoint, from_height));
    }

    // Declared first and so destroyed last: the directory outlives the node opened in it.
    ozra::test::TempDir dir_;
    runtime::Runtime rt_{2};
    node_tasks::SharedNode node_ = node_tasks::test::open_shared_node(dir_, cn::main_up_to(30));
};

TEST_F(HtlcStatusOnNode, ConfirmedUnspentPendingLockPendingAndNotFound) {
    // The fixture's list starts at height 1, so index 29 is the block at height 30, the node's
    // tip.
    const consensus::Transaction& confirmed = cn::fixture().main()[29].sidecar->transactions.at(0);
    const OutPoint spent_input = confirmed.inputs.at(0).previous_output;
    const HtlcStatus spent = status(spent_input);
    ASSERT_TRUE(std::holds_alternative<HtlcConfirmedSpend>(spent));
    EXPECT_EQ(std::get<HtlcConfirmedSpend>(spent).height, 30u);
    EXPECT_EQ(std::get<HtlcConfirmedSpend>(spent).transaction_id, consensus::transaction_id(confirmed));
    EXPECT_EQ(std::get<HtlcConfirmedSpend>(spent).witness.kind(), 0);
    // The same spend is out of sight when the scan starts at 31, above the tip.
    EXPECT_TRUE(std::holds_alternative<HtlcNotFound>(status(spent_input, 31)));

    const auto funds = node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& node) {
        return cn::outputs_of(node.tip_state(), cn::address_of(cn::keys().miner)).at(0);
    });
    const HtlcStatus unspent = status(funds.first);
    ASSERT_TRUE(std::holds_alternative<HtlcUnspent>(unspent));
    EXPECT_EQ(std::get<HtlcUnspent>(unspent).output, funds.second);

    const consensus::Transaction pay = cn::transfer(cn::keys().miner, funds.first, funds.second.value,
                                                    cn::address_of(cn::keys().recipient), 600'000, 3'000);
    // The transfer reaches the pool but no block, so the tip state still lists the output it
    // spends as unspent.
    ASSERT_TRUE(node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& node) {
        return node.submit_transaction(pay).has_value();
    }));
    // The pending spend comes before the output being unspent at the tip.
    const HtlcStatus pending = status(funds.first);
    ASSERT_TRUE(std::holds_alternative<HtlcPendingSpend>(pending));
    EXPECT_EQ(std::get<HtlcPendingSpend>(pending).transaction_id, consensus::transaction_id(pay));

    const Hash32 pay_id = consensus::transaction_id(pay);
    // The output exists only in the pool. It belongs to a plain transfer, so lock_pending says
    // that the creating transaction is unconfirmed, not that the output carries an HTLC condition.
    const HtlcStatus lock = status(OutPoint{pay_id, 0});
    ASSERT_TRUE(std::holds_alternative<HtlcLockPending>(lock));
    EXPECT_EQ(std::get<HtlcLockPending>(lock).output, pay.outputs.at(0));
    // The transaction is known but has no output 9, which reads the same as an unknown outpoint.
    EXPECT_TRUE(std::holds_alternative<HtlcNotFound>(status(OutPoint{pay_id, 9})));
}

}  // namespace
}  // namespace ozra::app::operator_api
