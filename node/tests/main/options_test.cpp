/*
 * Checks how a list of command-line words and a set of environment variables become NodeOptions, a
 * help or version request, or an error chain, and how the bootstrap node lists are read. Tests
 * send their words through parse, which returns the raw outcome, or through options_of, which
 * unwraps it where NodeOptions are expected. Error chains are compared whole, so a change of
 * wording in the parser has to be repeated here.
 */
#include "main/options.hpp"

#include <map>
#include <string>
#include <vector>

#include "main/known_nodes.hpp"
#include "main/env_table.hpp"

namespace ozra::main {
namespace {

// Written out by hand from the documented help text, not taken from the code.
constexpr std::string_view EXPECTED_USAGE =
    "OZRA node\n"
    "\n"
    "Usage: ozra [options]\n"
    "\n"
    "--network NAME    mainnet or testnet (default mainnet)\n"
    "--data-dir PATH   Chain and screen-data directory (default ~/.ozra, and\n"
    "~/.ozra/testnet on testnet)\n"
    "--http ADDRESS    Operator HTTP address (default 127.0.0.1:8080)\n"
    "--http-host NAME  Host name a non-loopback --http listener answers, such as an\n"
    "ingress name; may be repeated (IP addresses always work)\n"
    "--wallet-endpoint ADDRESS  Opt-in public wallet API on a separate listener\n"
    "--p2p ADDRESS     P2P listen address (overrides saved public-node settings;\n"
    "default port 9444, or 19444 on testnet)\n"
    "--peer ADDRESS    Outbound peer, IP:port or host:port; may be repeated\n"
    "--bootstrap-peer ADDRESS  Outbound peer added once to peers.json; may be repeated\n"
    "(default: the nodes in KNOWN_NODES.txt, or\n"
    "KNOWN_TESTNET_NODES.txt on testnet)\n"
    "--no-bootstrap-peers  Start without bootstrap peers, as for a private network\n"
    "-h, --help        Show this help\n"
    "\n"
    "Environment:\n"
    "OZRA_WALLET_PASSWORD  Unlock an existing encrypted wallet\n"
    "OZRA_OPERATOR_TOKEN   Enable management API (minimum 32 bytes)\n"
    "OZRA_INSECURE_OPERATOR_API=1  Allow unauthenticated management (development only)\n";

// Default environment for parse and options_of. Only HOME is set, so the default mainnet directory
// comes out as /home/ada/.ozra wherever the tests run.
const EnvLookup HOME = env_of({{"HOME", "/home/ada"}});

Outcome<ParsedCommandLine> parse(std::vector<std::string> args, const EnvLookup& env = HOME) {
    return parse_command_line(args, env);
}

// Uses EXPECT, as an ASSERT can't return from a function with a result. A failed parse is recorded
// here, but a help or version request yields default NodeOptions without a failure of its own, so
// the caller's comparisons have to notice it.
NodeOptions options_of(std::vector<std::string> args, const EnvLookup& env = HOME) {
    auto parsed = parse(std::move(args), env);
    EXPECT_TRUE(parsed) << parsed.error().chain();
    if (!parsed || !std::holds_alternative<NodeOptions>(*parsed)) return {};
    return std::get<NodeOptions>(*parsed);
}

std::vector<std::string> texts(const std::vector<PeerAddress>& peers) {
    std::vector<std::string> out;
    for (const PeerAddress& p : peers) out.push_back(p.text());
    return out;
}

// The size check is on the expected copy itself and catches a slip made while editing it. A change
// of the help text needs both the new wording and the new byte count here.
TEST(UsageText, IsTheDocumentedTextByteForByte) {
    EXPECT_EQ(EXPECTED_USAGE.size(), 1141u);
    EXPECT_EQ(USAGE_TEXT, EXPECTED_USAGE);
}

// data_dir is filled in even without --data-dir; data_dir_given is what tells a default from a
// choice. The wallet and P2P addresses stay unset rather than getting a default.
TEST(CommandLine, NoArgumentsGiveTheMainnetDefaults) {
    const NodeOptions o = options_of({});
    EXPECT_EQ(o.network, consensus::Network::Mainnet);
    EXPECT_EQ(o.data_dir, "/home/ada/.ozra");
    EXPECT_FALSE(o.data_dir_given);
    EXPECT_EQ(o.http.to_string(), "127.0.0.1:8080");
    EXPECT_TRUE(o.http_hosts.empty());
    EXPECT_FALSE(o.wallet_endpoint);
    EXPECT_FALSE(o.p2p);
    EXPECT_TRUE(o.peers.empty());
    EXPECT_EQ(texts(o.bootstrap_peers), std::vector<std::string>{"seed.ozra.network:9444"});
}

// The default directory depends on the final network, so the order of --network and --data-dir
// must not matter. With --network testnet --network mainnet the last one wins, and the directory
// is /home/ada/.ozra without the testnet part.
TEST(CommandLine, TestnetGetsItsSubdirectoryUnlessADirectoryIsGiven) {
    struct Case {
        std::vector<std::string> args;
        std::string data_dir;
        consensus::Network network;
    };
    const Case cases[] = {
        {{"--network", "testnet"}, "/home/ada/.ozra/testnet", consensus::Network::Testnet},
        {{"--network", "ozra-testnet"}, "/home/ada/.ozra/testnet", consensus::Network::Testnet},
        {{"--network", "testnet", "--data-dir", "/x"}, "/x", consensus::Network::Testnet},
        {{"--data-dir", "/x", "--network", "testnet"}, "/x", consensus::Network::Testnet},
        {{"--network", "ozra-mainnet", "--data-dir", "rel/dir"}, "rel/dir", consensus::Network::Mainnet},
        {{"--network", "testnet", "--network", "mainnet"}, "/home/ada/.ozra", consensus::Network::Mainnet},
    };
    for (const Case& c : cases) {
        const NodeOptions o = options_of(c.args);
        EXPECT_EQ(o.data_dir, c.data_dir) << c.args[1];
        EXPECT_EQ(o.network, c.network) << c.args[1];
    }
}

// An empty variable counts as unset: HOME empty and USERPROFILE /u give /u/.ozra. With neither,
// the result is .ozra, relative to the working directory.
TEST(CommandLine, DefaultDataDirectoryFollowsHomeThenUserProfile) {
    EXPECT_EQ(default_data_dir(env_of({{"HOME", "/h"}, {"USERPROFILE", "/u"}})), "/h/.ozra");
    EXPECT_EQ(default_data_dir(env_of({{"HOME", ""}, {"USERPROFILE", "/u"}})), "/u/.ozra");
    EXPECT_EQ(default_data_dir(env_of({{"USERPROFILE", "/u"}})), "/u/.ozra");
    EXPECT_EQ(default_data_dir(env_of({{"HOME", ""}, {"USERPROFILE", ""}})), ".ozra");
    EXPECT_EQ(default_data_dir(env_of({})), ".ozra");
}

TEST(CommandLine, RefusesBadArgumentsWithTheirMessages) {
    struct Case {
        std::vector<std::string> args;
        std::string chain;
    };
    // Among the edge values, 65536 is one above the highest port, ::1:80 lacks the brackets an
    // IPv6 address needs before a port, and a peer with port 0 is refused. --http takes an IP
    // address, so localhost:8080 fails, while --peer accepts host names.
    const Case cases[] = {
        {{"--http"}, "--http requires a value"},
        {{"--network", "mainnet", "--peer"}, "--peer requires a value"},
        {{"--network", "Testnet"}, "unknown network Testnet; use mainnet or testnet"},
        {{"--network", "regtest"}, "unknown network regtest; use mainnet or testnet"},
        {{"--http", "localhost:8080"}, "parsing --http socket address: invalid socket address syntax"},
        {{"--http", "127.0.0.1"}, "parsing --http socket address: invalid socket address syntax"},
        {{"--http", "127.0.0.1:65536"}, "parsing --http socket address: invalid socket address syntax"},
        {{"--wallet-endpoint", "::1:80"}, "parsing --wallet-endpoint socket address: invalid socket address syntax"},
        {{"--p2p", "0.0.0.0"}, "parsing --p2p socket address: invalid socket address syntax"},
        {{"--http-host", "ingress.internal:443"},
         "--http-host takes a host name without port, such as ozra.example.internal"},
        {{"--http-host", ""}, "--http-host takes a host name without port, such as ozra.example.internal"},
        {{"--http-host", "a_b"}, "--http-host takes a host name without port, such as ozra.example.internal"},
        {{"--verbose"}, "unknown option --verbose; use --help"},
        {{"--http=127.0.0.1:8080"}, "unknown option --http=127.0.0.1:8080; use --help"},
        {{"--net", "testnet"}, "unknown option --net; use --help"},
        {{"--bogus", "--help"}, "unknown option --bogus; use --help"},
        {{"--peer", "no-port"}, "parsing --peer socket address: use host:port or IP:port, for example node.example:9444"},
        {{"--bootstrap-peer", "host:0"},
         "parsing --bootstrap-peer address: use host:port or IP:port, for example node.example:9444"},
    };
    for (const Case& c : cases) {
        auto parsed = parse(c.args);
        ASSERT_FALSE(parsed) << c.args[0];
        EXPECT_EQ(parsed.error().chain(), c.chain) << c.args[0];
    }
}

// Words after the request are not examined: in --network testnet -h --http the missing value of
// --http goes unreported.
TEST(CommandLine, HelpStopsReadingAtOnce) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"--help", "--bogus"}, {"--network", "testnet", "-h", "--http"}}) {
        auto parsed = parse(args);
        ASSERT_TRUE(parsed) << parsed.error().chain();
        EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parsed));
    }
}

// The first request met decides: --version before --help gives VersionRequested.
TEST(CommandLine, VersionStopsReadingAtOnceLikeHelp) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--version", "--bogus"},
                                                 {"--network", "testnet", "--version", "--help"}}) {
        auto parsed = parse(args);
        ASSERT_TRUE(parsed) << parsed.error().chain();
        EXPECT_TRUE(std::holds_alternative<VersionRequested>(*parsed));
    }
    // Only the whole word; an error before it still wins.
    EXPECT_EQ(parse({"-V"}).error().chain(), "unknown option -V; use --help");
    EXPECT_EQ(parse({"--bogus", "--version"}).error().chain(), "unknown option --bogus; use --help");
}

// 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 opens a two-byte sequence that the end of the
// string cuts short. The message gives the position, counted from 1 with values included and the
// program name left out, rather than the garbled text.
TEST(CommandLine, ArgumentsThatAreNotUtf8AreRefused) {
    auto parsed = parse({"--data-dir", std::string("/tmp/\xff\xfe")});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain(), "command-line argument 2 is not valid UTF-8 text");
    parsed = parse({std::string("--\xc3"), "--help"});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain(), "command-line argument 1 is not valid UTF-8 text");
    // Non-ASCII text that is UTF-8 is an ordinary value.
    EXPECT_EQ(options_of({"--data-dir", "/tmp/d\xc3\xa9j\xc3\xa0"}).data_dir, "/tmp/d\xc3\xa9j\xc3\xa0");
}

TEST(CommandLine, ValuesAreKeptAsGivenAndRepeatedOptionsAccumulate) {
    const NodeOptions o = options_of({"--http", "[::1]:9000", "--http-host", "Example.Internal", "--http-host",
                                      "b-2.example", "--wallet-endpoint", "0.0.0.0:7000", "--p2p", "0.0.0.0:9555",
                                      "--peer", "10.0.0.1:9444", "--peer", "Node.Example:9444", "--http",
                                      "127.0.0.2:81"});
    EXPECT_EQ(o.http.to_string(), "127.0.0.2:81");
    // Names given to --http-host keep their capitals, unlike peer names, where Node.Example:9444
    // becomes node.example:9444.
    EXPECT_EQ(o.http_hosts, (std::vector<std::string>{"Example.Internal", "b-2.example"}));
    EXPECT_EQ(o.wallet_endpoint->to_string(), "0.0.0.0:7000");
    EXPECT_EQ(o.p2p->to_string(), "0.0.0.0:9555");
    EXPECT_EQ(texts(o.peers), (std::vector<std::string>{"10.0.0.1:9444", "node.example:9444"}));
    // A value is the next argument whatever it looks like.
    EXPECT_EQ(options_of({"--data-dir", "--help"}).data_dir, "--help");
}

// A --bootstrap-peer replaces the built-in list of the network instead of adding to it.
// --no-bootstrap-peers empties the list whether it comes before or after, so neither order lets
// a:1 through.
TEST(CommandLine, BootstrapListComesFromTheOptionsOrTheBuiltInList) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> bootstrap;
    };
    const Case cases[] = {
        {{}, {"seed.ozra.network:9444"}},
        {{"--network", "testnet"}, {"testnet-seed.ozra.network:19444"}},
        {{"--bootstrap-peer", "b:1", "--bootstrap-peer", "127.0.0.1:2"}, {"b:1", "127.0.0.1:2"}},
        {{"--network", "testnet", "--bootstrap-peer", "b:1"}, {"b:1"}},
        {{"--bootstrap-peer", "a:1", "--no-bootstrap-peers"}, {}},
        {{"--no-bootstrap-peers", "--bootstrap-peer", "a:1"}, {}},
        {{"--no-bootstrap-peers"}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(texts(options_of(c.args).bootstrap_peers), c.bootstrap);
}

// Blanks and the carriage return are trimmed before a line is judged, so the tab before # does not
// hide the comment and the padded a.example:9444 is accepted. The last line, b:1, counts without a
// newline.
TEST(KnownNodes, ReadsLinesSkippingCommentsBlanksAndCarriageReturns) {
    auto peers = known_nodes("# comment\r\n\r\n  a.example:9444  \r\n\t# indented comment\n[::1]:19444\n\nb:1");
    ASSERT_TRUE(peers) << peers.error().chain();
    EXPECT_EQ(texts(*peers), (std::vector<std::string>{"a.example:9444", "[::1]:19444", "b:1"}));
    auto empty = known_nodes("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // One bad line refuses the whole text: neither ok:1 before it nor later:2 after it is
    // returned.
    auto bad = known_nodes("# fine\nok:1\nnot an address\nlater:2\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "use host:port or IP:port, for example node.example:9444");
}

TEST(KnownNodes, BuiltInListsOpenWithCommentsThenOneAddressOnTheNetworksPort) {
    // The colon belongs to the expected ending: without it, an address on port 19444 would also
    // pass for 9444.
    for (auto [network, port] : {std::pair{consensus::Network::Mainnet, std::string(":9444")},
                                 std::pair{consensus::Network::Testnet, std::string(":19444")}}) {
        const std::string_view text = known_nodes_text(network);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.front(), '#');
        EXPECT_NE(text.find("not authorities"), std::string_view::npos);
        EXPECT_NE(text.find("\n\n"), std::string_view::npos);
        auto peers = known_nodes(text);
        ASSERT_TRUE(peers) << peers.error().chain();
        // front() below is undefined on an empty list, so a wrong count must end the test here.
        ASSERT_EQ(peers->size(), 1u);
        const std::string& address = peers->front().text();
        EXPECT_TRUE(address.ends_with(port)) << address;
        EXPECT_TRUE(address.find(".ozra.network:") != std::string::npos) << address;
    }
    EXPECT_NE(known_nodes_text(consensus::Network::Testnet).find("19444 by default"), std::string_view::npos);
}

TEST(Loopback, OnlyIpv4FirstByte127AndIpv6One) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:1", true},        {"127.255.3.4:1", true},  {"[::1]:1", true},
        {"0.0.0.0:1", false},         {"10.0.0.1:1", false},    {"[::]:1", false},
        {"[::ffff:127.0.0.1]:1", false}, {"128.0.0.1:1", false}, {"[::2]:1", false},
    };
    for (auto [text, loopback] : cases) EXPECT_EQ(is_loopback(*IpSocketAddress::parse(text)), loopback) << text;
}

}  // namespace
}  // namespace ozra::main
