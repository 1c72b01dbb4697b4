// Reads `peers.json` as the node does at start-up: the input is the file.
// Beyond "no crash" it checks that at most 32 peers come back, each a peer
// address that reads again as itself; that the list written by the writer
// reads back to the same list and the same bytes; that a refusal says the
// file did not decode; and that planting the bootstrap peers over the file
// keeps a readable list of the operator's peers and the bootstrap ones.
// Against a model of the entries (the file read as a JSON value): the list is
// the first 32 entries that read as peer addresses, and an entry with a
// control character (a NUL above all: inet_pton would stop at it) inside its
// text, or any byte outside the address alphabet in what is kept, is refused.
// Each IP peer kept is also judged as a peer learned from others would be:
// the IPv6 forms that carry its IPv4 address (mapped, compatible, 6to4,
// NAT64) are dialled exactly when it is, and fall in its netgroup when
// mapped; it is this node's own endpoint when advertised under its own text
// (unless it is the unspecified address), never under another.
//
// Coverage: node/src/adapters/consensus_network/saved_peers.cpp
// Coverage: node/src/adapters/consensus_network/peer_address.cpp

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_network/saved_peers.hpp"
#include "json/json.hpp"
#include "address_model.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace ozra;
using namespace ozra::adapters::consensus_network;

using fuzz::without_white_space;

// A control character left once the white space at both ends is cut: no peer
// address holds one, whatever else it holds.
bool has_inner_control(std::string_view entry) {
    for (char c : without_white_space(entry)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

bool in_address_alphabet(std::string_view text) {
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
                        c == '[' || c == ']' || c == '%';
        if (!ok) return false;
    }
    return true;
}

IpAddress v6_carrying(const IpAddress& v4, std::initializer_list<std::pair<int, std::uint8_t>> prefix, int at) {
    IpAddress out;
    out.v6 = true;
    for (const auto& [index, value] : prefix) out.bytes[static_cast<std::size_t>(index)] = value;
    for (int i = 0; i < 4; ++i) out.bytes[static_cast<std::size_t>(at + i)] = v4.bytes[static_cast<std::size_t>(i)];
    return out;
}

void judge_as_learned(const PeerAddress& peer) {
    const auto ip = peer.ip_socket_address();
    const bool unspecified = ip && ip->ip.bytes == std::array<std::uint8_t, 16>{};
    fuzz::expect(is_own_endpoint(peer, peer.text()) == !unspecified);
    fuzz::expect(!is_own_endpoint(peer, peer.text() + "0"));
    if (!ip) return;
    const IpAddress& address = ip->ip;
    const auto group = netgroup_of(address);
    fuzz::expect(group[0] == (address.unmapped().v6 ? 6 : 4));
    fuzz::expect(IpSocketAddress::parse(ip->to_string()) == ip);
    if (address.v6) return;
    const bool dialled = ip_is_publicly_discoverable(address);
    const IpAddress mapped = v6_carrying(address, {{10, 0xff}, {11, 0xff}}, 12);
    fuzz::expect(mapped.unmapped() == address && netgroup_of(mapped) == group);
    fuzz::expect(ip_is_publicly_discoverable(mapped) == dialled);
    fuzz::expect(ip_is_publicly_discoverable(v6_carrying(address, {}, 12)) == dialled);
    fuzz::expect(ip_is_publicly_discoverable(v6_carrying(address, {{0, 0x20}, {1, 0x02}}, 2)) == dialled);
    fuzz::expect(ip_is_publicly_discoverable(v6_carrying(address, {{1, 0x64}, {2, 0xff}, {3, 0x9b}}, 12)) == dialled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ozra;
    using namespace ozra::adapters::consensus_network;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& dir = fuzz::fresh_scratch();
    const auto path = dir / "peers.json";
    fuzz::write_file(path, text);

    const auto peers = load_added_peers(path);
    if (!peers) {
        fuzz::expect(peers.error().chain().starts_with("decoding saved peers: "));
        return 0;
    }
    fuzz::expect(peers->size() <= max_saved_peers);
    for (const PeerAddress& peer : *peers) {
        const auto again = PeerAddress::from_str(peer.text());
        fuzz::expect(again && *again == peer);
        fuzz::expect(in_address_alphabet(peer.text()));
        judge_as_learned(peer);
    }
    if (!text.empty()) {
        // A file that loads is an array of strings (or empty): the model
        // reads the same entries through the buffered JSON value.
        const auto value = json::parse_value(text);
        fuzz::expect(value && value->root().kind() == json::Kind::Array);
        std::vector<PeerAddress> kept;
        for (const json::ValueRef& element : value->root().elements()) {
            const auto entry = element.as_string();
            fuzz::expect(entry.has_value());
            if (kept.size() == max_saved_peers) break;
            auto parsed = PeerAddress::from_str(*entry);
            if (has_inner_control(*entry)) fuzz::expect(!parsed);
            if (parsed) kept.push_back(std::move(*parsed));
        }
        fuzz::expect(kept == *peers);
    }

    const auto written = dir / "written.json";
    fuzz::expect(write_saved_peers(written, *peers).has_value());
    const std::string bytes = fuzz::read_file(written);
    fuzz::expect(bytes == format_saved_peers(*peers));
    const auto reread = load_added_peers(written);
    fuzz::expect(reread && *reread == *peers);

    static const std::vector<PeerAddress> bootstrap{*PeerAddress::from_str("203.0.113.7:9444"),
                                                    *PeerAddress::from_str("[2001:db8::7]:9444")};
    fuzz::expect(seed_added_peers(path, bootstrap).has_value());
    const auto seeded = load_added_peers(path);
    fuzz::expect(seeded.has_value());
    for (const PeerAddress& peer : *seeded) {
        fuzz::expect(std::find(peers->begin(), peers->end(), peer) != peers->end() ||
                     std::find(bootstrap.begin(), bootstrap.end(), peer) != bootstrap.end());
    }
    fuzz::expect(seeded->size() <= peers->size());
    return 0;
}
