// The shared state and the error convention: the per-request copy, the
// wallet record shared with the miners, `unlocked_wallet`, the poisoned
// wallet lock as an internal fault, and the JSON forms of the answers.

#include <gtest/gtest.h>

#include "consensus_node/node_fixture.hpp"
#include "http_api/test_routes.hpp"
#include "node_tasks/stderr_lines.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

namespace cn = app::consensus_node::test;
using app::wallet_commands::Wallet;
using app::wallet_commands::WalletRecord;

// Each call builds a new Wallet from the key's seed, so two calls for one key give separate
// objects. The tests therefore compare root public keys, not pointers.
std::shared_ptr<const Wallet> wallet_of(const test_support::TestKey& key) {
    return std::make_shared<const Wallet>(
        app::wallet_commands::SigningKey(app::wallet_commands::Seed(key.seed().data())));
}

TEST(HttpState, EachRequestWorksOnItsOwnCopyWhoseHandlesAreShared) {
    HttpHarnessOptions options;
    options.operator_routes = [](http_api::OperatorRoutes& routes) {
        // This route takes the place of the one in add_test_routes because it has to write to the
        // state it is handed.
        routes.read("/api/status", [](Request request) -> Answer {
            // The id is read before it is overwritten. Had the write reached the node's own state,
            // the second of the three answers would say "changed".
            std::string seen = request.state.node_instance_id;
            // A handler changing its copy changes nothing for the next one;
            // the switches behind the handles are the node's own.
            request.state.node_instance_id = "changed";
            request.state.local_browser = false;
            // This goes through the handle, so unlike the two assignments above it outlives the
            // request: three calls leave the counter at 3.
            request.state.mining->heartbeat_hashes.fetch_add(1);
            co_return text_answer("{\"instance\":\"" + seen + "\"}");
        });
    };
    HttpHarness harness(options);
    for (int i = 0; i < 3; ++i) {
        auto reply = harness.call(harness.get("/api/status"));
        EXPECT_EQ(reply.body, "{\"instance\":\"0123456789abcdef0123456789abcdef\"}");
    }
    EXPECT_EQ(harness.state().mining->heartbeat_hashes.load(), 3u);
    EXPECT_TRUE(harness.state().local_browser);

    // Equality here is asked of the handles, not of what lies behind them: a clone that built its
    // own mining switches would fail even with equal contents.
    auto copy = harness.state().clone();
    EXPECT_EQ(copy.node, harness.state().node);
    EXPECT_EQ(copy.wallet_state, harness.state().wallet_state);
    EXPECT_EQ(copy.mining, harness.state().mining);
    EXPECT_EQ(copy.p2p_preference, harness.state().p2p_preference);
    EXPECT_EQ(copy.ui_store_path, harness.dir() / "ui.sqlite3");
}

TEST(HttpState, ALockedWalletAnswers423) {
    HttpHarnessOptions options;
    // The activity route asks unlocked_wallet for the wallet and turns its error into the answer,
    // so 423 comes from the shared state and not from the route.
    options.wallet_unlocked = false;
    options.operator_routes = [](http_api::OperatorRoutes& routes) { add_test_routes(routes); };
    HttpHarness harness(options);
    auto reply = harness.call(harness.get("/api/wallet/activity"));
    EXPECT_EQ(reply.status, 423u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, "{\"error\":\"wallet is locked\"}");
    // The public key stays known while locked.
    EXPECT_EQ(harness.state().wallet_state->public_key(), wallet_of(cn::keys().miner)->root_key().public_key());
}

TEST(HttpState, AReplacedWalletLeavesItsHoldersTheWalletTheyTook) {
    app::wallet_commands::WalletState state(WalletRecord{"/tmp/wallet.json", wallet_of(cn::keys().miner), {}});
    // The holder is taken before the write. It must go on reading the first wallet after the
    // record has been given another.
    auto held = state.unlocked();
    const Hash32 first_key = held->root_key().public_key();
    // Wallet and public key are replaced in one write, and the key is derived from the wallet just
    // stored, so the two fields cannot drift apart.
    state.write([](WalletRecord& record) {
        record.unlocked = wallet_of(cn::keys().recipient);
        record.public_key = record.unlocked->root_key().public_key();
    });
    EXPECT_EQ(held->root_key().public_key(), first_key);
    EXPECT_EQ(state.unlocked()->root_key().public_key(), wallet_of(cn::keys().recipient)->root_key().public_key());
    // This guards the check on the held wallet: were the two test keys alike, that check would
    // pass even if the holder had followed the replacement.
    EXPECT_NE(state.unlocked()->root_key().public_key(), first_key);
}

TEST(HttpState, APoisonedWalletLockEndsTheRequestUnansweredAndTheNodeServesOn) {
    HttpHarnessOptions options;
    options.operator_routes = [](http_api::OperatorRoutes& routes) { add_test_routes(routes); };
    HttpHarness harness(options);
    // The callback clears the wallet and then throws, so the record is left half changed. The
    // exception still reaches the caller of write, and from then on unlocked() throws LockPoisoned
    // instead of reporting a wallet that is merely locked.
    EXPECT_THROW(harness.state().wallet_state->write([](WalletRecord& record) -> int {
        record.unlocked.reset();
        throw std::runtime_error("failed half-way");
    }),
                 std::runtime_error);
    EXPECT_THROW(harness.state().wallet_state->unlocked(), app::wallet_commands::LockPoisoned);

    // The capture starts before the request, since the fault line is printed while the request is
    // being served.
    ozra::app::node_tasks::test::StderrLines lines;
    HttpClient client = harness.operator_client();
    auto reply = client.exchange(harness.get("/api/wallet/activity"));
    // Status 0 together with a closed connection stands for no answer at all; an error answer such
    // as 423 or 500 would fail here.
    EXPECT_EQ(reply.status, 0u);
    EXPECT_TRUE(reply.closed);
    // Waiting for the line feed comes first and stopping second. The whole captured text is then
    // compared, so a second line caught by then would fail the test too.
    ASSERT_TRUE(lines.wait_for("\n"));
    lines.stop();
    EXPECT_EQ(lines.text(), "internal fault: wallet state lock poisoned\n");
    // The status route reads only the instance id and does not touch the wallet, so the poisoned
    // lock has no hold on it.
    EXPECT_EQ(harness.call(harness.get("/api/status")).status, 200u);
}

TEST(HttpState, ErrorsAndSubmissionsHaveTheirJsonForms) {
    // The message holds the three kinds of character JSON must escape here: a quote, a backslash
    // and a control character. The line feed has to come out as the two characters \n, not as a
    // raw byte.
    auto failure = http_api::api_error(409, "a \"quoted\" \\ word\n");
    Response response = failure.response();
    EXPECT_EQ(response.status, 409u);
    EXPECT_EQ(response.body, "{\"error\":\"a \\\"quoted\\\" \\\\ word\\n\"}");
    ASSERT_EQ(response.fields.size(), 1u);
    EXPECT_EQ(response.fields[0], (std::pair<std::string, std::string>{"content-type", "application/json"}));

    // The id is written as a string and the fee as a bare number, 1500 without quotes.
    http_api::SubmissionResponse submitted{std::string(64, 'a'), 1500};
    Response answer = http_api::json_response_of(submitted);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "{\"id\":\"" + std::string(64, 'a') + "\",\"fee\":1500}");

    // The same result type carries either a submission or an error; respond must take the status
    // and the body from the error when there is no submission.
    http_api::ApiResult<http_api::SubmissionResponse> refused = Unexpected{http_api::api_error(400, "no")};
    EXPECT_EQ(http_api::respond(refused).body, "{\"error\":\"no\"}");
    EXPECT_EQ(http_api::respond(refused).status, 400u);
}

}  // namespace
}  // namespace ozra::test::http
