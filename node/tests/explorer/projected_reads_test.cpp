// The projected reads over a real ui.sqlite3 projected from the fixture chain.

#include <fstream>
#include <limits>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "app/explorer/projected_reads.hpp"
#include "app/runtime/runtime.hpp"
#include "base/hex.hpp"
#include "consensus/chain.hpp"
#include "consensus/hashing.hpp"
#include "support/chain_fixture.hpp"
#include "support/filled.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::explorer {
namespace {

namespace ui = adapters::consensus_ui_store;
namespace views = adapters::consensus_http::explorer_records;
using ozra::test::filled;

// Gives each test its own chain, a UI store opened from that chain in a temporary directory, and
// the miner's key as hex and as an address set. Members are destroyed in reverse order, so the
// store and the chain go before the runtime and the directory goes last.
class ProjectedReads : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& fixture = ozra::testing::chain_fixture();
        auto built = consensus::Chain::from_genesis();
        ASSERT_TRUE(built);
        // The blocks must be in the chain before the store is opened from it, because the tests
        // expect rows for them. A failed ASSERT ends SetUp, and the test body is then not run.
        for (const auto& block : fixture.main()) ASSERT_TRUE(built->submit(block, UINT64_MAX));
        chain_.emplace(std::move(built).value());
        auto store = ui::open_ui_store(dir_.path() / "ui.sqlite3", *chain_);
        ASSERT_TRUE(store) << store.error().chain();
        store_.emplace(*store);
        miner_key_ = hex(fixture.miner_public_key);
        miner_ = AddressSet{consensus::key_address(fixture.miner_public_key)};
    }

    // Drives a read to its end on the runtime and returns its result, which lets the test bodies
    // be plain functions rather than coroutines.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime_.block_on(std::move(task));
    }

    ozra::test::TempDir dir_;
    runtime::Runtime runtime_{1, 2};
    std::optional<consensus::Chain> chain_;
    std::optional<ConsensusUiStore> store_;
    std::string miner_key_;
    AddressSet miner_;
};

TEST_F(ProjectedReads, RewardsOfAProjectedBlockMatchTheLiveBreakdown) {
    for (const auto& block : ozra::testing::chain_fixture().main()) {
        // One block with a sidecar is enough: the test returns after comparing the first, and FAIL
        // is reached only when there is none.
        if (!block.sidecar) continue;
        const Hash32 hash = block.header.hash();
        auto answer = run(projected_rewards(*store_, hash));
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_TRUE(*answer);
        const consensus::ConsensusState& parent = chain_->retained_states().at(*block.header.parent);
        // The winning ticket is looked up in the parent's state, the same state the live detail is
        // built from. Its mining key gives the owner of the Ledger reward.
        const auto* winner = parent.tracked_tickets.find(block.sidecar->header.ticket_id);
        ASSERT_NE(winner, nullptr);
        auto detail = views::block_detail_view(block, &parent);
        ASSERT_TRUE(detail);
        auto live = reward_breakdown(*detail, block.header.parent, block.header.miner_public_key,
                                     hex(consensus::key_address(winner->mining_public_key)));
        ASSERT_TRUE(live);
        EXPECT_EQ(**answer, *live);
        return;
    }
    FAIL() << "the fixture carries no Ledger block";
}

TEST_F(ProjectedReads, RewardsOfAnUnknownOrDamagedBlock) {
    // An unknown hash is not an error: the outer result succeeds and the optional inside is empty.
    // A stored detail that cannot be read fails the outer result instead.
    auto unknown = run(projected_rewards(*store_, filled(0x42)));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);

    const Hash32 tip = chain_->tip_hash();
    {
        // The connection lives only in this scope, so the update is done and the connection gone
        // before the read starts. The new text is valid JSON, but with a number where a string
        // belongs.
        auto connection = store_->connect();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->execute("UPDATE consensus_ui_block_details SET detail_json = '{\"block_hash\":1}' "
                                        "WHERE block_hash = '" + hex(tip) + "'"));
    }
    auto damaged = run(projected_rewards(*store_, tip));
    ASSERT_FALSE(damaged);
    // rfind with position 0 returns 0 only for a match at the start, so this is a prefix test that
    // leaves the column number open.
    EXPECT_EQ(damaged.error().rfind("invalid type: integer `1`, expected a string at line 1 column ", 0), 0u)
        << damaged.error();
}

TEST_F(ProjectedReads, WalletPagesByBand) {
    // The top band holds every projected block: a reward entry for each block the miner mined.
    auto top = run(projected_wallet_page(*store_, miner_key_, std::nullopt, miner_));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->rewards.size(), 30u);
    EXPECT_EQ(top->input_values.size(), 31u);
    EXPECT_TRUE(top->rewards.contains(hex(chain_->tip_hash())));

    // Below height 10: the ten blocks 0..9 only.
    auto low = run(projected_wallet_page(*store_, miner_key_, 10, miner_));
    ASSERT_TRUE(low);
    EXPECT_EQ(low->input_values.size(), 10u);
    EXPECT_FALSE(low->rewards.contains(hex(chain_->tip_hash())));

    // No block lies below height 0. UINT64_MAX gives an empty page too: it does not act as "no
    // bound", which is what std::nullopt means.
    for (std::uint64_t before : {std::uint64_t{0}, UINT64_MAX}) {
        auto empty = run(projected_wallet_page(*store_, miner_key_, before, miner_));
        ASSERT_TRUE(empty) << before;
        EXPECT_EQ(*empty, ProjectedWalletPage{}) << before;
    }
}

TEST_F(ProjectedReads, AnUnreadableStoreEmptiesTheFirstPageAndRefusesLaterOnes) {
    const auto path = dir_.path() / "damaged.sqlite3";
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // before the read. They lack the SQLite header, so the file exists but is no database.
    std::ofstream(path) << std::string(4096, 'x');
    const ConsensusUiStore damaged(path);
    // With no bound the failure becomes an empty page, while the same store with a bound of 100
    // gives an error. The rewards read answers as it does for an unknown block.
    auto first = run(projected_wallet_page(damaged, miner_key_, std::nullopt, miner_));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ProjectedWalletPage{});
    EXPECT_FALSE(run(projected_wallet_page(damaged, miner_key_, 100, miner_)));
    auto rewards = run(projected_rewards(damaged, chain_->tip_hash()));
    ASSERT_TRUE(rewards);
    EXPECT_FALSE(*rewards);
}

TEST_F(ProjectedReads, StoreReadsHandBackRowsErrorsAndTaskFailures) {
    // The results are nested: the outer one tells whether the task ran, the next whether the store
    // could be read, and the optional whether a row was found.
    auto detail = run(read_block_detail(*store_, hex(filled(0x42))));
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ(**detail, std::nullopt);

    // The bound is exclusive and the highest row comes first: 5 gives heights 4 down to 0, well
    // under the limit of 200.
    auto rows = run(read_heartbeats(*store_, 5, 200));
    ASSERT_TRUE(rows && *rows);
    ASSERT_EQ((*rows)->size(), 5u);
    EXPECT_EQ((*rows)->front().height, 4u);

    auto missing = run(read_metrics(ConsensusUiStore(dir_.path() / "no-such-dir" / "ui.sqlite3"), std::nullopt));
    ASSERT_TRUE(missing);
    ASSERT_FALSE(*missing);
    EXPECT_EQ(missing->error().messages().front().rfind("opening UI database ", 0), 0u);

    // An exception inside the read ends up in the outer result with its what() text, whereas the
    // database that could not be opened above is reported by the inner one.
    auto thrown = run(read_store(*store_, [](const ConsensusUiStore&) -> Outcome<int> {
        throw std::runtime_error("the read broke");
    }));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "the read broke");
}

}  // namespace
}  // namespace ozra::app::explorer
