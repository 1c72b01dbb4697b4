#pragma once
// The committed testnet fixture chains in $OZRA_TEST_DATA: testnet_chain.json,
// mined once by node/tools/make_fixture_chain, and testnet_chain_long.json,
// which holds the same blocks followed by named branches appended by the
// tool's extension mode. node/tests/data/README.md describes their shape.
// Header-only: suites that include it link the consensus module.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"
#include "consensus/network.hpp"
#include "consensus/types.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace ozra::testing {

// The submission time of a replay: the fixture's blocks are submitted with
// the clock's checks left out.
inline constexpr std::uint64_t NO_CLOCK = std::numeric_limits<std::uint64_t>::max();

// Blocks appended after the first three branches, under a name.
struct FixtureBranch {
    std::string name;
    std::size_t first = 0;  // index of its first block in `blocks`
    std::size_t length = 0;
    bool valid = true;  // false: every block of it is refused by the chain
};

struct ChainFixture {
    std::vector<consensus::HeartbeatBlock> blocks;  // in submission order
    std::vector<FixtureBranch> branches;            // after the invalid branch, in file order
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
    // An appended branch by name; throws when the file has none of that name.
    std::span<const consensus::HeartbeatBlock> branch(std::string_view name) const {
        for (const FixtureBranch& b : branches) {
            if (b.name == name) return {blocks.data() + b.first, b.length};
        }
        throw std::runtime_error("the fixture has no branch " + std::string(name));
    }
};

// The secret key of a fixture key by its label: "miner" (also the root seed
// of the fixture wallet: its root key is the miner's key), "side miner",
// "recipient".
inline Hash32 fixture_key_seed(std::string_view label) {
    return consensus::tagged_hash("OZRA-FIXTURE-KEY", as_bytes(label));
}

// The HTLC locks of the branch wallet_activity: outputs 0 .. 3, in this
// order, of the transaction WALLET_HTLC_LOCK_TX in its block at height
// WALLET_HTLC_LOCK_HEIGHT. The payment hash is the SHA-256 of the preimage;
// on the wallet's side stands the wallet's swap key of that hash, on the
// other side recipient_public_key.
struct FixtureHtlcLock {
    std::string_view name;
    std::uint64_t value = 0;
    bool wallet_receives = false;  // the wallet is the recipient; else the refund key
    std::uint64_t timeout_height = 0;
    bool spent_in_branch = false;  // claimed ("claimed") or refunded ("refunded") in the branch
};

inline constexpr std::uint64_t WALLET_HTLC_LOCK_HEIGHT = 33;
inline constexpr std::string_view WALLET_HTLC_LOCK_TX = "7d0eb06e8d416b2635971ecb769c4e0c5121c52f58b41d9cceafa7538d77f970";
inline constexpr FixtureHtlcLock WALLET_HTLC_LOCKS[] = {
    {"claimed", 1'100'000, true, 1'033, true},
    {"refunded", 1'200'000, false, 93, true},
    {"claimable", 1'300'000, true, 40'353, false},
    {"refundable", 1'400'000, false, 94, false},
};

inline Hash32 fixture_htlc_preimage(std::string_view lock_name) {
    return consensus::tagged_hash("OZRA-FIXTURE-PREIMAGE", as_bytes(lock_name));
}

inline Hash32 fixture_htlc_payment_hash(std::string_view lock_name) {
    return Sha256::digest(fixture_htlc_preimage(lock_name));
}

// One entry of "branches": {"name": text, "length": n, "valid": bool,
// "parent": hex, "tip": hex}; the hashes are there for readers and checked
// against the blocks.
inline bool read_fixture_branch(json::Reader& r, FixtureBranch& out, Hash32& parent, Hash32& tip) {
    json::Container object;
    if (!r.open("a fixture branch", false, true, object)) return false;
    bool more = true;
    std::string_view key;
    bool ok = true;
    auto read_hash = [&](Hash32& hash) {
        std::string hex_text;
        if (!r.read_string(hex_text)) return false;
        auto h = hash_from_hex(hex_text);
        if (!h) return r.fail("bad hash " + hex_text);
        hash = *h;
        return true;
    };
    while (ok && r.next_key(key, more) && more) {
        const std::string name(key);
        ok = r.begin_member_value();
        if (!ok) break;
        if (name == "name") {
            ok = r.read_string(out.name);
        } else if (name == "length") {
            std::uint64_t length = 0;
            ok = r.read_u64(length);
            out.length = static_cast<std::size_t>(length);
        } else if (name == "valid") {
            ok = r.read_bool(out.valid);
        } else if (name == "parent") {
            ok = read_hash(parent);
        } else if (name == "tip") {
            ok = read_hash(tip);
        } else {
            ok = r.skip_value();
        }
    }
    return ok && r.close(object);
}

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
    struct BranchHashes {
        Hash32 parent{};
        Hash32 tip{};
    };
    std::vector<BranchHashes> branch_hashes;
    auto read_branches = [&]() {
        json::Container array;
        if (!r.open("a sequence", true, false, array)) return false;
        for (;;) {
            bool more_branches = false;
            if (!r.next_element(more_branches)) return false;
            if (!more_branches) break;
            BranchHashes& hashes = branch_hashes.emplace_back();
            if (!read_fixture_branch(r, f.branches.emplace_back(), hashes.parent, hashes.tip)) return false;
        }
        return r.close(array);
    };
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
        } else if (name == "branches") {
            ok = read_branches();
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
    std::size_t first = f.main_length + f.side_length + f.invalid_branch_length;
    for (std::size_t i = 0; i < f.branches.size(); ++i) {
        FixtureBranch& b = f.branches[i];
        b.first = first;
        first += b.length;
        if (b.length == 0 || first > f.blocks.size() ||
            f.blocks[b.first].header.parent != branch_hashes[i].parent ||
            f.blocks[first - 1].header.hash() != branch_hashes[i].tip) {
            throw std::runtime_error(path + ": branch " + b.name + " does not match its blocks");
        }
    }
    if (f.blocks.size() != first) throw std::runtime_error(path + ": block counts do not add up");
    return f;
}

// The blocks from height 1 to the tip of the named branch, in height order:
// every ancestor of that tip from genesis on, whichever branches they lie on.
inline std::vector<const consensus::HeartbeatBlock*> branch_chain(const ChainFixture& fixture, std::string_view name) {
    const FixtureBranch* branch = nullptr;
    std::string names;
    for (const FixtureBranch& b : fixture.branches) {
        if (b.name == name) branch = &b;
        names += (names.empty() ? "" : ", ") + b.name;
    }
    if (branch == nullptr) {
        throw std::runtime_error("the fixture has no branch named " + std::string(name) +
                                 (names.empty() ? std::string(" (it has none)") : " (it has: " + names + ")"));
    }
    if (!branch->valid) throw std::runtime_error("the chain refuses the blocks of the branch " + branch->name);
    std::map<Hash32, const consensus::HeartbeatBlock*> by_hash;
    for (const consensus::HeartbeatBlock& block : fixture.blocks) by_hash.emplace(block.header.hash(), &block);
    std::vector<const consensus::HeartbeatBlock*> chain{&fixture.blocks[branch->first + branch->length - 1]};
    for (;;) {
        const std::optional<Hash32>& parent_hash = chain.back()->header.parent;
        if (parent_hash && *parent_hash == fixture.genesis) break;
        auto parent = parent_hash ? by_hash.find(*parent_hash) : by_hash.end();
        if (parent == by_hash.end() || chain.size() > fixture.blocks.size()) {
            throw std::runtime_error("the branch " + branch->name + " does not lead back to the genesis block");
        }
        chain.push_back(parent->second);
    }
    return {chain.rbegin(), chain.rend()};
}

inline std::string fixture_path(std::string_view file) {
    const char* dir = std::getenv("OZRA_TEST_DATA");
    return std::string(dir ? dir : "node/tests/data") + "/" + std::string(file);
}

// Loaded once per process; selects the testnet, the fixture's network.
inline const ChainFixture& chain_fixture() {
    static const ChainFixture fixture = [] {
        if (!consensus::select_network(consensus::Network::Testnet)) {
            throw std::runtime_error("the fixture chain needs the testnet");
        }
        return load_chain_fixture(fixture_path("testnet_chain.json"));
    }();
    return fixture;
}

// The long fixture: the blocks of chain_fixture() in the same order, then the
// appended branches. Loaded once per process; selects the testnet.
inline const ChainFixture& long_chain_fixture() {
    static const ChainFixture fixture = [] {
        if (!consensus::select_network(consensus::Network::Testnet)) {
            throw std::runtime_error("the fixture chain needs the testnet");
        }
        return load_chain_fixture(fixture_path("testnet_chain_long.json"));
    }();
    return fixture;
}

}  // namespace ozra::testing
