// The operator router end to end on a loopback node without a token (the
// same-origin mode): exact paths, `{name}` segments, 404 and 405 with Allow,
// HEAD and OPTIONS, the unsigned rule in paths and queries, the query reader,
// and every framework answer for bodies, in the order the layers give them.

#include <gtest/gtest.h>

#include "http_api/test_routes.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

// The content type expected on the text refusals: bad path parameters, bad queries and refused
// bodies.
constexpr const char* TEXT = "text/plain; charset=utf-8";

// One harness serves the whole suite through a static pointer, so a test that drained it or
// changed its node would affect the tests after it.
class OperatorRouting : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HttpHarnessOptions options;
        options.operator_routes = [](http_api::OperatorRoutes& routes) { add_test_routes(routes); };
        harness_ = new HttpHarness(options);
    }
    static void TearDownTestSuite() {
        delete harness_;
        harness_ = nullptr;
    }

    static HttpReply get(const std::string& target) { return harness_->call(harness_->get(target)); }
    // Only the method is replaced. The headers stay those of the harness's GET, so a POST made
    // here is not a full management request; peers_post builds those.
    static HttpRequest request(const char* method, const std::string& target) {
        HttpRequest out = harness_->get(target);
        out.method = method;
        return out;
    }
    // Builds a management POST whose Content-Type the caller controls. An empty optional sends the
    // request without that header, which the 415 cases need.
    static HttpRequest peers_post(std::string body, std::optional<std::string> content_type = "application/json") {
        HttpRequest out = harness_->management_post("/api/peers", std::move(body));
        // The existing header has to go before the new one is added, or the request would carry
        // two. The match is on the exact spelling of the name.
        std::erase_if(out.headers, [](const auto& h) { return h.first == "Content-Type"; });
        if (content_type) out.header("Content-Type", *content_type);
        return out;
    }

    static HttpHarness* harness_;
};
HttpHarness* OperatorRouting::harness_ = nullptr;

TEST_F(OperatorRouting, PathsMatchExactlyAndMethodsAnswerWithTheirAllowList) {
    struct Case {
        const char* method;
        std::string target;
        unsigned status;
        std::optional<std::string> allow;
        std::string body;
    };
    // Allow follows the order in which a path's routes were registered, and a GET route adds HEAD
    // beside it: /api/peers lists POST, GET, HEAD. A path that differs by a trailing slash, a
    // doubled slash or letter case is unknown and gives 404, not 405.
    const Case cases[] = {
        {"GET", "/api/status", 200, std::nullopt, "{\"instance\":\"0123456789abcdef0123456789abcdef\"}"},
        {"GET", "/api/status/", 404, std::nullopt, ""},
        {"GET", "/api/Status", 404, std::nullopt, ""},
        {"GET", "/api//status", 404, std::nullopt, ""},
        {"GET", "/nowhere", 404, std::nullopt, ""},
        {"POST", "/nowhere", 404, std::nullopt, ""},
        // A wrong method on a management path needs no credential.
        {"GET", "/api/wallet", 405, "POST", ""},
        {"POST", "/api/status", 405, "GET, HEAD", ""},
        {"PUT", "/api/peers", 405, "POST, GET, HEAD", ""},
        {"DELETE", "/api/blocks/ab", 405, "GET, HEAD", ""},
        // Browsers' preflights are never routed here.
        {"OPTIONS", "/api/status", 405, "GET, HEAD", ""},
        {"OPTIONS", "/api/wallet", 405, "POST", ""},
        {"GET", "/api/peers", 200, std::nullopt, "[]"},
        {"GET", "/api/status?x=1", 200, std::nullopt, "{\"instance\":\"0123456789abcdef0123456789abcdef\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto reply = harness_->call(request(c.method, c.target));
        EXPECT_EQ(reply.status, c.status);
        // Comparing optionals also checks that answers other than 405 carry no Allow header.
        EXPECT_EQ(reply.header("allow"), c.allow);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(OperatorRouting, HeadRunsTheGetRouteAndSendsNoBody) {
    // Both exchanges use this one connection on purpose: body bytes sent after the HEAD answer
    // would be read as the start of the next reply.
    HttpClient client = harness_->operator_client();
    auto head = client.exchange(request("HEAD", "/api/status"));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // The length is that of the body a GET would return: 13 bytes for the opening up to the value,
    // 32 for the identifier and 2 for the closing quote and brace.
    EXPECT_EQ(head.header("content-length"), "47");
    // The connection stays usable: no body bytes were left behind.
    auto next = client.exchange(request("GET", "/api/peers"));
    EXPECT_EQ(next.status, 200u);
    EXPECT_EQ(next.body, "[]");
    // HEAD is served only where a GET route exists, and this path has just a POST.
    EXPECT_EQ(harness_->call(request("HEAD", "/api/wallet")).status, 405u);
}

TEST_F(OperatorRouting, PathParametersAreOneDecodedSegmentAndNumbersFollowTheUnsignedRule) {
    const std::string id(64, 'a');
    struct Case {
        std::string target;
        unsigned status;
        // Only the start is compared because the 400 texts go on with a reason. An empty start
        // matches any body, so the 404 cases check the status alone.
        std::string body_start;
    };
    // Segments are split before decoding, so a%2Fb stays one parameter with a slash in it, while
    // a/b is two segments and matches no route. A percent sign without two hex digits is kept as
    // it stands, but decoded bytes must be valid UTF-8: FF and the overlong C0 AF give 400. The
    // number may have leading zeros and goes up to 4294967295, the largest 32-bit value; signs, a
    // hex prefix and a decoded blank are refused.
    const Case cases[] = {
        {"/api/blocks/abc", 200, "\"abc\""},
        {"/api/blocks/%41%62", 200, "\"Ab\""},
        {"/api/blocks/a%2Fb", 200, "\"a/b\""},
        {"/api/blocks/%e2%82%ac", 200, "\"\xe2\x82\xac\""},
        {"/api/blocks/100%", 200, "\"100%\""},
        {"/api/blocks/%zz", 200, "\"%zz\""},
        {"/api/blocks/%FF", 400, "Invalid URL: "},
        {"/api/blocks/%C0%AF", 400, "Invalid URL: "},
        {"/api/blocks/", 404, ""},
        {"/api/blocks/a/b", 404, ""},
        {"/api/htlc/" + id + "/7", 200, "{\"transaction_id\":\"" + id + "\",\"output_index\":7}"},
        {"/api/htlc/" + id + "/007", 200, "{\"transaction_id\":\"" + id + "\",\"output_index\":7}"},
        {"/api/htlc/" + id + "/4294967295", 200, "{\"transaction_id\":\"" + id + "\",\"output_index\":4294967295}"},
        {"/api/htlc/" + id + "/4294967296", 400, "Invalid URL: "},
        {"/api/htlc/" + id + "/-1", 400, "Invalid URL: "},
        {"/api/htlc/" + id + "/+1", 400, "Invalid URL: "},
        {"/api/htlc/" + id + "/0x1", 400, "Invalid URL: "},
        {"/api/htlc/" + id + "/%201", 400, "Invalid URL: "},
        {"/api/htlc/" + id + "/", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body.starts_with(c.body_start)) << reply.body;
        // The content type is checked for 400 alone, since the 200 and 404 answers are not text
        // refusals.
        if (c.status == 400) EXPECT_EQ(reply.header("content-type"), TEXT);
    }
    // The short first parameter is no obstacle here: the message names the number, with its value
    // and type.
    EXPECT_EQ(get("/api/htlc/x/99999999999").body,
              "Invalid URL: Cannot parse `output_index` with value `99999999999` to a `u32`");
}

TEST_F(OperatorRouting, TheQueryReaderDecodesIgnoresUnknownKeysAndRefusesRepeatedOnes) {
    struct Case {
        std::string query;
        unsigned status;
        std::string body;
    };
    // The query reader's refusals begin with this text, followed by the key and the reason.
    const std::string prefix = "Failed to deserialize query string: ";
    // An absent key takes its default: offset 0, limit 200, window null. A key without an equals
    // sign counts as given and empty, so window becomes an empty text and not null. A plus decodes
    // to a blank, so +5 fails on its first character, while %2B gives a real plus. A repeated
    // known key is refused even when both values agree; a repeated unknown one is skipped. The
    // largest offset is 2^64 - 1, and one more gives 400.
    const Case cases[] = {
        {"", 200, "{\"offset\":0,\"limit\":200,\"window\":null}"},
        {"?offset=5&limit=7", 200, "{\"offset\":5,\"limit\":7,\"window\":null}"},
        {"?limit=7&offset=5&", 200, "{\"offset\":5,\"limit\":7,\"window\":null}"},
        {"?offset=%35&window=a+b%2Bc", 200, "{\"offset\":5,\"limit\":200,\"window\":\"a b+c\"}"},
        {"?other=1&other=2&window", 200, "{\"offset\":0,\"limit\":200,\"window\":\"\"}"},
        {"?offset=18446744073709551615", 200, "{\"offset\":18446744073709551615,\"limit\":200,\"window\":null}"},
        {"?offset=5&offset=6", 400, prefix + "duplicate field `offset`"},
        {"?window=a&window=a", 400, prefix + "duplicate field `window`"},
        {"?offset=abc", 400, prefix + "offset: invalid digit found in string"},
        {"?offset=", 400, prefix + "offset: cannot parse integer from empty string"},
        {"?offset=+5", 400, prefix + "offset: invalid digit found in string"},
        {"?offset=-5", 400, prefix + "offset: invalid digit found in string"},
        {"?offset=18446744073709551616", 400, prefix + "offset: number too large to fit in target type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The query brings its own question mark, so the empty case sends a target without any
        // query.
        auto reply = get("/api/wallet/utxos" + c.query);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("content-type"), c.status == 200 ? "application/json" : TEXT);
    }
    // Unlike the keys above, duration has no default, so leaving it out is an error.
    EXPECT_EQ(get("/api/mining-ticket-quote").body, prefix + "missing field `duration`");
    EXPECT_EQ(get("/api/mining-ticket-quote?duration=12").body, "{\"duration\":12}");
}

TEST_F(OperatorRouting, JsonBodiesGetTheFrameworkAnswersInTheirOrder) {
    const std::string ok_body = "{\"action\":\"add\",\"address\":\"203.0.113.10:9444\"}";
    // The route answers with the two values it read, in fixed key order. The array form and the
    // body with an extra key therefore give this same text.
    const std::string ok_answer = "{\"action\":\"add\",\"address\":\"203.0.113.10:9444\"}";
    const std::string parse = "Failed to parse the request body as JSON: ";
    // Two prefixes for two stages: text that is not JSON gives 400 with the first, and valid JSON
    // of the wrong shape gives 422 with the second.
    const std::string shape = "Failed to deserialize the JSON body into the target type: ";
    const std::string unsupported = "Expected request with `Content-Type: application/json`";
    // The largest body read: the JSON padded with blanks to 4,096 bytes.
    const std::string at_limit = ok_body + std::string(4096 - ok_body.size(), ' ');
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> content_type;
        unsigned status;
        std::string answer;
    };
    // The order is content type, then size, then parsing, then shape: 5000 blanks sent as
    // text/plain get 415 although they also exceed the limit. Columns count from 1 up to where the
    // reader stopped. The valid body is 46 bytes, so with a blank and an x after it the error is
    // at column 48; the text cut short ends at column 15, its own length.
    const Case cases[] = {
        {"plain JSON", ok_body, "application/json", 200, ok_answer},
        {"charset parameter", ok_body, "application/json; charset=utf-8", 200, ok_answer},
        {"upper case", ok_body, "Application/JSON", 200, ok_answer},
        {"+json type", ok_body, "application/merge-patch+json", 200, ok_answer},
        {"array form", "[\"add\",\"203.0.113.10:9444\"]", "application/json", 200, ok_answer},
        {"unknown keys ignored", "{\"x\":1,\"action\":\"add\",\"address\":\"203.0.113.10:9444\"}", "application/json",
         200, ok_answer},
        {"4,096 bytes", at_limit, "application/json", 200, ok_answer},
        {"text/plain", ok_body, "text/plain", 415, unsupported},
        {"no content type", ok_body, std::nullopt, 415, unsupported},
        {"json without the application type", ok_body, "text/json", 415, unsupported},
        {"415 before 413", std::string(5000, ' '), "text/plain", 415, unsupported},
        {"4,097 bytes", at_limit + " ", "application/json", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"cut short", "{\"action\":\"add\"", "application/json", 400,
         parse + "EOF while parsing an object at line 1 column 15"},
        {"empty", "", "application/json", 400, parse + "EOF while parsing a value at line 1 column 0"},
        {"trailing characters", ok_body + " x", "application/json", 400,
         parse + "trailing characters at line 1 column 48"},
        {"empty array", "[]", "application/json", 422,
         shape + "invalid length 0, expected struct PeerChangeRequest with 2 elements at line 1 column 2"},
        {"a JSON text", "\"x\"", "application/json", 422,
         shape + "invalid type: string \"x\", expected struct PeerChangeRequest at line 1 column 3"},
        {"missing key", "{\"action\":\"add\"}", "application/json", 422,
         shape + "missing field `address` at line 1 column 16"},
        {"wrong type of a key", "{\"action\":1,\"address\":\"a\"}", "application/json", 422,
         shape + "action: invalid type: integer `1`, expected a string at line 1 column 11"},
        {"key given twice", "{\"action\":\"a\",\"action\":\"b\",\"address\":\"a\"}", "application/json", 422,
         shape + "duplicate field `action` at line 1 column 22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional passes through to peers_post and leaves the header out.
        auto reply = harness_->call(peers_post(c.body, c.content_type));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        EXPECT_EQ(reply.header("content-type"), c.status == 200 ? "application/json" : TEXT);
    }
}

TEST_F(OperatorRouting, AChunkedBodyOverTheLimitIsRefusedAsItArrives) {
    const std::string ok_body = "{\"action\":\"add\",\"address\":\"a\"}";
    // Frames the body by hand as a single chunk. The request's own body is dropped first, so that
    // the generated bytes are the head alone and the chunk can follow directly.
    auto chunked = [&](const std::string& body) {
        HttpRequest out = peers_post("");
        out.body.reset();
        out.header("Transfer-Encoding", "chunked");
        std::string bytes = out.bytes();
        char size[16];
        // Chunk sizes are written in hexadecimal: 4096 becomes 1000 and 4097 becomes 1001.
        std::snprintf(size, sizeof size, "%zx", body.size());
        return bytes + size + "\r\n" + body + "\r\n0\r\n\r\n";
    };
    // The two sizes sit on either side of the limit. The JSON is 30 bytes and blanks fill the
    // rest, so only the length differs. The limit counts the decoded body: at 4096 the chunk
    // framing already takes the sent bytes beyond it, and the answer is still 200. No
    // Content-Length announces the size, so the 413 has to come from counting what arrives.
    for (std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
        SCOPED_TRACE(size);
        HttpClient client = harness_->operator_client();
        client.send(chunked(ok_body + std::string(size - ok_body.size(), ' ')));
        auto reply = client.read_reply();
        EXPECT_EQ(reply.status, size == 4096 ? 200u : 413u);
    }
}

TEST_F(OperatorRouting, AManagementRouteWithoutABodyTakesNone) {
    HttpRequest post = harness_->management_post("/api/hash-mining/heartbeat", "");
    // Both the body and its Content-Type are removed, so a route that wanted JSON would answer
    // 415. The 200 shows that this one asks for neither.
    post.body.reset();
    std::erase_if(post.headers, [](const auto& h) { return h.first == "Content-Type"; });
    auto reply = harness_->call(post);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "{\"mined\":true}");
}

}  // namespace
}  // namespace ozra::test::http
