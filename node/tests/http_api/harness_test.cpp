// The harness itself: the node over the fixture behind both routers on real
// loopback listeners, reached with the raw-socket client.

#include <gtest/gtest.h>

#include "app/http_api/api_error.hpp"
#include "consensus_node/node_fixture.hpp"
#include "json/json.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

namespace http_api = app::http_api;
using http_api::Request;
using http_api::Response;

// The answer body of the test's own route. The test compares the body as text, so a new member
// listed in json_record would also have to appear in the expected string.
struct TipView {
    std::uint64_t height = 0;
    std::string instance;
};
// The field order here is the key order of the answer: height first, then instance. The record is
// a function static, built on the first call, so the returned reference stays valid afterwards.
const json::Record<TipView>& json_record(const TipView*) {
    static const json::Record<TipView> record(
        "TipView", {json::field<&TipView::height>("height"), json::field<&TipView::instance>("instance")});
    return record;
}

TEST(HttpHarness, ServesTheFixtureNodeOnBothListeners) {
    HttpHarnessOptions options;
    options.operator_routes = [](http_api::OperatorRoutes& routes) {
        routes.read("/api/tip", [](Request request) -> boost::asio::awaitable<Response> {
            // The node stays locked while its height is read, since the local lives until the
            // handler returns.
            auto node = co_await request.state.node->lock();
            TipView view{node->tip_state().height, request.state.node_instance_id};
            co_return http_api::json_response_of(view);
        });
    };
    // Left empty so that the path the operator listener serves must give 404 on the public one.
    options.public_routes = [](http_api::PublicRouter&) {};
    HttpHarness harness(options);
    auto reply = harness.call(harness.get("/api/tip"));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, "{\"height\":" + std::to_string(app::consensus_node::test::fixture().main_length) +
                              ",\"instance\":\"0123456789abcdef0123456789abcdef\"}");
    EXPECT_TRUE(std::filesystem::exists(harness.dir() / "ui.sqlite3"));
    // The public router holds nothing yet.
    EXPECT_EQ(harness.call_public(harness.get("/api/tip")).status, 404u);
    // Drain comes last because the calls above need listeners that still accept.
    EXPECT_TRUE(harness.drain());
}

}  // namespace
}  // namespace ozra::test::http
