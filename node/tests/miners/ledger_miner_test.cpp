// The Ledger miner over a real node on the fixture chain with the fixture
// miner's wallet: the candidate for the wallet's winning ticket, and the
// automatic ticket with its record in mining.json.

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/consensus_network/consensus_relay.hpp"
#include "app/network_service/news_relay.hpp"
#include "app/runtime/watch.hpp"
#include "app/miners/ledger_miner.hpp"
#include "app/runtime/broadcast.hpp"
#include "app/runtime/runtime.hpp"
#include "consensus/hashing.hpp"
#include "miner_fixture.hpp"
#include "support/chain_fixture.hpp"
#include "node_tasks/stderr_lines.hpp"

namespace ozra::app::miners::test {
namespace {

using node_tasks::SharedNode;
using runtime::Runtime;
namespace rt_test = runtime::test;

class LedgerMinerTest : public ::testing::Test {
protected:
    void open(std::uint64_t height) { node_ = node_tasks::test::open_shared_node(dir_, cn::main_up_to(height)); }

    LedgerMiner miner() {
        LedgerMiner m;
        m.node = node_;
        m.wallet = [wallet = wallet_, file = dir_ / "wallet.json"] { return WalletAccess{wallet, file}; };
        m.switches = switches_;
        published_.follow(rt_, node_);
        m.random_seed = [] { return std::optional<Hash32>(Hash32{0x5e, 0xed}); };
        m.pass_pause = std::chrono::milliseconds(10);
        return m;
    }
    void automatic_ticket(const LedgerMiner& m) {
        rt_test::run_within(rt_, make_automatic_ticket(m, wallet_, dir_ / "mining.json", Hash32{0x5e, 0xed}));
    }
    std::size_t pending_of_wallet() {
        const Hash32 root = wallet_->root_key().public_key();
        return node_tasks::test::with_node(rt_, node_, [root](consensus_node::Node& n) {
            std::size_t count = 0;
            for (const auto& t : n.pending_tickets()) count += t.mining_public_key == root;
            return count;
        });
    }

    Runtime rt_{2};
    ozra::test::TempDir dir_;
    SharedNode node_;
    std::shared_ptr<const wallet_commands::Wallet> wallet_ = fixture_miner_wallet();
    // Heartbeat mining off with 3 workers, Ledger mining on.
    SharedMiningSwitches switches_ = [] {
        auto switches = std::make_shared<MiningSwitches>();
        switches->heartbeat_workers = 3;
        switches->ledger_enabled = true;
        return switches;
    }();
    std::shared_ptr<std::atomic<bool>> ledger_enabled_{switches_, &switches_->ledger_enabled};
    std::shared_ptr<std::atomic<std::uint64_t>> last_{switches_, &switches_->ledger_last_ticket_height};
    Published published_;
};

TEST_F(LedgerMinerTest, TheCandidateForTheWalletsWinnerIsTheFixtureBlocksSidecar) {
    const consensus::HeartbeatBlock& block = cn::fixture().main()[9];  // height 10
    ASSERT_TRUE(block.sidecar);
    ASSERT_EQ(block.sidecar->transactions.size(), 1u);
    open(9);
    // An empty mempool gives no candidate.
    EXPECT_TRUE(node_tasks::test::with_node(rt_, node_, [this](consensus_node::Node& n) {
                    return sign_winning_candidates(n, *wallet_);
                }).empty());

    const auto admitted = node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& n) {
        return n.submit_transaction(block.sidecar->transactions[0]);
    });
    ASSERT_TRUE(admitted) << admitted.error().chain();
    ledger_enabled_->store(false);
    runtime::TaskHandle task = rt_.spawn(run_ledger_miner(miner()));
    // Two passes at least: the candidate is admitted once and relayed once.
    node_tasks::test::await_condition(
        [&] { return !published_.candidates().empty(); }, "the relayed candidate");
    const bool in_pool = node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& n) {
        return n.has_pending_candidate(block.sidecar->header.hash());
    });
    EXPECT_TRUE(in_pool);
    task.abort();
    rt_test::join_within(rt_, task);
    const auto candidates_ = published_.candidates();
    ASSERT_EQ(candidates_.size(), 1u);
    ASSERT_EQ(candidates_[0].size(), 1u);
    EXPECT_EQ(candidates_[0][0].canonical(), block.sidecar->canonical());
    EXPECT_TRUE(published_.tickets().empty());  // switched off: no automatic ticket
}

TEST_F(LedgerMinerTest, TheCandidateGoesOutOnceThroughTheConsensusRelay) {
    using adapters::consensus_network::SharedEnvelope;
    using Sender = network_service::RelaySender;
    const consensus::HeartbeatBlock& block = cn::fixture().main()[9];  // height 10
    open(9);
    const auto admitted = node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& n) {
        return n.submit_transaction(block.sidecar->transactions[0]);
    });
    ASSERT_TRUE(admitted) << admitted.error().chain();
    ledger_enabled_->store(false);

    // Only the node's news relay holds a sender: once it has stopped the
    // subscriber reads everything that was published, then the end of the
    // channel.
    std::optional<network_service::RelayReceiver> subscriber;
    auto passes = std::make_shared<std::atomic<int>>(0);
    runtime::TaskHandle task;
    runtime::WatchSender<bool> relay_stop(false);
    runtime::TaskHandle relay;
    {
        Sender sender(adapters::consensus_network::relay_channel_capacity);
        subscriber.emplace(sender.subscribe());
        auto news = node_tasks::test::with_node(rt_, node_, [](consensus_node::Node& n) { return n.subscribe_news(); });
        relay = rt_.spawn(network_service::relay_news(std::move(news), sender, relay_stop.subscribe()));
        LedgerMiner m = miner();
        m.wallet = [wallet = wallet_, file = dir_ / "wallet.json", passes] {
            ++*passes;
            return WalletAccess{wallet, file};
        };
        task = rt_.spawn(run_ledger_miner(std::move(m)));
    }
    node_tasks::test::await_condition(
        [&] {
            return node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& n) {
                return n.has_pending_candidate(block.sidecar->header.hash());
            });
        },
        "the admitted candidate");
    // Three more passes find the candidate pending and relay nothing more.
    const int admitted_at = passes->load();
    node_tasks::test::await_condition([&] { return passes->load() >= admitted_at + 3; }, "three more passes");
    task.abort();
    rt_test::join_within(rt_, task);
    relay_stop.send(true);
    rt_test::join_within(rt_, relay);

    std::vector<SharedEnvelope> published;
    ASSERT_NO_FATAL_FAILURE(read_until_closed(rt_, *subscriber, published));
    ASSERT_EQ(published.size(), 1u);
    const auto* candidates = published[0]->get_if<adapters::consensus_p2p::Candidates>();
    ASSERT_NE(candidates, nullptr);
    ASSERT_EQ(candidates->candidates.size(), 1u);
    EXPECT_EQ(candidates->candidates[0].canonical(), block.sidecar->canonical());
}

TEST_F(LedgerMinerTest, AWinnerDueAtTheDeadlineGivesNoCandidate) {
    // The long fixture's unserved_winner branch leaves the miner's win at 31
    // unserved: one block later a signed candidate may still serve it, two
    // blocks later only the unsigned fallback may.
    const auto& lf = ozra::testing::long_chain_fixture();
    const auto gap = lf.branch("unserved_winner");
    ASSERT_EQ(gap.size(), 2u);
    for (std::size_t gap_blocks : {1u, 2u}) {
        std::vector<consensus::HeartbeatBlock> blocks(lf.main().begin(), lf.main().end());
        blocks.insert(blocks.end(), lf.side().begin(), lf.side().end());
        blocks.insert(blocks.end(), gap.begin(), gap.begin() + static_cast<std::ptrdiff_t>(gap_blocks));
        ozra::test::TempDir dir;
        node_ = node_tasks::test::open_shared_node(dir, blocks);
        const auto signed_candidates = node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& n) {
            EXPECT_EQ(n.tip_state().block_hash, gap[gap_blocks - 1].header.hash());
            const auto transfer = wallet_->submit_transaction(n, cn::address_of(cn::keys().recipient), 500'000, 1'000);
            EXPECT_TRUE(transfer) << transfer.error().chain();
            const auto winners = n.next_winners();
            EXPECT_TRUE(winners);
            EXPECT_EQ((*winners)->deadline_winner.has_value(), gap_blocks == 2);
            return sign_winning_candidates(n, *wallet_);
        });
        if (gap_blocks == 1) {
            ASSERT_FALSE(signed_candidates.empty());
            EXPECT_EQ(signed_candidates[0].header.lottery_height, 31u);
            EXPECT_FALSE(signed_candidates[0].transactions.empty());
        } else {
            EXPECT_TRUE(signed_candidates.empty());
        }
    }
}

TEST_F(LedgerMinerTest, TheAutomaticTicketIsRelayedRecordedAndThenWaits) {
    open(30);
    const LedgerMiner m = miner();
    automatic_ticket(m);
    EXPECT_EQ(last_->load(), 31u);
    const auto relayed = published_.tickets();
    ASSERT_EQ(relayed.size(), 1u);
    ASSERT_EQ(relayed[0].size(), 1u);
    EXPECT_EQ(relayed[0][0].mining_public_key, wallet_->root_key().public_key());
    EXPECT_EQ(relayed[0][0].duration, AUTOMATIC_TICKET_DURATION);
    EXPECT_EQ(ozra::test::read_file(dir_ / "mining.json"),
              R"({"enabled":false,"workers":3,"ledger_enabled":true,"last_ledger_ticket_height":30})");
    EXPECT_EQ(pending_of_wallet(), 1u);

    // Its own ticket is pending: nothing more, silently.
    automatic_ticket(m);
    EXPECT_EQ(published_.tickets().size(), 1u);
}

TEST_F(LedgerMinerTest, TheRecordFollowsAResetOfTheHeightBeforeTheSave) {
    open(30);
    LedgerMiner m = miner();
    // The Ledger switch route resets the height between the store and the
    // save.
    m.height_stored = [this] { last_->store(0); };
    automatic_ticket(m);
    EXPECT_EQ(ozra::test::read_file(dir_ / "mining.json"),
              R"({"enabled":false,"workers":3,"ledger_enabled":true,"last_ledger_ticket_height":null})");
}

TEST_F(LedgerMinerTest, AnAutomaticTicketIsBlockedForTenHeartbeats) {
    open(30);
    const LedgerMiner m = miner();
    last_->store(22);  // made at tip height 21: blocked below 31
    automatic_ticket(m);
    EXPECT_TRUE(published_.tickets().empty());
    last_->store(21);  // made at tip height 20: possible again at 30
    automatic_ticket(m);
    EXPECT_EQ(published_.tickets().size(), 1u);
}

TEST_F(LedgerMinerTest, AFailedSaveIsPrintedAndTheHeightStaysInMemory) {
    open(30);
    std::filesystem::create_directory(dir_ / "mining.json");
    node_tasks::test::StderrLines lines;
    automatic_ticket(miner());
    lines.stop();
    EXPECT_NE(lines.text().find("saving continuous Ledger mining state failed: "), std::string::npos) << lines.text();
    EXPECT_EQ(last_->load(), 31u);
    EXPECT_EQ(published_.tickets().size(), 1u);
}

// A ticket pool with one place, held by an operator ticket of the wallet for
// another mining key that pays far more per byte: the node refuses the
// automatic ticket. The wallet's change cursor ends where the sync puts it,
// whatever it was before the attempt, and the next transfer takes the change
// key it would have taken without the attempt.
TEST_F(LedgerMinerTest, ARefusedAutomaticTicketLeavesTheChangeCursorWhereTheSyncPutsIt) {
    consensus_node::PoolLimits one_ticket;
    one_ticket.max_tickets = 1;
    node_ = std::make_shared<node_tasks::NodeMutex>(open_fixture_node(dir_, 30, one_ticket));
    const auto change_address = [this](std::uint32_t index) {
        return wallet_commands::key_address(wallet_->child_key(wallet_commands::CHANGE_BRANCH, index));
    };
    node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& n) {
        const wallet_commands::TicketRequest other_key{cn::keys().recipient.public_key(), Hash32{0x0b}, 4'000'000, 20,
                                                       10'000};
        const auto bought = wallet_->submit_ticket(n, other_key);
        ASSERT_TRUE(bought) << bought.error().chain();
        // The main chain pays no change key, so this ticket's change took index 0.
        const auto pending = n.pending_tickets();
        ASSERT_EQ(pending.size(), 1u);
        ASSERT_TRUE(pending[0].change);
        EXPECT_EQ(pending[0].change->owner, change_address(0));
        // One competing key prices the automatic ticket at 1,250,000,000; the
        // wallet can pay more, so the ticket would carry change.
        const auto available = wallet_->maximum_consolidating_ticket_budget(n.tip_state(), n.reserved_inputs(), 1);
        ASSERT_TRUE(available);
        EXPECT_GT(*available, 1'250'000'001u);
    });
    // Left ahead of the chain, as an evicted transfer leaves it.
    wallet_->set_change_cursor(7);

    node_tasks::test::StderrLines lines;
    automatic_ticket(miner());
    lines.stop();
    EXPECT_EQ(lines.text(),
              "continuous Ledger ticket skipped: ticket mempool is full of tickets paying at least as much per byte\n");
    EXPECT_EQ(wallet_->change_cursor(), 1u);
    EXPECT_EQ(last_->load(), 0u);
    EXPECT_TRUE(published_.tickets().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "mining.json"));

    const std::vector<consensus::Output> paid = node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& n) {
        EXPECT_EQ(n.pending_tickets().size(), 1u);
        const auto sent = wallet_->submit_transaction(n, cn::address_of(cn::keys().recipient), 600'000, 10'000);
        if (!sent) {
            ADD_FAILURE() << sent.error().chain();
            return std::vector<consensus::Output>{};
        }
        for (const consensus::Transaction& tx : n.pending_transactions())
            if (consensus::transaction_id(tx) == sent->id) return tx.outputs;
        return std::vector<consensus::Output>{};
    });
    ASSERT_EQ(paid.size(), 2u);
    EXPECT_EQ(paid[1].owner, change_address(1));
}

TEST_F(LedgerMinerTest, AWalletThatCannotPayTheMinimumSkipsWithItsLine) {
    open(30);
    // A seed of its own: nothing on the fixture chain is spendable by it.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    wallet_ = std::make_shared<const wallet_commands::Wallet>(wallet_commands::SigningKey(wallet_commands::Seed(seed.data())));
    node_tasks::test::StderrLines lines;
    automatic_ticket(miner());
    lines.stop();
    EXPECT_EQ(lines.text(), "continuous Ledger ticket skipped: insufficient available balance\n");
    EXPECT_EQ(last_->load(), 0u);
    EXPECT_TRUE(published_.tickets().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "mining.json"));
}

TEST_F(LedgerMinerTest, WithoutAWalletTheLedgerSwitchIsCleared) {
    open(1);
    wallet_ = nullptr;
    runtime::TaskHandle task = rt_.spawn(run_ledger_miner(miner()));
    node_tasks::test::await_condition([&] { return !ledger_enabled_->load(); }, "the cleared switch");
    task.abort();
    rt_test::join_within(rt_, task);
}

}  // namespace
}  // namespace ozra::app::miners::test
