/*
 * Checks the decisions taken while the node starts: secrets and switches from the environment,
 * port conflicts, the data directory and its lock, the open-file limit, the banner, and the mining
 * and P2P start values. Most functions under test take plain values and return a result, so tables
 * of cases cover them without a running node. Variables come from env_of tables, and the directory
 * tests work inside a TempDir.
 */
#include <sys/resource.h>

#include <filesystem>
#include <limits>
#include <map>

#include "adapters/http_listener/open_file_limit.hpp"
#include "adapters/operator_access/operator_token.hpp"
#include "main/banner.hpp"
#include "main/data_dir.hpp"
#include "main/environment.hpp"
#include "main/env_table.hpp"
#include "main/mining_switches.hpp"
#include "main/startup.hpp"
#include "support/temp_dir.hpp"

namespace ozra::main {
namespace {

using adapters::consensus_local_state::MiningPreference;
using adapters::consensus_local_state::P2pPreference;

// For literals in these tests: the parse result is dereferenced unchecked, so the text must be a
// valid socket address.
IpSocketAddress address(const char* text) { return *IpSocketAddress::parse(text); }

// The outcome has three forms: an error, success holding nothing when the variable is unset, and
// success holding the password. An empty value is an error and not the unset form.
TEST(Environment, WalletPasswordMustNotBeEmpty) {
    auto absent = read_wallet_password(env_of({}));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto given = read_wallet_password(env_of({{"OZRA_WALLET_PASSWORD", "pässword"}}));
    ASSERT_TRUE(given);
    EXPECT_EQ(**given, "pässword");
    auto empty = read_wallet_password(env_of({{"OZRA_WALLET_PASSWORD", ""}}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().chain(), "OZRA_WALLET_PASSWORD must not be empty");
    // Not UTF-8: counts as not set.
    auto garbled = read_wallet_password(env_of({{"OZRA_WALLET_PASSWORD", "\xff"}}));
    ASSERT_TRUE(garbled);
    EXPECT_FALSE(*garbled);
}

TEST(Environment, OperatorTokenLengthAndLoopbackRules) {
    const std::string length_error = "OZRA_OPERATOR_TOKEN must contain between 32 and 1024 bytes";
    const std::string loopback_error = "management API requires a loopback --http address";
    struct Case {
        std::optional<std::string> token;
        const char* http;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {std::nullopt, "0.0.0.0:8080", ""},
        {std::string(31, 'a'), "127.0.0.1:8080", length_error},
        {std::string(32, 'a'), "127.0.0.1:8080", ""},
        {std::string(1024, 'a'), "[::1]:8080", ""},
        {std::string(1025, 'a'), "127.0.0.1:8080", length_error},
        {std::string(), "127.0.0.1:8080", length_error},
        {std::string(32, 'a'), "0.0.0.0:8080", loopback_error},
        {std::string(31, 'a'), "0.0.0.0:8080", length_error},
        {std::string(64, 'f'), "[::ffff:127.0.0.1]:8080", loopback_error},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> env;
        if (c.token) env["OZRA_OPERATOR_TOKEN"] = *c.token;
        auto digest = read_operator_token(env_of(env), address(c.http));
        const std::string label = c.http + std::string(" token of ") + std::to_string(c.token ? c.token->size() : 0);
        if (!c.error.empty()) {
            ASSERT_FALSE(digest) << label;
            EXPECT_EQ(digest.error().chain(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(digest) << label << ": " << digest.error().chain();
        EXPECT_EQ(digest->has_value(), c.token.has_value()) << label;
        if (c.token) {
            // What comes back is the hash of the token, not its text, so the expected value goes
            // through operator_token_hash too.
            EXPECT_EQ(**digest, *adapters::operator_access::operator_token_hash(*c.token)) << label;
        }
    }
}

// The value is compared without trimming or number parsing: a blank before or after the 1, or a
// leading zero, leaves the switch off.
TEST(Environment, InsecureSwitchIsOnOnlyForExactlyOne) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"1", true}, {"true", false}, {"1 ", false},
        {" 1", false},         {"", false}, {"01", false},   {"yes", false},
    };
    for (const auto& [value, on] : cases) {
        std::map<std::string, std::string> env;
        if (value) env["OZRA_INSECURE_OPERATOR_API"] = *value;
        EXPECT_EQ(read_insecure_switch(env_of(env)), on) << (value ? *value : "(unset)");
    }
    EXPECT_TRUE(local_browser(address("127.0.0.1:8080"), false));
    EXPECT_TRUE(local_browser(address("127.0.0.1:8080"), true));
    EXPECT_FALSE(local_browser(address("0.0.0.0:8080"), false));
    EXPECT_TRUE(local_browser(address("0.0.0.0:8080"), true));
}

TEST(Environment, WalletEndpointPortDiffersFromOperatorThenP2pPort) {
    struct Case {
        std::optional<const char*> wallet;
        const char* http;
        const char* p2p;
        std::string error;
    };
    // Without a wallet endpoint nothing is compared, so the first row passes although the other
    // two addresses share port 8080.
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:8080", "127.0.0.1:8080", ""},
        {"127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1:9444", "wallet endpoint port must differ from the operator HTTP port"},
        {"0.0.0.0:9444", "127.0.0.1:8080", "127.0.0.1:9444", "wallet endpoint port must differ from the P2P listener port"},
        // Ports only, not addresses; the operator port is tested first.
        {"10.1.1.1:8080", "127.0.0.1:8080", "127.0.0.1:8080", "wallet endpoint port must differ from the operator HTTP port"},
        {"127.0.0.1:8081", "127.0.0.1:8080", "127.0.0.1:9444", ""},
    };
    for (const Case& c : cases) {
        std::optional<IpSocketAddress> wallet;
        if (c.wallet) wallet = address(*c.wallet);
        Status checked = check_wallet_endpoint_ports(wallet, address(c.http), address(c.p2p));
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().chain();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().chain(), c.error);
        }
    }
}

// The order matters: the second attempt must run while first still holds the open file, and the
// third only after its close() has released the lock.
TEST(DataDirectory, SecondLockIsRefusedUntilTheFirstIsClosed) {
    test::TempDir dir;
    const auto data_dir = dir.path() / "nested" / "data";
    ASSERT_TRUE(create_data_dir(data_dir));
    ASSERT_TRUE(create_data_dir(data_dir));  // existing is fine
    auto first = lock_data_dir(data_dir);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_TRUE(std::filesystem::exists(data_dir / "node.lock"));
    // flock locks belong to the open file, so a second open in this process conflicts too.
    auto second = lock_data_dir(data_dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain(), "another OZRA node is already using the data directory " + data_dir.string());
    EXPECT_EQ(first->close(), 0);
    auto third = lock_data_dir(data_dir);
    EXPECT_TRUE(third) << third.error().chain();
    // Nothing is written into the lock file and it stays after release.
    EXPECT_EQ(std::filesystem::file_size(data_dir / "node.lock"), 0u);
}

// lock_data_dir does not create the directory, so opening node.lock in an absent one fails. Two
// messages are expected: the step with its path, and one below it.
TEST(DataDirectory, FailuresNameThePath) {
    test::TempDir dir;
    auto missing = lock_data_dir(dir.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "opening " + (dir.path() / "absent" / "node.lock").string());
    EXPECT_EQ(missing.error().messages().size(), 2u);

    // A regular file in place of a parent directory makes the creation fail for any user, which
    // missing permissions would not do for root.
    test::write_file(dir / "file", "x");
    auto created = create_data_dir(dir.path() / "file" / "sub");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "creating data directory " + (dir.path() / "file" / "sub").string());
}

// The new soft limit is the smaller of 10240 and the hard limit, and nullopt means no change. Soft
// 1024 with hard 4096 gives 4096; soft 4096 with hard 4096 gives nothing, as there is no room;
// soft 20000 is kept although it is above 10240.
TEST(OpenFileLimit, RaisesTowards10240AndNeverLowers) {
    using adapters::http_listener::raised_soft_limit;
    struct Case {
        rlim_t soft, hard;
        std::optional<rlim_t> raised;
    };
    const Case cases[] = {
        {256, RLIM_INFINITY, 10240}, {20000, RLIM_INFINITY, std::nullopt}, {1024, 4096, 4096},
        {1024, 1048576, 10240},      {10240, 20000, std::nullopt},         {4096, 4096, std::nullopt},
        {RLIM_INFINITY, RLIM_INFINITY, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(raised_soft_limit(c.soft, c.hard), c.raised) << c.soft << "/" << c.hard;
}

TEST(Banner, LinesForEachAccessMode) {
    const auto http = address("127.0.0.1:8080");
    const auto p2p = address("127.0.0.1:9444");
    struct Case {
        // token says an operator token is set, local that a browser may manage without one; with
        // both, the token line is shown.
        bool token, local;
        std::string third;
    };
    const Case cases[] = {
        {false, true, "management UI: http://127.0.0.1:8080/ (local browser, no token)"},
        {true, true, "management UI: http://127.0.0.1:8080/ (operator token)"},
        {false, false, "management UI: disabled"},
    };
    for (const Case& c : cases) {
        const auto lines = banner_head(BannerFacts{"ozra-mainnet", http, c.token, c.local, p2p});
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "OZRA node \xc2\xb7 ozra-mainnet");
        EXPECT_EQ(lines[1], "operator API: http://127.0.0.1:8080/api/status");
        EXPECT_EQ(lines[2], c.third);
        EXPECT_EQ(lines[3], "P2P listener: 127.0.0.1:9444");
    }
    const auto v6 = banner_head(BannerFacts{"ozra-testnet", address("[::1]:8080"), false, true, address("[::]:19444")});
    EXPECT_EQ(v6[0], "OZRA node \xc2\xb7 ozra-testnet");
    EXPECT_EQ(v6[1], "operator API: http://[::1]:8080/api/status");
    EXPECT_EQ(v6[3], "P2P listener: [::]:19444");
    EXPECT_EQ(public_wallet_line(std::nullopt), "public wallet endpoint: disabled");
    EXPECT_EQ(public_wallet_line(address("0.0.0.0:8090")), "public wallet endpoint: http://0.0.0.0:8090");
}

// Both switches start on only if they were saved as on and unlocked is true. Workers are held
// between 1 and 256 in either case, so 1000 gives 256 and 0 gives 1; with nothing saved the count
// is 1.
TEST(MiningSwitches, StartValuesFromTheSavedPreference) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::optional<MiningPreference> saved;
        bool unlocked;
        MiningSwitchStart expected;
    };
    // The last number is the saved height plus one, which leaves 0 for no height: 41 gives 42 and
    // a saved 0 gives 1. The largest value has no successor and also gives 0, while MAX - 1 still
    // fits and gives MAX.
    const Case cases[] = {
        {std::nullopt, true, {false, 1, false, 0}},
        {MiningPreference{true, 1000, true, std::nullopt}, false, {false, 256, false, 0}},
        {MiningPreference{true, 1000, true, std::nullopt}, true, {true, 256, true, 0}},
        {MiningPreference{true, 0, false, 41}, true, {true, 1, false, 42}},
        {MiningPreference{false, 256, true, MAX}, true, {false, 256, true, 0}},
        {MiningPreference{false, 7, false, MAX - 1}, true, {false, 7, false, MAX}},
        {MiningPreference{true, 257, false, 0}, true, {true, 256, false, 1}},
    };
    for (const Case& c : cases) {
        const MiningSwitchStart got = mining_switch_start(c.saved, c.unlocked);
        EXPECT_EQ(got.heartbeat_enabled, c.expected.heartbeat_enabled);
        EXPECT_EQ(got.heartbeat_workers, c.expected.heartbeat_workers);
        EXPECT_EQ(got.ledger_enabled, c.expected.ledger_enabled);
        EXPECT_EQ(got.ledger_last_ticket_height, c.expected.ledger_last_ticket_height);
    }
}

TEST(P2pListen, AddressAndAdvertisementFromOptionAndSavedSettings) {
    struct Case {
        std::optional<const char*> option;
        P2pPreference preference;
        std::string listen;
        std::optional<std::string> advertised;
    };
    const Case cases[] = {
        {std::nullopt, {false, 9444, std::nullopt}, "127.0.0.1:9444", std::nullopt},
        {std::nullopt, {true, 9444, std::nullopt}, "0.0.0.0:9444", "0.0.0.0:9444"},
        {std::nullopt, {true, 19444, "node.example:19444"}, "0.0.0.0:19444", "node.example:19444"},
        {"0.0.0.0:9555", {false, 9444, std::nullopt}, "0.0.0.0:9555", "0.0.0.0:9555"},
        {"127.0.0.1:9555", {true, 9444, "node.example:9444"}, "127.0.0.1:9555", std::nullopt},
        {"[::1]:9555", {true, 9444, std::nullopt}, "[::1]:9555", std::nullopt},
        // A saved public address that is no peer address gives none, silently.
        {"10.0.0.5:9555", {true, 9444, "not an address"}, "10.0.0.5:9555", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<IpSocketAddress> option;
        if (c.option) option = address(*c.option);
        const IpSocketAddress listen = p2p_listen_address(option, c.preference);
        EXPECT_EQ(listen.to_string(), c.listen);
        const auto advertised = advertised_address(listen, c.preference);
        EXPECT_EQ(advertised ? std::optional<std::string>(advertised->text()) : std::nullopt, c.advertised)
            << c.listen;
    }
}

}  // namespace
}  // namespace ozra::main
