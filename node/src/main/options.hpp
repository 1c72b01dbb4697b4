#pragma once
// The node's command line: every option with its default, the usage text,
// the default data directory and the bootstrap list.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/consensus_network/peer_address.hpp"
#include "base/error.hpp"
#include "consensus/network.hpp"

namespace ozra::main {

using adapters::consensus_network::IpSocketAddress;
using adapters::consensus_network::PeerAddress;

// Looks up one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
EnvLookup process_environment();

struct NodeOptions {
    consensus::Network network = consensus::Network::Mainnet;
    std::filesystem::path data_dir;
    bool data_dir_given = false;
    IpSocketAddress http;
    std::vector<std::string> http_hosts;
    std::optional<IpSocketAddress> wallet_endpoint;
    std::optional<IpSocketAddress> p2p;
    std::vector<PeerAddress> peers;
    std::vector<PeerAddress> bootstrap_peers;
    bool no_bootstrap_peers = false;
};

// "-h" or "--help" was given: print USAGE_TEXT and end with status 0.
struct HelpRequested {};
// "--version" was given: print "ozra-sidecar VERSION" and end with status 0.
// Packagers and man-page tools ask for it; it is left out of the usage text,
// whose words stay those the desktop and scripts already know.
struct VersionRequested {};

using ParsedCommandLine = std::variant<NodeOptions, HelpRequested, VersionRequested>;

extern const std::string_view USAGE_TEXT;
inline constexpr std::string_view HTTP_HOST_EXAMPLE = "ozra.example.internal";
inline constexpr std::string_view DEFAULT_HTTP = "127.0.0.1:8080";

// HOME joined with .ozra, else USERPROFILE joined with .ozra, else .ozra.
std::filesystem::path default_data_dir(const EnvLookup& env);

// Reads the arguments after the program name. The data directory's testnet
// sub-directory and the bootstrap list are fixed here too; the built-in list
// is that of the chosen network.
Outcome<ParsedCommandLine> parse_command_line(std::span<const std::string> args, const EnvLookup& env);

// An IPv4 address whose first byte is 127, or ::1 (an IPv4-mapped address is not).
bool is_loopback(const IpSocketAddress& address);

}  // namespace ozra::main
