// Route layers as the public listener uses them: they wrap their routes'
// answers (framework refusals such as 413 and 415 included) and the 405 of
// their paths, a refusal of theirs stops the request before its body is
// read, and an unknown path passes none of them.

#include <gtest/gtest.h>

#include "http_api/test_routes.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

// One layer with two visible effects: check turns a request from one origin into a 403 before its
// handler runs, and decorate writes the request's method into x-layer. The tests read that header
// to tell which answers passed through the group.
std::shared_ptr<const http_api::Group> dressing_group() {
    auto group = std::make_shared<http_api::Group>();
    // Small enough to cross with a short body: the valid JSON of the test is 28 bytes and passes,
    // while the same text with 40 blanks is 68 bytes and gets 413.
    group->body_limit = 64;
    // Extends the layers to the 405 of the group's paths. Without it a GET would carry no x-layer,
    // and the GET from the refused origin would get 405 instead of 403.
    group->wraps_wrong_method = true;
    http_api::Layer layer;
    layer.check = [](const http_api::RequestHead& head) -> std::optional<Response> {
        // A request without an Origin compares unequal and goes on.
        if (head.field("origin") == std::optional<std::string_view>("http://evil.example")) {
            Response refusal;
            refusal.status = 403;
            return refusal;
        }
        return std::nullopt;
    };
    layer.decorate = [](const http_api::RequestHead& head, Response& response) {
        // A 403 is left unmarked, which is why the refused cases expect no x-layer.
        if (response.status != 403) response.fields.emplace_back("x-layer", std::string(head.method));
    };
    group->layers.push_back(std::move(layer));
    return group;
}

// The tests of this suite share one harness, built before the first and deleted after the last, so
// the pointer is static and a test must not drain the harness.
class RouteLayers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HttpHarnessOptions options;
        options.public_routes = [](http_api::PublicRouter& router) {
            auto group = dressing_group();
            // Both routes take the same group, so the body limit and the layer hold for the whole
            // path.
            router.add(http_api::Method::post, "/api/public/transactions", group, Body::json,
                       [](http_api::PublicRequest request) -> Answer {
                           auto body = request.json_body<PeerChangeRequest>();
                           // The error is itself a response. Returning it lets the layer decorate
                           // a refused body like any other answer.
                           if (!body) co_return std::move(body.error());
                           co_return text_answer("{\"taken\":true}");
                       });
            // OPTIONS is an ordinary route here, so the preflight reaches a handler and the method
            // shows up in the path's Allow list, after POST as in the order of registration.
            router.add(http_api::Method::options, "/api/public/transactions", group, Body::none,
                       [](http_api::PublicRequest) -> Answer {
                           Response preflight;
                           preflight.status = 204;
                           co_return preflight;
                       });
        };
        harness_ = new HttpHarness(options);
    }
    static void TearDownTestSuite() {
        delete harness_;
        harness_ = nullptr;
    }
    // Headers go in as Host, then Origin if given, then Content-Type if there is a body. The test
    // below relies on these positions.
    static HttpRequest request(const char* method, std::string target, std::optional<std::string> body = {},
                               std::optional<std::string> origin = {}) {
        HttpRequest out;
        out.method = method;
        out.target = std::move(target);
        out.header("Host", "127.0.0.1");
        if (origin) out.header("Origin", *origin);
        if (body) {
            out.header("Content-Type", "application/json");
            out.body = std::move(body);
        }
        return out;
    }
    static HttpHarness* harness_;
};
HttpHarness* RouteLayers::harness_ = nullptr;

TEST_F(RouteLayers, WrapTheirRoutesFrameworkAnswersAndTheirPathsWrongMethod) {
    const std::string ok = "{\"action\":\"a\",\"address\":\"b\"}";
    struct Case {
        const char* name;
        HttpRequest request;
        unsigned status;
        // An empty optional demands that the header is absent, not merely that its value goes
        // unchecked. The same holds for allow.
        std::optional<std::string> layer;
        std::optional<std::string> allow;
    };
    HttpRequest unsupported = request("POST", "/api/public/transactions", ok);
    // Index 1 is the Content-Type because this request was built without an Origin. With one, the
    // assignment would overwrite the Origin instead.
    unsupported.headers[1].second = "text/plain";
    // The two refused cases would otherwise give 200 and 405, so their 403 shows that the check
    // comes before both the handler and the method answer. The unknown path belongs to no group
    // and so has no x-layer.
    const Case cases[] = {
        {"handler", request("POST", "/api/public/transactions", ok), 200, "POST", std::nullopt},
        {"preflight", request("OPTIONS", "/api/public/transactions"), 204, "OPTIONS", std::nullopt},
        {"wrong method", request("GET", "/api/public/transactions"), 405, "GET", "POST, OPTIONS"},
        {"413", request("POST", "/api/public/transactions", ok + std::string(40, ' ')), 413, "POST", std::nullopt},
        {"415", unsupported, 415, "POST", std::nullopt},
        {"422", request("POST", "/api/public/transactions", "[]"), 422, "POST", std::nullopt},
        {"unknown path", request("POST", "/api/public/nowhere", ok), 404, std::nullopt, std::nullopt},
        {"refused before the body", request("POST", "/api/public/transactions", ok, "http://evil.example"), 403,
         std::nullopt, std::nullopt},
        {"refused on the wrong method", request("GET", "/api/public/transactions", {}, "http://evil.example"), 403,
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = harness_->call_public(c.request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("x-layer"), c.layer);
        EXPECT_EQ(reply.header("allow"), c.allow);
    }
}

}  // namespace
}  // namespace ozra::test::http
