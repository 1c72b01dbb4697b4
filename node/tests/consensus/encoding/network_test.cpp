// Network selection is once per process: the cases about the first
// selection run in a fresh process of their own, the others select what they
// need or fail.
#include "consensus/network.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/network_select.hpp"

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
    OZRA_SELECT_NETWORK(Network::Testnet);
    ASSERT_TRUE(select_network(Network::Testnet));
    auto again = select_network(Network::Mainnet);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "this process already runs on ozra-testnet");
    EXPECT_EQ(&chain_params(), &testnet_params());
}

// A case that needs the network the process does not run on must fail, not
// skip: a run of the whole binary in one process would otherwise pass while
// checking nothing.
void select_the_other_network() {
    OZRA_SELECT_NETWORK(chain_params().network == Network::Mainnet ? Network::Testnet : Network::Mainnet);
}

TEST(NetworkSelect, CaseNeedingTheOtherNetworkFails) {
    EXPECT_FATAL_FAILURE(select_the_other_network(), "(another test of this process selected it first)");
}

// The first selection of a process is what these tests are about, so they
// run in a fresh process of this binary (re-executed for the one case),
// where no other test has selected a network yet. The child reports its
// first mismatch on standard error and exits with 1.
template <class Body>
void in_fresh_process(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string mismatch = body();
            if (!mismatch.empty()) std::fprintf(stderr, "%s\n", mismatch.c_str());
            std::exit(mismatch.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetworkSelect, ReadingParamsFirstFixesMainnet) {
    in_fresh_process([]() -> std::string {
        if (&chain_params() != &mainnet_params()) return "reading the parameters first did not fix the main network";
        if (!select_network(Network::Mainnet)) return "the main network could not be selected after that";
        auto later = select_network(Network::Testnet);
        if (later) return "the testnet was selected after the main network";
        if (later.error().chain() != "this process already runs on ozra-mainnet") return "message: " + later.error().chain();
        if (&chain_params() != &mainnet_params()) return "the parameters changed after the refusal";
        return "";
    });
}

TEST(NetworkSelect, ConcurrentFirstSelectionsAgree) {
    // Threads race to select different networks; exactly one network wins and
    // every thread sees the same one.
    in_fresh_process([]() -> std::string {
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
            if (seen[i] != seen[0]) return "thread " + std::to_string(i) + " sees another network";
            if ((succeeded[i] == 1) != ((i % 2 ? Network::Testnet : Network::Mainnet) == seen[0]->network)) {
                return "thread " + std::to_string(i) + " was told the wrong outcome";
            }
        }
        return "";
    });
}

}  // namespace
}  // namespace ozra::consensus
