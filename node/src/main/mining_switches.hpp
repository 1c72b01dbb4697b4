#pragma once
// The start values of the mining switches from mining.json. Mining needs an
// unlocked wallet, so a locked one starts with both switches off.

#include <cstdint>
#include <optional>

#include "adapters/consensus_local_state/preferences.hpp"
#include "app/miners/mining_switches.hpp"

namespace ozra::main {

struct MiningSwitchStart {
    bool heartbeat_enabled = false;
    std::uint32_t heartbeat_workers = 1;
    bool ledger_enabled = false;
    // The last automatic ticket's height plus one; 0 for none.
    std::uint64_t ledger_last_ticket_height = 0;
};

// `saved` is none when mining.json was missing or unusable.
MiningSwitchStart mining_switch_start(const std::optional<adapters::consensus_local_state::MiningPreference>& saved,
                                      bool wallet_unlocked);

}  // namespace ozra::main
