// Reads the data directory's settings files as the node does; the first byte
// picks the file, the rest is its content: `mining.json`, `p2p.json`, the
// legacy `config.json.backup` (read when `p2p.json` is missing) or `pool.json`.
// Beyond "no crash" it checks that a file that is read is written and read
// back to the same value, that the P2P and pool values read pass their range
// checks, and that a refusal is one of the documented texts.
//
// Coverage: node/src/adapters/consensus_local_state/preferences.cpp
// Coverage: node/src/adapters/consensus_local_state/pool_mode.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/consensus_local_state/preferences.hpp"
#include "consensus/network.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace ozra;
using namespace ozra::adapters::consensus_local_state;
namespace fs = std::filesystem;

void check_refusal(const Error& error, const fs::path& path) {
    fuzz::expect(fuzz::starts_with_one_of(
        error.chain(), {"decoding " + path.string() + ": ", path.string() + " exceeds 4096 bytes",
                        path.string() + " exceeds 1048576 bytes", "P2P bind port must be between 1 and 65535",
                        "invalid public P2P address ", "pool port must be between 1 and 65535",
                        "pool fee must be between 0% and 100%"}));
}

void mining(const fs::path& dir, std::string_view text) {
    const fs::path path = dir / "mining.json";
    fuzz::write_file(path, text);
    const auto read = load_mining(path);
    if (!read) return check_refusal(read.error(), path);
    fuzz::expect(read->has_value());
    fuzz::expect(save_mining_from(path, [&] { return **read; }).has_value());
    const auto again = load_mining(path);
    fuzz::expect(again && *again == *read);
}

void p2p(const fs::path& dir, std::string_view text, bool legacy) {
    const fs::path path = dir / (legacy ? "config.json.backup" : "p2p.json");
    fuzz::write_file(path, text);
    const auto read = load_p2p_for(dir, consensus::chain_params());
    if (!read) return check_refusal(read.error(), path);
    fuzz::expect(read->bind_port != 0 && validate_p2p(*read).has_value());
    fuzz::expect(save_p2p(dir / "p2p.json", *read).has_value());
    const auto again = load_p2p_for(dir, consensus::chain_params());
    fuzz::expect(again && *again == *read);
}

void pool(const fs::path& dir, std::string_view text) {
    const fs::path path = dir / "pool.json";
    fuzz::write_file(path, text);
    const auto read = load_pool(dir);
    if (!read) return check_refusal(read.error(), path);
    fuzz::expect(read->port != 0 && read->fee_basis_points <= 10'000);
    fuzz::expect(save_pool(path, *read).has_value());
    const auto again = load_pool(dir);
    fuzz::expect(again && *again == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool selected = consensus::select_network(consensus::Network::Testnet).has_value();
    fuzz::expect(selected);
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const fs::path& dir = fuzz::fresh_scratch();
    switch (data[0] % 4) {
    case 0: mining(dir, text); break;
    case 1: p2p(dir, text, false); break;
    case 2: p2p(dir, text, true); break;
    default: pool(dir, text); break;
    }
    return 0;
}
