// Reads the node's command line and environment as start-up does: the
// arguments after the program name, then, when they give options, the wallet
// password, the operator token against the operator address, the insecure
// switch, the local-browser flag and the wallet endpoint's port checks.
//
// Input: a choice byte, then texts separated by NUL bytes (no argument and no
// environment value can hold one): the first five are HOME, USERPROFILE,
// OZRA_WALLET_PASSWORD, OZRA_OPERATOR_TOKEN and OZRA_INSECURE_OPERATOR_API,
// each set or not by a bit of the choice byte, the rest are the arguments.
// Every outcome is checked against a model written here from the documented
// rules: options compared whole from left to right, a value taken from the
// next argument whatever it looks like, the first error ending the reading
// with its exact text; its own UTF-8 check, IPv4 and IPv6 readers with the
// numeric scope and the port, and host:port rule; the default data directory
// and its testnet sub-directory; SHA-256 of the token's domain tag through
// OpenSSL. Beside the fuzzer's texts it writes valid command lines from the
// same bytes (every option, addresses in several spellings, repeated options,
// values that look like options) and checks that they read to exactly what
// the model says, so that a reader refusing what is valid fails here.
//
// Coverage: node/src/main/options.cpp node/src/main/environment.cpp

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "address_model.hpp"
#include "fuzz_input.hpp"
#include "main/environment.hpp"
#include "main/known_nodes.hpp"
#include "main/options.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace ozra;
using fuzz::expect;

// The position in this array is the contract with the input: entry i is governed by bit i of the
// choice byte and takes the i-th NUL-separated text, so reordering the names changes what existing
// inputs mean.
constexpr std::array<const char*, 5> VARIABLES{"HOME", "USERPROFILE", "OZRA_WALLET_PASSWORD", "OZRA_OPERATOR_TOKEN",
                                               "OZRA_INSECURE_OPERATOR_API"};
using Environment = std::map<std::string, std::string>;

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool model_utf8(std::string_view text) {
    // The index moves inside the body, by one for an ASCII byte and by the whole sequence
    // otherwise.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // n counts the continuation bytes still to come, and cp starts with the payload bits of
        // the lead byte. The ranges leave out 0x80 to 0xBF, which cannot start a character, 0xC0
        // and 0xC1, which could only begin overlong forms, and everything from 0xF5 up.
        if (b >= 0xC2 && b <= 0xDF) n = 1, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) n = 2, cp = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4) n = 3, cp = b & 0x07;
        else return false;
        // i + n is the index of the last continuation byte, so it must lie inside the text. A lone
        // 0xC3 gives 0 + 1 >= 1 and is refused before the loop below could read past the end.
        if (i + n >= text.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // Two-byte forms need no overlong test because their lead byte starts at 0xC2. Examples
        // refused here: E0 80 80 decodes to 0, ED A0 80 to the surrogate 0xD800, and F4 90 80 80
        // to 0x110000.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// An IPv4 address fills the first four of the sixteen bytes and leaves the rest zero; v6 tells the
// two kinds apart. The scope stays 0 when none is written, so "%0" and no scope are the same
// value.
struct ModelAddress {
    fuzz::Address bytes{};
    bool v6 = false;
    std::uint32_t scope = 0;
    std::uint16_t port = 0;
};

// All sixteen bytes are compared, so for IPv4 the twelve bytes after the address must be zero in
// the node's value too.
bool same(const ModelAddress& m, const main::IpSocketAddress& a) {
    return a.ip.v6 == m.v6 && a.ip.bytes == m.bytes && a.ip.scope_id == m.scope && a.port == m.port;
}

// Digits only, at least one, within `limit`; leading zeros allowed.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t limit) {
    // Without this test an empty text would skip the loop and read as 0, and an address ending in
    // ":" would be given port 0.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!fuzz::is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit stops a long run of digits before the 64-bit value can
        // overflow: with the largest limit used here, 0xFFFFFFFF, it cannot pass 42949672959.
        // Leading zeros do not count against the limit, so "0080" is 80.
        if (value > limit) return std::nullopt;
    }
    return value;
}

// a.b.c.d:port, or [IPv6]:port with an optional numeric scope after "%".
std::optional<ModelAddress> model_socket_address(std::string_view text) {
    ModelAddress out;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // The bracket must be followed directly by a colon, so "[::1]" without a port is refused.
        // The size test comes first because it guards the index in the last one.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        // For "[::1]:80" close is 4, so the inside is the three characters from index 1 and the
        // port starts at index 6.
        std::string_view inside = text.substr(1, close - 1);
        port = text.substr(close + 2);
        // The scope is cut off before the address is read, because model_ipv6 knows no "%". A "%"
        // with nothing after it is refused, since decimal wants at least one digit.
        if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
            const auto scope = decimal(inside.substr(percent + 1), 0xFFFFFFFF);
            if (!scope) return std::nullopt;
            out.scope = static_cast<std::uint32_t>(*scope);
            inside = inside.substr(0, percent);
        }
        const auto v6 = fuzz::model_ipv6(inside);
        if (!v6) return std::nullopt;
        out.bytes = *v6;
        out.v6 = true;
    } else {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const auto v4 = fuzz::model_ipv4(text.substr(0, colon));
        if (!v4) return std::nullopt;
        std::copy(v4->begin(), v4->end(), out.bytes.begin());
        port = text.substr(colon + 1);
    }
    // Both forms share this check. Port 0 passes here; the rule that a port starts at 1 belongs to
    // host names and is applied in model_peer.
    const auto number = decimal(port, 65535);
    if (!number) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*number);
    return out;
}

// Shared by --http-host and the peer rule. A colon is not in the set, so a name with a port fails,
// while a dotted IPv4 address passes as a name. There is no length limit here; model_peer adds its
// own.
bool host_name_text(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || fuzz::is_digit(c) || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// A peer: an IP socket address (kept as its address), else host:port with a
// host of 1 to 253 letters, digits, "-" and ".", and a port from 1 (kept as
// the text in lower case); white space cut at both ends first.
struct ModelPeer {
    // When ip is set, text is left empty and the comparison goes by address; otherwise text holds
    // the whole lower-case host:port.
    std::optional<ModelAddress> ip;
    std::string text;
};

std::optional<ModelPeer> model_peer(std::string_view input) {
    const std::string_view text = fuzz::without_white_space(input);
    if (auto ip = model_socket_address(text)) return ModelPeer{ip, {}};
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    if (host.size() > 253 || !host_name_text(host)) return std::nullopt;
    const auto port = decimal(text.substr(colon + 1), 65535);
    if (!port || *port == 0) return std::nullopt;
    // The port is kept as written, leading zeros included; only the letters A to Z change.
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ModelPeer{std::nullopt, std::move(lowered)};
}

// The kind must agree as well as the value: a peer modelled as a name must not report an IP
// address, even if its text matches.
bool same(const ModelPeer& m, const main::PeerAddress& peer) {
    if (!m.ip) return peer.text() == m.text && !peer.ip_socket_address();
    const auto ip = peer.ip_socket_address();
    return ip && same(*m.ip, *ip);
}

bool model_loopback(const ModelAddress& a) {
    if (!a.v6) return a.bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[15] == 1;
}

// The two "given" flags record that an option appeared, which the values alone cannot show: a data
// directory may equal the default, and the bootstrap list is emptied by --no-bootstrap-peers while
// bootstrap_given stays true.
struct ModelOptions {
    consensus::Network network = consensus::Network::Mainnet;
    std::string data_dir;
    bool data_dir_given = false;
    ModelAddress http;
    std::vector<std::string> http_hosts;
    std::optional<ModelAddress> wallet_endpoint;
    std::optional<ModelAddress> p2p;
    std::vector<ModelPeer> peers;
    std::vector<ModelPeer> bootstrap_peers;
    bool bootstrap_given = false;
    bool no_bootstrap_peers = false;
};
struct Help {};
struct Version {};
struct Refused {
    std::string message;
};
using ModelOutcome = std::variant<ModelOptions, Help, Version, Refused>;

// A directory that already ends in a slash gets no second one: "/srv/ozra/" and "testnet" give
// "/srv/ozra/testnet". The result is compared as text, so a doubled slash would count as a
// difference.
std::string joined(const std::string& dir, std::string_view name) {
    return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

// Keeps an unset variable apart from one set to an empty text; the password rule refuses the
// second and accepts the first.
std::optional<std::string> variable(const Environment& env, const std::string& name) {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
}

// Walks the arguments once and returns at the first refusal, help or version request, so what
// stands later has no effect: "--help --bad" gives Help, "--bad --help" a refusal. Defaults that
// depend on several options are settled after the loop.
ModelOutcome model_command_line(const std::vector<std::string>& args, const Environment& env) {
    ModelOptions o;
    o.data_dir = ".ozra";
    // The first variable with a non-empty value wins, so an empty HOME falls through to
    // USERPROFILE. With neither, the directory stays the relative ".ozra".
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const auto value = variable(env, name);
        if (value && !value->empty()) {
            o.data_dir = joined(*value, ".ozra");
            break;
        }
    }
    o.http = *model_socket_address("127.0.0.1:8080");
    const auto not_text = [](std::size_t index) {
        // Positions in messages count from 1 and leave out the program name, so index 0 is
        // argument 1.
        return Refused{"command-line argument " + std::to_string(index + 1) + " is not valid UTF-8 text"};
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Checked as each argument is reached, not for all of them beforehand: an earlier error or
        // --help hides a later argument that is not UTF-8.
        if (!model_utf8(arg)) return not_text(i);
        if (arg == "-h" || arg == "--help") return Help{};
        if (arg == "--version") return Version{};
        if (arg == "--no-bootstrap-peers") {
            o.no_bootstrap_peers = true;
            continue;
        }
        static const std::vector<std::string> with_value{"--network", "--data-dir",       "--http",
                                                         "--http-host", "--wallet-endpoint", "--p2p",
                                                         "--peer",    "--bootstrap-peer"};
        // The name is checked before the value is looked for, so an unknown option at the end is
        // reported as unknown and not as lacking a value.
        if (std::find(with_value.begin(), with_value.end(), arg) == with_value.end())
            return Refused{"unknown option " + arg + "; use --help"};
        if (i + 1 == args.size()) return Refused{arg + " requires a value"};
        // Stepping i here consumes the value, so "--data-dir --help" sets the directory to
        // "--help" instead of asking for help. It also makes not_text(i) below name the value's
        // position and not the option's.
        const std::string& value = args[++i];
        if (!model_utf8(value)) return not_text(i);
        // Returns a refusal to pass on, or nothing once the address is stored. A repeated option
        // overwrites the earlier address.
        const auto address = [&](std::optional<ModelAddress>& into) -> std::optional<Refused> {
            into = model_socket_address(value);
            if (!into) return Refused{"parsing " + arg + " socket address: invalid socket address syntax"};
            return std::nullopt;
        };
        constexpr std::string_view PEER_ERROR = "use host:port or IP:port, for example node.example:9444";
        if (arg == "--network") {
            if (value == "mainnet" || value == "ozra-mainnet") o.network = consensus::Network::Mainnet;
            else if (value == "testnet" || value == "ozra-testnet") o.network = consensus::Network::Testnet;
            else return Refused{"unknown network " + value + "; use mainnet or testnet"};
        } else if (arg == "--data-dir") {
            o.data_dir = value;
            o.data_dir_given = true;
        } else if (arg == "--http") {
            // A local optional is needed because o.http is a plain address that holds its default
            // until a valid value replaces it.
            std::optional<ModelAddress> http;
            if (auto refused = address(http)) return *refused;
            o.http = *http;
        } else if (arg == "--http-host") {
            if (!host_name_text(value))
                return Refused{"--http-host takes a host name without port, such as ozra.example.internal"};
            o.http_hosts.push_back(value);
        } else if (arg == "--wallet-endpoint") {
            if (auto refused = address(o.wallet_endpoint)) return *refused;
        } else if (arg == "--p2p") {
            if (auto refused = address(o.p2p)) return *refused;
        } else if (arg == "--peer") {
            auto peer = model_peer(value);
            if (!peer) return Refused{"parsing --peer socket address: " + std::string(PEER_ERROR)};
            o.peers.push_back(std::move(*peer));
        } else {
            // This branch is --bootstrap-peer by elimination. A name added to with_value without a
            // branch of its own would be read here as a bootstrap peer.
            auto peer = model_peer(value);
            if (!peer) return Refused{"parsing --bootstrap-peer address: " + std::string(PEER_ERROR)};
            o.bootstrap_peers.push_back(std::move(*peer));
            o.bootstrap_given = true;
        }
    }
    // Done after the loop because --network may come before or after --data-dir. HOME=/home/miner
    // with testnet gives "/home/miner/.ozra/testnet"; a directory given by option is left as it
    // is.
    if (o.network == consensus::Network::Testnet && !o.data_dir_given) o.data_dir = joined(o.data_dir, "testnet");
    // The switch wins wherever it stands on the line, but a malformed --bootstrap-peer has already
    // been refused by then.
    if (o.no_bootstrap_peers) o.bootstrap_peers.clear();
    return o;
}

// The readings of the environment after the options: each gives its value
// or its refusal text.
template <class T>
using Reading = std::variant<T, std::string>;

Reading<std::optional<std::string>> model_password(const Environment& env) {
    const auto value = variable(env, "OZRA_WALLET_PASSWORD");
    // A value that is not UTF-8 reads as if the variable were unset, without an error.
    if (!value || !model_utf8(*value)) return std::optional<std::string>{};
    if (value->empty()) return std::string("OZRA_WALLET_PASSWORD must not be empty");
    // The optional must be spelled out: a bare std::string would select the refusal alternative of
    // the variant, and the password would be taken for an error text.
    return std::optional<std::string>{*value};
}

Reading<std::optional<Hash32>> model_token(const Environment& env, const ModelAddress& http) {
    const auto value = variable(env, "OZRA_OPERATOR_TOKEN");
    if (!value || !model_utf8(*value)) return std::optional<Hash32>{};
    // Length is judged before the address, so a short token with a public --http address gives the
    // length message. The count is in bytes, not characters.
    if (value->size() < 32 || value->size() > 1024)
        return std::string("OZRA_OPERATOR_TOKEN must contain between 32 and 1024 bytes");
    if (!model_loopback(http)) return std::string("management API requires a loopback --http address");
    // The tag and the token are joined with nothing between them, and the 32-byte digest is the
    // value compared with the node's.
    const std::string bytes = "OZRA-OPERATOR-TOKEN-v1" + *value;
    Hash32 digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return std::optional<Hash32>{digest};
}

template <class T>
bool same_reading(const Outcome<T>& got, const Reading<T>& want) {
    // The string alternative is the refusal, and its text must match exactly. Otherwise the whole
    // optional is compared, so "no value" and "a value" differ.
    if (const auto* refusal = std::get_if<std::string>(&want)) return !got && got.error().chain() == *refusal;
    return got && *got == std::get<T>(want);
}

// Reads the command line and the environment and compares every result
// with the model; true when the command line gave options.
bool judge(const std::vector<std::string>& args, const Environment& env) {
    // The lookup holds env by reference, so it must not be used after this call returns.
    const main::EnvLookup lookup = [&env](const char* name) { return variable(env, name); };
    const auto parsed = main::parse_command_line(args, lookup);
    const ModelOutcome want = model_command_line(args, env);
    if (const auto* refused = std::get_if<Refused>(&want)) {
        expect(!parsed && parsed.error().chain() == refused->message);
        return false;
    }
    expect(parsed.has_value());
    if (std::holds_alternative<Help>(want)) {
        expect(std::holds_alternative<main::HelpRequested>(*parsed));
        return false;
    }
    if (std::holds_alternative<Version>(want)) {
        expect(std::holds_alternative<main::VersionRequested>(*parsed));
        return false;
    }
    const auto& m = std::get<ModelOptions>(want);
    const auto* got = std::get_if<main::NodeOptions>(&*parsed);
    expect(got != nullptr);
    expect(got->network == m.network);
    // The native text is compared because comparing paths goes by their elements and would
    // overlook a doubled slash.
    expect(got->data_dir.native() == m.data_dir && got->data_dir_given == m.data_dir_given);
    expect(same(m.http, got->http));
    expect(got->http_hosts == m.http_hosts);
    // Presence is compared first, since the next line dereferences the node's optional on the
    // strength of the model's. The same holds for p2p, and for the list sizes before the loops.
    expect(got->wallet_endpoint.has_value() == m.wallet_endpoint.has_value());
    if (m.wallet_endpoint) expect(same(*m.wallet_endpoint, *got->wallet_endpoint));
    expect(got->p2p.has_value() == m.p2p.has_value());
    if (m.p2p) expect(same(*m.p2p, *got->p2p));
    expect(got->peers.size() == m.peers.size());
    for (std::size_t i = 0; i < m.peers.size(); ++i) expect(same(m.peers[i], got->peers[i]));
    expect(got->no_bootstrap_peers == m.no_bootstrap_peers);
    // Three cases: the switch means an empty list, given peers replace the built-in list, and with
    // neither the built-in list of the network is expected.
    if (m.no_bootstrap_peers || m.bootstrap_given) {
        expect(got->bootstrap_peers.size() == m.bootstrap_peers.size());
        for (std::size_t i = 0; i < m.bootstrap_peers.size(); ++i)
            expect(same(m.bootstrap_peers[i], got->bootstrap_peers[i]));
    } else {
        // The built-in list of the network chosen (its own reader is not
        // judged here): never empty.
        const auto builtin = main::known_nodes(main::known_nodes_text(m.network));
        expect(builtin && !builtin->empty() && got->bootstrap_peers == *builtin);
    }

    expect(same_reading(main::read_wallet_password(lookup), model_password(env)));
    expect(same_reading(main::read_operator_token(lookup, got->http), model_token(env, m.http)));
    const auto insecure = variable(env, "OZRA_INSECURE_OPERATOR_API");
    // Exactly "1" turns the switch on; "1 " with a space, which written_environment produces,
    // leaves it off.
    const bool switched = insecure && *insecure == "1";
    expect(main::read_insecure_switch(lookup) == switched);
    expect(main::local_browser(got->http, switched) == (model_loopback(m.http) || switched));

    // The P2P listen address is worked out later from the saved settings;
    // here it is the --p2p address, or the default port on loopback.
    const std::uint16_t default_p2p = m.network == consensus::Network::Testnet ? 19444 : 9444;
    const std::uint16_t p2p_port = m.p2p ? m.p2p->port : default_p2p;
    const main::IpSocketAddress p2p_listen =
        got->p2p ? *got->p2p : *main::IpSocketAddress::parse("127.0.0.1:" + std::to_string(default_p2p));
    const auto ports = main::check_wallet_endpoint_ports(got->wallet_endpoint, got->http, p2p_listen);
    if (!m.wallet_endpoint || (m.wallet_endpoint->port != m.http.port && m.wallet_endpoint->port != p2p_port)) {
        expect(ports.has_value());
    } else if (m.wallet_endpoint->port == m.http.port) {
        expect(!ports && ports.error().chain() == "wallet endpoint port must differ from the operator HTTP port");
    } else {
        expect(!ports && ports.error().chain() == "wallet endpoint port must differ from the P2P listener port");
    }
    // True says that the options were read; the password, token or port check may still have ended
    // in an expected refusal.
    return true;
}

// Spellings of valid values, for the command lines written from the input.
constexpr std::array<std::string_view, 8> IPV6_SPELLINGS{"::1", "::", "2001:db8::7", "fe80::1%3",
                                                          "::ffff:192.0.2.1", "2001:DB8:0:0:0:0:0:1",
                                                          "1:2:3:4:5:6:7:8", "::127.0.0.1"};
// Every entry must be valid UTF-8, or the written command line would be refused. "--help" and "-h"
// show that a value is not read as an option, and the trailing slash exercises joined.
constexpr std::array<std::string_view, 6> DATA_DIRS{"/srv/ozra", "--help", "", "relative dir/\xc3\xa9t\xc3\xa9",
                                                    "-h", "/srv/ozra/"};
constexpr std::array<std::string_view, 4> HTTP_HOSTS{"ozra.example.internal", "A-1.b", "x", "127.0.0.1"};
constexpr std::array<std::string_view, 4> NETWORKS{"mainnet", "testnet", "ozra-mainnet", "ozra-testnet"};
constexpr std::array<std::string_view, 4> HOSTS{"node.example", "Seed-2.OZRA.example", "999.1.1.1", "localhost"};
constexpr std::array<std::string_view, 3> SPACES{" ", "\t", "\u3000"};

std::string socket_address_text(fuzz::FuzzInput& in) {
    const std::uint8_t pick = in.byte();
    std::string port = std::to_string(in.u16());
    // Leading zeros in the port are valid and must read to the same number.
    if (pick & 0x80) port = "00" + port;
    if (pick % 3 == 0) return "[" + std::string(IPV6_SPELLINGS[in.byte() % IPV6_SPELLINGS.size()]) + "]:" + port;
    // A third of the picks force a 127.x.x.x address, so that loopback operator addresses, which a
    // token needs, come up often.
    const std::uint8_t first = pick % 3 == 1 ? 127 : in.byte();
    return std::to_string(first) + "." + std::to_string(in.byte()) + "." + std::to_string(in.byte()) + "." +
           std::to_string(in.byte()) + ":" + port;
}

std::string peer_text(fuzz::FuzzInput& in) {
    const std::uint8_t pick = in.byte();
    std::string text;
    if (pick & 1) {
        text = socket_address_text(in);
    } else {
        // The remainder is 0 to 65534, so the port is 1 to 65535; a host name with port 0 would be
        // refused.
        text = std::string(HOSTS[in.byte() % HOSTS.size()]) + ":" + std::to_string(1 + in.u16() % 65535);
    }
    if (pick & 2) text = std::string(SPACES[in.byte() % SPACES.size()]) + text;
    if (pick & 4) text += SPACES[in.byte() % SPACES.size()];
    return text;
}

// Writes 0 to 11 options, repeats included. --help and --version are left out as options because
// the caller requires the line to read to options.
std::vector<std::string> written_command_line(fuzz::FuzzInput& in) {
    std::vector<std::string> args;
    const unsigned count = in.byte() % 12;
    for (unsigned i = 0; i < count; ++i) {
        switch (in.byte() % 9) {
        case 0: args.push_back("--network"), args.emplace_back(NETWORKS[in.byte() % NETWORKS.size()]); break;
        case 1: args.push_back("--data-dir"), args.emplace_back(DATA_DIRS[in.byte() % DATA_DIRS.size()]); break;
        case 2: args.push_back("--http"), args.push_back(socket_address_text(in)); break;
        case 3: args.push_back("--http-host"), args.emplace_back(HTTP_HOSTS[in.byte() % HTTP_HOSTS.size()]); break;
        case 4: args.push_back("--wallet-endpoint"), args.push_back(socket_address_text(in)); break;
        case 5: args.push_back("--p2p"), args.push_back(socket_address_text(in)); break;
        case 6: args.push_back("--peer"), args.push_back(peer_text(in)); break;
        case 7: args.push_back("--bootstrap-peer"), args.push_back(peer_text(in)); break;
        default: args.push_back("--no-bootstrap-peers"); break;
        }
    }
    return args;
}

Environment written_environment(fuzz::FuzzInput& in) {
    Environment env;
    const std::uint8_t pick = in.byte();
    // Bit 2 matters only when HOME is set: it chooses between a real directory and an empty text,
    // which must fall through to USERPROFILE.
    if (pick & 1) env["HOME"] = pick & 2 ? "/home/miner" : "";
    if (pick & 4) env["USERPROFILE"] = "C:\\Users\\miner";
    if (pick & 8) env["OZRA_WALLET_PASSWORD"] = "correct horse \xe2\x9c\x93";
    // The length is 32 + (0 to 992), so it covers exactly the accepted range of 32 to 1024 bytes.
    if (pick & 16) env["OZRA_OPERATOR_TOKEN"] = std::string(32 + in.u16() % 993, 't');
    if (pick & 32) env["OZRA_INSECURE_OPERATOR_API"] = pick & 64 ? "1" : "1 ";
    return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t choice = in.byte();
    std::vector<std::string> texts;
    const std::string_view rest = in.rest();
    // Splitting gives one text more than there are NUL bytes, so there is at least one, possibly
    // empty, and a NUL at the end adds an empty last text.
    for (std::size_t at = 0;;) {
        const std::size_t nul = rest.find('\0', at);
        texts.emplace_back(rest.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
        if (nul == std::string_view::npos) break;
        at = nul + 1;
    }
    Environment env;
    std::size_t used = 0;
    // used advances for a variable whose bit is clear too, and its text is dropped, so arguments
    // start at the sixth text whatever the choice byte says. With fewer than five texts the loop
    // stops early and there are no arguments.
    for (std::size_t i = 0; i < VARIABLES.size() && used < texts.size(); ++i, ++used)
        if (choice & (1u << i)) env[VARIABLES[i]] = texts[used];
    const std::vector<std::string> args(texts.begin() + static_cast<std::ptrdiff_t>(used), texts.end());
    // The result is ignored because a refusal is a legitimate outcome for arbitrary texts.
    judge(args, env);

    // The accepting side: a command line written from the same bytes.
    fuzz::FuzzInput again(data, size);
    // Drawn in a statement of its own because the evaluation order of function arguments is not
    // fixed; as two arguments of judge, the two writers could consume the bytes in either order.
    const Environment written_env = written_environment(again);
    expect(judge(written_command_line(again), written_env));
    return 0;
}
