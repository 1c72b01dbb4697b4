// Peer changes over a real registry and `peers.json`, and the order of the
// pool settings checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "adapters/consensus_local_state/preferences.hpp"
#include "app/operator_api/p2p_settings.hpp"
#include "app/operator_api/peers.hpp"
#include "app/operator_api/pool_settings.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::operator_api {
namespace {

namespace net = adapters::consensus_network;

// Calls the operator functions directly, without a router, and compares their answers and side
// effects. The fixture joins a real PeerRegistry to a peers.json in a temporary directory and to a
// sender that records commands as text; change passes a request through change_peer, after which a
// test can look at the answer, the file, the registry's targets and the commands. The later tests
// need no fixture: they fill an OperatorContext by hand for set_p2p_settings, or give
// set_pool_settings a FakePool that keeps what it was told to store.
class PeerChanges : public ::testing::Test {
protected:
    // Both the path and the sender are set before the first change. A registry with neither is
    // refused as not running, as PeerChangesWithoutNetwork shows.
    PeerChanges() {
        registry_.set_saved_peers_path(dir_ / "peers.json");
        registry_.set_command_sender([this](net::PeerCommand command) {
            // A command that is not a connect is read as a disconnect; std::get would throw if it
            // held a third kind.
            commands_.push_back(std::holds_alternative<net::ConnectCommand>(command)
                                    ? "connect " + std::get<net::ConnectCommand>(command).address.text()
                                    : "disconnect " + std::get<net::DisconnectCommand>(command).address.text());
            return true;
        });
    }
    Answer<std::string> change(std::string action, std::string address) {
        return change_peer(registry_, PeerChangeRequest{std::move(action), std::move(address)});
    }
    // A missing file reads as an empty string here, so a test should look for text that must be
    // present.
    std::string saved() const {
        std::ifstream file(dir_ / "peers.json");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Declared before the registry, so it is destroyed after it and the directory outlives the
    // registry that holds a path into it.
    ozra::test::TempDir dir_;
    net::PeerRegistry registry_;
    // Filled by the sender in the order the commands arrive, which lets a test check both their
    // order and that a refusal sent none.
    std::vector<std::string> commands_;
};

TEST_F(PeerChanges, AddRemoveAndTheirRefusals) {
    const auto added = change("add", "203.0.113.10:9444");
    ASSERT_TRUE(added) << added.error().message;
    // A successful change answers with the list of targets as JSON, not just the peer that was
    // added.
    EXPECT_EQ(*added,
              R"([{"address":"203.0.113.10:9444","source":"added","connected":false,"last_attempt":null,"last_error":null}])");
    EXPECT_NE(saved().find("203.0.113.10:9444"), std::string::npos);
    // A duplicate is a conflict, 409, as is removing an unknown peer below; a malformed address or
    // an unknown action is 400.
    EXPECT_EQ(change("add", "203.0.113.10:9444").error(),
              (Refusal{409, "203.0.113.10:9444 is already a configured peer"}));
    EXPECT_EQ(change("remove", "203.0.113.11:9444").error(),
              (Refusal{409, "203.0.113.11:9444 is not a configured peer"}));
    // The address is read before the action.
    EXPECT_EQ(change("rename", "not an address").error().status, 400u);
    // With a readable address the action is what gets refused, even though this peer is
    // configured.
    EXPECT_EQ(change("rename", "203.0.113.10:9444").error(), (Refusal{400, "peer action must be add or remove"}));
    // The action is matched with its case: Add is not add, and this new address is not taken.
    EXPECT_EQ(change("Add", "203.0.113.12:9444").error(), (Refusal{400, "peer action must be add or remove"}));
    ASSERT_TRUE(change("remove", "203.0.113.10:9444"));
    EXPECT_EQ(change("remove", "203.0.113.10:9444").error().status, 409u);
    // Of the eight changes only the two that succeeded sent a command; the six refusals sent none.
    EXPECT_EQ(commands_, (std::vector<std::string>{"connect 203.0.113.10:9444", "disconnect 203.0.113.10:9444"}));
}

// The limit counts added peers, not the size of the target list.
TEST_F(PeerChanges, ThirtyTwoConfiguredPeersButDiscoveredOnesDoNotCount) {
    // Put into the registry directly, since change would mark it as added. If it counted, the 32nd
    // add below would already fail.
    registry_.put_target(net::new_target(*net::PeerAddress::from_str("198.51.100.1:9444"), "discovered"));
    for (int i = 1; i <= 32; ++i) ASSERT_TRUE(change("add", "203.0.113." + std::to_string(i) + ":9444")) << i;
    // The registry holds 33 targets at this point, 32 added and one discovered.
    EXPECT_EQ(change("add", "203.0.113.33:9444").error(), (Refusal{409, "at most 32 peers can be configured"}));
    // A discovered target can be removed like any other.
    ASSERT_TRUE(change("remove", "198.51.100.1:9444"));
}

TEST_F(PeerChanges, AnUnwritablePeersFileLeavesTheTargetsAsTheyWere) {
    ASSERT_TRUE(change("add", "203.0.113.10:9444"));
    const std::string before = net::targets_json(registry_.targets());
    // The directory named missing is not there, so the file cannot be written, and this works for
    // root as well.
    registry_.set_saved_peers_path(dir_ / "missing" / "peers.json");
    const auto refused = change("add", "203.0.113.11:9444");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409u);
    // Only the prefix is compared, because the rest is the system's own wording.
    EXPECT_EQ(refused.error().message.rfind("writing saved peers: ", 0), 0u) << refused.error().message;
    // The new peer must not stay in the list when it could not be saved, or it would vanish at the
    // next start.
    EXPECT_EQ(net::targets_json(registry_.targets()), before);
    // An unknown peer would answer 409 too; the comparison of the targets that follows shows the
    // peer is still there and that the save was what failed.
    EXPECT_EQ(change("remove", "203.0.113.10:9444").error().status, 409u);
    EXPECT_EQ(net::targets_json(registry_.targets()), before);
}

// This registry has no command sender and no file path, and a well-formed request is refused
// without leaving a target behind.
TEST(PeerChangesWithoutNetwork, RefusedWhileTheServiceIsNotRunning) {
    net::PeerRegistry registry;
    const auto refused = change_peer(registry, {"add", "203.0.113.10:9444"});
    EXPECT_EQ(refused.error(), (Refusal{409, "the P2P network is not running"}));
    EXPECT_TRUE(registry.targets().empty());
}

TEST(ConnectedPeersJson, KeysInOrderWithNulls) {
    // The first peer has all its values and the second has neither heartbeat height nor tip hash,
    // so both keys must appear as null and not be left out.
    EXPECT_EQ(connected_peers_json({{"203.0.113.10:9444", "outbound", 1700000000, 42, std::string(64, 'a'), true},
                                    {"198.51.100.7:50000", "inbound", 5, std::nullopt, std::nullopt, false}}),
              R"([{"address":"203.0.113.10:9444","direction":"outbound","connected_at":1700000000,"heartbeat_height":42,"tip_hash":")" +
                  std::string(64, 'a') +
                  R"(","syncing":true},{"address":"198.51.100.7:50000","direction":"inbound","connected_at":5,"heartbeat_height":null,"tip_hash":null,"syncing":false}])");
}

// What saved P2P settings advertise at once and how the view reports them,
// for listeners on loopback, on all interfaces, and given on the command line.
TEST(P2pSettingsAdvertisement, FollowsTheListenerTheSwitchAndTheCommandLine) {
    // The expected answer is put together as view, then runtime_address taken from listener, then
    // flags, so view ends with a comma and flags with the closing brace.
    struct Case {
        std::string listener;
        bool command_line;
        P2pSettingsRequest request;
        std::optional<std::string> advertised;
        std::string view;  // from "public_enabled" to "runtime_address" exclusive, and the three flags
        std::string flags;
    };
    const std::vector<Case> cases = {
        // Loopback advertises nothing, public or not, also from the command line.
        {"127.0.0.1:19444", false, {true, 19444, std::nullopt}, std::nullopt,
         R"({"public_enabled":true,"bind_port":19444,"public_address":null,)",
         R"("runtime_public":false,"restart_required":true,"command_line_override":false})"},
        {"127.0.0.1:19444", true, {true, 9555, "203.0.113.10:9444"}, std::nullopt,
         R"({"public_enabled":false,"bind_port":19444,"public_address":"203.0.113.10:9444",)",
         R"("runtime_public":false,"restart_required":false,"command_line_override":true})"},
        // All interfaces: the saved address, else any address at the running port.
        {"0.0.0.0:9444", false, {true, 9444, std::nullopt}, "0.0.0.0:9444",
         R"({"public_enabled":true,"bind_port":9444,"public_address":null,)",
         R"("runtime_public":true,"restart_required":false,"command_line_override":false})"},
        {"0.0.0.0:9444", false, {true, 9555, " 198.51.100.7:9555 "}, "198.51.100.7:9555",
         R"({"public_enabled":true,"bind_port":9555,"public_address":"198.51.100.7:9555",)",
         R"("runtime_public":true,"restart_required":true,"command_line_override":false})"},
        // Switched off: the advertisement stops at once, the listener at the restart.
        {"0.0.0.0:9444", false, {false, 9444, "198.51.100.7:9555"}, std::nullopt,
         R"({"public_enabled":false,"bind_port":9444,"public_address":"198.51.100.7:9555",)",
         R"("runtime_public":true,"restart_required":true,"command_line_override":false})"},
        // Given on the command line: switched off still advertises, and the
        // view shows the running listener.
        {"[2001:db8::5]:9444", true, {false, 9555, std::nullopt}, "0.0.0.0:9444",
         R"({"public_enabled":true,"bind_port":9444,"public_address":null,)",
         R"("runtime_public":true,"restart_required":false,"command_line_override":true})"},
        {"[::1]:9444", false, {false, 9444, std::nullopt}, std::nullopt,
         R"({"public_enabled":false,"bind_port":9444,"public_address":null,)",
         R"("runtime_public":false,"restart_required":false,"command_line_override":false})"},
    };
    for (const Case& c : cases) {
        // A fresh directory and context for each case, so no saved file or advertisement carries
        // over.
        ozra::test::TempDir dir;
        http_api::OperatorContext state;
        state.p2p_preference_path = dir / "p2p.json";
        state.p2p_runtime_address = *net::IpSocketAddress::parse(c.listener);
        state.p2p_preference = std::make_shared<http_api::P2pPreferenceCell>();
        state.p2p_command_line_override = c.command_line;
        // Something advertised before, which the request replaces.
        state.p2p_advertisement.set(*net::PeerAddress::from_str("192.0.2.99:1"));
        const auto answer = set_p2p_settings(state, c.request);
        ASSERT_TRUE(answer) << c.listener << ": " << answer.error().message;
        // The comparison covers the whole answer, so the order of the keys is checked as well.
        EXPECT_EQ(*answer, c.view + R"("runtime_address":")" + c.listener + "\"," + c.flags) << c.listener;
        const auto advertised = state.p2p_advertisement.get();
        // Turned into optional text so that nothing advertised and a wrong address both fail as a
        // plain comparison.
        EXPECT_EQ(advertised ? std::optional<std::string>(advertised->text()) : std::nullopt, c.advertised)
            << c.listener;
    }
}

// With --p2p on the command line the form sends the running listener's values
// back; the saved switch and port stay, and only the address is taken.
TEST(P2pSettingsCommandLine, KeepsTheSavedSwitchAndPort) {
    // Both rounds start from the same saved setting and send the same request; only the command
    // line flag differs.
    for (const bool command_line : {true, false}) {
        ozra::test::TempDir dir;
        http_api::OperatorContext state;
        state.p2p_preference_path = dir / "p2p.json";
        state.p2p_runtime_address = *net::IpSocketAddress::parse("127.0.0.1:19444");
        state.p2p_preference = std::make_shared<http_api::P2pPreferenceCell>();
        state.p2p_command_line_override = command_line;
        const adapters::consensus_local_state::P2pPreference saved{true, 9555, std::nullopt};
        // The file and then the preference in memory get the same value, so both agree before the
        // request, as they would after start-up.
        ASSERT_TRUE(adapters::consensus_local_state::save_p2p(state.p2p_preference_path, saved));
        state.p2p_preference->value = saved;

        // Off and 19444 are the running listener's values, not the saved ones. The blanks around
        // the address must be dropped in both rounds.
        ASSERT_TRUE(set_p2p_settings(state, {false, 19444, " 203.0.113.10:9444 "}));
        // With the flag the saved true and 9555 survive and only the address is new; without it
        // all three values come from the request.
        const adapters::consensus_local_state::P2pPreference expected =
            command_line ? adapters::consensus_local_state::P2pPreference{true, 9555, "203.0.113.10:9444"}
                         : adapters::consensus_local_state::P2pPreference{false, 19444, "203.0.113.10:9444"};
        const auto loaded = adapters::consensus_local_state::load_p2p(dir.path());
        ASSERT_TRUE(loaded) << loaded.error().chain();
        EXPECT_EQ(*loaded, expected) << command_line;
        EXPECT_EQ(state.p2p_preference->value, expected) << command_line;
    }
}

// The pool handle as far as the settings route uses it: the pool's own
// range checks, then the save.
struct FakePool {
    // Stays empty until a call passes all the checks, so a test can tell a refused setting from a
    // stored one.
    std::optional<adapters::consensus_local_state::PoolPreference> stored;
    bool save_fails = false;
    Status set_preference(const adapters::consensus_local_state::PoolPreference& p) {
        if (p.port == 0) return fail("pool port must be between 1 and 65535");
        // The fee is in hundredths of a percent: 10'000 is exactly 100% and passes, 10'001 is
        // refused.
        if (p.fee_basis_points > 10'000) return fail("pool fee must be between 0% and 100%");
        // The context goes in front of the cause, so the message reads "writing pool.json: disk
        // full".
        if (save_fails) return Unexpected{Error("disk full").context("writing pool.json")};
        stored = p;
        return {};
    }
    // A fixed text is enough to show that a successful answer is the pool's own view.
    std::string view_json() const { return "view"; }
};

TEST(PoolSettings, ChecksInOrder) {
    // This refusal and the next one come from set_pool_settings itself; the others below are
    // FakePool's messages, passed on with status 400.
    const Refusal no_wallet{409, "create the node wallet first: the pool's share is paid to it"};
    const Refusal p2p_port{400, "the pool port must differ from the P2P port"};
    struct Case {
        PoolSettingsRequest request;
        bool wallet;
        bool save_fails;
        std::optional<Refusal> refusal;
    };
    // Rows with more than one fault fix the order: wallet, P2P port, pool port, fee, save. For
    // example port 0 with fee 20'000 must name the port, and fee 10'001 with a failing save must
    // name the fee. Disabling skips the wallet check but not the P2P port check.
    const std::vector<Case> cases = {
        {{true, 3333, std::nullopt, 0}, false, false, no_wallet},
        // Every later failure too: the wallet comes first.
        {{true, 9444, std::nullopt, 20'000}, false, true, no_wallet},
        {{false, 3333, std::nullopt, 0}, false, false, std::nullopt},
        {{false, 9444, std::nullopt, 0}, false, false, p2p_port},
        {{true, 9444, std::nullopt, 0}, true, false, p2p_port},
        {{true, 0, std::nullopt, 20'000}, true, false, Refusal{400, "pool port must be between 1 and 65535"}},
        {{true, 3333, std::nullopt, 10'001}, true, true, Refusal{400, "pool fee must be between 0% and 100%"}},
        {{true, 3333, std::nullopt, 10'000}, true, true, Refusal{400, "writing pool.json: disk full"}},
        {{true, 3333, std::nullopt, 10'000}, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        FakePool pool;
        pool.save_fails = c.save_fails;
        // The P2P port is 9444 in all the cases, so a request for 9444 is the one that collides.
        const auto answer = set_pool_settings(pool, c.request, c.wallet, std::uint16_t{9444});
        // Stops the test on a mismatch, because the branches below read either the error or the
        // value and only one of them exists.
        ASSERT_EQ(answer.has_value(), !c.refusal) << c.request.port << " " << c.request.fee_basis_points;
        if (c.refusal) {
            EXPECT_EQ(answer.error(), *c.refusal);
            // A refusal must leave the pool without a stored setting, whether it came before the
            // pool was asked or from the pool.
            EXPECT_FALSE(pool.stored);
        } else {
            EXPECT_EQ(*answer, "view");
            EXPECT_EQ(pool.stored->port, c.request.port);
        }
    }
}

}  // namespace
}  // namespace ozra::app::operator_api
