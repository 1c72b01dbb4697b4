// Kept public wallet views: an answer is handed out again only for the same
// node, tip, mempool revision, address and page, and the kept set stays bounded.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_harness.hpp"
#include "app/public_api/kept_wallet_views.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"
#include "consensus_node/node_fixture.hpp"
#include "json/record.hpp"
#include "support/chain_fixture.hpp"
#include "support/filled.hpp"

namespace ozra::app::public_api::test {
namespace {

namespace node_test = consensus_node::test;

// The size comes first, as in the string constructor that make_shared forwards to: body_of(10,
// 'a') is ten letters a.
std::shared_ptr<const std::string> body_of(std::size_t size, char fill) {
    return std::make_shared<const std::string>(size, fill);
}

using ozra::test::filled;

// One answer is kept, then looked up under identities that differ from it in a single part.
// Afterwards a newer state is kept for the same address and page.
TEST(KeptWalletViewSet, HandsOutOnlyTheAnswerOfTheSameNodeAndKey) {
    KeptWalletViews views;
    auto node = std::make_shared<int>(1);
    auto other_node = std::make_shared<int>(2);
    // The parts are, in order, the tip, the mempool revision, the address and the page offset, so
    // this is the first page at revision 7.
    const WalletViewKey key{filled(1), 7, filled(2), 0};
    views.keep(node, key, body_of(10, 'a'));

    struct Case {
        const char* name;
        std::shared_ptr<int> node;
        WalletViewKey key;
        bool found;
    };
    // Each row after the first changes exactly one part of the identity, so a failing row names
    // the part that the lookup does not compare.
    const Case cases[] = {
        {"same node and key", node, key, true},
        {"another node", other_node, key, false},
        {"another tip", node, {filled(9), 7, filled(2), 0}, false},
        {"another mempool revision", node, {filled(1), 8, filled(2), 0}, false},
        {"another address", node, {filled(1), 7, filled(3), 0}, false},
        {"another page", node, {filled(1), 7, filled(2), 1000}, false},
    };
    for (const auto& c : cases) {
        auto found = views.find(c.node, c.key);
        EXPECT_EQ(found != nullptr, c.found) << c.name;
        if (found) EXPECT_EQ(*found, std::string(10, 'a')) << c.name;
    }

    // A newer state of the same address and page replaces the older one.
    const WalletViewKey newer{filled(1), 8, filled(2), 0};
    // Only the revision moves, from 7 to 8, yet the entry of revision 7 must go: an address and
    // page hold one state at a time.
    views.keep(node, newer, body_of(10, 'b'));
    EXPECT_EQ(views.find(node, key), nullptr);
    ASSERT_NE(views.find(node, newer), nullptr);
    EXPECT_EQ(*views.find(node, newer), std::string(10, 'b'));

    // A node that is gone takes its answers with it, even if another one takes its place.
    node.reset();
    auto successor = std::make_shared<int>(3);
    EXPECT_EQ(views.find(successor, newer), nullptr);
}

TEST(KeptWalletViewSet, StaysWithinItsCountAndBytes) {
    KeptWalletViews views;
    auto node = std::make_shared<int>(1);
    // Varies the page offset alone, so each n is an entry of its own and none replaces another as
    // a newer state of the same page.
    auto key_of = [](std::size_t n) { return WalletViewKey{filled(1), 0, filled(2), n}; };
    // Offsets 0 to KEPT_WALLET_VIEWS + 4 go in, five more than fit. The five oldest, 0 to 4, must
    // have left and the rest must still be there. Bodies of 100 bytes let the count decide here.
    for (std::size_t n = 0; n < KEPT_WALLET_VIEWS + 5; ++n) views.keep(node, key_of(n), body_of(100, 'x'));
    for (std::size_t n = 0; n < 5; ++n) EXPECT_EQ(views.find(node, key_of(n)), nullptr) << n;
    for (std::size_t n = 5; n < KEPT_WALLET_VIEWS + 5; ++n) EXPECT_NE(views.find(node, key_of(n)), nullptr) << n;

    // Bodies that together pass the byte bound push the oldest out; one larger
    // than the bound is not kept at all.
    const std::size_t big = KEPT_WALLET_VIEW_BYTES / 3;
    for (std::size_t n = 100; n < 104; ++n) views.keep(node, key_of(n), body_of(big, 'y'));
    EXPECT_EQ(views.find(node, key_of(100)), nullptr);
    for (std::size_t n = 101; n < 104; ++n) EXPECT_NE(views.find(node, key_of(n)), nullptr) << n;
    views.keep(node, key_of(200), body_of(KEPT_WALLET_VIEW_BYTES + 1, 'z'));
    EXPECT_EQ(views.find(node, key_of(200)), nullptr);
}

TEST(KeptWalletViewRoutes, AnswersFollowTheMempoolAndTheTip) {
    ApiHarness api;
    const auto& recipient = node_test::keys().recipient;
    const std::string recipient_view = "/api/public/wallet/" + hex(node_test::address_of(recipient));
    const std::string miner_view = "/api/public/wallet/" + hex(node_test::address_of(node_test::keys().miner));
    // Uses EXPECT because the lambda returns a value, and the ASSERT macros compile only in
    // functions returning void. A wrong status is reported and the body is still handed back for
    // comparison.
    auto body = [&](const std::string& target) {
        const HttpAnswer answer = api.get_public(target);
        EXPECT_EQ(answer.status, 200u) << target << " " << answer.body;
        return answer.body;
    };
    const std::string first = body(recipient_view);
    EXPECT_EQ(body(recipient_view), first);
    // Other addresses and pages get their own answers.
    EXPECT_NE(body(miner_view), first);
    EXPECT_NE(body(recipient_view + "?utxo_offset=1"), first);
    // Asked again after other addresses and pages were served, which must not have disturbed this
    // answer.
    EXPECT_EQ(body(recipient_view), first);

    // A pending spend from the address shows at once.
    const auto owned = api.runtime().block_on(
        [&]() -> boost::asio::awaitable<std::vector<std::pair<consensus::OutPoint, consensus::Output>>> {
            auto node = co_await api.node()->lock();
            co_return node_test::outputs_of(node->tip_state(), node_test::address_of(recipient));
        }());
    ASSERT_FALSE(owned.empty());
    const consensus::Transaction tx = node_test::transfer(recipient, owned[0].first, owned[0].second.value,
                                                          node_test::address_of(node_test::keys().side_miner), 1000, 500);
    // Admission goes through the public route, and the test stops here on a refusal, since the
    // view below could not show a transaction the mempool does not hold.
    const HttpAnswer admitted = api.post_public("/api/public/transactions", json::to_json(tx), "http://localhost:8000");
    ASSERT_EQ(admitted.status, 200u) << admitted.body;
    const std::string pending = body(recipient_view);
    // The pattern runs from the opening bracket to the closing one, so it matches only if this
    // transaction is the sole pending one listed.
    EXPECT_NE(pending.find(R"("pending_transaction_ids":[")" + hex(consensus::transaction_id(tx)) + "\"]"),
              std::string::npos)
        << pending;

    // A new block shows at once.
    EXPECT_NE(pending.find("\"heartbeat_height\":31,"), std::string::npos) << pending;
    const auto& next = testing::long_chain_fixture().branch("wallet_activity").front();
    // The lock is held by a local of the coroutine and is released before the next view is
    // requested. EXPECT is needed inside, as ASSERT contains a plain return, which a coroutine
    // does not allow.
    api.runtime().block_on([&]() -> boost::asio::awaitable<void> {
        auto node = co_await api.node()->lock();
        EXPECT_TRUE(node->submit_block(next, node_test::NO_CLOCK));
    }());
    const std::string after_block = body(recipient_view);
    EXPECT_NE(after_block.find("\"heartbeat_height\":32,"), std::string::npos) << after_block;
    EXPECT_NE(after_block.find(hex(next.header.hash())), std::string::npos) << after_block;
}

}  // namespace
}  // namespace ozra::app::public_api::test
