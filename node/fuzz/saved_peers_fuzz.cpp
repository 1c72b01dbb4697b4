// Reads `peers.json` as the node does at start-up: the input is the file.
// Beyond "no crash" it checks that at most 32 peers come back, each a peer
// address that reads again as itself; that the list written by the writer
// reads back to the same list and the same bytes; that a refusal says the
// file did not decode; and that planting the bootstrap peers over the file
// keeps a readable list of the operator's peers and the bootstrap ones.
//
// Coverage: node/src/adapters/consensus_network/saved_peers.cpp
// Coverage: node/src/adapters/consensus_network/peer_address.cpp

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_network/saved_peers.hpp"
#include "scratch_dir.hpp"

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
