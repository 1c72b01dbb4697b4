/*
 * Turns the saved mining preference and the state of the wallet into start values for the
 * switches.
 */
#include "main/mining_switches.hpp"

#include <algorithm>
#include <limits>

namespace ozra::main {

MiningSwitchStart mining_switch_start(const std::optional<adapters::consensus_local_state::MiningPreference>& saved,
                                      bool wallet_unlocked) {
    MiningSwitchStart start;
    if (!saved) return start;
    start.heartbeat_enabled = saved->enabled && wallet_unlocked;
    // A saved 0 keeps the default of one worker. The cap is applied in 64 bits, before narrowing,
    // so a huge count cannot wrap.
    if (saved->workers != 0) {
        start.heartbeat_workers =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(saved->workers, app::miners::HEARTBEAT_WORKERS_MAX));
    }
    start.ledger_enabled = saved->ledger_enabled && wallet_unlocked;
    // Height 41 gives 42; the largest height is skipped because adding one would wrap to 0, which
    // means none.
    if (saved->last_ledger_ticket_height &&
        *saved->last_ledger_ticket_height < std::numeric_limits<std::uint64_t>::max()) {
        start.ledger_last_ticket_height = *saved->last_ledger_ticket_height + 1;
    }
    return start;
}

}  // namespace ozra::main
