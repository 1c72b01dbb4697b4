// The operator handlers behind the real router on a loopback listener, over
// the node on the fixture chain: the wallet restored from the fixture
// miner's recovery phrase and its whole life, addresses, transfers, HTLC
// status, quotes, mining switches with the exact `mining.json`, peers, and
// mine-now ended by a disconnect and by a drain; in token-less loopback mode
// and with a token.

#include <gtest/gtest.h>

#include <array>

#include <fstream>
#include <sstream>

#include "adapters/consensus_wallet_store/mnemonic.hpp"
#include "adapters/consensus_wallet_store/wallet_store.hpp"
#include "app/operator_api/routes.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"
#include "node_tasks/task_fixture.hpp"
#include "runtime/bounded.hpp"
#include "operator_api/operator_options.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

namespace cn = app::consensus_node::test;
namespace op = app::operator_api;

// The fixture miner's seed as a recovery phrase (its root key is the miner's).
std::string miner_phrase() {
    // The phrase is built from the 32 seed bytes, and the view is copied into a string before the
    // temporary it looks into is destroyed.
    return std::string(
        adapters::consensus_wallet_store::mnemonic_from_entropy(ByteView(cn::keys().miner.seed().data(), 32)).view());
}

// Walks one harness through a wallet's life in a fixed order: refusals with no wallet file, a
// restore, then actions beside the file. The steps depend on each other, because the second table
// needs the file that the restore writes and its last row needs the password that the row before
// it sets.
TEST(OperatorWallet, EveryActionWithAndWithoutAFile) {
    // False starts the wallet locked. With no token given, the options also put the listener in
    // its local browser mode.
    HttpHarness harness(operator_options(false));
    const auto post = [&](const std::string& body) { return harness.call(harness.management_post("/api/wallet", body)); };
    const std::string miner_key = hex(cn::keys().miner.public_key());

    // One request body with the status and the exact answer expected for it. The answers are
    // compared as whole strings, so a change of wording or of field order fails the row.
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
    };
    // No wallet file yet.
    for (const Case& c : std::vector<Case>{
             {R"({"action":"unlock","password":"correct horse"})", 400,
              error_body("there is no wallet on this node yet")},
             {R"({"action":"backup","password":"correct horse"})", 400,
              error_body("there is no wallet on this node yet")},
             {R"({"action":"Create","password":"correct horse"})", 400,
              error_body("wallet action must be create, restore, unlock, backup, or change_password")},
             {R"({"action":"create","password":""})", 400,
              error_body("wallet password must not be empty or longer than 1024 bytes")},
             {R"({"action":"create","password":")" + std::string(1025, 'p') + R"("})", 400,
              error_body("wallet password must not be empty or longer than 1024 bytes")},
             {R"({"action":"restore","password":"short"})", 400,
              error_body("wallet password must contain at least 10 characters and at most 1024 bytes")},
         }) {
        // A body is cut to 60 characters in the failure text because one row carries a password of
        // 1025 bytes, one more than the limit.
        const HttpReply reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 60);
        EXPECT_EQ(reply.body, c.answer) << c.body.substr(0, 60);
        // A refusal carries no cache header. The successful answers further down, which hold key
        // material, must carry no-store.
        EXPECT_FALSE(reply.header("cache-control")) << c.body.substr(0, 60);
    }
    // The refused create and restore must leave no file behind. A leftover one would turn the
    // restore below into a 409.
    EXPECT_FALSE(std::filesystem::exists(harness.dir() / "wallet.json"));

    // Restored from the miner's phrase; the switches come from mining.json.
    std::ofstream(harness.dir() / "mining.json")
        << R"({"enabled":true,"workers":1000,"ledger_enabled":true,"last_ledger_ticket_height":120})";
    // The mining file has to be written before this call, since the restore is what loads the
    // switches from it. The checks below read the loaded values straight from the shared state.
    const HttpReply restored = post(R"({"action":"restore","password":"correct horse","recovery_phrase":")" +
                                    miner_phrase() + R"("})");
    // An assertion that stops the test, since the lines below dereference the unlocked wallet and
    // the later table needs its file.
    ASSERT_EQ(restored.status, 200u) << restored.body;
    EXPECT_EQ(restored.body, R"({"created":true,"public_key":")" + miner_key + R"("})");
    EXPECT_EQ(restored.header("cache-control"), "no-store");
    // The same root key as the miner's shows that the phrase led back to the original seed and not
    // to a fresh wallet.
    EXPECT_EQ(harness.state().wallet_state->unlocked()->root_key().public_key(), cn::keys().miner.public_key());
    EXPECT_TRUE(harness.state().mining->heartbeat_enabled.load());
    // The file asks for 1000 workers and the loaded value is capped at 256, the top of the range
    // that the mining route accepts.
    EXPECT_EQ(harness.state().mining->heartbeat_workers.load(), 256u);
    // The height in memory is one above the height in the file, so 120 is loaded as 121. The
    // switches test checks the opposite direction, from 43 in memory to 42 in the file.
    EXPECT_EQ(harness.state().mining->ledger_last_ticket_height.load(), 121u);

    // With the file.
    for (const Case& c : std::vector<Case>{
             {R"({"action":"create","password":"correct horse"})", 409,
              error_body("a wallet already exists on this node")},
             {R"({"action":"restore","password":"correct horse"})", 409,
              error_body("a wallet already exists on this node")},
             // Beside a wallet, anything but the actions on it is refused as a second wallet.
             {R"({"action":"Create","password":"correct horse"})", 409,
              error_body("a wallet already exists on this node")},
             {R"({"action":"lock","password":"correct horse"})", 409,
              error_body("a wallet already exists on this node")},
             {R"({"action":"","password":"correct horse"})", 409,
              error_body("a wallet already exists on this node")},
             {R"({"password":"wrong horse!"})", 400, error_body("invalid wallet password or corrupted wallet")},
             {R"({"action":"change_password","password":"correct horse"})", 400,
              error_body("wallet password must contain at least 10 characters and at most 1024 bytes")},
             {R"({"password":"correct horse"})", 200, R"({"created":false,"public_key":")" + miner_key + R"("})"},
             {R"({"action":"backup","password":"correct horse","recovery_phrase":"ignored"})", 200,
              R"({"created":false,"public_key":")" + miner_key + R"(","recovery_phrase":")" + miner_phrase() +
                  R"("})"},
             {R"({"action":"change_password","password":"correct horse","new_password":"battery staple"})", 200,
              R"({"created":false,"public_key":")" + miner_key + R"("})"},
             {R"({"action":"unlock","password":"battery staple","new_password":null})", 200,
              R"({"created":false,"public_key":")" + miner_key + R"("})"},
         }) {
        // The rows run in order against one wallet file. A body without an action unlocks the
        // wallet here, and a change_password without a new password is refused on the password
        // rule although the current password is right. The next row does change the password to
        // "battery staple", so the last row must unlock with that one.
        const HttpReply reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.answer) << c.body;
        // The header is expected exactly when the status is 200, which covers the refusals and the
        // successes of the table in one check.
        EXPECT_EQ(reply.header("cache-control").has_value(), c.status == 200) << c.body;
    }
    // Wrong shapes are the framework's.
    EXPECT_EQ(post(R"({"action":"unlock"})").status, 422u);
    // An array is valid JSON but not an accepted wallet request, so the answer is 422 and not one
    // of the wallet's own 400 messages.
    EXPECT_EQ(post(R"([])").status, 422u);
    EXPECT_TRUE(harness.drain());
}

// Which action texts run and which are refused, with and without a wallet
// file. An admitted action is told by the store's own message: without a file
// the password is too short for a new wallet, with one it is the wrong one.
TEST(OperatorWallet, ActionsAdmittedWithAndWithoutAFile) {
    HttpHarness harness(operator_options(false));
    const std::filesystem::path wallet = harness.dir() / "wallet.json";
    const std::string exists = error_body("a wallet already exists on this node");
    const std::string none = error_body("there is no wallet on this node yet");
    const std::string unknown = error_body("wallet action must be create, restore, unlock, backup, or change_password");
    const std::string too_short =
        error_body("wallet password must contain at least 10 characters and at most 1024 bytes");
    const std::string wrong = error_body("invalid wallet password or corrupted wallet");

    // One action text with its expected outcome in both passes. An empty optional leaves the
    // action field out of the body, which differs from an action that is the empty string: the
    // first is admitted, the second is refused as unknown.
    struct Case {
        std::optional<std::string> action;
        unsigned absent_status;
        std::string absent_answer;
        unsigned present_status;
        std::string present_answer;
    };
    // Matching is exact: a capital letter or a trailing space makes an action unknown. The message
    // for unknown texts appears while there is no file; beside a wallet the same texts get the
    // 409. A missing action acts like create without a file and like unlock with one, hence "too
    // short" first and "wrong password" second.
    const std::vector<Case> cases = {
        {std::nullopt, 400, too_short, 400, wrong},
        {"create", 400, too_short, 409, exists},
        {"restore", 400, too_short, 409, exists},
        {"unlock", 400, none, 400, wrong},
        {"backup", 400, none, 400, wrong},
        {"change_password", 400, none, 400, wrong},
        {"Create", 400, unknown, 409, exists},
        {"UNLOCK", 400, unknown, 409, exists},
        {"create ", 400, unknown, 409, exists},
        {"lock", 400, unknown, 409, exists},
        {"delete", 400, unknown, 409, exists},
        {"", 400, unknown, 409, exists},
    };
    // The new password is sent with each case and is long enough, so change_password cannot be
    // refused for lacking one. The other actions have to tolerate the extra field.
    const auto body = [](const Case& c, const std::string& password) {
        std::string text = "{";
        if (c.action) text += R"("action":")" + *c.action + R"(",)";
        return text + R"("password":")" + password + R"(","new_password":"battery staple"})";
    };
    const auto name = [](const Case& c) { return c.action ? "\"" + *c.action + "\"" : std::string("no action"); };

    // First pass, without a file. The password "short" has 5 characters where 10 are needed, so an
    // admitted create or restore stops at that rule. The file check inside the loop matters
    // because a wallet written by one row would change the answers of the rows after it.
    for (const Case& c : cases) {
        const HttpReply reply = harness.call(harness.management_post("/api/wallet", body(c, "short")));
        EXPECT_EQ(reply.status, c.absent_status) << name(c) << " without a wallet";
        EXPECT_EQ(reply.body, c.absent_answer) << name(c) << " without a wallet";
        EXPECT_FALSE(std::filesystem::exists(wallet)) << name(c);
    }

    // The file is written through the store and not through the route, so the node's wallet state
    // stays locked and the second pass starts beside a wallet that nobody has opened.
    ASSERT_TRUE(adapters::consensus_wallet_store::create_recoverable(wallet, "correct horse"));
    // Keeps the exact bytes, so that the comparison after the loop catches a rewrite by any of the
    // refused actions, change_password included.
    const std::string file_before = read_file(wallet);
    for (const Case& c : cases) {
        // "wrong horse!" has 12 characters and so passes the length rule. A refusal of an admitted
        // action therefore comes from the password not opening the file.
        const HttpReply reply = harness.call(harness.management_post("/api/wallet", body(c, "wrong horse!")));
        EXPECT_EQ(reply.status, c.present_status) << name(c) << " beside a wallet";
        EXPECT_EQ(reply.body, c.present_answer) << name(c) << " beside a wallet";
    }
    EXPECT_EQ(read_file(wallet), file_before);
    // No refused attempt may leave a wallet unlocked in memory.
    EXPECT_FALSE(harness.state().wallet_state->unlocked());
    EXPECT_TRUE(harness.drain());
}

// A body with just a password creates a wallet when there is none. The answer is taken apart by
// position, which relies on the recovery phrase being its last field.
TEST(OperatorWallet, CreateAnswersTheNewPhrase) {
    HttpHarness harness(operator_options(false));
    const HttpReply created = harness.call(harness.management_post("/api/wallet", R"({"password":"correct horse"})"));
    ASSERT_EQ(created.status, 200u) << created.body;
    // Searching backwards from position 0 can match at the start alone, so this tests the prefix.
    EXPECT_EQ(created.body.rfind(R"({"created":true,"public_key":")", 0), 0u);
    const std::size_t at = created.body.find(R"("recovery_phrase":")");
    ASSERT_NE(at, std::string::npos);
    // The marker is 19 characters long, so the phrase starts 19 after it. The length leaves out
    // those 19 and the closing quote and brace, 21 in total.
    const std::string phrase = created.body.substr(at + 19, created.body.size() - at - 21);
    // 23 spaces separate 24 words.
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
    EXPECT_NE(harness.state().wallet_state->unlocked()->root_key().public_key(), cn::keys().miner.public_key());
}

// Runs the routes that need an unlocked wallet, then the read routes, on the fixture chain. The
// expected heights, ids and amounts come from that chain, so a changed fixture changes them too.
TEST(OperatorRoutes, AddressesTransfersAndHtlcStatus) {
    HttpHarness harness(operator_options(true));
    const HttpReply addresses = harness.call(harness.management_post("/api/wallet/addresses", "{}"));
    ASSERT_EQ(addresses.status, 200u);
    EXPECT_EQ(addresses.header("cache-control"), "no-store");
    // Counting opening braces counts the address objects without parsing the list. The total takes
    // in any enclosing object as well as the entries.
    EXPECT_EQ(std::count(addresses.body.begin(), addresses.body.end(), '{'), 2002);
    // Position 14 is where the first entry begins, so this checks both the mining address's fields
    // and that it leads the list.
    EXPECT_EQ(addresses.body.find(R"({"kind":"mining","index":null,"address":")" +
                                  hex(cn::address_of(cn::keys().miner)) + R"(","used":true,"current":false})"),
              14u);

    const std::string recipient = hex(cn::address_of(cn::keys().recipient));
    const HttpReply paid = harness.call(harness.management_post(
        "/api/ledger-transactions", R"({"recipient":")" + recipient + R"(","amount":600000,"fee":10000})"));
    ASSERT_EQ(paid.status, 200u) << paid.body;
    EXPECT_FALSE(paid.header("cache-control"));
    // The 200 does not by itself show that the transfer went out to peers, so the test waits until
    // one item has been relayed.
    ASSERT_TRUE(harness.wait_relayed(1));
    // "00" is valid hexadecimal but a single byte, so it fails on length and not on its
    // characters.
    EXPECT_EQ(harness.call(harness.management_post("/api/ledger-transactions",
                                                   R"({"recipient":"00","amount":1,"fee":1})"))
                  .body,
              error_body("recipient must be a 32-byte hexadecimal value"));

    // The status of an output the fixture's last Ledger block spent.
    const auto& confirmed = cn::fixture().main()[29].sidecar->transactions.at(0);
    // The test takes an input of a confirmed transaction and asks for the output it spent. The
    // answer must then name the spending transaction, here at height 30, which is index 29 of the
    // fixture's main chain.
    const auto spent = confirmed.inputs.at(0).previous_output;
    const std::string target = "/api/htlc/" + hex(spent.transaction_id) + "/" + std::to_string(spent.output_index);
    const HttpReply status = harness.call(harness.get(target));
    EXPECT_EQ(status.status, 200u);
    // An ordinary spend by key reveals no preimage, so that field is null.
    EXPECT_EQ(status.body, R"({"status":"spent","transaction_id":")" + hex(consensus::transaction_id(confirmed)) +
                               R"(","heartbeat_height":30,"branch":"key","preimage":null})");
    // The spend sits at height 30, so a search that starts at 31 misses it and answers not_found.
    EXPECT_EQ(harness.call(harness.get(target + "?from_height=31")).body, R"({"status":"not_found"})");
    // Capital hexadecimal digits and a plus sign before the index are both accepted. The request
    // gets as far as the lookup, which finds no such output.
    EXPECT_EQ(harness.call(harness.get("/api/htlc/" + std::string(64, 'A') + "/+3")).body, R"({"status":"not_found"})");
    EXPECT_EQ(harness.call(harness.get("/api/htlc/" + std::string(64, 'a') + "/-1")).status, 400u);
    // 4294967296 is 2^32, one more than an unsigned 32-bit index can hold. It must be refused and
    // not wrap round to output 0.
    EXPECT_EQ(harness.call(harness.get("/api/htlc/" + std::string(64, 'a') + "/4294967296")).status, 400u);
    EXPECT_EQ(harness.call(harness.get("/api/htlc/abc/0")).body,
              error_body("transaction id must be a 32-byte hexadecimal value"));

    const HttpReply quote = harness.call(harness.get("/api/mining-ticket-quote?duration=1440"));
    EXPECT_EQ(quote.status, 200u);
    EXPECT_NE(quote.body.find(R"("recommended_budget":176879883,)"), std::string::npos) << quote.body;
    // The quote above uses 1440, the upper bound, and succeeds. Zero is one below the lower bound
    // and gets the range message, while a missing duration is also a 400.
    EXPECT_EQ(harness.call(harness.get("/api/mining-ticket-quote?duration=0")).body,
              error_body("duration must be between 1 and 1440 Heartbeats"));
    EXPECT_EQ(harness.call(harness.get("/api/mining-ticket-quote")).status, 400u);
    EXPECT_TRUE(harness.drain());
}

// Follows the mining switches through the answers and the exact text of their file. The requests
// build on one another, since the file keeps the values set by earlier ones.
TEST(OperatorRoutes, MiningSwitchesAndTheirFile) {
    HttpHarness harness(operator_options(true));
    std::ofstream(harness.dir() / "wallet.json") << "{}";
    const auto post = [&](const std::string& path, const std::string& body) {
        return harness.call(harness.management_post(path, body));
    };
    const std::filesystem::path mining_file = harness.dir() / "mining.json";
    // One above the height to be saved: 43 here must appear as 42 in the file.
    harness.state().mining->ledger_last_ticket_height.store(43);
    EXPECT_EQ(post("/api/hash-mining", R"({"enabled":false,"workers":0})").body,
              error_body("mining workers must be between 1 and 256"));
    EXPECT_EQ(post("/api/hash-mining", R"({"enabled":true,"workers":257})").status, 400u);
    // Both values next to the range and the largest unsigned 64-bit number are tried with the
    // switch on and off. The worker count is checked even when mining is being turned off, and the
    // huge value must get the range message, not a shape error or a wrapped count.
    for (const std::string workers : {"0", "257", "18446744073709551615"}) {
        for (const std::string enabled : {"true", "false"}) {
            const HttpReply refused =
                post("/api/hash-mining", R"({"enabled":)" + enabled + R"(,"workers":)" + workers + "}");
            const std::string what = workers + " workers, enabled " + enabled;
            EXPECT_EQ(refused.status, 400u) << what;
            EXPECT_EQ(refused.body, error_body("mining workers must be between 1 and 256")) << what;
        }
    }
    // A refused request must not write the file, not even with the old values.
    EXPECT_FALSE(std::filesystem::exists(mining_file));

    // With the worker count left out, the answer and the file both show 1. This is also the first
    // request here that creates the file.
    const HttpReply off = post("/api/hash-mining", R"({"enabled":false})");
    EXPECT_EQ(off.body, R"({"enabled":false,"workers":1,"bootstrap_ticket_submitted":false})");
    EXPECT_EQ(read_file(mining_file),
              R"({"enabled":false,"workers":1,"ledger_enabled":false,"last_ledger_ticket_height":42})");
    // Both ends of the range are taken and stored as asked.
    for (const std::string workers : {"256", "1"}) {
        // Mining stays off in this loop, so the bounds are tested on storage alone. 256 goes first
        // and 1 replaces it, which shows that the file is rewritten on each change.
        EXPECT_EQ(post("/api/hash-mining", R"({"enabled":false,"workers":)" + workers + "}").body,
                  R"({"enabled":false,"workers":)" + workers + R"(,"bootstrap_ticket_submitted":false})");
        EXPECT_EQ(read_file(mining_file), R"({"enabled":false,"workers":)" + workers +
                                              R"(,"ledger_enabled":false,"last_ledger_ticket_height":42})");
    }
    // Past its bootstrap, the chain needs no bootstrap ticket.
    EXPECT_EQ(post("/api/hash-mining", R"({"enabled":true,"workers":256})").body,
              R"({"enabled":true,"workers":256,"bootstrap_ticket_submitted":false})");
    EXPECT_EQ(post("/api/hash-mining", R"({"enabled":true,"workers":4})").body,
              R"({"enabled":true,"workers":4,"bootstrap_ticket_submitted":false})");
    // Switching Ledger mining on clears the remembered ticket height: the file goes from 42 to
    // null, while the 4 workers set just before are kept.
    EXPECT_EQ(post("/api/ledger-mining", R"({"enabled":true})").body, R"({"enabled":true})");
    EXPECT_EQ(read_file(mining_file),
              R"({"enabled":true,"workers":4,"ledger_enabled":true,"last_ledger_ticket_height":null})");
    EXPECT_TRUE(harness.drain());
}

// Wallet routes must answer 423 while the wallet is locked, and a refused switch must change
// nothing.
TEST(OperatorRoutes, LockedWalletRefusals) {
    HttpHarness harness(operator_options(false));
    // Some bodies are malformed on purpose, such as the recipient and payment hash "zz". They
    // still get 423, which pins the lock check ahead of the checks on those fields.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/wallet/addresses", ""},
             {"/api/ledger-transactions", R"({"recipient":"zz","amount":1,"fee":1})"},
             {"/api/wallet/swap-key", R"({"payment_hash":"zz"})"},
             {"/api/mining-tickets", R"({"budget":1,"duration":1,"fee":1})"},
             {"/api/hash-mining", R"({"enabled":true})"},
             {"/api/ledger-mining", R"({"enabled":true})"},
             {"/api/hash-mining/heartbeat", ""}}) {
        const HttpReply reply = harness.call(harness.management_post(path, body.empty() ? "{}" : body));
        EXPECT_EQ(reply.status, 423u) << path;
        EXPECT_EQ(reply.body, error_body("wallet is locked")) << path;
    }
    // The table asked for hash mining to be enabled, so the switch must still be off after the
    // refusal.
    EXPECT_FALSE(harness.state().mining->heartbeat_enabled.load());
    // The preimage rule comes before the wallet.
    EXPECT_EQ(harness
                  .call(harness.management_post(
                      "/api/wallet/htlc/claim",
                      R"({"transaction_id":"00","output_index":0,"fee":1,"condition":{"payment_hash":"","recipient":"","refund":"","timeout_height":0}})"))
                  .body,
              error_body("claiming an HTLC needs its preimage"));
    EXPECT_TRUE(harness.drain());
}

// Runs the listener with a token, which turns the local browser mode off, and takes one peer
// through adding, a duplicate, listing and removal.
TEST(OperatorRoutes, PeersAndTokenMode) {
    HttpHarness harness(operator_options(true, std::string(64, 'k')));
    adapters::consensus_network::PeerRegistry registry = harness.state().peer_registry;
    // The stub accepts commands without acting on them, so no connection is attempted. That is why
    // the added peer shows as not connected, with no last attempt and no error.
    registry.set_command_sender([](adapters::consensus_network::PeerCommand) { return true; });
    registry.set_saved_peers_path(harness.dir() / "peers.json");

    HttpRequest add = harness.management_post("/api/peers", R"({"action":"add","address":"203.0.113.10:9444"})");
    // Works on a copy, so the original request keeps its token for the calls below. The 401 must
    // also leave the peer list untouched, or the first real add would be reported as a duplicate.
    const HttpRequest without_token = without_credentials(harness, add);
    const HttpReply refused = harness.call(without_token);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, error_body("authentication required"));

    const std::string target = R"({"address":"203.0.113.10:9444","source":"added","connected":false,"last_attempt":null,"last_error":null})";
    EXPECT_EQ(harness.call(add).body, "[" + target + "]");
    EXPECT_EQ(harness.call(add).body, error_body("203.0.113.10:9444 is already a configured peer"));
    // The configured peer is listed as a target, while the list of peers stays empty because
    // nothing has connected.
    EXPECT_EQ(harness.call(harness.get("/api/peer-targets")).body, "[" + target + "]");
    EXPECT_EQ(harness.call(harness.get("/api/peers")).body, "[]");
    // The same request type is also accepted as an array, with the action and address given by
    // position.
    EXPECT_EQ(harness.call(harness.management_post("/api/peers", R"(["remove","203.0.113.10:9444"])")).body, "[]");
    EXPECT_TRUE(harness.drain());
}

// A mine-now at the fixture's difficulty runs far longer than these tests:
// a client that goes away, and a drain, end it; a second one meanwhile is
// refused.
TEST(OperatorMineNow, DisconnectAndDrainEndTheSearch) {
    HttpHarness harness(operator_options(true));
    const HttpRequest mine = harness.management_post("/api/hash-mining/heartbeat", "{}");
    // Two requests at once: whichever reaches the gate first searches and
    // answers nothing, the other is refused.
    std::array<std::optional<HttpClient>, 2> clients{harness.operator_client(), harness.operator_client()};
    // Both requests are sent before any reply is read, so that they compete for the single search.
    for (auto& client : clients) ASSERT_TRUE(client->send(mine.bytes()));
    HttpReply second;
    std::size_t refused = 0;
    app::runtime::test::await_condition(
        [&] {
            // Which client loses is not known, so the two are polled in turn for 100 ms. Status 0
            // means that nothing arrived in that time, and the index of the one that got an answer
            // is kept.
            for (std::size_t i = 0; i < clients.size(); ++i) {
                second = clients[i]->read_reply(false, std::chrono::milliseconds(100));
                if (second.status != 0) {
                    refused = i;
                    return true;
                }
            }
            return false;
        },
        "one of two requests refused");
    EXPECT_EQ(second.status, 409u);
    EXPECT_EQ(second.body, error_body("a mine-now search is already running"));
    // With two clients, 1 minus the refused index is the one still searching.
    auto& first = clients[1 - refused];

    // The client goes away: its search ends and the gate opens, so a later
    // request searches (and gives no answer) instead of being refused.
    first.reset();
    std::optional<HttpClient> searching;
    // The server needs time to notice the disconnect, so the request is repeated. A 409 shows that
    // the gate is still closed; a second of silence shows that a new search holds it. Each retry
    // replaces the previous client, and the last one is kept open for the drain below.
    app::runtime::test::await_condition(
        [&] {
            searching.emplace(harness.operator_client());
            if (!searching->send(mine.bytes())) return false;
            // A refusal comes at once; a search answers nothing.
            return searching->read_reply(false, std::chrono::milliseconds(1000)).status == 0;
        },
        "the abandoned search ending");
    // A draining server ends the search that still runs, so the drain ends.
    EXPECT_TRUE(harness.drain());
    // Mine-now hashes are not added to the background miner's counter, even though searches have
    // run.
    EXPECT_EQ(harness.state().mining->heartbeat_hashes.load(), 0u);
}

// The second block of this suite mined for real (about 2^26 hashes), with
// the configured worker count: it becomes the tip and is relayed; the
// miner's hash counter is not touched.
TEST(OperatorMineNow, MinesSubmitsAndRelaysABlock) {
    HttpHarness harness(operator_options(true));
    // Set directly in the state, because the route would also switch the background miner's
    // settings and file.
    harness.state().mining->heartbeat_workers.store(4);
    HttpClient client = harness.operator_client();
    // The body is empty here, where the test above sends an empty object. Both are accepted.
    ASSERT_TRUE(client.send(harness.management_post("/api/hash-mining/heartbeat", "").bytes()));
    // Minutes on a loaded machine in a sanitized build.
    const HttpReply mined = client.read_reply(false, std::chrono::minutes(10));
    ASSERT_EQ(mined.status, 200u) << mined.body;
    // The tip is read through the node's own runtime and compared with the answer, so the block
    // must have been submitted and not merely found. Its height is 31, one above the fixture's tip
    // of 30.
    const auto tip = app::node_tasks::test::with_node(harness.runtime(), harness.state().node,
                                                      [](app::consensus_node::Node& node) { return node.tip_state(); });
    EXPECT_EQ(mined.body, R"({"hash":")" + hex(tip.block_hash) + R"(","height":31})");
    EXPECT_TRUE(harness.wait_relayed(1));
    EXPECT_EQ(harness.state().mining->heartbeat_hashes.load(), 0u);
    EXPECT_TRUE(harness.drain());
}

}  // namespace
}  // namespace ozra::test::http

namespace ozra::test::http {
namespace {

// Over the long fixture's wallet_activity branch (tip 120): the four HTLC
// locks of height 33 in every state, the wallet's used addresses, and locks
// at the window's bounds.
TEST(OperatorHtlc, StatusesAddressesAndLockWindowPastActivation) {
    HttpHarness harness(operator_options(true));
    const auto& long_fixture = ozra::testing::long_chain_fixture();
    const std::uint64_t tip = app::node_tasks::test::with_node(
        harness.runtime(), harness.state().node, [&](app::consensus_node::Node& node) {
            // The side blocks go in before the branch. The results of the submissions are dropped,
            // so the height check that follows is what proves that the branch became the tip.
            for (const auto& block : long_fixture.side()) (void)node.submit_block(block, cn::NO_CLOCK);
            for (const auto& block : long_fixture.branch("wallet_activity"))
                (void)node.submit_block(block, cn::NO_CLOCK);
            return node.tip_state().height;
        });
    ASSERT_EQ(tip, 120u);
    // The fixture's lock transaction, whose outputs 0 to 3 are claimed, refunded and, for the last
    // two, still unspent.
    const std::string lock_tx = "7d0eb06e8d416b2635971ecb769c4e0c5121c52f58b41d9cceafa7538d77f970";
    const auto status = [&](int index) {
        return harness.call(harness.get("/api/htlc/" + lock_tx + "/" + std::to_string(index))).body;
    };
    const std::string claimed = status(0);
    // The first 20 characters end just inside the next field's name, so the state is checked
    // without spelling out the spending transaction's id.
    EXPECT_EQ(claimed.substr(0, 20), R"({"status":"spent","t)") << claimed;
    // A claim publishes the preimage, so the status can return it. The refund of output 1 has none
    // to show.
    EXPECT_NE(claimed.find(R"("heartbeat_height":120,"branch":"claim","preimage":"5b61cbad4f20394128ac5e679168ffc05010cba9d4cd221773fdcc8e3dbf17fd"})"),
              std::string::npos)
        << claimed;
    EXPECT_NE(status(1).find(R"("heartbeat_height":120,"branch":"refund","preimage":null})"), std::string::npos)
        << status(1);
    EXPECT_NE(status(2).find(R"({"status":"unspent","owner":")"), std::string::npos) << status(2);
    EXPECT_NE(status(2).find(R"(,"value":1300000})"), std::string::npos) << status(2);
    EXPECT_NE(status(3).find(R"(,"value":1400000})"), std::string::npos) << status(3);
    // Both spends are at height 120, so a search from 121 finds nothing, as with the shorter chain
    // above.
    EXPECT_EQ(harness.call(harness.get("/api/htlc/" + lock_tx + "/0?from_height=121")).body, R"({"status":"not_found"})");

    // Every receive key was paid on the branch: none is current.
    const HttpReply addresses = harness.call(harness.management_post("/api/wallet/addresses", "{}"));
    ASSERT_EQ(addresses.status, 200u);
    EXPECT_EQ(addresses.body.find(R"("current":true)"), std::string::npos);
    EXPECT_NE(addresses.body.find(R"({"kind":"receive","index":999,)"), std::string::npos);
    // The entry just before change index 2 must be used and not current, which checks the change
    // keys next to a used one.
    EXPECT_NE(addresses.body.find(R"("used":true,"current":false},{"kind":"change","index":2,)"), std::string::npos);

    // The lock window at tip 120: 180 .. 40,440.
    const std::string counterparty = hex(cn::keys().recipient.public_key());
    // Varies the timeout alone, so that a refusal can be put down to the window.
    const auto lock = [&](std::uint64_t timeout) {
        return harness.call(harness.management_post(
            "/api/wallet/htlc", R"({"recipient":")" + counterparty + R"(","amount":500000,"payment_hash":")" +
                                    std::string(64, 'c') + R"(","timeout_height":)" + std::to_string(timeout) +
                                    R"(,"fee":10000})"));
    };
    const std::string window = error_body("the HTLC timeout must lie between Heartbeat 180 and 40440");
    // With the tip at 120, the window runs from 120 + 60 = 180 to 120 + 40,320 = 40,440. 179 and
    // 40,441 lie one outside it, and the locks at 180 and 40,440 show that both ends are included.
    EXPECT_EQ(lock(179).body, window);
    EXPECT_EQ(lock(40'441).body, window);
    const HttpReply locked = lock(180);
    ASSERT_EQ(locked.status, 200u) << locked.body;
    EXPECT_NE(locked.body.find(R"(,"output_index":0,"address":")"), std::string::npos) << locked.body;
    // Skips the 7 characters before the transaction id and takes its 64 hexadecimal digits, which
    // are 32 bytes.
    const std::string id = locked.body.substr(7, 64);
    // No block holds the new lock yet, so its status is pending and not unspent.
    EXPECT_NE(harness.call(harness.get("/api/htlc/" + id + "/0")).body.find(R"({"status":"lock_pending","owner":")"),
              std::string::npos);
    // This is a second lock from the same wallet while the first is still pending, so it must find
    // funds that the first has not taken.
    EXPECT_EQ(lock(40'440).status, 200u);
    EXPECT_TRUE(harness.drain());
}

}  // namespace
}  // namespace ozra::test::http
