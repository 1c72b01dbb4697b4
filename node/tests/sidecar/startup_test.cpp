// The real ozra-sidecar process: start-up in a temporary data directory, the
// banner read from its pipe, start-up errors, and the files it leaves.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "adapters/consensus_local_state/mempool_file.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"
#include "sidecar/node_dir.hpp"
#include "sidecar/sidecar_process.hpp"
#include "support/raw_socket.hpp"
#include "support/reserved_port.hpp"

namespace ozra::test {
namespace {

namespace fs = std::filesystem;
namespace cn = app::consensus_node::test;

// 64 bytes, inside the 32 to 1024 that the node accepts for a token.
const std::string OPERATOR_TOKEN(64, 'c');

// Without --network this run is on mainnet. Port 0 lets the system choose free ports, so the
// expected lines are built from the ports read out of the banner.
TEST(SidecarStartup, FreshDirectoryUnderHomeHoldsItsFilesAndStopsCleanly) {
    NodeDir dir;
    // No --data-dir: the default under HOME, and the built-in bootstrap list.
    SidecarProcess node({"--http", "127.0.0.1:0", "--p2p", "127.0.0.1:0"}, dir.env());
    const auto banner = node.wait_for_banner();
    const fs::path data_dir = dir.home() / ".ozra";
    EXPECT_EQ(banner.lines[0], "OZRA node \xc2\xb7 ozra-mainnet");
    EXPECT_EQ(banner.lines[1], "operator API: http://127.0.0.1:" + std::to_string(banner.operator_port) + "/api/status");
    EXPECT_NE(banner.operator_port, 0);
    EXPECT_EQ(banner.lines[2],
              "management UI: http://127.0.0.1:" + std::to_string(banner.operator_port) + "/ (local browser, no token)");
    EXPECT_EQ(banner.lines[3], "P2P listener: 127.0.0.1:" + std::to_string(banner.p2p_port));
    EXPECT_NE(banner.p2p_port, 0);
    EXPECT_EQ(banner.lines[4], "public wallet endpoint: disabled");
    // The banner is the first output: nothing about a mempool.
    EXPECT_EQ(node.out_lines().size(), 5u);

    // These files exist as soon as the banner is out. mempool.json is checked after the stop
    // instead.
    for (const char* name : {"node.lock", "chain.sqlite3", "instance-id", "ui.sqlite3", "peers.json"})
        EXPECT_TRUE(fs::exists(data_dir / name)) << name;
    EXPECT_FALSE(fs::exists(data_dir / "wallet.json"));
    EXPECT_EQ(read_file(data_dir / "peers.json"), "[\n  \"seed.ozra.network:9444\"\n]");
    EXPECT_TRUE(data_dir_locked(data_dir));

    // The stop comes first because it reads both streams to their end: the empty standard error
    // then covers the whole run, and the lock must have been let go.
    stop_cleanly(node);
    EXPECT_TRUE(node.err_lines().empty()) << joined(node.err_lines());
    EXPECT_TRUE(fs::exists(data_dir / "mempool.json"));
    EXPECT_FALSE(data_dir_locked(data_dir));
}

// peers.json is planted from the bootstrap list on first start and never
// written for an empty list: not at start-up, not at shutdown.
TEST(SidecarStartup, FreshDirectorySeedsSavedPeersFromTheBootstrapListOnly) {
    struct Case {
        std::vector<std::string> args;  // after the loopback ports
        std::string data_dir;           // under the temporary home
        std::optional<std::string> peers;  // the exact bytes of peers.json; none: no file
    };
    // The {home} prefix stands for the temporary home, known once a case runs. In the last row
    // --no-bootstrap-peers wins over a named peer, so no file is expected.
    const Case cases[] = {
        // Testnet without --data-dir: its own directory and its own built-in list.
        {{"--network", "testnet"}, ".ozra/testnet", "[\n  \"testnet-seed.ozra.network:19444\"\n]"},
        {{"--network", "testnet", "--data-dir", "{home}/d", "--bootstrap-peer", "b.example:19444", "--bootstrap-peer",
          "127.0.0.1:9"},
         "d",
         "[\n  \"b.example:19444\",\n  \"127.0.0.1:9\"\n]"},
        {{"--network", "testnet", "--data-dir", "{home}/d", "--no-bootstrap-peers"}, "d", std::nullopt},
        {{"--data-dir", "{home}/d", "--bootstrap-peer", "a.example:9444", "--no-bootstrap-peers"}, "d", std::nullopt},
    };
    for (const Case& c : cases) {
        NodeDir dir;
        std::vector<std::string> args{"--http", "127.0.0.1:0", "--p2p", "127.0.0.1:0"};
        // A copy, so the table keeps its placeholder; {home} is six characters, which turns
        // {home}/d into the home path followed by /d.
        for (std::string arg : c.args) {
            if (arg.starts_with("{home}")) arg = dir.home().string() + arg.substr(6);
            args.push_back(arg);
        }
        SCOPED_TRACE(joined(args));
        const fs::path data_dir = dir.home() / c.data_dir;
        SidecarProcess node(args, dir.env());
        node.wait_for_banner();
        for (const char* name : {"node.lock", "chain.sqlite3", "instance-id", "ui.sqlite3"})
            EXPECT_TRUE(fs::exists(data_dir / name)) << name;
        // Checked at the banner and again after the stop, so a shutdown that rewrote the list
        // would show. A case without peers is checked after the stop, when neither phase may have
        // left a file.
        if (c.peers) EXPECT_EQ(read_file(data_dir / "peers.json"), *c.peers);
        stop_cleanly(node);
        EXPECT_TRUE(fs::exists(data_dir / "mempool.json"));
        if (c.peers) EXPECT_EQ(read_file(data_dir / "peers.json"), *c.peers);
        else EXPECT_FALSE(fs::exists(data_dir / "peers.json"));
        // The default directory may exist just for the row that uses it: .ozra/testnet starts with
        // .ozra and expects it, while d does not and expects that nothing was created there.
        EXPECT_EQ(fs::exists(dir.home() / ".ozra"), c.data_dir.starts_with(".ozra"));
    }
}

// --help wins over the unknown --bogus after it, although an unknown option alone ends start-up
// with status 1, and over the --data-dir before it, whose directory is not created.
TEST(SidecarStartup, HelpPrintsTheUsageAloneAndTouchesNothing) {
    NodeDir dir;
    SidecarProcess node({"--data-dir", (dir.home() / "d").string(), "--help", "--bogus"}, dir.env());
    const ExitStatus status = node.wait_exit();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    // The exact size with a fixed start and end pins the text without repeating it; an edit to the
    // usage text that changes its length needs a new number here.
    EXPECT_EQ(node.out_bytes().size(), 1141u);
    EXPECT_TRUE(node.out_bytes().starts_with("OZRA node\n\nUsage: ozra [options]\n"));
    EXPECT_TRUE(node.out_bytes().ends_with("(development only)\n"));
    EXPECT_TRUE(node.err_lines().empty());
    EXPECT_FALSE(fs::exists(dir.home() / "d"));
}

TEST(SidecarStartup, ErrorsEndStartUpWithTheReportAndStatusOne) {
    const ReservedPort reserved;
    const std::uint16_t taken_port = reserved.port();
    struct Case {
        std::vector<std::string> extra_args;
        std::map<std::string, std::string> env;
        std::vector<std::string> report;  // standard error, line by line
    };
    // Each row breaks one rule and expects the full report, where an empty string is a blank line.
    // Testnet differs from the accepted name in case alone. An empty password is an error, unlike
    // an unset one. A token of 31 bytes is one short, while 32 passes that check and so reaches
    // the loopback rule. The last row gives one port to both listeners.
    const Case cases[] = {
        {{"--verbose"}, {}, {"Error: unknown option --verbose; use --help"}},
        {{"--network", "Testnet"}, {}, {"Error: unknown network Testnet; use mainnet or testnet"}},
        {{"--http", "localhost:8080"},
         {},
         {"Error: parsing --http socket address", "", "Caused by:", "    invalid socket address syntax"}},
        {{}, {{"OZRA_WALLET_PASSWORD", ""}}, {"Error: OZRA_WALLET_PASSWORD must not be empty"}},
        {{}, {{"OZRA_OPERATOR_TOKEN", std::string(31, 'x')}},
         {"Error: OZRA_OPERATOR_TOKEN must contain between 32 and 1024 bytes"}},
        {{"--http", "0.0.0.0:0"}, {{"OZRA_OPERATOR_TOKEN", std::string(32, 'x')}},
         {"Error: management API requires a loopback --http address"}},
        {{"--http", "127.0.0.1:" + std::to_string(taken_port), "--wallet-endpoint",
          "127.0.0.1:" + std::to_string(taken_port)},
         {},
         {"Error: wallet endpoint port must differ from the operator HTTP port"}},
    };
    for (const Case& c : cases) {
        NodeDir dir;
        SidecarProcess node(dir.args(c.extra_args), dir.env(c.env));
        const ExitStatus status = node.wait_exit();
        EXPECT_TRUE(status.exited);
        EXPECT_EQ(status.code, 1) << c.report[0];
        // Comparing whole vectors also catches extra lines; an empty standard output shows that
        // the banner was not reached.
        EXPECT_EQ(node.err_lines(), c.report);
        EXPECT_TRUE(node.out_lines().empty()) << joined(node.out_lines());
    }
}

TEST(SidecarStartup, OperatorPortTakenEndsStartUpBeforeTheBanner) {
    NodeDir dir;
    SidecarProcess first(dir.args(), dir.env());
    const auto banner = first.wait_for_banner();
    // A directory of its own, so that the second node fails on the port and not on node.lock.
    NodeDir other;
    const std::string address = "127.0.0.1:" + std::to_string(banner.operator_port);
    SidecarProcess second(other.args({"--http", address}), other.env());
    const ExitStatus status = second.wait_exit();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1) << joined(second.err_lines());
    // The report has the four-line form of the socket address error above: what was tried, a
    // blank, the cause heading and the cause. ASSERT ends the test before the indexes below could
    // run past the end.
    ASSERT_EQ(second.err_lines().size(), 4u) << joined(second.err_lines());
    EXPECT_EQ(second.err_lines()[0], "Error: binding operator HTTP listener on " + address);
    EXPECT_TRUE(second.err_lines()[3].starts_with("    Address already in use")) << second.err_lines()[3];
    EXPECT_TRUE(second.out_lines().empty());
    stop_cleanly(first);
}

TEST(SidecarStartup, SecondInstanceOnTheSameDirectoryIsRefusedAndTheFirstRunsOn) {
    NodeDir dir;
    SidecarProcess first(dir.args(), dir.env());
    const auto banner = first.wait_for_banner();
    SidecarProcess second(dir.args(), dir.env());
    const ExitStatus status = second.wait_exit();
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(second.err_lines(), std::vector<std::string>{"Error: another OZRA node is already using the data directory " +
                                                           dir.data_dir().string()});
    // The first still answers.
    RawSocket client(banner.operator_port);
    // No Connection: close is sent, so the reply is read to the end of its head and no close is
    // waited for before the first node is stopped.
    ASSERT_TRUE(client.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(client.read_until("\r\n\r\n").bytes.starts_with("HTTP/1.1 "));
    stop_cleanly(first);
    EXPECT_TRUE(first.err_lines().empty()) << joined(first.err_lines());
}

TEST(SidecarStartup, BannerVariants) {
    const ReservedPort reserved;
    const std::uint16_t wallet_port = reserved.port();
    struct Case {
        std::vector<std::string> extra_args;
        std::map<std::string, std::string> env;
        std::string management;  // with {} for the operator address
        std::string public_line;
        std::vector<std::string> err;
    };
    const std::string insecure = "warning: unauthenticated operator API enabled for local development";
    const Case cases[] = {
        {{}, {}, "management UI: http://{}/ (local browser, no token)", "public wallet endpoint: disabled", {}},
        {{}, {{"OZRA_OPERATOR_TOKEN", OPERATOR_TOKEN}}, "management UI: http://{}/ (operator token)",
         "public wallet endpoint: disabled", {}},
        {{"--http", "0.0.0.0:0"}, {}, "management UI: disabled", "public wallet endpoint: disabled", {}},
        {{"--http", "0.0.0.0:0"}, {{"OZRA_INSECURE_OPERATOR_API", "1"}},
         "management UI: http://{}/ (local browser, no token)", "public wallet endpoint: disabled", {insecure}},
        {{}, {{"OZRA_INSECURE_OPERATOR_API", "1"}}, "management UI: http://{}/ (local browser, no token)",
         "public wallet endpoint: disabled", {insecure}},
        {{"--http", "0.0.0.0:0"}, {{"OZRA_INSECURE_OPERATOR_API", "true"}}, "management UI: disabled",
         "public wallet endpoint: disabled", {}},
        {{"--wallet-endpoint", "127.0.0.1:" + std::to_string(wallet_port)}, {},
         "management UI: http://{}/ (local browser, no token)",
         "public wallet endpoint: http://127.0.0.1:" + std::to_string(wallet_port), {}},
    };
    for (const Case& c : cases) {
        NodeDir dir;
        SidecarProcess node(dir.args(c.extra_args), dir.env(c.env));
        const auto banner = node.wait_for_banner();
        const std::string host = c.extra_args.size() >= 2 && c.extra_args[1].starts_with("0.0.0.0") ? "0.0.0.0" : "127.0.0.1";
        const std::string http = host + ":" + std::to_string(banner.operator_port);
        std::string management = c.management;
        // Fills the two characters {} with host and port; rows whose UI is disabled have no
        // placeholder and stay as they are.
        if (auto at = management.find("{}"); at != std::string::npos) management.replace(at, 2, http);
        EXPECT_EQ(banner.lines[0], "OZRA node \xc2\xb7 ozra-testnet");
        EXPECT_EQ(banner.lines[1], "operator API: http://" + http + "/api/status");
        EXPECT_EQ(banner.lines[2], management);
        EXPECT_EQ(banner.lines[4], c.public_line);
        stop_cleanly(node);
        EXPECT_EQ(node.err_lines(), c.err);
    }
}

}  // namespace
}  // namespace ozra::test

namespace ozra::test {
namespace {

TEST(SidecarHttp, EachListenerServesItsOwnRouteTable) {
    NodeDir dir;
    // The chain is stored before the process starts, while no node is running on the directory.
    store_fixture_chain(dir.data_dir());
    const ReservedPort reserved;
    const std::uint16_t wallet_port = reserved.port();
    SidecarProcess node(dir.args({"--wallet-endpoint", "127.0.0.1:" + std::to_string(wallet_port)}), dir.env());
    const auto banner = node.wait_for_banner();
    // An ASSERT, because the requests to wallet_port below mean nothing if the listener is
    // elsewhere.
    ASSERT_EQ(banner.public_port, wallet_port);
    // Explorer reads on the operator listener; the public wallet routes on their own.
    EXPECT_TRUE(http_get(banner.operator_port, "/api/heartbeats").starts_with("HTTP/1.1 200 "));
    const std::string status = http_get(banner.operator_port, "/api/status");
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200 ")) << status;
    EXPECT_NE(status.find("\"heartbeat_mining_enabled\":false"), std::string::npos) << status;
    // The two paths swap roles: heartbeats gives 200 on the operator port and 404 on the wallet
    // port, and stats the other way round.
    EXPECT_TRUE(http_get(banner.operator_port, "/api/public/stats").starts_with("HTTP/1.1 404 "));
    EXPECT_TRUE(http_get(wallet_port, "/api/public/stats").starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(http_get(wallet_port, "/api/heartbeats").starts_with("HTTP/1.1 404 "));
    // A management route without the token or a same-origin page is refused, never served.
    RawSocket client(banner.operator_port);
    // The request carries neither a token nor an Origin header, and 403 is expected even though it
    // comes from loopback.
    client.send("POST /api/hash-mining/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(client.read_until("\r\n\r\n").bytes.starts_with("HTTP/1.1 403 "));
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait_exit().code, 0);
}

}  // namespace
}  // namespace ozra::test
