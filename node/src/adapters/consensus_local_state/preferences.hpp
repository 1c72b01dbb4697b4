#pragma once
// The settings files of the data directory: mining switches (`mining.json`),
// P2P listener settings (`p2p.json`, falling back to the archived legacy
// `config.json.backup`) and Stratum pool settings (`pool.json`). Each file is
// size-checked before it is read and replaced atomically; writers of one file
// are serialised by that file's process-wide lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "adapters/consensus_local_state/pool_mode.hpp"
#include "base/error.hpp"
#include "consensus/network.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_local_state {

inline constexpr std::uint64_t PREFERENCE_FILE_LIMIT = 4096;
inline constexpr std::uint64_t LEGACY_CONFIG_LIMIT = 1'048'576;

struct MiningPreference {
    bool enabled = false;
    std::uint64_t workers = 0;
    bool ledger_enabled = false;
    std::optional<std::uint64_t> last_ledger_ticket_height;

    friend bool operator==(const MiningPreference&, const MiningPreference&) = default;
};

struct P2pPreference {
    bool public_enabled = false;
    std::uint16_t bind_port = 0;
    std::optional<std::string> public_address;

    friend bool operator==(const P2pPreference&, const P2pPreference&) = default;
};

struct PoolPreference {
    bool enabled = false;
    std::uint16_t port = 0;
    PoolMode mode = PoolMode::solo;
    std::uint16_t fee_basis_points = 0;

    friend bool operator==(const PoolPreference&, const PoolPreference&) = default;
};

const json::Record<MiningPreference>& json_record(const MiningPreference*);
const json::Record<P2pPreference>& json_record(const P2pPreference*);
const json::Record<PoolPreference>& json_record(const PoolPreference*);

// `mining.json`: none when the file is missing; the record is not range-checked.
Outcome<std::optional<MiningPreference>> load_mining(const std::filesystem::path& path);
// Writes what `produce` returns under the mining lock. A producer that throws
// poisons the lock: later writes fail with "mining preference lock poisoned".
Status save_mining_from(const std::filesystem::path& path, const std::function<MiningPreference()>& produce);

// `p2p.json` of the data directory for the selected network.
Outcome<P2pPreference> load_p2p(const std::filesystem::path& data_dir);
Outcome<P2pPreference> load_p2p_for(const std::filesystem::path& data_dir, const consensus::ChainParams& params);
Outcome<P2pPreference> validate_p2p(P2pPreference preference);
// Writes without validating; the caller checks the values first.
Status save_p2p(const std::filesystem::path& path, const P2pPreference& preference);

// The pool off on the selected network's default port, fee 0, solo.
PoolPreference default_pool_preference();
// `pool.json` of the data directory; the defaults when missing.
Outcome<PoolPreference> load_pool(const std::filesystem::path& data_dir);
Status save_pool(const std::filesystem::path& path, const PoolPreference& preference);

}  // namespace ozra::adapters::consensus_local_state
