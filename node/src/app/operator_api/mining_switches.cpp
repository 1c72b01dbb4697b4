/*
 * Turns the operator's two mining requests into changes of the shared atomic switches and answers
 * with small JSON texts. Each setter checks first, then stores the switches, then calls
 * save_mining_preference, so that a refused request changes neither the switches nor the file.
 * Switching either kind on needs an unlocked wallet; switching off does not.
 */
#include "app/operator_api/mining_switches.hpp"

#include "adapters/consensus_local_state/preferences.hpp"
#include "base/line_writer.hpp"

namespace ozra::app::operator_api {

// The pointer parameter only selects the overload by type and is not read. An absent worker count
// stays empty, which set_heartbeat_mining takes as 1.
const json::Record<HeartbeatMiningRequest>& json_record(const HeartbeatMiningRequest*) {
    static const json::Record<HeartbeatMiningRequest> record(
        "HeartbeatMiningRequest", {json::field<&HeartbeatMiningRequest::enabled>("enabled"),
                                   json::field<&HeartbeatMiningRequest::workers>("workers", json::Presence::Defaulted)});
    return record;
}

const json::Record<LedgerMiningRequest>& json_record(const LedgerMiningRequest*) {
    static const json::Record<LedgerMiningRequest> record("LedgerMiningRequest",
                                                          {json::field<&LedgerMiningRequest::enabled>("enabled")});
    return record;
}

void save_mining_preference(const std::filesystem::path& wallet_path, const miners::MiningSwitches& switches) {
    // The callback lets save_mining_from read the switches when it asks for them, not on entry
    // here.
    const Status saved = adapters::consensus_local_state::save_mining_from(mining_file_beside(wallet_path),
                                                                           [&] { return switches.saved_form(); });
    if (!saved) print_error_line("saving mining preference failed: " + saved.error().chain());
}

boost::asio::awaitable<Answer<std::string>> set_heartbeat_mining(MiningSwitchContext context,
                                                                  HeartbeatMiningRequest request) {
    // An omitted count becomes 1 when switching off too, and is stored below. Zero is refused.
    const std::uint64_t workers = request.workers.value_or(1);
    if (workers < 1 || workers > miners::HEARTBEAT_WORKERS_MAX)
        co_return refuse(400,
                         "mining workers must be between 1 and " + std::to_string(miners::HEARTBEAT_WORKERS_MAX));
    bool submitted = false;
    if (request.enabled) {
        auto wallet = take_unlocked(context.wallet);
        if (!wallet) co_return Unexpected{std::move(wallet).error()};
        // The ticket comes before the stores: if it fails, the 409 leaves the switches as they
        // were.
        auto submitting = miners::submit_bootstrap_ticket(context.node, (*wallet)->root_key().public_key());
        auto bootstrap = co_await std::move(submitting);
        if (!bootstrap) co_return refuse(409, bootstrap.error().message());
        // True only for a result that is present and pending; success without a value reports
        // false.
        submitted = bootstrap->has_value() && (*bootstrap)->pending;
    }
    context.switches->heartbeat_enabled.store(request.enabled, std::memory_order_relaxed);
    // The range was checked on the 64-bit value, before this narrowing.
    context.switches->heartbeat_workers.store(static_cast<std::uint32_t>(workers), std::memory_order_relaxed);
    save_mining_preference(context.wallet_path(), *context.switches);
    co_return std::string("{\"enabled\":") + (request.enabled ? "true" : "false") +
        ",\"workers\":" + std::to_string(workers) +
        ",\"bootstrap_ticket_submitted\":" + (submitted ? "true" : "false") + "}";
}

Answer<std::string> set_ledger_mining(const MiningSwitchContext& context, const LedgerMiningRequest& request) {
    if (request.enabled) {
        if (auto wallet = take_unlocked(context.wallet); !wallet) return Unexpected{std::move(wallet).error()};
        context.switches->ledger_enabled.store(true, std::memory_order_relaxed);
        // Reset at each switching on, even if Ledger mining was on already; switching off keeps
        // the height.
        context.switches->ledger_last_ticket_height.store(0, std::memory_order_relaxed);
    } else {
        context.switches->ledger_enabled.store(false, std::memory_order_relaxed);
    }
    save_mining_preference(context.wallet_path(), *context.switches);
    return std::string(request.enabled ? "{\"enabled\":true}" : "{\"enabled\":false}");
}

}  // namespace ozra::app::operator_api
