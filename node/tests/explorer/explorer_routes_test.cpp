// The explorer's read routes behind the real operator router on a loopback
// listener, over the node of the committed fixture chain and ui.sqlite3
// projected from it, with the fixture miner's wallet.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/explorer/handlers.hpp"
#include "app/explorer/status_view.hpp"
#include "app/http_api/p2p_settings_view.hpp"
#include "app/operator_api/routes.hpp"
#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "json/json.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus/tickets.hpp"
#include "consensus/transition_payouts.hpp"
#include "consensus_node/node_fixture.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

namespace cn = app::consensus_node::test;
namespace explorer = app::explorer;
using app::wallet_commands::WalletRecord;

// Height 0 asks for the whole fixture chain, whose tip is at height 30; the store test passes 25
// to start with a shorter one.
HttpHarnessOptions explorer_options(bool unlocked = true, std::uint64_t height = 0) {
    HttpHarnessOptions options;
    options.wallet_unlocked = unlocked;
    options.chain_height = height;
    options.operator_routes = [](app::http_api::OperatorRoutes& routes) {
        // The pending test posts a transfer and a ticket, so the management routes are needed
        // beside the explorer's read routes.
        app::operator_api::add_management_routes(routes);
        explorer::register_explorer_routes(routes);
    };
    options.public_routes = [](app::http_api::PublicRouter&) {};
    return options;
}

// Adds quotes without escaping anything, so it suits hex text but not text that may hold quotes or
// backslashes.
std::string q(const std::string& text) { return "\"" + text + "\""; }
std::string n(std::uint64_t value) { return std::to_string(value); }

// The wallet's figures worked out from the tip state by scanning every output.
struct WalletFigures {
    std::uint64_t balance = 0;
    std::uint64_t utxos = 0;
    // The single values are kept because the transfer limit is worked out from the largest of
    // them, which the balance alone cannot give.
    std::vector<std::uint64_t> values;
};

WalletFigures wallet_figures(const consensus::ConsensusState& tip, const std::set<Hash32>& owned) {
    WalletFigures out;
    for (const auto& [outpoint, output] : tip.utxos) {
        // Ownership is decided by address against the whole set, so outputs paid to any of the
        // wallet's addresses count, not only those of its mining key.
        if (!owned.contains(output.owner)) continue;
        out.balance += output.value;
        ++out.utxos;
        out.values.push_back(output.value);
    }
    return out;
}

// The expected body is put together from pieces so that the three wallet states share all the text
// that must not change between them. The pieces head and switches end on an open key, whose value
// is filled in for each state.
TEST(ExplorerRoutes, StatusByteForByteWithTheWalletAbsentLockedAndUnlocked) {
    HttpHarness harness(explorer_options());
    const auto& fixture = cn::fixture();
    const auto wallet = harness.state().wallet_state->unlocked();
    ASSERT_TRUE(wallet);
    consensus::ConsensusState tip;
    {
        // The tip is copied and the lock given up at the end of this scope, before the requests
        // below, which need the node themselves.
        auto node = harness.runtime().block_on(harness.state().node->lock());
        tip = node->tip_state();
    }
    const WalletFigures figures = wallet_figures(tip, wallet->owned_addresses());
    // Without any owned output the balance, the counts and the limit would all be zero and the
    // comparison would prove little.
    ASSERT_GT(figures.utxos, 0u);

    std::uint64_t weight = 0;
    std::uint64_t wallet_weight = 0;
    for (const auto& [id, t] : tip.tracked_tickets) {
        // Tickets of the fixture are long past their first active height or not yet there.
        const std::uint64_t next = tip.height + 1;
        // The order of the two tests matters. The subtraction is unsigned and runs only once next
        // is known to have reached the first active height. The second test also drops a duration
        // of 0, which the division below could not take.
        if (next < t.start_height + 6 || next - (t.start_height + 6) >= t.duration) continue;
        const std::uint64_t age = next - (t.start_height + 6);
        // The remainder of the budget is spread one unit each over the earliest slots: a budget of
        // 10 over 3 gives 4, 3 and 3.
        const std::uint64_t slot = t.budget / t.duration + (age < t.budget % t.duration ? 1 : 0);
        weight += slot;
        if (t.mining_public_key == fixture.miner_public_key) wallet_weight += slot;
    }
    const std::string head = "{\"app_version\":\"0.6.38\",\"network\":\"ozra-testnet\",\"network_name\":\"ozra-testnet\","
                             "\"node_instance_id\":\"0123456789abcdef0123456789abcdef\",\"heartbeat_height\":30,"
                             "\"tip_hash\":" + q(hex(fixture.main_tip)) + ",\"ledger_blocks\":" + n(tip.ledger_blocks) +
                             ",\"minted\":" + n(tip.minted) + ",\"tracked_mining_tickets\":" +
                             n(tip.tracked_tickets.size()) + ",\"utxos\":" + n(tip.utxos.size()) +
                             ",\"pending_ledger_transactions\":0,\"pending_mining_tickets\":0,\"wallet_exists\":";
    // The same text serves for a locked wallet and for none at all; only the wallet_exists value
    // before it tells the two apart.
    const std::string locked_wallet =
        "\"wallet_public_key\":null,\"wallet_receive_address\":null,\"wallet_balance\":null,"
        "\"wallet_spendable_balance\":null,\"wallet_utxos\":null,\"wallet_spendable_utxos\":null,"
        "\"wallet_transfer_limit\":null,\"wallet_unlocked\":false,";
    const std::string switches = "\"management_enabled\":true,\"management_requires_token\":false,"
                                 "\"heartbeat_mining_enabled\":false,\"heartbeat_mining_workers\":1,"
                                 "\"heartbeat_mining_max_workers\":256,\"heartbeat_hashes\":0,\"ledger_ticket_power\":";
    // The p2p part comes from the same view function that the application offers, so this test
    // fixes its place in the body but not its contents.
    const std::string tail = ",\"active_ticket_weight\":" + n(weight) + ",\"next_ledger_reward\":" +
                             n(consensus::ledger_subsidy(tip.minted, tip.ledger_blocks)) +
                             ",\"heartbeat_target_seconds\":60,\"ledger_target_heartbeats\":10,"
                             "\"ledger_mining_enabled\":false,\"ledger_last_ticket_height\":null,\"connected_peers\":0,"
                             "\"p2p\":" + app::http_api::p2p_settings_view_json(harness.state()) + ",\"target\":" + q(hex(tip.target)) +
                             ",\"difficulty\":\"1.00\u00d7\",\"pow_limit\":" + q(hex(consensus::POW_LIMIT)) + "}";

    // The fixture's transfers pay receive key 0 of no one; the wallet's first receive key is unused.
    const Hash32 receive = app::wallet_commands::key_address(wallet->child_key(0, 0));
    std::vector<std::uint64_t> values = figures.values;
    // Sorting through reverse iterators leaves the largest value first, so the loop below takes
    // the most valuable outputs.
    std::sort(values.rbegin(), values.rend());
    std::uint64_t limit_value = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(values.size(), 3'662); ++i) limit_value += values[i];
    // The limit counts at most 3,662 inputs. A wallet with fewer outputs uses all of them, and its
    // limit value then equals its balance.
    const std::uint64_t inputs = std::min<std::size_t>(values.size(), 3'662);
    // The fixture has nothing pending, so the spendable figures equal the full ones. The minimum
    // fee is (143 * inputs + 50) / 1000 rounded up by adding 999 first: 1 input gives 193 and a
    // fee of 1, 7 inputs give 1,051 and a fee of 2, and 3,662 inputs give 523,716 and a fee of
    // 524.
    const std::string unlocked =
        head + "true,\"wallet_public_key\":" + q(hex(fixture.miner_public_key)) + ",\"wallet_receive_address\":" +
        q(hex(receive)) + ",\"wallet_balance\":" + n(figures.balance) + ",\"wallet_spendable_balance\":" +
        n(figures.balance) + ",\"wallet_utxos\":" + n(figures.utxos) + ",\"wallet_spendable_utxos\":" +
        n(figures.utxos) + ",\"wallet_transfer_limit\":{\"inputs\":" + n(inputs) + ",\"value\":" + n(limit_value) +
        ",\"minimum_fee\":" + n((143 * inputs + 50 + 999) / 1000) + "},\"wallet_unlocked\":true," + switches +
        n(wallet_weight) + tail;

    auto reply = harness.call(harness.get("/api/status"));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, unlocked);

    // Dropping only the unlocked part locks the wallet while its public key stays on record, so
    // wallet_exists remains true. The ticket power turns to null rather than 0, while the weight
    // of all active tickets is still reported.
    harness.state().wallet_state->write([](WalletRecord& record) { record.unlocked.reset(); });
    reply = harness.call(harness.get("/api/status"));
    EXPECT_EQ(reply.body, head + "true," + locked_wallet + switches + "null" + tail);

    // This builds on the step before it: the wallet is already locked, and taking away the public
    // key as well makes it count as absent.
    harness.state().wallet_state->write([](WalletRecord& record) { record.public_key.reset(); });
    reply = harness.call(harness.get("/api/status"));
    EXPECT_EQ(reply.body, head + "false," + locked_wallet + switches + "null" + tail);

    // The shared counters as they are at the moment of the request.
    harness.state().mining->ledger_last_ticket_height.store(1);
    harness.state().mining->heartbeat_hashes.store(77);
    reply = harness.call(harness.get("/api/status"));
    EXPECT_NE(reply.body.find("\"heartbeat_hashes\":77,"), std::string::npos);
    EXPECT_NE(reply.body.find("\"ledger_last_ticket_height\":0,"), std::string::npos);
}


// Counts of the members of one kind in a JSON text: enough to check lists
// whose rows the unit tests pin down.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    // The search moves on by one character after each match, so a needle must be distinctive
    // enough not to match inside itself.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

// The Heartbeat reward of every fixture block the miner mined, as the live
// detail works it out: the rows the projected rewards must give.
std::set<std::uint64_t> rewarded_heights(std::uint64_t up_to) {
    std::set<std::uint64_t> out;
    auto chain = consensus::Chain::from_genesis();
    // This is EXPECT and not ASSERT because the ASSERT macros return without a value, which a
    // function returning a set cannot do.
    EXPECT_TRUE(chain);
    for (const auto& block : cn::main_up_to(up_to)) {
        // The parent state is copied before the block is submitted, so it stays the state the
        // block was built on whatever submitting does to the retained ones.
        const consensus::ConsensusState parent = chain->retained_states().at(*block.header.parent);
        EXPECT_TRUE(chain->submit(block, cn::NO_CLOCK));
        auto detail = adapters::consensus_http::explorer_records::block_detail_view(block, &parent).value();
        // Blocks with a total of 0 are left out, as they have no reward row to be counted against.
        if (detail.rewards.heartbeat.total != 0) out.insert(block.header.height);
    }
    return out;
}

// All requests here meet a locked wallet, so the status alone shows which check ran first: 423 for
// a readable query, 400 for one that cannot be read. The bad queries cover a word for a number, a
// negative height, an unknown window and a repeated key.
TEST(ExplorerRoutes, WalletPagesAnswerLockedFirstButAfterTheQueryReader) {
    HttpHarness harness(explorer_options(false));
    for (const char* target : {"/api/wallet/utxos", "/api/wallet/activity", "/api/wallet/mining-summary?window=all"}) {
        const auto reply = harness.call(harness.get(target));
        EXPECT_EQ(reply.status, 423u) << target;
        EXPECT_EQ(reply.body, "{\"error\":\"wallet is locked\"}") << target;
    }
    for (const char* target : {"/api/wallet/utxos?offset=x", "/api/wallet/activity?before_height=-1",
                               "/api/wallet/mining-summary?window=month", "/api/wallet/utxos?limit=1&limit=2"}) {
        const auto reply = harness.call(harness.get(target));
        EXPECT_EQ(reply.status, 400u) << target;
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(reply.body.rfind("Failed to deserialize query string", 0), 0u) << target << ": " << reply.body;
    }
}

TEST(ExplorerRoutes, PendingTransferAndTicketAcrossMempoolStatusOutputsAndHistory) {
    HttpHarness harness(explorer_options());
    const Hash32 recipient = cn::address_of(cn::keys().recipient);
    auto posted = harness.call(harness.management_post(
        "/api/ledger-transactions", "{\"recipient\":\"" + hex(recipient) + "\",\"amount\":123456,\"fee\":1}"));
    ASSERT_EQ(posted.status, 200u) << posted.body;
    std::uint64_t budget = 0;
    {
        auto node = harness.runtime().block_on(harness.state().node->lock());
        const auto& tip = node->tip_state();
        // The smallest budget for 1,440 Heartbeats depends on the next ledger subsidy, so it is
        // worked out from the tip instead of being written down. The braces end the lock before
        // the next post, which has to reach the same node.
        budget = consensus::minimum_ticket_budget(consensus::ledger_subsidy(tip.minted, tip.ledger_blocks), 1'440).value();
    }
    posted = harness.call(harness.management_post(
        "/api/mining-tickets", "{\"budget\":" + n(budget) + ",\"duration\":1440,\"fee\":3}"));
    ASSERT_EQ(posted.status, 200u) << posted.body;

    const auto mempool = harness.call(harness.get("/api/mempool"));
    ASSERT_EQ(mempool.status, 200u);
    // With a fee of 1 the whole unit goes to the ledger winner and the Heartbeat miner's share is
    // 0. Neither share has an owner while the transfer is pending.
    EXPECT_NE(mempool.body.find("\"fee\":1,\"fee_split\":{\"heartbeat_miner\":{\"value\":0,\"owner\":null},"
                                "\"ledger_winner\":{\"value\":1,\"owner\":null}}"),
              std::string::npos)
        << mempool.body;
    // The lifecycle is longer than the duration: 1,440 Heartbeats of mining are reported as 1,449.
    EXPECT_NE(mempool.body.find("\"budget\":" + n(budget) + ",\"duration\":1440,\"lifecycle_heartbeats\":1449,\"fee\":3,"),
              std::string::npos)
        << mempool.body;

    const auto status = harness.call(harness.get("/api/status"));
    EXPECT_NE(status.body.find("\"pending_ledger_transactions\":1,\"pending_mining_tickets\":1,"), std::string::npos);

    // The spent outputs are reserved and still counted.
    const auto utxos = harness.call(harness.get("/api/wallet/utxos?limit=5000"));
    ASSERT_EQ(utxos.status, 200u);
    // The transfer and the ticket each reserve at least one output. The count is a lower bound
    // because either may need several inputs.
    EXPECT_GE(count(utxos.body, "\"reserved\":true"), 2u);
    // A null next_offset shows that the limit was large enough for one page, so the count above
    // covers every output of the wallet.
    EXPECT_NE(utxos.body.find("\"next_offset\":null}"), std::string::npos);

    // No block lies below height 0, so this page scans nothing and leaves only the pending entries
    // to check.
    const auto activity = harness.call(harness.get("/api/wallet/activity?before_height=0"));
    ASSERT_EQ(activity.status, 200u) << activity.body;
    EXPECT_NE(activity.body.find("\"scanned_heartbeats\":0,\"pending\":[{\"kind\":\"sent\","), std::string::npos)
        << activity.body;
    // A pending transfer shows what leaves the wallet, the amount plus its fee: 123,456 + 1 =
    // 123,457.
    EXPECT_NE(activity.body.find("\"heartbeat_height\":null,\"timestamp\":null,\"amount\":123457,\"counterparty\":\"" +
                                 hex(recipient) + "\"}"),
              std::string::npos)
        << activity.body;
    EXPECT_NE(activity.body.find("{\"kind\":\"ticket\","), std::string::npos);
    // A ticket shows its budget alone, without the fee of 3. The match runs on to the end of the
    // body, so it also proves that the ticket is the last pending entry and that there is no
    // further page.
    EXPECT_NE(activity.body.find("\"amount\":" + n(budget) + ",\"counterparty\":null}],\"confirmed\":[],\"next_before_height\":null}"),
              std::string::npos)
        << activity.body;
}

TEST(ExplorerRoutes, UtxoPagesInSpendingOrder) {
    HttpHarness harness(explorer_options());
    // A limit of 0 is raised to 1, so the page still moves forward: it holds one output and points
    // to offset 1. An answer with no rows would leave a caller asking for the same offset again.
    const auto first = harness.call(harness.get("/api/wallet/utxos?limit=0"));
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(count(first.body, "\"transaction_id\""), 1u);
    EXPECT_NE(first.body.find("\"next_offset\":1}"), std::string::npos) << first.body;
    // An offset past the last output is not an error but an empty last page.
    const auto beyond = harness.call(harness.get("/api/wallet/utxos?offset=100000"));
    EXPECT_NE(beyond.body.find("\"utxos\":[],\"next_offset\":null}"), std::string::npos) << beyond.body;
}

TEST(ExplorerRoutes, ActivityPagesFromTheTipToGenesis) {
    HttpHarness harness(explorer_options());
    const std::set<std::uint64_t> rewarded = rewarded_heights(30);
    const auto whole = harness.call(harness.get("/api/wallet/activity"));
    ASSERT_EQ(whole.status, 200u) << whole.body;
    // The walk counts genesis too, so a tip at height 30 means 31 blocks.
    EXPECT_NE(whole.body.find("\"scanned_heartbeats\":31,"), std::string::npos);
    EXPECT_NE(whole.body.find("\"next_before_height\":null}"), std::string::npos);
    EXPECT_EQ(count(whole.body, "\"kind\":\"heartbeat_reward\""), rewarded.size());

    // Below height 10: blocks 9 to 0, the end of the history.
    const auto low = harness.call(harness.get("/api/wallet/activity?before_height=10"));
    ASSERT_EQ(low.status, 200u);
    // before_height is exclusive: 10 starts the walk at block 9, and 9 down to 0 makes ten blocks.
    EXPECT_NE(low.body.find("\"scanned_heartbeats\":10,"), std::string::npos);
    EXPECT_NE(low.body.find("\"next_before_height\":null}"), std::string::npos);
    std::size_t rewarded_low = 0;
    for (std::uint64_t h : rewarded) rewarded_low += h < 10 ? 1 : 0;
    EXPECT_EQ(count(low.body, "\"kind\":\"heartbeat_reward\""), rewarded_low);
}

TEST(ExplorerRoutes, ActivityWhenTheStoreLagsOrIsDamaged) {
    // The store is projected from a chain of 25 blocks. The five blocks submitted next go to the
    // node directly, which leaves the store behind the chain.
    HttpHarness harness(explorer_options(true, 25));
    {
        auto node = harness.runtime().block_on(harness.state().node->lock());
        // The list starts at height 1, so skipping 25 entries leaves heights 26 to 30.
        for (const auto& block : cn::main_up_to(30).subspan(25)) ASSERT_TRUE(node->submit_block(block, cn::NO_CLOCK));
    }
    const std::set<std::uint64_t> rewarded = rewarded_heights(25);
    const auto lagging = harness.call(harness.get("/api/wallet/activity"));
    ASSERT_EQ(lagging.status, 200u);
    EXPECT_NE(lagging.body.find("\"scanned_heartbeats\":31,"), std::string::npos);
    // Rewards only for the projected blocks; the five newer ones still show their transfers.
    EXPECT_EQ(count(lagging.body, "\"kind\":\"heartbeat_reward\""), rewarded.size());
    // Kept for comparison after the store is damaged: transfers are read from the chain, so their
    // number must not change then.
    const auto sent = count(lagging.body, "\"kind\":\"sent\"");

    const auto path = harness.dir() / "ui.sqlite3";
    // SQLite may hold recent pages in the -wal file and its index in -shm. Both are removed so
    // that only the overwritten main file is left to be read.
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    std::ofstream(path, std::ios::trunc) << std::string(8192, 'z');
    const auto first = harness.call(harness.get("/api/wallet/activity"));
    ASSERT_EQ(first.status, 200u);
    // The first page still answers from the chain and merely loses its rewards. A later page,
    // asked for with before_height, is refused with 503 instead of being served without them.
    EXPECT_EQ(count(first.body, "\"kind\":\"heartbeat_reward\""), 0u);
    EXPECT_EQ(count(first.body, "\"kind\":\"sent\""), sent);
    const auto later = harness.call(harness.get("/api/wallet/activity?before_height=20"));
    EXPECT_EQ(later.status, 503u);
    EXPECT_EQ(later.body, "{\"error\":\"wallet history is temporarily unavailable\"}");

    const auto summary = harness.call(harness.get("/api/wallet/mining-summary"));
    EXPECT_EQ(summary.status, 500u);
    // The summary has no chain data to fall back on here, so SQLite's own message comes through in
    // the 500 answer.
    EXPECT_NE(summary.body.find("file is not a database"), std::string::npos) << summary.body;
}

TEST(ExplorerRoutes, MiningSummaryOverItsWindow) {
    HttpHarness harness(explorer_options());
    const std::string key = hex(cn::fixture().miner_public_key);
    const auto all = harness.call(harness.get("/api/wallet/mining-summary?window=all"));
    ASSERT_EQ(all.status, 200u);
    // The range starts at height 1 because genesis is not counted, so from 1 to 30 makes the
    // thirty Heartbeats checked below.
    EXPECT_EQ(all.body.rfind("{\"public_key\":\"" + key + "\",\"window\":\"all\",\"from_height\":1,\"to_height\":30,", 0),
              0u)
        << all.body;
    EXPECT_NE(all.body.find("\"heartbeats\":30,"), std::string::npos);
    EXPECT_NE(all.body.find("\"heartbeat_blocks\":30,"), std::string::npos);
    // Without a window the answer covers a day, and the short fixture chain fits in it, so the
    // range again starts at height 1.
    const auto day = harness.call(harness.get("/api/wallet/mining-summary"));
    EXPECT_NE(day.body.find("\"window\":\"day\",\"from_height\":1,"), std::string::npos) << day.body;
}

}  // namespace
}  // namespace ozra::test::http
