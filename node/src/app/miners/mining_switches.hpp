#pragma once
// The mining switches and counters of the running node, one object shared by
// the operator's routes, the status view and both miners: Heartbeat mining on
// or off with its worker count and hash counter, Ledger mining on or off with
// the height of its last automatic ticket. Each is an atomic read and written
// on its own; `mining.json` beside the wallet file keeps them across starts.

#include <atomic>
#include <cstdint>
#include <memory>

#include "adapters/consensus_local_state/preferences.hpp"

namespace ozra::app::miners {

inline constexpr std::uint32_t HEARTBEAT_WORKERS_MAX = 256;

struct MiningSwitches {
    std::atomic<bool> heartbeat_enabled{false};
    std::atomic<std::uint32_t> heartbeat_workers{1};
    std::atomic<std::uint64_t> heartbeat_hashes{0};
    std::atomic<bool> ledger_enabled{false};
    // Tip height of the last automatic ticket plus one; 0 for none.
    std::atomic<std::uint64_t> ledger_last_ticket_height{0};

    // The switches as `mining.json` keeps them.
    adapters::consensus_local_state::MiningPreference saved_form() const;
    // Takes over what `mining.json` keeps after a wallet access: the Ledger
    // switch and its last ticket always, the Heartbeat switch and its workers
    // (at least 1, at most the maximum) only when the file has it on, so a
    // running miner stays on.
    void restore(const adapters::consensus_local_state::MiningPreference& saved);
};

using SharedMiningSwitches = std::shared_ptr<MiningSwitches>;

}  // namespace ozra::app::miners
