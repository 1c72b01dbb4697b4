/*
 * Turns the argument list into node options, or into a request for help or the version. One pass
 * over the arguments collects the values; what depends on several options, namely the testnet
 * directory and the bootstrap list, is settled after the pass. The environment comes in as a
 * lookup function, so the default directory does not depend on the real process environment.
 */
#include "main/options.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "main/known_nodes.hpp"

namespace ozra::main {

// The text must keep its final line feed: run_program removes the last character before printing
// and would otherwise cut into the last line.
const std::string_view USAGE_TEXT = R"(OZRA node

Usage: ozra [options]

--network NAME    mainnet or testnet (default mainnet)
--data-dir PATH   Chain and screen-data directory (default ~/.ozra, and
~/.ozra/testnet on testnet)
--http ADDRESS    Operator HTTP address (default 127.0.0.1:8080)
--http-host NAME  Host name a non-loopback --http listener answers, such as an
ingress name; may be repeated (IP addresses always work)
--wallet-endpoint ADDRESS  Opt-in public wallet API on a separate listener
--p2p ADDRESS     P2P listen address (overrides saved public-node settings;
default port 9444, or 19444 on testnet)
--peer ADDRESS    Outbound peer, IP:port or host:port; may be repeated
--bootstrap-peer ADDRESS  Outbound peer added once to peers.json; may be repeated
(default: the nodes in KNOWN_NODES.txt, or
KNOWN_TESTNET_NODES.txt on testnet)
--no-bootstrap-peers  Start without bootstrap peers, as for a private network
-h, --help        Show this help

Environment:
OZRA_WALLET_PASSWORD  Unlock an existing encrypted wallet
OZRA_OPERATOR_TOKEN   Enable management API (minimum 32 bytes)
OZRA_INSECURE_OPERATOR_API=1  Allow unauthenticated management (development only)
)";

namespace {

Outcome<IpSocketAddress> socket_address(std::string_view text, std::string_view option) {
    if (auto parsed = IpSocketAddress::parse(text)) return *parsed;
    return Unexpected{
        Error("invalid socket address syntax").context("parsing " + std::string(option) + " socket address")};
}

// Accepts ASCII letters, digits, '-' and '.' only. A colon is refused, so neither
// "node.example:8080" nor an IPv6 address passes.
bool is_host_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        // The text is copied because a later change of the environment may invalidate the pointer.
        // A variable set to nothing gives an empty string, not none, and read_wallet_password
        // relies on that difference.
        return std::string(value);
    };
}

std::filesystem::path default_data_dir(const EnvLookup& env) {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        // An empty variable is passed over like a missing one, so the data directory does not land
        // at the root as "/.ozra".
        if (auto value = env(name); value && !value->empty()) return std::filesystem::path(*value) / ".ozra";
    }
    return ".ozra";
}

bool is_loopback(const IpSocketAddress& address) {
    if (!address.ip.v6) return address.ip.bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (address.ip.bytes[i] != 0) return false;
    return address.ip.bytes[15] == 1;
}

// Arguments are read from left to right and the first error ends the parse. An option with a
// single value keeps the last one given, while --http-host, --peer and --bootstrap-peer add to
// their lists. Help and version return at once, so later arguments are not checked.
Outcome<ParsedCommandLine> parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
    NodeOptions options;
    options.data_dir = default_data_dir(env);
    options.http = *IpSocketAddress::parse(DEFAULT_HTTP);
    bool bootstrap_given = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Options are text; bytes that are not UTF-8 cannot name one or be one's value.
        if (!is_valid_utf8(arg)) {
            return fail("command-line argument " + std::to_string(i + 1) + " is not valid UTF-8 text");
        }
        if (arg == "-h" || arg == "--help") return ParsedCommandLine{HelpRequested{}};
        if (arg == "--version") return ParsedCommandLine{VersionRequested{}};
        if (arg == "--no-bootstrap-peers") {
            options.no_bootstrap_peers = true;
            continue;
        }
        const bool takes_value = arg == "--network" || arg == "--data-dir" || arg == "--http" ||
                                 arg == "--http-host" || arg == "--wallet-endpoint" || arg == "--p2p" ||
                                 arg == "--peer" || arg == "--bootstrap-peer";
        // This test comes before the one for a missing value, so a misspelt last option is
        // reported as unknown.
        if (!takes_value) return fail("unknown option " + arg + "; use --help");
        if (i + 1 >= args.size()) return fail(arg + " requires a value");
        // The next argument is taken as the value whatever it looks like: "--data-dir --help"
        // names a directory "--help". The index now points at the value, so an error below gives
        // the value's own position, counted from 1.
        const std::string& value = args[++i];
        if (!is_valid_utf8(value)) {
            return fail("command-line argument " + std::to_string(i + 1) + " is not valid UTF-8 text");
        }
        if (arg == "--network") {
            options.network = OZRA_TRY(consensus::network_from_str(value));
        } else if (arg == "--data-dir") {
            options.data_dir = value;
            options.data_dir_given = true;
        } else if (arg == "--http") {
            options.http = OZRA_TRY(socket_address(value, arg));
        } else if (arg == "--http-host") {
            if (!is_host_name(value)) {
                return fail("--http-host takes a host name without port, such as " + std::string(HTTP_HOST_EXAMPLE));
            }
            options.http_hosts.push_back(value);
        } else if (arg == "--wallet-endpoint") {
            options.wallet_endpoint = OZRA_TRY(socket_address(value, arg));
        } else if (arg == "--p2p") {
            options.p2p = OZRA_TRY(socket_address(value, arg));
        } else if (arg == "--peer") {
            // Unlike the listener options, which take only a socket address, a peer may also be
            // given as host:port.
            options.peers.push_back(OZRA_TRY_CONTEXT(PeerAddress::from_str(value), "parsing --peer socket address"));
        } else {
            // Only --bootstrap-peer can reach this branch. A new option with a value needs its
            // name in takes_value and a branch of its own above, or it would be added as a
            // bootstrap peer.
            options.bootstrap_peers.push_back(
                OZRA_TRY_CONTEXT(PeerAddress::from_str(value), "parsing --bootstrap-peer address"));
            bootstrap_given = true;
        }
    }

    // This waits for the end of the loop because --network may come after --data-dir. A directory
    // given by the user is kept as it is: /srv/ozra stays /srv/ozra on testnet, while the default
    // ~/.ozra becomes ~/.ozra/testnet.
    if (options.network == consensus::Network::Testnet && !options.data_dir_given) options.data_dir /= "testnet";
    // --no-bootstrap-peers wins over --bootstrap-peer in either order. The built-in list is parsed
    // only when neither was given, and by then the network is known.
    if (options.no_bootstrap_peers) {
        options.bootstrap_peers.clear();
    } else if (!bootstrap_given) {
        options.bootstrap_peers =
            OZRA_TRY_CONTEXT(known_nodes(known_nodes_text(options.network)), "parsing KNOWN_NODES.txt");
    }
    return ParsedCommandLine{std::move(options)};
}

}  // namespace ozra::main
