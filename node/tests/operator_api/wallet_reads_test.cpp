// The address list (its items, `used` and `current`) and the ticket quote
// over the fixture chain.

#include <gtest/gtest.h>

#include <set>

#include "app/operator_api/ticket_quote.hpp"
#include "app/operator_api/wallet_addresses.hpp"
#include "app/runtime/runtime.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "miners/miner_fixture.hpp"

namespace ozra::app::operator_api {
namespace {

namespace cn = consensus_node::test;
namespace rt_test = runtime::test;
using wallet_commands::Wallet;

// The items of the answer, split at their boundaries.
std::vector<std::string> items_of(const std::string& json) {
    // The head and tail are checked first because the loop below relies on them for where the
    // items begin and end.
    const std::string head = R"({"addresses":[)";
    EXPECT_EQ(json.substr(0, head.size()), head);
    EXPECT_EQ(json.substr(json.size() - 2), "]}");
    std::vector<std::string> items;
    std::size_t at = head.size();
    // Each item is a flat object, so the first closing brace ends it; a nested object would break
    // this split. Moving on by two skips the brace and the comma. After the last item that lands
    // past the closing "]}" position, which ends the loop, and an empty list never enters it.
    while (at < json.size() - 2) {
        const std::size_t end = json.find('}', at);
        items.push_back(json.substr(at, end + 1 - at));
        at = end + 2;
    }
    return items;
}

// Builds the exact text of one item, so comparing against it also fixes the order of the fields
// and the absence of spaces. Without an index the field is written as null, which is the form of
// the mining address.
std::string item(const char* kind, std::optional<std::uint32_t> index, const Hash32& address, bool used,
                 bool current) {
    return std::string(R"({"kind":")") + kind + R"(","index":)" + (index ? std::to_string(*index) : "null") +
           R"(,"address":")" + hex(address) + R"(","used":)" + (used ? "true" : "false") + R"(,"current":)" +
           (current ? "true" : "false") + "}";
}

TEST(WalletAddresses, UsedAndCurrentFromTheChain) {
    const auto wallet = miners::test::fixture_miner_wallet();
    const Wallet::CachedAddresses addresses = wallet->cached_addresses();
    ASSERT_EQ(addresses.receive.size(), 1000u);
    ASSERT_EQ(addresses.change.size(), 1000u);
    // The cache holds the keys derived by branch and index.
    EXPECT_EQ(addresses.mining, consensus::key_address(wallet->root_key().public_key()));
    // Branch 0 holds the receive addresses and branch 1 the change addresses. One index inside the
    // range and the last one, 999, are compared with freshly derived keys.
    EXPECT_EQ(addresses.receive[7], consensus::key_address(wallet->child_key(0, 7).public_key()));
    EXPECT_EQ(addresses.change[999], consensus::key_address(wallet->child_key(1, 999).public_key()));

    struct Case {
        std::set<std::uint32_t> receive_used;
        std::optional<std::uint32_t> current;
    };
    std::set<std::uint32_t> all;
    for (std::uint32_t i = 0; i < 1000; ++i) all.insert(i);
    // The current address is the lowest receive index not yet used. With {0, 1} used it is 2; with
    // only {1} used it is 0, so a gap is filled first; with {0, 1, 2, 5} it is 3; with all 1000
    // used there is none.
    for (const Case& c : std::vector<Case>{{{}, 0}, {{0, 1}, 2}, {{1}, 0}, {{0, 1, 2, 5}, 3}, {all, std::nullopt}}) {
        // One change address counts as used in all cases. It must be reported as used, but must
        // not influence which address is current.
        std::set<Hash32> used{addresses.change[3]};
        for (std::uint32_t i : c.receive_used) used.insert(addresses.receive[i]);
        const auto items =
            items_of(wallet_addresses_json(addresses, [&](const Hash32& a) { return used.contains(a); }));
        // One mining address, 1000 receive and 1000 change addresses make 2001 items in that
        // order, so receive index i sits at 1 + i and change index i at 1001 + i.
        ASSERT_EQ(items.size(), 2001u);
        EXPECT_EQ(items[0], item("mining", std::nullopt, addresses.mining, false, false));
        for (std::uint32_t i : {0u, 1u, 2u, 3u, 5u, 999u}) {
            // Comparing an empty optional with a number gives false, so in the case with every
            // address used no item is expected to be current.
            EXPECT_EQ(items[1 + i], item("receive", i, addresses.receive[i], c.receive_used.contains(i), c.current == i));
        }
        EXPECT_EQ(items[1001 + 3], item("change", 3, addresses.change[3], true, false));
        EXPECT_EQ(items[1001 + 4], item("change", 4, addresses.change[4], false, false));
        // The loop above samples six receive items; this count over the whole list would catch a
        // second current item anywhere else.
        EXPECT_EQ(std::count_if(items.begin(), items.end(),
                                [](const std::string& i) { return i.find(R"("current":true)") != std::string::npos; }),
                  c.current ? 1 : 0);
    }
}

TEST(WalletAddresses, OverTheFixtureNodeTheMiningAddressIsUsed) {
    ozra::test::TempDir dir;
    runtime::Runtime rt(2);
    const auto node = node_tasks::test::open_shared_node(dir, cn::main_up_to(30));
    const auto wallet = miners::test::fixture_miner_wallet();
    // Here `used` comes from the opened node instead of a set chosen by the test.
    const std::string json = rt_test::run_within(rt, wallet_addresses(node, wallet));
    const auto items = items_of(json);
    ASSERT_EQ(items.size(), 2001u);
    EXPECT_EQ(items[0], item("mining", std::nullopt, consensus::key_address(wallet->root_key().public_key()), true, false));
    // Only the position, kind and index are checked, so this test doesn't depend on whether the
    // fixture chain has used receive address 0.
    EXPECT_NE(items[1].find(R"("kind":"receive","index":0,)"), std::string::npos);
}

class TicketQuote : public ::testing::Test {
protected:
    // A refusal is turned into text, so a quote that was unexpectedly refused shows its reason in
    // the failed comparison. A null wallet stands for a locked one.
    std::string quote(const Wallet* wallet, std::uint64_t duration) {
        return node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& node) {
            auto answer = ticket_quote_json(node, wallet, duration);
            return answer ? *answer : "refused: " + answer.error().message;
        });
    }

    // The order of these members matters: opening the node needs the directory, and destruction
    // runs in reverse, so the node goes before the runtime and the directory.
    ozra::test::TempDir dir_;
    runtime::Runtime rt_{2};
    node_tasks::SharedNode node_ = node_tasks::test::open_shared_node(dir_, cn::main_up_to(30));
};

// Both ends belong to the range: 1 and 1440 pass, while 0 and 1441 get the same refusal.
TEST_F(TicketQuote, DurationBounds) {
    EXPECT_EQ(check_quote_duration(0).error(), (Refusal{400, "duration must be between 1 and 1440 Heartbeats"}));
    EXPECT_EQ(check_quote_duration(1441).error(), (Refusal{400, "duration must be between 1 and 1440 Heartbeats"}));
    EXPECT_TRUE(check_quote_duration(1));
    EXPECT_TRUE(check_quote_duration(1440));
}

TEST_F(TicketQuote, MinimumBudgetsInTheFirstEra) {
    struct Case {
        std::uint64_t duration, minimum;
    };
    // The minimums fit 5,000,000,000 × (duration + 9) / 40,960, rounded up. For a duration of 10
    // that is 19 × 122,070.3125 = 2,319,335.9375, so 2,319,336; for 1 it is 1,220,703.125, so
    // 1,220,704.
    for (const Case& c : std::vector<Case>{{10, 2'319'336}, {1, 1'220'704}, {1440, 176'879'883}}) {
        const std::string m = std::to_string(c.minimum);
        const std::string json = quote(nullptr, c.duration);
        // The comparison stops before the automatic budget, which has its own check below; up to
        // there the text must match exactly, with the same minimum in three fields.
        EXPECT_EQ(json.substr(0, json.find(R"(,"automatic_budget")")),
                  R"({"duration":)" + std::to_string(c.duration) +
                      R"(,"current_next_ledger_reward":5000000000,"current_minimum_budget":)" + m +
                      R"(,"minimum_budget_after_same_heartbeat_ledger":)" + m + R"(,"recommended_budget":)" + m);
        EXPECT_NE(json.find(R"("heartbeat_target_seconds":60,"ledger_target_heartbeats":10})"), std::string::npos);
        // Locked, the policy's value is given whatever the wallet could pay.
        EXPECT_EQ(json.find(R"("automatic_budget":null)"), std::string::npos) << json;
    }
}

TEST_F(TicketQuote, AnUnlockedWalletCapsTheAutomaticBudget) {
    const auto wallet = miners::test::fixture_miner_wallet();
    // The limit is read from the same node state and reserved inputs that the quote works on,
    // since nothing changes the node between the two calls.
    const std::uint64_t available = node_tasks::test::with_node(rt_, node_, [&](consensus_node::Node& node) {
        return wallet->maximum_consolidating_ticket_budget(node.tip_state(), node.reserved_inputs(), 1).value();
    });
    const std::string json = quote(wallet.get(), 10);
    // 19 is the length of the searched text, so `at` points to the first character of the value,
    // which runs up to the next comma.
    const std::size_t at = json.find(R"("automatic_budget":)") + 19;
    const std::string value = json.substr(at, json.find(',', at) - at);
    // 2,319,336 is the minimum for a duration of 10, from the table in the test above. A wallet
    // that can't pay it gets null; otherwise the budget may not exceed what the wallet can spend.
    // The fixture wallet decides which branch runs.
    if (available < 2'319'336) {
        EXPECT_EQ(value, "null");
    } else {
        EXPECT_LE(std::stoull(value), available);
    }
}

}  // namespace
}  // namespace ozra::app::operator_api
