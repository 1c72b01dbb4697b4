// The Host guard and the operator access check behind the real router, in
// the four modes start-up can set: loopback with a token, loopback without
// one (same-origin pages), a non-loopback listener with the insecure switch
// (same-origin pages on loopback hosts), and a non-loopback listener without
// it (host allow-list, management off).

#include <gtest/gtest.h>

#include "http_api/test_routes.hpp"
#include "node_tasks/stderr_lines.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

const std::string PEER = "{\"action\":\"add\",\"address\":\"a\"}";
// An accepted request is answered with the same action and address that it sent.
const std::string PEER_ANSWER = "{\"action\":\"add\",\"address\":\"a\"}";

// The arguments select the start-up mode: a token with both flags true, no token with both true,
// local_browser alone for the insecure switch, and neither flag for the host allow-list. The test
// routes are added in each mode, so the guard and the access check have real handlers behind them.
HttpHarnessOptions mode(std::optional<std::string> token, bool local_browser, bool loopback,
                        std::vector<std::string> hosts = {}) {
    HttpHarnessOptions options;
    options.operator_token = std::move(token);
    options.local_browser = local_browser;
    options.listener_is_loopback = loopback;
    options.host_names = std::move(hosts);
    options.operator_routes = [](http_api::OperatorRoutes& routes) { add_test_routes(routes); };
    return options;
}

// Removes the Host header already present before adding the new one, so the request does not carry
// two. No value sends no header at all, while an empty string sends an empty header; the tests
// treat these as separate cases.
HttpRequest with_host(HttpRequest request, std::optional<std::string> host) {
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Host"; });
    if (host) request.header("Host", *host);
    return request;
}

// A management request that is valid apart from the headers under test. An absent origin or
// authorization leaves that header out.
HttpRequest post(const HttpHarness& harness, std::optional<std::string> origin,
                 std::optional<std::string> authorization, std::string body = PEER) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/api/peers";
    request.header("Host", harness.operator_host());
    if (origin) request.header("Origin", *origin);
    if (authorization) request.header("Authorization", *authorization);
    request.header("Content-Type", "application/json");
    request.body = std::move(body);
    return request;
}

// The message is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string api_error(const std::string& message) { return "{\"error\":\"" + message + "\"}"; }

TEST(OperatorAccess, LoopbackWithATokenTakesTheBearerTokenOnly) {
    const std::string token(64, 'f');
    HttpHarness harness(mode(token, true, true));
    const std::string origin = "http://" + harness.operator_host();
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        std::optional<std::string> authorization;
        unsigned status;
        std::string body;
    };
    // The scheme is matched with its exact case and a single blank. Tokens of 31 and 1,025 bytes
    // lie just outside the accepted lengths of 32 to 1,024. All refusals have the same status and
    // text, so the reply does not tell a malformed header from a wrong token. Once a token is set,
    // a matching origin no longer gives access.
    const Case cases[] = {
        {"token", std::nullopt, "Bearer " + token, 200, PEER_ANSWER},
        {"token and origin", origin, "Bearer " + token, 200, PEER_ANSWER},
        {"same origin alone", origin, std::nullopt, 401, api_error("authentication required")},
        {"lower-case bearer", std::nullopt, "bearer " + token, 401, api_error("authentication required")},
        {"two blanks", std::nullopt, "Bearer  " + token, 401, api_error("authentication required")},
        {"wrong token", std::nullopt, "Bearer " + std::string(64, 'e'), 401, api_error("authentication required")},
        {"31 bytes", std::nullopt, "Bearer " + std::string(31, 'f'), 401, api_error("authentication required")},
        {"1,025 bytes", std::nullopt, "Bearer " + std::string(1025, 'f'), 401, api_error("authentication required")},
        {"prefix only", std::nullopt, "Bearer", 401, api_error("authentication required")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = harness.call(post(harness, c.origin, c.authorization));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("content-type"), "application/json");
    }
    // Reads and wrong methods need no token.
    EXPECT_EQ(harness.call(harness.get("/api/peers")).status, 200u);
    // A GET on a route that takes POST gets 405 and not 401, so the method is settled before the
    // token is asked for.
    auto wrong_method = harness.call(harness.get("/api/wallet"));
    EXPECT_EQ(wrong_method.status, 405u);
    EXPECT_EQ(wrong_method.header("allow"), "POST");
    // The check reads headers only: a body over the limit without a token is
    // refused for the token, not for its size.
    auto big = harness.call(post(harness, std::nullopt, std::nullopt, std::string(5000, ' ')));
    EXPECT_EQ(big.status, 401u);
    EXPECT_EQ(big.body, api_error("authentication required"));
    // The same oversized body with a good token reaches the size limit, which shows that the 401
    // above came from the earlier check.
    auto big_with_token = harness.call(post(harness, std::nullopt, "Bearer " + token, std::string(5000, ' ')));
    EXPECT_EQ(big_with_token.status, 413u);
}

TEST(OperatorAccess, TokensOfTheBoundaryLengthsWork) {
    // Both ends of the accepted range, each with its own harness because the token is fixed when
    // the harness is built.
    for (std::size_t length : {std::size_t{32}, std::size_t{1024}}) {
        SCOPED_TRACE(length);
        const std::string token(length, 't');
        HttpHarness harness(mode(token, true, true));
        EXPECT_EQ(harness.call(post(harness, std::nullopt, "Bearer " + token)).status, 200u);
        // One byte shorter. For 32 this leaves 31, below the minimum; for 1,024 it leaves 1,023, a
        // permitted length that simply does not match.
        EXPECT_EQ(harness.call(post(harness, std::nullopt, "Bearer " + token.substr(1))).status, 401u);
    }
}

TEST(OperatorAccess, LoopbackWithoutATokenTakesSameOriginLoopbackPages) {
    HttpHarness harness(mode(std::nullopt, true, true));
    const std::string host = harness.operator_host();
    const std::string port = std::to_string(harness.operator_port());
    struct Case {
        const char* name;
        std::optional<std::string> host;
        std::optional<std::string> origin;
        unsigned status;
    };
    const Case cases[] = {
        {"same origin", host, "http://" + host, 200},
        {"localhost in another case", "localhost:" + port, "http://LOCALHOST:" + port, 200},
        {"IPv6 loopback", "[::1]:" + port, "http://[::1]:" + port, 200},
        {"null origin", host, "null", 403},
        {"no origin", host, std::nullopt, 403},
        {"https origin", host, "https://" + host, 403},
        {"trailing slash", host, "http://" + host + "/", 403},
        {"another port", host, "http://127.0.0.1:1", 403},
        {"a bearer token instead", host, std::nullopt, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row also sends a bearer token. With no token configured it neither helps the
        // refused rows nor harms the accepted ones.
        auto request = with_host(post(harness, c.origin, std::string("Bearer ") + std::string(64, 'f')), c.host);
        auto reply = harness.call(request);
        EXPECT_EQ(reply.status, c.status);
        // This refusal has a JSON body. The Host guard also answers 403 but with an empty body, so
        // the body shows which of the two checks refused.
        EXPECT_EQ(reply.body, c.status == 200 ? PEER_ANSWER : api_error("untrusted request origin"));
    }
}

TEST(OperatorAccess, LoopbackListenersServeLoopbackHostsOnlyOnEveryPathSilently) {
    HttpHarness harness(mode(std::nullopt, true, true));
    // Capture begins once the harness is running, so output from its start is not counted.
    ozra::app::node_tasks::test::StderrLines lines;
    struct Case {
        const char* name;
        std::optional<std::string> host;
        std::string target;
        unsigned status;
    };
    const Case cases[] = {
        {"127.0.0.1", harness.operator_host(), "/api/status", 200},
        {"LocalHost", "LocalHost", "/api/status", 200},
        {"[::1]:80", "[::1]:80", "/api/status", 200},
        {"[0:0:0:0:0:0:0:1]", "[0:0:0:0:0:0:0:1]", "/api/status", 200},
        {"127.200.0.1:1", "127.200.0.1:1", "/api/status", 200},
        {"another machine", "otherhost:8080", "/api/status", 403},
        {"another machine, unknown path", "otherhost:8080", "/nowhere", 403},
        {"another machine, wrong method", "otherhost:8080", "/api/wallet", 403},
        {"leading zero", "127.0.0.01", "/api/status", 403},
        {"trailing dot", "localhost.", "/api/status", 403},
        {"bare IPv6", "::1", "/api/status", 403},
        {"public address", "192.0.2.7:8080", "/api/status", 403},
        {"empty Host", "", "/api/status", 403},
        {"no Host", std::nullopt, "/api/status", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = harness.call(with_host(harness.get(c.target), c.host));
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 403) EXPECT_EQ(reply.body, "");
    }
    // Without a Host header, an absolute-form target names the host.
    HttpRequest absolute = with_host(harness.get("http://" + harness.operator_host() + "/api/status"), std::nullopt);
    EXPECT_EQ(harness.call(absolute).status, 200u);
    // The host in an absolute target goes through the same guard, so leaving out the Host header
    // does not get around it.
    HttpRequest foreign = with_host(harness.get("http://otherhost/api/status"), std::nullopt);
    EXPECT_EQ(harness.call(foreign).status, 403u);
    // Capture is stopped before the text is read. An empty text shows that a loopback listener
    // logs none of these refusals.
    lines.stop();
    EXPECT_EQ(lines.text(), "");
}

TEST(OperatorAccess, TheInsecureSwitchOnAPublicListenerTakesSameOriginLoopbackPages) {
    // No token and a listener that is not loopback, but with local_browser on.
    HttpHarness harness(mode(std::nullopt, true, false));
    // Access depends on the Host and Origin headers here, not on the address the listener is bound
    // to.
    EXPECT_EQ(harness.call(post(harness, "http://" + harness.operator_host(), std::nullopt)).status, 200u);
    EXPECT_EQ(harness.call(post(harness, std::nullopt, std::nullopt)).status, 403u);
    // The guard is the loopback one: IP literals of other machines are refused.
    auto remote = harness.call(with_host(harness.get("/api/status"), "192.0.2.7:8080"));
    EXPECT_EQ(remote.status, 403u);
    EXPECT_EQ(remote.body, "");
}

TEST(OperatorAccess, APublicListenerWithoutTheSwitchServesReadsToAllowedHostsAndRefusesManagement) {
    HttpHarness harness(mode(std::nullopt, false, false, {"NodeBox"}));
    ozra::app::node_tasks::test::StderrLines lines;
    struct Case {
        std::string host;
        unsigned status;
    };
    // IP literals and loopback names pass without being listed. Other names must be in the
    // configured list, where case and port do not matter: "NodeBox" admits both nodebox:8080 and
    // NODEBOX. The order of the two refused names matters for the log check at the end.
    const Case cases[] = {
        {"192.0.2.7:8080", 200},    {"[2001:db8::1]:8080", 200}, {"nodebox:8080", 200}, {"NODEBOX", 200},
        {"LOCALHOST:1", 200},       {"evil.example:8080", 403},   {"other.example", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(harness.call(with_host(harness.get("/api/status"), c.host)).status, c.status);
    }
    // The same request is accepted when the switch is on. Here it gets 503 because management as a
    // whole is off, whatever the origin.
    auto management = harness.call(post(harness, "http://" + harness.operator_host(), std::nullopt));
    EXPECT_EQ(management.status, 503u);
    EXPECT_EQ(management.body, api_error("management API is disabled"));
    // No token is configured in this mode, so sending one changes nothing.
    auto with_token = harness.call(post(harness, std::nullopt, "Bearer " + std::string(64, 'f')));
    EXPECT_EQ(with_token.status, 503u);
    lines.stop();
    // Only the first refused host is logged, with its port. The later refusal of other.example
    // adds no line, and neither do the two 503 answers.
    EXPECT_EQ(lines.text(),
              "refusing HTTP requests for host \"evil.example:8080\"; serve a host name with --http-host NAME "
              "(further refusals are not logged)\n");
}

TEST(OperatorAccess, NoCredentialHeaderReachesStandardError) {
    const std::string token(64, 's');
    HttpHarness harness(mode(token, true, true));
    ozra::app::node_tasks::test::StderrLines lines;
    // The token is correct, so this request passes the access check and its body goes on to the
    // handler. The unusual action name makes any copy of the body easy to find in the output.
    harness.call(post(harness, std::nullopt, "Bearer " + token, "{\"action\":\"secret-body\",\"address\":\"a\"}"));
    // A wrong token takes the refusal path, so output from both outcomes is captured.
    harness.call(post(harness, std::nullopt, "Bearer " + std::string(64, 'x')));
    lines.stop();
    // Searches for the texts and does not require empty output, so unrelated lines on standard
    // error are allowed.
    EXPECT_EQ(lines.text().find(token), std::string::npos);
    EXPECT_EQ(lines.text().find("secret-body"), std::string::npos);
}

}  // namespace
}  // namespace ozra::test::http
