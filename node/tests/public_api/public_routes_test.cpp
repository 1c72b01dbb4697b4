// The public wallet listener behind its real router on a loopback port, over
// the node of the fixture chain and the ui.sqlite3 projected from it.

#include <gtest/gtest.h>

#include <set>

#include "api_harness.hpp"
#include "app/explorer/wallet_activity.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"
#include "json/record.hpp"
#include "json_view.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::app::public_api::test {
namespace {

namespace node_test = consensus_node::test;

// Puts the texts in as they are, without escaping, so they must not contain quotes or backslashes.
// Two entries a and b give {"addresses":["a","b"]}, and no entries give an empty array.
std::string addresses_body(const std::vector<std::string>& addresses) {
    std::string body = R"({"addresses":[)";
    for (std::size_t i = 0; i < addresses.size(); ++i) body += (i ? ",\"" : "\"") + addresses[i] + "\"";
    return body + "]}";
}

// One harness serves all tests of this suite, so they share its node, mempool and store. They only
// read: a test that submitted a block or a transaction here would upset the fixed heights and
// pending lists the others expect.
class PublicRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness_ = new ApiHarness(); }
    static void TearDownTestSuite() {
        delete harness_;
        // Cleared because the suite may be set up again in the same process, and a stale pointer
        // would outlive its harness.
        harness_ = nullptr;
    }
    static ApiHarness& api() { return *harness_; }

    // The fixture recipient's outputs on the active tip, read from the node.
    static std::vector<std::pair<consensus::OutPoint, consensus::Output>> recipient_outputs() {
        const Hash32 address = node_test::address_of(node_test::keys().recipient);
        // The coroutine refers to the local address by reference, which holds because block_on
        // returns only with the result. The outputs are returned by value, so they stay usable
        // after the node's lock is released.
        return api().runtime().block_on([&]() -> boost::asio::awaitable<std::vector<std::pair<consensus::OutPoint, consensus::Output>>> {
            auto node = co_await api().node()->lock();
            co_return node_test::outputs_of(node->tip_state(), address);
        }());
    }

    static inline ApiHarness* harness_ = nullptr;
};

TEST_F(PublicRoutes, OriginRulesAcrossRoutesAndMethods) {
    const std::string address = hex(node_test::address_of(node_test::keys().recipient));
    const std::string summary = addresses_body({address});
    // The text around the letters is 15 characters before and 3 after, hence the 18. The body
    // comes to 1,048,577 bytes, one more than 1 MiB, and the next line confirms it.
    const std::string oversized = R"({"addresses":[")" + std::string(1'048'577 - 18, 'a') + "\"]}";
    ASSERT_EQ(oversized.size(), 1'048'577u);
    struct Case {
        HttpCall call;
        unsigned status;
        // Without a value the header must be missing altogether, not merely empty.
        std::optional<std::string> allow_origin;  // also "vary: Origin" when not "*"
        bool allow_methods;                       // with allow-headers
    };
    const std::string local = "http://localhost:3000";
    const std::string loop = "http://127.0.0.1:5173";
    // Calls read method, target, origin, content type, body. The methods and headers lists follow
    // the OPTIONS method on the wallet routes, not the status: a preflight on the address view is
    // answered 405 and still carries them, while a refused origin gets none. The oversized body is
    // sent twice, from an admitted and a refused origin, to show which check answers first.
    const Case cases[] = {
        {{"POST", "/api/public/wallet-addresses", local, "application/json", summary}, 200, local, false},
        {{"GET", "/api/public/wallet/" + address, std::string(HOSTED), {}, {}}, 200, std::string(HOSTED), false},
        {{"GET", "/api/public/wallet/" + address, "http://[::1]:", {}, {}}, 200, "http://[::1]:", false},
        {{"GET", "/api/public/wallet/" + address, {}, {}, {}}, 200, std::nullopt, false},
        {{"OPTIONS", "/api/public/transactions", loop, {}, {}}, 204, loop, true},
        {{"OPTIONS", "/api/public/wallet-activity", {}, {}, {}}, 204, std::nullopt, true},
        {{"OPTIONS", "/api/public/wallet-addresses", local, {}, {}}, 204, local, true},
        // A wrong method passes through the layer like any answer.
        {{"OPTIONS", "/api/public/wallet/" + address, local, {}, {}}, 405, local, true},
        {{"GET", "/api/public/transactions", local, {}, {}}, 405, local, false},
        // The body limit answers inside the origin layer; a refused origin never gets that far.
        {{"POST", "/api/public/wallet-addresses", local, "application/json", oversized}, 413, local, false},
        {{"POST", "/api/public/wallet-addresses", "http://evil.example", "application/json", oversized}, 403, std::nullopt, false},
        {{"POST", "/api/public/wallet-addresses", local, "text/plain", summary}, 415, local, false},
        // Refused origins: 403, empty, not one header of the layer.
        {{"GET", "/api/public/wallet/" + address, "https://localhost:3000", {}, {}}, 403, std::nullopt, false},
        {{"GET", "/api/public/wallet/" + address, "http://localhost", {}, {}}, 403, std::nullopt, false},
        {{"GET", "/api/public/rewards/" + std::string(64, '0'), "HTTP://LOCALHOST:3000", {}, {}}, 403, std::nullopt, false},
        {{"POST", "/api/public/transactions", "null", "application/json", "{}"}, 403, std::nullopt, false},
        {{"OPTIONS", "/api/public/transactions", "https://wallet.example.org/", {}, {}}, 403, std::nullopt, false},
        // Statistics: every origin, "*", no vary; its preflight is a wrong method.
        {{"GET", "/api/public/stats", "http://evil.example", {}, {}}, 200, "*", false},
        {{"GET", "/api/public/stats", {}, {}, {}}, 200, "*", false},
        {{"OPTIONS", "/api/public/stats", local, {}, {}}, 405, "*", false},
        // No route: 404 without any CORS header, whatever the origin.
        {{"GET", "/api/public/nothing", "http://evil.example", {}, {}}, 404, std::nullopt, false},
        {{"GET", "/api/public/nothing", local, {}, {}}, 404, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Names the row in every failure below; the target is cut to 60 characters because
        // addresses make it long.
        SCOPED_TRACE(c.call.method + " " + c.call.target.substr(0, 60) + " from " + c.call.origin.value_or("(none)"));
        const HttpAnswer answer = api().call(api().public_port(), c.call);
        EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
        EXPECT_EQ(answer.header("access-control-allow-origin"), c.allow_origin);
        // An answer that repeats the caller's origin differs from origin to origin, so caches must
        // be told; "*" is the same for everybody. The else belongs to this if, since the gtest
        // macros are written to work in an unbraced if.
        if (c.allow_origin && *c.allow_origin != "*") EXPECT_EQ(answer.header("vary"), "Origin");
        else EXPECT_FALSE(answer.has_header("vary"));
        EXPECT_EQ(answer.header("access-control-allow-methods"),
                  c.allow_methods ? std::optional<std::string>("GET, POST, OPTIONS") : std::nullopt);
        EXPECT_EQ(answer.header("access-control-allow-headers"),
                  c.allow_methods ? std::optional<std::string>("content-type") : std::nullopt);
        // These two headers must be missing in all rows, whatever the origin, route or status.
        EXPECT_FALSE(answer.has_header("access-control-allow-credentials"));
        EXPECT_FALSE(answer.has_header("access-control-max-age"));
        // These statuses come without a body. The 413 and 415 answers do carry text, of which only
        // the opening words are compared below.
        if (c.status == 403 || c.status == 404 || c.status == 204 || c.status == 405) EXPECT_EQ(answer.body, "");
        if (c.status == 405) EXPECT_TRUE(answer.has_header("allow"));
        if (c.status == 413) EXPECT_TRUE(answer.body.starts_with("Failed to buffer the request body: length limit exceeded"));
        if (c.status == 415) EXPECT_TRUE(answer.body.starts_with("Expected request with `Content-Type: application/json`"));
    }
}

TEST_F(PublicRoutes, AddressViewOfTheFixtureRecipient) {
    const auto owned = recipient_outputs();
    ASSERT_FALSE(owned.empty());
    std::uint64_t balance = 0;
    // Summed from the node's own outputs, so the view is measured against the chain state and not
    // against another answer of the API.
    for (const auto& [outpoint, output] : owned) balance += output.value;
    // The address is sent in capitals, while the answer is expected further down in the spelling
    // that hex() produces: either case is accepted, one is written.
    std::string upper = hex(node_test::address_of(node_test::keys().recipient));
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const HttpAnswer answer = api().get_public("/api/public/wallet/" + upper);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    const json::Value value = parse_answer(answer.body);
    const json::ValueRef view = value.root();
    // The vector comparison fixes the order of the members too, so moving a field in the answer
    // fails here.
    EXPECT_EQ(keys_of(view), (std::vector<std::string>{"network", "network_name", "heartbeat_height", "tip_timestamp",
                                                        "tip_hash", "ledger_blocks", "address", "used", "balance",
                                                        "spendable_balance", "utxos", "pending_transaction_ids",
                                                        "utxos_truncated", "next_utxo_offset"}));
    EXPECT_EQ(text(view, "network"), "ozra-testnet");
    EXPECT_EQ(text(view, "network_name"), "ozra-testnet");
    EXPECT_EQ(number(view, "heartbeat_height"), 31u);
    // The node stands on the side branch of the fixture, which has become the active chain, so its
    // tip is the side tip.
    EXPECT_EQ(text(view, "tip_hash"), hex(testing::chain_fixture().side_tip));
    EXPECT_EQ(text(view, "address"), hex(node_test::address_of(node_test::keys().recipient)));
    EXPECT_TRUE(view.find("used")->as_bool().value());
    EXPECT_EQ(number(view, "balance"), balance);
    EXPECT_EQ(number(view, "spendable_balance"), balance);
    // All outputs fit on the first page, which is why the next offset must be null.
    EXPECT_EQ(view.find("utxos")->size(), owned.size());
    EXPECT_TRUE(view.find("next_utxo_offset")->is_null());

    // A stranger: zeros and an empty page, not an error.
    const HttpAnswer stranger = api().get_public("/api/public/wallet/" + std::string(64, 'e') + "?utxo_offset=18446744073709551615");
    ASSERT_EQ(stranger.status, 200u);
    EXPECT_NE(stranger.body.find(R"("used":false,"balance":0,"spendable_balance":0,"utxos":[],"pending_transaction_ids":[],"utxos_truncated":false,"next_utxo_offset":null})"),
              std::string::npos) << stranger.body;

    // The query is read before the address.
    const HttpAnswer both_bad = api().get_public("/api/public/wallet/0x" + std::string(64, 'a') + "?utxo_offset=-1");
    EXPECT_EQ(both_bad.status, 400u);
    EXPECT_TRUE(both_bad.body.starts_with("Failed to deserialize query string")) << both_bad.body;
    // The lengths are 66, 66 and 63 characters. A 0x prefix is not stripped but counts towards the
    // length, so it gets the same refusal as any address that is not 64 characters long.
    for (const std::string& bad : {"0x" + std::string(64, 'a'), std::string(66, 'a'), std::string(63, 'a')}) {
        const HttpAnswer refused = api().get_public("/api/public/wallet/" + bad);
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ(refused.body, R"({"error":"address must be a 32-byte hexadecimal value"})");
    }
    // Here the length is right, 63 and 1 making 64, so the refusal comes from the letter g.
    // Together with the cases above this separates the two messages.
    const HttpAnswer not_hex = api().get_public("/api/public/wallet/" + std::string(63, 'a') + "g");
    EXPECT_EQ(not_hex.body, R"({"error":"address contains invalid hexadecimal data"})");
}

TEST_F(PublicRoutes, AddressSummariesCountsDuplicatesAndRefusals) {
    const std::string recipient = hex(node_test::address_of(node_test::keys().recipient));
    const HttpAnswer single = api().get_public("/api/public/wallet/" + recipient);
    const json::Value single_value = parse_answer(single.body);

    // A repeated address is not merged: the answer must have two rows for the two entries sent.
    const HttpAnswer twice = api().post_public("/api/public/wallet-addresses", addresses_body({recipient, recipient}));
    ASSERT_EQ(twice.status, 200u) << twice.body;
    const json::Value value = parse_answer(twice.body);
    const json::ValueRef view = value.root();
    EXPECT_EQ(keys_of(view), (std::vector<std::string>{"network", "network_name", "heartbeat_height", "tip_timestamp",
                                                        "tip_hash", "ledger_blocks", "addresses",
                                                        "pending_transaction_ids"}));
    const auto rows = view.find("addresses")->elements();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"address", "used", "balance", "spendable_balance", "utxo_count"}));
    EXPECT_EQ(number(rows[0], "balance"), number(single_value.root(), "balance"));
    // The summary gives only a count, so it is compared with the outputs listed by the single
    // view, which shows this address in full on one page.
    EXPECT_EQ(number(rows[1], "utxo_count"), single_value.root().find("utxos")->size());

    // Repeats count towards the limit as well: 64 copies of one address pass and 65 are refused,
    // just as an empty list is.
    const std::vector<std::string> sixty_four(64, recipient);
    EXPECT_EQ(api().post_public("/api/public/wallet-addresses", addresses_body(sixty_four)).status, 200u);
    const std::vector<std::string> sixty_five(65, recipient);
    for (const std::string& body : {addresses_body(sixty_five), addresses_body({})}) {
        const HttpAnswer refused = api().post_public("/api/public/wallet-addresses", body);
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ(refused.body, R"({"error":"request between 1 and 64 addresses"})");
    }
    // One bad entry refuses the whole request, even after a good one. With two characters it fails
    // on length, before its letters matter.
    const HttpAnswer second_bad = api().post_public("/api/public/wallet-addresses", addresses_body({recipient, "zz"}));
    EXPECT_EQ(second_bad.body, R"({"error":"address must be a 32-byte hexadecimal value"})");
    // Valid JSON that does not fit the request gets 422, unlike the 400 for a wrong number of
    // addresses.
    const HttpAnswer missing = api().post_public("/api/public/wallet-addresses", "{}");
    EXPECT_EQ(missing.status, 422u);
    EXPECT_NE(missing.body.find("missing field `addresses`"), std::string::npos) << missing.body;
    // An array is tried as the list of the request's fields in order, so the message is about a
    // missing element and not about a wrong type.
    const HttpAnswer array_form = api().post_public("/api/public/wallet-addresses", "[]");
    EXPECT_EQ(array_form.status, 422u);
    EXPECT_NE(array_form.body.find("struct PublicWalletAddressesRequest with 1 element"), std::string::npos) << array_form.body;
    const HttpAnswer a_string = api().post_public("/api/public/wallet-addresses", "\"x\"");
    EXPECT_NE(a_string.body.find("struct PublicWalletAddressesRequest"), std::string::npos) << a_string.body;
    // Members the request does not know are ignored, so the unknown public_key here must not lead
    // to an error.
    const HttpAnswer extra = api().post_public("/api/public/wallet-addresses",
                                               R"({"public_key":"x","addresses":[")" + recipient + "\"]}");
    EXPECT_EQ(extra.status, 200u);
}

TEST_F(PublicRoutes, ActivityPagesToGenesis) {
    const std::string key = hex(node_test::keys().recipient.public_key());
    const std::string address = hex(node_test::address_of(node_test::keys().recipient));
    // Without a cursor the member is written as null, not left out, so the first page also shows
    // that null means the newest blocks.
    const auto body = [&](std::optional<std::uint64_t> before) {
        return R"({"public_key":")" + key + R"(","addresses":[")" + address + R"("],"before_height":)" +
               (before ? std::to_string(*before) : "null") + "}";
    };
    const HttpAnswer first = api().post_public("/api/public/wallet-activity", body(std::nullopt));
    ASSERT_EQ(first.status, 200u) << first.body;
    const json::Value value = parse_answer(first.body);
    EXPECT_EQ(keys_of(value.root()), (std::vector<std::string>{"heartbeat_height", "tip_timestamp", "tip_hash",
                                                                "scanned_heartbeats", "pending", "confirmed",
                                                                "next_before_height"}));
    // 31 blocks above genesis and genesis itself: one page reaches it.
    EXPECT_EQ(number(value.root(), "scanned_heartbeats"), 32u);
    EXPECT_TRUE(value.root().find("next_before_height")->is_null());
    std::size_t received = 0;
    // The comparison adds 1 for each row of that kind and 0 for the others.
    for (const auto& row : value.root().find("confirmed")->elements()) received += text(row, "kind") == "received";
    EXPECT_GT(received, 0u);

    const HttpAnswer lower = api().post_public("/api/public/wallet-activity", body(10));
    const json::Value lower_value = parse_answer(lower.body);
    // The cursor itself is not scanned: before height 10 come heights 9 down to 0, which makes
    // ten.
    EXPECT_EQ(number(lower_value.root(), "scanned_heartbeats"), 10u);
    // The reorganisation put the abandoned main blocks' transfers back into
    // the mempool: every page lists them, even the empty one below height 0.
    const std::size_t pending_at = first.body.find(R"("pending":)");
    // Cuts out the pending list as text, from its name up to the comma before the confirmed list,
    // so the page below can be compared byte for byte.
    const std::string pending_list = first.body.substr(pending_at, first.body.find(R"(,"confirmed":)") - pending_at);
    // With an empty list the comparison below would hold without showing that pending transfers
    // are repeated on each page.
    EXPECT_NE(pending_list, R"("pending":[])");
    // Nothing lies below height 0, so the scan length is 0 and the cursor is null, while the
    // pending list stays the same.
    const HttpAnswer zero = api().post_public("/api/public/wallet-activity", body(0));
    EXPECT_NE(zero.body.find(R"("scanned_heartbeats":0,)" + pending_list + R"(,"confirmed":[],"next_before_height":null})"),
              std::string::npos) << zero.body;

    // The key is valid but the one address is not among those belonging to it. The cursor is left
    // out altogether here, which the request allows.
    const HttpAnswer foreign = api().post_public(
        "/api/public/wallet-activity", R"({"public_key":")" + key + R"(","addresses":[")" + std::string(64, 'a') + "\"]}");
    EXPECT_EQ(foreign.body, R"({"error":"public key does not belong to the requested wallet addresses"})");
    const HttpAnswer bad_key = api().post_public(
        "/api/public/wallet-activity", R"({"public_key":"00","addresses":[")" + address + "\"]}");
    EXPECT_EQ(bad_key.body, R"({"error":"public key must be a 32-byte hexadecimal value"})");
    // One more than the limit of 2001. As with the summaries, repeats of one address are counted.
    const std::vector<std::string> too_many(2002, address);
    std::string many = R"({"public_key":")" + key + R"(","addresses":[)";
    for (std::size_t i = 0; i < too_many.size(); ++i) many += (i ? ",\"" : "\"") + too_many[i] + "\"";
    const HttpAnswer refused = api().post_public("/api/public/wallet-activity", many + "]}");
    EXPECT_EQ(refused.body, R"({"error":"request between 1 and 2001 addresses"})");
    // The same array form as for the summaries, but this request has three fields and the message
    // must say so.
    const HttpAnswer array_form = api().post_public("/api/public/wallet-activity", "[]");
    EXPECT_NE(array_form.body.find("struct PublicWalletActivityRequest with 3 elements"), std::string::npos)
        << array_form.body;
}

// The public route with the addresses and key of the node's wallet (the
// fixture miner's) answers what the operator route answers for that wallet,
// page by page: the same tip, rows, scan length and cursor.
TEST_F(PublicRoutes, ActivityEqualsTheOperatorRouteForTheSameWallet) {
    // Built from the miner's seed, the same wallet the operator route answers for, so both sides
    // cover the same addresses.
    const wallet_commands::Wallet wallet(
        wallet_commands::SigningKey(wallet_commands::Seed(node_test::keys().miner.seed().data())));
    const wallet_commands::Wallet::CachedAddresses cached = wallet.cached_addresses();
    std::vector<std::string> addresses = {hex(cached.mining)};
    for (const Hash32& address : cached.receive) addresses.push_back(hex(address));
    for (const Hash32& address : cached.change) addresses.push_back(hex(address));
    // One mining address and the receive and change addresses make 2001 together, exactly the most
    // the public route takes. A wallet that cached more would no longer fit into one request.
    ASSERT_EQ(addresses.size(), 2001u);
    std::string request = R"({"public_key":")" + hex(wallet.root_key().public_key()) + R"(","addresses":[)";
    for (std::size_t i = 0; i < addresses.size(); ++i) request += (i ? ",\"" : "\"") + addresses[i] + "\"";
    // The closing brace is left off, so that each pass can append its own cursor before ending the
    // object.
    request += "]";

    // Everything from the scan length on is written alike by both routes.
    const auto from_scan = [](const std::string& body) {
        const std::size_t at = body.find(R"("scanned_heartbeats":)");
        // Falls back to the whole body, so an answer without that member is compared, and printed
        // on a mismatch, in full.
        return at == std::string::npos ? body : body.substr(at);
    };
    std::size_t rewards = 0;
    // The newest page, then each cursor down to genesis, and cursors beside them.
    const std::vector<std::optional<std::uint64_t>> cursors = {std::nullopt, 1000, 32, 31, 27, 26, 12, 1, 0};
    for (const std::optional<std::uint64_t> before : cursors) {
        const std::string label = before ? std::to_string(*before) : "none";
        const HttpAnswer pub = api().post_public(
            "/api/public/wallet-activity",
            request + (before ? R"(,"before_height":)" + std::to_string(*before) : std::string()) + "}");
        const HttpAnswer op =
            api().get_operator("/api/wallet/activity" + (before ? "?before_height=" + std::to_string(*before) : ""));
        ASSERT_EQ(pub.status, 200u) << label << pub.body;
        ASSERT_EQ(op.status, 200u) << label << op.body;
        const json::Value pub_value = parse_answer(pub.body);
        const json::Value op_value = parse_answer(op.body);
        // The tip is compared on its own because it stands before the scan length, in the part
        // that from_scan cuts off.
        EXPECT_EQ(text(pub_value.root(), "tip_hash"), text(op_value.root(), "tip_hash")) << label;
        EXPECT_EQ(from_scan(pub.body), from_scan(op.body)) << label;
        for (const auto& row : pub_value.root().find("confirmed")->elements()) {
            // Added up over all pages, so a reward seen from several cursors counts each time;
            // only a total above zero matters.
            rewards += text(row, "kind") == "heartbeat_reward";
        }
    }
    // The miner's wallet has reward rows on the pages: the comparison is not over empty lists.
    EXPECT_GT(rewards, 0u);
}

TEST_F(PublicRoutes, StatisticsForEachWindow) {
    struct Case {
        std::string query;
        std::string window;
        std::uint64_t from_height;
    };
    // The store holds heights 0 to 31 of the active chain: every bounded window reaches height 1.
    const Case cases[] = {{"", "day", 1}, {"?window=hour", "hour", 1}, {"?window=week", "week", 1}, {"?window=all", "all", 1}};
    // An empty query must answer like window=day, so the default is checked by the window's name
    // in the answer.
    for (const Case& c : cases) {
        const HttpAnswer answer = api().get_public("/api/public/stats" + c.query);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        const json::Value value = parse_answer(answer.body);
        EXPECT_EQ(keys_of(value.root()),
                  (std::vector<std::string>{"network", "network_name", "app_version", "heartbeat_height", "tip_hash",
                                            "tip_timestamp", "ledger_blocks", "minted", "utxos", "holders",
                                            "tracked_tickets", "active_tickets", "active_ticket_weight",
                                            "locked_budget", "window", "mining", "balances", "tickets"}));
        EXPECT_EQ(text(value.root(), "window"), c.window);
        // A literal version, so it has to be changed here together with the version the
        // application reports.
        EXPECT_EQ(text(value.root(), "app_version"), "0.6.38");
        EXPECT_EQ(number(*value.root().find("mining"), "from_height"), c.from_height);
        EXPECT_EQ(number(*value.root().find("mining"), "to_height"), 31u);
        // Heights 1 to 31 are counted, both ends included; genesis at height 0 is not part of any
        // window.
        EXPECT_EQ(number(*value.root().find("mining"), "heartbeats"), 31u);
        EXPECT_LE(value.root().find("balances")->size(), 25u);
        // The list of balances stops at 25 rows, so the number of holders may be larger but never
        // smaller than the list.
        EXPECT_GE(number(value.root(), "holders"), value.root().find("balances")->size());
    }
    // An unknown window is refused with the accepted names, not replaced by the default.
    const HttpAnswer unknown = api().get_public("/api/public/stats?window=month");
    EXPECT_EQ(unknown.status, 400u);
    EXPECT_TRUE(unknown.body.starts_with("Failed to deserialize query string")) << unknown.body;
    EXPECT_NE(unknown.body.find("unknown variant `month`, expected one of `hour`, `day`, `week`, `all`"), std::string::npos);
    // Giving the parameter twice is refused even when both values agree.
    EXPECT_EQ(api().get_public("/api/public/stats?window=day&window=day").status, 400u);
}

// Two nodes at different tips reading one store: the same window over the
// same store answers for each node's own tip, never the other's.
TEST(PublicStatistics, EachNodeAnswersForItsOwnTip) {
    ApiHarness lower(std::nullopt, 20);
    // Opens the store of the first harness with a tip at 28 instead of 20. Being declared second,
    // it is destroyed first, before the harness whose store it uses.
    ApiHarness higher(lower.ui_store_path(), 28);
    // The second round asks each node again after the other has answered. An answer kept for the
    // window alone would then come back with the wrong height, 28 for the lower node or 20 for the
    // higher one.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [api, height] : {std::pair{&lower, 20u}, std::pair{&higher, 28u}}) {
            const HttpAnswer answer = api->get_public("/api/public/stats?window=all");
            ASSERT_EQ(answer.status, 200u) << answer.body;
            const json::Value value = parse_answer(answer.body);
            EXPECT_EQ(number(value.root(), "heartbeat_height"), height) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace ozra::app::public_api::test
