/*
 * Converts between the live atomics and the saved preference, whose ticket height is optional
 * where the atomic uses 0 for none.
 */
#include "app/miners/mining_switches.hpp"

#include <algorithm>
#include <optional>

namespace ozra::app::miners {

adapters::consensus_local_state::MiningPreference MiningSwitches::saved_form() const {
    // Loaded once, so that the zero test and the subtraction see one value; a reset between two
    // loads would wrap 0 - 1.
    const std::uint64_t last = ledger_last_ticket_height.load(std::memory_order_relaxed);
    return adapters::consensus_local_state::MiningPreference{
        heartbeat_enabled.load(std::memory_order_relaxed), heartbeat_workers.load(std::memory_order_relaxed),
        ledger_enabled.load(std::memory_order_relaxed),
        last == 0 ? std::nullopt : std::optional<std::uint64_t>(last - 1)};
}

void MiningSwitches::restore(const adapters::consensus_local_state::MiningPreference& saved) {
    if (saved.enabled) {
        const std::uint64_t workers = std::clamp<std::uint64_t>(saved.workers, 1, HEARTBEAT_WORKERS_MAX);
        heartbeat_workers.store(static_cast<std::uint32_t>(workers), std::memory_order_relaxed);
        heartbeat_enabled.store(true, std::memory_order_relaxed);
    }
    ledger_enabled.store(saved.ledger_enabled, std::memory_order_relaxed);
    // Undoes the offset of saved_form: a saved 100 becomes 101, an absent height 0.
    const std::uint64_t last = saved.last_ledger_ticket_height ? *saved.last_ledger_ticket_height + 1 : 0;
    ledger_last_ticket_height.store(last, std::memory_order_relaxed);
}

}  // namespace ozra::app::miners
