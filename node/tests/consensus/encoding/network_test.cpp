// Network selection is once per process; ctest runs each case in its own
// process, so every case here starts with nothing selected.
#include "consensus/network.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ozra::consensus {
namespace {

TEST(NetworkParse, AcceptsExactNamesOnly) {
    struct Case {
        std::string_view text;
        std::optional<Network> network;
    };
    const Case cases[] = {
        {"mainnet", Network::Mainnet}, {"ozra-mainnet", Network::Mainnet}, {"testnet", Network::Testnet},
        {"ozra-testnet", Network::Testnet}, {"Mainnet", std::nullopt},     {" mainnet", std::nullopt},
        {"main", std::nullopt},         {"mainnet ", std::nullopt},        {"", std::nullopt},
        {"ozra-mainnet-candidate", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = network_from_str(c.text);
        if (c.network) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.network) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().chain(), "unknown network " + std::string(c.text) + "; use mainnet or testnet");
        }
    }
}

TEST(NetworkParams, RecordsHoldTheirConstants) {
    const ChainParams& main = mainnet_params();
    EXPECT_EQ(main.network_id, "ozra-mainnet-candidate");
    EXPECT_EQ(main.network_id.size(), 22u);
    EXPECT_EQ(main.display_name, "ozra-mainnet");
    EXPECT_EQ(main.genesis_timestamp, 1'794'077'841u);
    EXPECT_EQ(main.v4_transaction_height, 46'600u);
    EXPECT_EQ(main.stratum_activation_height, 49'700u);
    EXPECT_EQ(main.p2p_port, 9444);
    EXPECT_EQ(main.network, Network::Mainnet);

    const ChainParams& test = testnet_params();
    EXPECT_EQ(test.network_id, "ozra-testnet");
    EXPECT_EQ(test.display_name, "ozra-testnet");
    EXPECT_EQ(test.genesis_timestamp, 1'795'996'800u);
    EXPECT_EQ(test.v4_transaction_height, 100u);
    EXPECT_EQ(test.stratum_activation_height, 314u);
    EXPECT_EQ(test.p2p_port, 19444);
    EXPECT_EQ(test.network, Network::Testnet);
}

TEST(NetworkSelect, SameNetworkTwiceSucceedsOtherFails) {
    ASSERT_TRUE(select_network(Network::Testnet));
    ASSERT_TRUE(select_network(Network::Testnet));
    auto again = select_network(Network::Mainnet);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "this process already runs on ozra-testnet");
    EXPECT_EQ(&chain_params(), &testnet_params());
}

TEST(NetworkSelect, ReadingParamsFirstFixesMainnet) {
    EXPECT_EQ(&chain_params(), &mainnet_params());
    EXPECT_TRUE(select_network(Network::Mainnet));
    auto later = select_network(Network::Testnet);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().chain(), "this process already runs on ozra-mainnet");
    EXPECT_EQ(&chain_params(), &mainnet_params());
}

TEST(NetworkSelect, ConcurrentFirstSelectionsAgree) {
    // Threads race to select different networks; exactly one network wins and
    // every thread sees the same one.
    std::vector<int> succeeded(8, 0);
    std::vector<const ChainParams*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            succeeded[i] = select_network(i % 2 ? Network::Testnet : Network::Mainnet) ? 1 : 0;
            seen[i] = &chain_params();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(succeeded[i] == 1, (i % 2 ? Network::Testnet : Network::Mainnet) == seen[0]->network);
    }
}

}  // namespace
}  // namespace ozra::consensus
