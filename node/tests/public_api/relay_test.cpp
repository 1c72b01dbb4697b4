// The submission's relay, on the shared HTTP harness with its relay channel.

#include <gtest/gtest.h>

#include "adapters/consensus_p2p/envelope.hpp"
#include "app/public_api/routes.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"
#include "consensus_node/node_fixture.hpp"
#include "json/record.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::app::public_api {
namespace {

namespace node_test = consensus_node::test;

// Posts one transfer, the same transfer again and then a second one, and compares the relay
// channel with the two that were admitted. The order matters: a relayed repeat would sit at index
// 1, ahead of the second transfer, and fail the ordered comparison at the end.
TEST(PublicSubmissionRelay, RelaysWhatWasAdmittedAndNothingElse) {
    ozra::test::http::HttpHarnessOptions options;
    options.public_routes = [](http_api::PublicRouter& router) { add_public_wallet_routes(router); };
    ozra::test::http::HttpHarness harness(options);
    const auto& recipient = node_test::keys().recipient;
    const Hash32 side = node_test::address_of(node_test::keys().side_miner);
    // The outputs are returned by value and the lock ends with the coroutine, so the test holds no
    // lock while it posts. The coroutine reaches its captures through a temporary lambda, so
    // block_on has to finish within this expression.
    const auto owned = harness.runtime().block_on(
        [&]() -> boost::asio::awaitable<std::vector<std::pair<consensus::OutPoint, consensus::Output>>> {
            auto node = co_await harness.state().node->lock();
            co_return node_test::outputs_of(node->tip_state(), node_test::address_of(recipient));
        }());
    ASSERT_GE(owned.size(), 2u);
    const auto post = [&](const consensus::Transaction& tx) {
        ozra::test::http::HttpRequest request{"POST", "/api/public/transactions", {}, json::to_json(tx)};
        request.header("Host", "127.0.0.1").header("Content-Type", "application/json");
        return harness.call_public(request);
    };
    // The two transfers spend different outputs, so the second is not refused over an output that
    // the first has reserved.
    const auto first = node_test::transfer(recipient, owned[0].first, owned[0].second.value, side, 1000, 500);
    const auto second = node_test::transfer(recipient, owned[1].first, owned[1].second.value, side, 1000, 500);
    EXPECT_EQ(post(first).status, 200u);
    EXPECT_EQ(post(first).status, 400u);  // already pending: not relayed again
    EXPECT_EQ(post(second).status, 200u);
    // The test waits for both envelopes before it reads the list; the exact size check then rules
    // out a third one.
    ASSERT_TRUE(harness.wait_relayed(2));
    const auto relayed = harness.relayed();
    ASSERT_EQ(relayed.size(), 2u);
    const consensus::Transaction* expected[] = {&first, &second};
    for (std::size_t i = 0; i < 2; ++i) {
        // The pointer is null if the envelope holds another kind of message, hence the check
        // before it is used.
        const auto* envelope = relayed[i]->get_if<adapters::consensus_p2p::Transactions>();
        ASSERT_NE(envelope, nullptr);
        ASSERT_EQ(envelope->transactions.size(), 1u);
        EXPECT_EQ(envelope->transactions[0], *expected[i]);
    }
}

}  // namespace
}  // namespace ozra::app::public_api
