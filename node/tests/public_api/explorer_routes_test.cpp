// The explorer routes of the operator listener, and the store-backed routes of
// both listeners over a synthetic store and over a damaged one.

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "api_harness.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"
#include "consensus_ui_store/synthetic_rows.hpp"
#include "json_view.hpp"
#include "node_tasks/stderr_lines.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::app::public_api::test {
namespace {

namespace node_test = consensus_node::test;
using adapters::consensus_ui_store::ConsensusUiStore;

std::string upper(std::string text) {
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// One harness serves all tests of this suite, built before the first and deleted after the last.
// What a test changes in the node, such as the transaction and ticket that the mempool test
// submits, stays there for the tests that follow.
class ExplorerRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness_ = new ApiHarness(); }
    static void TearDownTestSuite() {
        delete harness_;
        harness_ = nullptr;
    }
    static ApiHarness& api() { return *harness_; }
    static inline ApiHarness* harness_ = nullptr;
};

TEST_F(ExplorerRoutes, BlockDetailFromTheStoreByteForByteElseFromTheNode) {
    const auto& fixture = testing::chain_fixture();
    const ConsensusUiStore store(api().ui_store_path());
    // A projected block of the active chain, asked for in capitals.
    const std::string projected = hex(fixture.side()[2].header.hash());
    const auto stored = store.block_detail(projected);
    // The outer value says that the store could be read, the inner one that it holds the block.
    // Both must be there before the double dereference below.
    ASSERT_TRUE(stored && *stored);
    const HttpAnswer answer = api().get_operator("/api/blocks/" + upper(projected));
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body, **stored);

    // Main height 26 left the active chain: the store no longer holds it, the node does.
    const consensus::HeartbeatBlock& abandoned = fixture.main()[25];
    const std::string abandoned_hash = hex(abandoned.header.hash());
    // If the store still held this block, the request below could be answered from there and would
    // prove nothing about the node.
    ASSERT_FALSE(*store.block_detail(abandoned_hash));
    const HttpAnswer from_node = api().get_operator("/api/blocks/" + abandoned_hash);
    ASSERT_EQ(from_node.status, 200u) << from_node.body;
    const json::Value value = parse_answer(from_node.body);
    EXPECT_EQ(text(value.root(), "block_hash"), abandoned_hash);
    EXPECT_EQ(number(value.root(), "height"), 26u);
    // The parent (main height 25, the fork point) is held in memory, so the amounts are real.
    EXPECT_GT(number(*value.root().find("rewards")->find("heartbeat"), "total"), 0u);

    // A block that was refused as invalid gets the same 404 as a hash that is not known.
    const HttpAnswer invalid = api().get_operator("/api/blocks/" + hex(fixture.invalid_block));
    EXPECT_EQ(invalid.status, 404u);
    EXPECT_EQ(invalid.body, R"({"error":"unknown Heartbeat block"})");
    // The length is checked before the digits: 63 characters give the length message, and 64 with
    // a "g" at the end give the one about invalid data.
    EXPECT_EQ(api().get_operator("/api/blocks/" + std::string(63, 'a')).body,
              R"({"error":"block hash must be a 32-byte hexadecimal value"})");
    EXPECT_EQ(api().get_operator("/api/blocks/" + std::string(63, 'a') + "g").body,
              R"({"error":"block hash contains invalid hexadecimal data"})");
}

TEST_F(ExplorerRoutes, RewardsOnBothListeners) {
    const auto& fixture = testing::chain_fixture();
    // Counts the blocks with a sidecar, so the test fails if the fixture ever stops covering
    // rewards that include a ledger part.
    std::size_t with_ledger = 0;
    // Every block of the active chain is projected: both listeners answer the same bytes.
    std::vector<const consensus::HeartbeatBlock*> active;
    // The side branch forks off at main height 25, so the first 25 main blocks followed by the
    // side blocks form the active chain.
    for (const auto& block : fixture.main().first(25)) active.push_back(&block);
    for (const auto& block : fixture.side()) active.push_back(&block);
    for (const consensus::HeartbeatBlock* block : active) {
        const std::string hash = hex(block->header.hash());
        const HttpAnswer operator_answer = api().get_operator("/api/rewards/" + hash);
        // The public request uses capitals and the operator's doesn't; equal bodies therefore also
        // show that the answer doesn't repeat the hash as it was typed.
        const HttpAnswer public_answer = api().get_public("/api/public/rewards/" + upper(hash));
        ASSERT_EQ(operator_answer.status, 200u) << operator_answer.body;
        EXPECT_EQ(public_answer.status, 200u);
        EXPECT_EQ(public_answer.body, operator_answer.body);
        with_ledger += block->sidecar ? 1 : 0;
    }
    EXPECT_GT(with_ledger, 0u);

    // Off the active chain: the public listener knows only the store.
    const consensus::HeartbeatBlock& abandoned = fixture.main()[27];
    const std::string hash = hex(abandoned.header.hash());
    const HttpAnswer public_answer = api().get_public("/api/public/rewards/" + hash);
    EXPECT_EQ(public_answer.status, 404u);
    EXPECT_EQ(public_answer.body, R"({"error":"unknown or not yet indexed Heartbeat"})");
    // For the same hash the operator's route goes on to the node and answers 200, where the public
    // one stopped at 404.
    const HttpAnswer operator_answer = api().get_operator("/api/rewards/" + hash);
    ASSERT_EQ(operator_answer.status, 200u) << operator_answer.body;
    const json::Value value = parse_answer(operator_answer.body);
    EXPECT_EQ(keys_of(value.root()), (std::vector<std::string>{"block_hash", "height", "heartbeat", "ledger"}));
    EXPECT_EQ(number(value.root(), "height"), 28u);
    // The owner is the address derived from the miner's public key in the header, not the key
    // itself.
    EXPECT_EQ(text(*value.root().find("heartbeat"), "owner"),
              hex(consensus::key_address(abandoned.header.miner_public_key)));
    EXPECT_EQ(api().get_operator("/api/rewards/" + hex(fixture.invalid_block)).body,
              R"({"error":"unknown Heartbeat block"})");
}

TEST_F(ExplorerRoutes, MempoolItemInBothForms) {
    const auto& recipient = node_test::keys().recipient;
    const Hash32 side = node_test::address_of(node_test::keys().side_miner);
    std::uint64_t budget = 0;
    // The coroutine holds the node's lock from here to its end, so the outputs it picks are still
    // unspent when it submits. The lock is released on return, before the HTTP requests below need
    // the node. The lambda captures by reference, which works because block_on finishes before the
    // lambda and the locals it refers to go away.
    const auto [tx_id, ticket_id] = api().runtime().block_on([&]() -> boost::asio::awaitable<std::pair<Hash32, Hash32>> {
        auto node = co_await api().node()->lock();
        const auto owned = node_test::outputs_of(node->tip_state(), node_test::address_of(recipient));
        const auto tx = node_test::transfer(recipient, owned.at(0).first, owned.at(0).second.value, side, 1000, 501);
        const auto& miner = node_test::keys().miner;
        std::pair<consensus::OutPoint, consensus::Output> funds;
        for (const auto& candidate : node_test::outputs_of(node->tip_state(), node_test::address_of(miner))) {
            // An output that is already reserved would conflict with what the node holds, so the
            // first free one is taken.
            if (!node->reserved_inputs().contains(candidate.first)) {
                funds = candidate;
                break;
            }
        }
        // Half of the output goes into the budget; the other half covers the fee of 700 and the
        // change.
        budget = funds.second.value / 2;
        const auto ticket = node_test::ticket(miner, funds.first, funds.second.value, budget, 700);
        auto admitted = node->submit_transaction(tx);
        // Failures are thrown because the ASSERT macros need a function that returns void, which
        // this coroutine does not.
        if (!admitted) throw std::runtime_error("transfer: " + admitted.error().chain());
        auto bought = node->submit_ticket(ticket);
        if (!bought) throw std::runtime_error("ticket: " + bought.error().chain());
        co_return std::pair{consensus::transaction_id(tx), ticket.id()};
    }());

    const HttpAnswer tx = api().get_operator("/api/mempool/" + upper(hex(tx_id)));
    ASSERT_EQ(tx.status, 200u) << tx.body;
    const json::Value tx_value = parse_answer(tx.body);
    EXPECT_EQ(keys_of(tx_value.root()),
              (std::vector<std::string>{"id", "version", "inputs", "outputs", "total_output", "fee", "fee_split"}));
    EXPECT_EQ(number(tx_value.root(), "fee"), 501u);
    // The fee is odd on purpose of the split: 501 divides into 250 for the Heartbeat miner and 251
    // for the ledger winner, who gets the odd unit. Both owners are null while the transaction is
    // still waiting in the mempool.
    EXPECT_NE(tx.body.find(R"("fee_split":{"heartbeat_miner":{"value":250,"owner":null},"ledger_winner":{"value":251,"owner":null}})"),
              std::string::npos);

    const HttpAnswer ticket = api().get_operator("/api/mempool/" + hex(ticket_id));
    ASSERT_EQ(ticket.status, 200u) << ticket.body;
    const json::Value ticket_value = parse_answer(ticket.body);
    // A ticket answers on the same route as a transaction, but with its own set of fields, so a
    // client must look at the fields to know which it got.
    EXPECT_EQ(keys_of(ticket_value.root()),
              (std::vector<std::string>{"id", "version", "budget", "duration", "lifecycle_heartbeats", "fee",
                                        "mining_public_key", "lottery_seed", "inputs", "change"}));
    EXPECT_EQ(number(ticket_value.root(), "budget"), budget);
    EXPECT_EQ(number(ticket_value.root(), "lifecycle_heartbeats"), 29u);
    EXPECT_EQ(number(ticket_value.root(), "fee"), 700u);

    EXPECT_EQ(api().get_operator("/api/mempool/" + std::string(64, '0')).body, R"({"error":"not in the mempool"})");
    // As with block hashes, the length is checked first and the digits second; only an id that
    // passes both is looked up.
    EXPECT_EQ(api().get_operator("/api/mempool/" + std::string(65, '0')).body,
              R"({"error":"mempool item id must be a 32-byte hexadecimal value"})");
    EXPECT_EQ(api().get_operator("/api/mempool/" + std::string(63, '0') + "x").body,
              R"({"error":"mempool item id contains invalid hexadecimal data"})");
}

// Heights 0 to 999 in a store of their own.
TEST(ExplorerStoreRoutes, HeartbeatAndMetricClampsAndTheStride) {
    ozra::test::TempDir dir;
    const ConsensusUiStore store(dir / "synthetic.sqlite3");
    // The rows must be in the store before the harness starts its requests, since the handlers
    // read this same file.
    ASSERT_TRUE(adapters::consensus_ui_store::test::fill_store(store, adapters::consensus_ui_store::test::synthetic_rows(1000)));
    ApiHarness api(dir / "synthetic.sqlite3");
    // Collects the heights in the order of the answer, so the checks below also see how the rows
    // are sorted.
    const auto heights = [](const HttpAnswer& answer) {
        std::vector<std::uint64_t> out;
        const json::Value value = parse_answer(answer.body);
        for (const auto& row : value.root().elements()) out.push_back(number(row, "height"));
        return out;
    };
    struct Case {
        std::string target;
        std::size_t rows;
        std::uint64_t first;
    };
    // Rows come newest first. Heartbeats give 200 rows by default and at most; metrics allow up to
    // 1000. A limit of 0 is raised to 1 instead of being refused. `before_height` is exclusive, so
    // 500 starts at 499, and a value far above the top simply starts at 999.
    const Case cases[] = {
        {"/api/heartbeats", 200, 999},
        {"/api/heartbeats?limit=0", 1, 999},
        {"/api/heartbeats?limit=5000", 200, 999},
        {"/api/heartbeats?limit=3&before_height=500", 3, 499},
        {"/api/heartbeats?before_height=18446744073709551615", 200, 999},
        {"/api/metrics?limit=0", 1, 999},
        {"/api/metrics?limit=5000", 1000, 999},
        {"/api/metrics?limit=7", 7, 999},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = api.get_operator(c.target);
        ASSERT_EQ(answer.status, 200u) << c.target << ": " << answer.body.substr(0, 200);
        const auto got = heights(answer);
        ASSERT_EQ(got.size(), c.rows) << c.target;
        EXPECT_EQ(got.front(), c.first) << c.target;
    }
    // Nothing lies below height 0, so the answer is an empty list and not an error.
    EXPECT_EQ(api.get_operator("/api/heartbeats?before_height=0").body, "[]");
    // The whole series: 1,000 rows give a stride of 2, the even heights and the top.
    const auto series = heights(api.get_operator("/api/metrics"));
    // 500 even heights and the top height 999 make 501 rows.
    ASSERT_EQ(series.size(), 501u);
    EXPECT_EQ(series[0], 999u);
    // Index 1 is 998 and each step goes down by 2, so the last one, index 500, is 998 - 2 × 499 =
    // 0.
    for (std::size_t i = 1; i < series.size(); ++i) EXPECT_EQ(series[i], 998 - 2 * (i - 1));
    const HttpAnswer metric = api.get_operator("/api/metrics?limit=1");
    EXPECT_EQ(keys_of(parse_answer(metric.body).root().elements().at(0)).size(), 14u);
    // A number out of range is clamped, but a text that is no unsigned number, or a parameter
    // given twice, is refused before the store is asked.
    for (const char* bad : {"/api/heartbeats?limit=abc", "/api/heartbeats?limit=-1", "/api/metrics?limit=1&limit=2"}) {
        const HttpAnswer refused = api.get_operator(bad);
        EXPECT_EQ(refused.status, 400u) << bad;
        EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string")) << bad;
    }
}

TEST(ExplorerStoreRoutes, ADamagedStoreBehindEveryStoreRoute) {
    ozra::test::TempDir dir;
    const auto damaged = dir / "damaged.sqlite3";
    {
        // The inner block closes the stream, so all 8192 bytes are on disk before the harness is
        // given the file.
        std::ofstream out(damaged, std::ios::binary);
        out << std::string(8192, 'x');
    }
    ApiHarness api(damaged);
    const auto& fixture = testing::chain_fixture();
    const std::string tip = hex(fixture.side_tip);
    // The capture starts before the requests, because the lines checked at the end are printed
    // while those are being handled.
    node_tasks::test::StderrLines stderr_lines;

    // Explorer pages: plain-text 500 with the store's whole chain.
    for (const char* target : {"/api/heartbeats", "/api/metrics"}) {
        const HttpAnswer answer = api.get_operator(target);
        EXPECT_EQ(answer.status, 500u) << target;
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << target;
        EXPECT_NE(answer.body.find("file is not a database"), std::string::npos) << answer.body;
    }
    // Block detail and operator rewards fall back to the node.
    EXPECT_EQ(api.get_operator("/api/blocks/" + tip).status, 200u);
    EXPECT_EQ(api.get_operator("/api/rewards/" + tip).status, 200u);
    // The public listener: 404 for rewards, and statistics without the path.
    EXPECT_EQ(api.get_public("/api/public/rewards/" + tip).body, R"({"error":"unknown or not yet indexed Heartbeat"})");
    const HttpAnswer stats = api.get_public("/api/public/stats");
    EXPECT_EQ(stats.status, 500u);
    EXPECT_EQ(stats.body, R"({"error":"network statistics are temporarily unavailable"})");
    // The header is needed on errors too: without it, a browser would hide the error body from a
    // page of another origin.
    EXPECT_EQ(stats.header("access-control-allow-origin"), "*");
    // Activity: the first page is answered without the store, a later one is not.
    const std::string key = hex(node_test::keys().recipient.public_key());
    const std::string address = hex(node_test::address_of(node_test::keys().recipient));
    // The closing brace is left off so that each request below can end the object itself, with or
    // without `before_height`.
    const std::string request = R"({"public_key":")" + key + R"(","addresses":[")" + address + "\"]";
    EXPECT_EQ(api.post_public("/api/public/wallet-activity", request + "}").status, 200u);
    const HttpAnswer later = api.post_public("/api/public/wallet-activity", request + R"(,"before_height":20})");
    // Wallet history answers 503 where statistics answer 500, so a client can't rely on one status
    // for a store that fails.
    EXPECT_EQ(later.status, 503u);
    EXPECT_EQ(later.body, R"({"error":"wallet history is temporarily unavailable"})");

    // The capture reads standard error on a thread of its own, so a line
    // printed before the answer may reach it a little after.
    EXPECT_TRUE(stderr_lines.wait_for("reading block detail failed: ")) << stderr_lines.text();
    EXPECT_TRUE(stderr_lines.wait_for("reading network statistics failed: ")) << stderr_lines.text();
}

// A store that cannot even be opened names its path, under the data directory:
// the operator's plain-text answers carry it, no public answer does.
TEST(ExplorerStoreRoutes, NoPublicAnswerCarriesTheStorePath) {
    ozra::test::TempDir dir;
    // The parent directory doesn't exist, so opening fails at once, unlike the damaged file above,
    // which is found but can't be read as a database.
    const auto unopenable = dir / "no such directory" / "ui.sqlite3";
    ApiHarness api(unopenable);
    node_tasks::test::StderrLines stderr_lines;
    const HttpAnswer heartbeats = api.get_operator("/api/heartbeats");
    EXPECT_EQ(heartbeats.status, 500u);
    EXPECT_TRUE(heartbeats.body.starts_with("opening UI database ")) << heartbeats.body;
    const std::string path = unopenable.string();
    // Each window must give the same fixed text, also for a request whose Origin is not the hosted
    // wallet's.
    for (const std::string window : {"hour", "day", "week", "all"}) {
        const HttpAnswer stats = api.get_public("/api/public/stats?window=" + window, "http://evil.example");
        EXPECT_EQ(stats.status, 500u);
        EXPECT_EQ(stats.body, R"({"error":"network statistics are temporarily unavailable"})");
    }
    const std::string tip = hex(testing::chain_fixture().side_tip);
    // Both requests are sent while the list is being built, before the first check. The activity
    // request carries `before_height` because a first page would not touch the store.
    for (const HttpAnswer& answer : {api.get_public("/api/public/rewards/" + tip),
                                     api.post_public("/api/public/wallet-activity",
                                                     R"({"public_key":")" + hex(node_test::keys().recipient.public_key()) +
                                                         R"(","addresses":[")" + hex(node_test::address_of(node_test::keys().recipient)) +
                                                         R"("],"before_height":5})")}) {
        // Searching for the directory's name alone also catches an answer that shows just a part
        // of the path.
        EXPECT_EQ(answer.body.find("no such directory"), std::string::npos) << answer.body;
    }
    // The log line does carry the full path, which shows that the failure was the expected one and
    // that the public answers left the path out.
    EXPECT_TRUE(stderr_lines.wait_for("reading network statistics failed: opening UI database " + path))
        << stderr_lines.text();
}

}  // namespace
}  // namespace ozra::app::public_api::test
