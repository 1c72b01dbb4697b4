// Searches the genesis nonce of each network and prints the values to pin in
// node/src/consensus/genesis_pins.hpp.
//
//   genesis_search [mainnet|testnet ...] [--threads N]
//
// The genesis header is fully determined by the network record and the
// bootstrap key except for its nonce; the smallest nonce whose hash meets the
// proof-of-work limit is printed, so every run gives the same answer.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/line_writer.hpp"
#include "consensus/genesis.hpp"
#include "consensus/network.hpp"

namespace {

using namespace ozra;
using namespace ozra::consensus;

// Worker k tries k, k + N, ...; all stop once every smaller nonce is tried.
std::uint64_t smallest_genesis_nonce(const HeartbeatHeader& header, unsigned threads) {
    std::atomic<std::uint64_t> best{UINT64_MAX};
    std::vector<std::jthread> workers;
    for (unsigned k = 0; k < threads; ++k) {
        workers.emplace_back([&, k] {
            HeartbeatHeader h = header;
            for (std::uint64_t nonce = k; nonce < best.load(std::memory_order_relaxed); nonce += threads) {
                h.nonce = nonce;
                if (h.hash() <= h.target) {
                    std::uint64_t seen = best.load();
                    while (nonce < seen && !best.compare_exchange_weak(seen, nonce)) {
                    }
                    return;
                }
            }
        });
    }
    workers.clear();
    return best.load();
}

std::string array_text(const Hash32& h) {
    std::string out = "{";
    for (std::size_t i = 0; i < h.size(); ++i) out += (i == 0 ? "0x" : ", 0x") + hex(ByteView(&h[i], 1));
    return out + "}";
}

int search(Network network, unsigned threads) {
    ChainParams params = params_for(network);
    params.genesis_nonce = 0;
    auto built = build_genesis(params);
    if (!built) {
        print_error_line("building the genesis failed: " + built.error().to_string());
        return 1;
    }
    const std::uint64_t nonce = smallest_genesis_nonce(built->block.header, threads);
    HeartbeatHeader header = built->block.header;
    header.nonce = nonce;
    const Hash32 hash = header.hash();
    const char* name = network == Network::Mainnet ? "mainnet" : "testnet";
    print_line("// " + std::string(params.network_id) + ": hash " + hex(hash));
    print_line("inline constexpr std::uint64_t " + std::string(name) + "_genesis_nonce = " + std::to_string(nonce) +
               ";");
    print_line("inline constexpr Hash32 " + std::string(name) + "_genesis_hash" + array_text(hash) + ";");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<Network> networks;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
            continue;
        }
        auto network = network_from_str(arg);
        if (!network) {
            print_error_line(network.error().chain());
            return 2;
        }
        networks.push_back(*network);
    }
    if (networks.empty()) networks = {Network::Mainnet, Network::Testnet};
    for (Network n : networks) {
        // The header hash reads the selected network only above height 0, so
        // one process can search both.
        if (int rc = search(n, threads); rc != 0) return rc;
    }
    return 0;
}
