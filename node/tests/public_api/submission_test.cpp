// POST /api/public/transactions with transactions signed here by the fixture
// recipient's key (a public test key).

#include <gtest/gtest.h>

#include "api_harness.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"
#include "consensus_node/node_fixture.hpp"
#include "json/record.hpp"

namespace ozra::app::public_api::test {
namespace {

namespace node_test = consensus_node::test;

// Runs against one node whose pool carries over from step to step. The first post is admitted and
// stays pending, which is what makes the later repeat and the later double spend fail; every post
// after it must leave the pool as it was.
TEST(PublicSubmission, AdmitsOnceAndAnswersTheNodesRefusalsByTheirOutermostMessage) {
    ApiHarness api;
    const auto& recipient = node_test::keys().recipient;
    const Hash32 side = node_test::address_of(node_test::keys().side_miner);
    const auto owned = api.runtime().block_on(
        [&]() -> boost::asio::awaitable<std::vector<std::pair<consensus::OutPoint, consensus::Output>>> {
            auto node = co_await api.node()->lock();
            co_return node_test::outputs_of(node->tip_state(), node_test::address_of(recipient));
        }());
    // Three outputs are needed: owned[0] for the admitted transfer and its two conflicts, owned[1]
    // for the spoilt signature and owned[2] for the transfer without a fee.
    ASSERT_GE(owned.size(), 3u);
    const consensus::Transaction tx = node_test::transfer(recipient, owned[0].first, owned[0].second.value, side, 1000, 500);
    const std::string id = hex(consensus::transaction_id(tx));
    const std::string local = "http://localhost:8000";

    // Reads the pool size under the node lock, and lets the lock go before returning, so it can be
    // called between requests. The test compares the difference between two calls, not an absolute
    // size.
    const auto pending_count = [&] {
        return api.runtime().block_on([&]() -> boost::asio::awaitable<std::size_t> {
            auto node = co_await api.node()->lock();
            co_return node->transaction_pool().size();
        }());
    };
    const std::size_t before = pending_count();
    const HttpAnswer admitted = api.post_public("/api/public/transactions", json::to_json(tx), local);
    ASSERT_EQ(admitted.status, 200u) << admitted.body;
    // The whole body is compared, so the order of the fields and the absence of spaces are part of
    // what is checked. The fee is the 500 passed last to transfer.
    EXPECT_EQ(admitted.body, R"({"id":")" + id + R"(","fee":500})");
    EXPECT_EQ(admitted.header("access-control-allow-origin"), local);

    // The id is the one the address view lists as spending from the address.
    const HttpAnswer view = api.get_public("/api/public/wallet/" + hex(node_test::address_of(recipient)));
    // The closing bracket right after the id makes this an exact match of the list: a second
    // pending id would break it.
    EXPECT_NE(view.body.find(R"("pending_transaction_ids":[")" + id + "\"]"), std::string::npos) << view.body;
    EXPECT_NE(view.body.find(R"("reserved":true)"), std::string::npos);

    struct Case {
        consensus::Transaction tx;
        std::string error;
    };
    consensus::Transaction spoilt = node_test::transfer(recipient, owned[1].first, owned[1].second.value, side, 1000, 500);
    // Flipping one bit with XOR always changes the byte, whatever the signature was, while its
    // length and the JSON form stay valid. The transaction therefore parses and is refused by
    // validation.
    std::get<consensus::Witness::Key>(spoilt.inputs[0].witness.value).signature[0] ^= 0x40;
    // Each case is built to meet one refusal. Sending 2000 instead of 1000 from owned[0] makes a
    // different transaction, so it is refused for the reserved input and not as already pending.
    // The spoilt and the feeless transfers spend outputs that nothing has reserved, so that
    // refusal cannot hide theirs.
    const Case cases[] = {
        {tx, "Ledger transaction is already pending"},
        {node_test::transfer(recipient, owned[0].first, owned[0].second.value, side, 2000, 500),
         "input is already reserved by the mempool"},
        {spoilt, "validating pending Ledger transaction"},
        {node_test::transfer(recipient, owned[2].first, owned[2].second.value, side, 1000, 0),
         "Ledger transaction fee is below the relay minimum of 1 units"},
    };
    for (const Case& c : cases) {
        const HttpAnswer refused = api.post_public("/api/public/transactions", json::to_json(c.tx));
        EXPECT_EQ(refused.status, 400u);
        // Comparing the full body shows that only the outermost message is sent, with no inner
        // cause appended to it.
        EXPECT_EQ(refused.body, R"({"error":")" + c.error + "\"}");
    }

    // Ids and keys as hexadecimal text are not the transaction's JSON form.
    const std::string hex_form = R"({"version":3,"inputs":[{"previous_output":{"transaction_id":")" +
                                 hex(owned[1].first.transaction_id) + R"(","output_index":0},"public_key":")" +
                                 hex(recipient.public_key()) + R"(","signature":"00"}],"outputs":[]})";
    // A body that cannot be read as a transaction gets 422, whereas a readable one that the node
    // refuses gets 400 as above.
    const HttpAnswer hex_ids = api.post_public("/api/public/transactions", hex_form);
    EXPECT_EQ(hex_ids.status, 422u) << hex_ids.body;
    EXPECT_TRUE(hex_ids.body.starts_with("Failed to deserialize the JSON body into the target type")) << hex_ids.body;
    const HttpAnswer array_form = api.post_public("/api/public/transactions", "[]");
    EXPECT_NE(array_form.body.find("struct Transaction with 3 elements"), std::string::npos) << array_form.body;
    const HttpAnswer text_form = api.post_public("/api/public/transactions", "\"x\"");
    EXPECT_NE(text_form.body.find("struct Transaction"), std::string::npos) << text_form.body;

    // Eight posts were made: one admitted, four refused by the node and three unreadable. Only the
    // first may have added to the pool.
    EXPECT_EQ(pending_count(), before + 1);
}

}  // namespace
}  // namespace ozra::app::public_api::test
