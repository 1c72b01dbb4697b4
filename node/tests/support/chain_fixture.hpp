#pragma once
// The committed testnet fixture chain, $OZRA_TEST_DATA/testnet_chain.json,
// mined once by node/tools/make_fixture_chain; node/tests/data/README.md
// describes its shape. Header-only: suites that include it link the
// consensus module.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "consensus/json_forms.hpp"
#include "consensus/network.hpp"
#include "consensus/types.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace ozra::testing {

struct ChainFixture {
    std::vector<consensus::HeartbeatBlock> blocks;  // in submission order
    std::uint64_t main_length = 0;
    std::uint64_t fork_height = 0;
    std::uint64_t side_length = 0;
    std::uint64_t invalid_branch_length = 0;
    Hash32 genesis{};
    Hash32 main_tip{};
    Hash32 side_tip{};
    Hash32 invalid_block{};
    Hash32 miner_public_key{};
    Hash32 side_miner_public_key{};
    Hash32 recipient_public_key{};

    // Heights 1 .. main_length, mined first.
    std::span<const consensus::HeartbeatBlock> main() const { return {blocks.data(), main_length}; }
    // Heights fork_height + 1 .. fork_height + side_length: one block more
    // than main above the fork, so it becomes the active chain.
    std::span<const consensus::HeartbeatBlock> side() const { return {blocks.data() + main_length, side_length}; }
    // On side()[0]: the invalid block first, then its descendants, the last
    // of which outweighs the main chain.
    std::span<const consensus::HeartbeatBlock> invalid_branch() const {
        return {blocks.data() + main_length + side_length, invalid_branch_length};
    }
};

inline ChainFixture load_chain_fixture(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::stringstream buffer;
    buffer << file.rdbuf();
    const std::string text = buffer.str();

    ChainFixture f;
    json::Reader r(text);
    json::Container object;
    bool more = true;
    std::string_view key;
    bool ok = r.open("fixture chain", false, true, object);
    auto read_hash = [&](Hash32& out) {
        std::string hex_text;
        if (!r.read_string(hex_text)) return false;
        auto h = hash_from_hex(hex_text);
        if (!h) return r.fail("bad hash " + hex_text);
        out = *h;
        return true;
    };
    while (ok && r.next_key(key, more) && more) {
        const std::string name(key);
        ok = r.begin_member_value();
        if (!ok) break;
        if (name == "blocks") {
            ok = json::read(r, f.blocks);
        } else if (name == "main_length") {
            ok = r.read_u64(f.main_length);
        } else if (name == "fork_height") {
            ok = r.read_u64(f.fork_height);
        } else if (name == "side_length") {
            ok = r.read_u64(f.side_length);
        } else if (name == "invalid_branch_length") {
            ok = r.read_u64(f.invalid_branch_length);
        } else if (name == "genesis") {
            ok = read_hash(f.genesis);
        } else if (name == "main_tip") {
            ok = read_hash(f.main_tip);
        } else if (name == "side_tip") {
            ok = read_hash(f.side_tip);
        } else if (name == "invalid_block") {
            ok = read_hash(f.invalid_block);
        } else if (name == "miner_public_key") {
            ok = read_hash(f.miner_public_key);
        } else if (name == "side_miner_public_key") {
            ok = read_hash(f.side_miner_public_key);
        } else if (name == "recipient_public_key") {
            ok = read_hash(f.recipient_public_key);
        } else {
            ok = r.skip_value();
        }
    }
    if (!ok || !r.close(object) || !r.finish()) throw std::runtime_error(path + ": " + r.error().to_string());
    if (f.blocks.size() != f.main_length + f.side_length + f.invalid_branch_length) {
        throw std::runtime_error(path + ": block counts do not add up");
    }
    return f;
}

// Loaded once per process; selects the testnet, the fixture's network.
inline const ChainFixture& chain_fixture() {
    static const ChainFixture fixture = [] {
        if (!consensus::select_network(consensus::Network::Testnet)) {
            throw std::runtime_error("the fixture chain needs the testnet");
        }
        const char* dir = std::getenv("OZRA_TEST_DATA");
        return load_chain_fixture(std::string(dir ? dir : "node/tests/data") + "/testnet_chain.json");
    }();
    return fixture;
}

}  // namespace ozra::testing
