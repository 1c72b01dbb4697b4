/*
 * Works out the figures of the node status and writes them as one JSON object. wallet_status calls
 * transfer_limit_view for the wallet's part, fill_tip_status copies the tip's part, and the
 * remaining fields are left to the caller. json_write reads only the filled OperatorStatus, so it
 * runs after all of these and needs no node state.
 */
#include "app/explorer/status_view.hpp"

#include <algorithm>
#include <functional>

#include "app/explorer/json_members.hpp"
#include "app/miners/mining_switches.hpp"
#include "base/checked_math.hpp"
#include "base/hex.hpp"

namespace ozra::app::explorer {

namespace {

// Most outputs one transfer spends.
constexpr std::size_t MAX_TRANSFER_INPUTS = 3'662;

void key(json::Writer& w, std::string_view name) { w.key(name); }
// Takes the writing step as a callable, so one helper serves hashes and numbers. The callable runs
// only when there is a value and must write exactly one.
template <class T, class F>
void optional_member(json::Writer& w, std::string_view name, const std::optional<T>& value, F&& write) {
    w.key(name);
    if (value) write(*value);
    else w.null();
}

}  // namespace

// Adding 999 before the integer division rounds up. One input gives 1192 / 1000 = 1, seven give
// 2050 / 1000 = 2, and 3,662 give 524715 / 1000 = 524.
std::uint64_t transfer_minimum_fee(std::uint64_t inputs) { return (143 * inputs + 50 + 999) / 1'000; }

TransferLimitView transfer_limit_view(std::span<const std::uint64_t> spendable_values) {
    // Without this return an empty wallet would show a minimum fee of 1, and the position passed
    // to nth_element would lie before the start of the vector.
    if (spendable_values.empty()) return {};
    // nth_element reorders its range and the span is read-only, so it works on a copy.
    std::vector<std::uint64_t> sorted(spendable_values.begin(), spendable_values.end());
    const std::size_t kept = std::min(sorted.size(), MAX_TRANSFER_INPUTS);
    // Only the set of largest values matters, not their order, so a full sort is not needed. With
    // 5,000 outputs the pivot is index 3,661; with fewer than the limit it is the last element and
    // all values are kept.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(kept) - 1, sorted.end(),
                     std::greater<>());
    TransferLimitView out;
    out.inputs = kept;
    // After nth_element the largest `kept` values are the first ones, in some order.
    for (std::size_t i = 0; i < kept; ++i) out.value = saturating_add(out.value, sorted[i]);
    out.minimum_fee = transfer_minimum_fee(kept);
    return out;
}

// Sets only the fields that follow from the tip and the mempool. The pending counts are passed in
// because they are not taken from the tip state.
void fill_tip_status(OperatorStatus& status, const consensus::ConsensusState& tip, std::uint64_t pending_transactions,
                     std::uint64_t pending_tickets) {
    status.heartbeat_height = tip.height;
    status.tip_hash = tip.block_hash;
    status.ledger_blocks = tip.ledger_blocks;
    status.minted = tip.minted;
    status.tracked_mining_tickets = tip.tracked_tickets.size();
    status.utxos = tip.utxos.size();
    status.pending_ledger_transactions = pending_transactions;
    status.pending_mining_tickets = pending_tickets;
    status.active_ticket_weight = local_ledger_ticket_power(tip, std::nullopt);
    status.next_ledger_reward = next_ledger_reward(tip);
    status.target = tip.target;
}

void json_write(json::Writer& w, const TransferLimitView& limit) {
    w.begin_object();
    member(w, "inputs", limit.inputs);
    member(w, "value", limit.value);
    member(w, "minimum_fee", limit.minimum_fee);
    w.end_object();
}

void json_write(json::Writer& w, const OperatorStatus& s) {
    const std::optional<WalletStatus>& wallet = s.wallet;
    auto text = [&](const Hash32& value) { w.string(hex(value)); };
    auto number = [&](std::uint64_t value) { w.unsigned_integer(value); };
    // A pointer to the member lets one lambda write the wallet's plain numbers. Null means that no
    // wallet is unlocked, which keeps it distinct from a balance of 0.
    auto wallet_number = [&](std::string_view name, std::uint64_t WalletStatus::*field) {
        w.key(name);
        if (wallet) w.unsigned_integer((*wallet).*field);
        else w.null();
    };

    w.begin_object();
    member(w, "app_version", APP_VERSION);
    member(w, "network", std::string_view(s.network));
    member(w, "network_name", std::string_view(s.network_name));
    member(w, "node_instance_id", std::string_view(s.node_instance_id));
    member(w, "heartbeat_height", s.heartbeat_height);
    // The view points into the temporary string that hex returns, which lives until the end of
    // this call.
    member(w, "tip_hash", std::string_view(hex(s.tip_hash)));
    member(w, "ledger_blocks", s.ledger_blocks);
    member(w, "minted", s.minted);
    member(w, "tracked_mining_tickets", s.tracked_mining_tickets);
    member(w, "utxos", s.utxos);
    member(w, "pending_ledger_transactions", s.pending_ledger_transactions);
    member(w, "pending_mining_tickets", s.pending_mining_tickets);
    member(w, "wallet_exists", s.wallet_exists);
    optional_member(w, "wallet_public_key", wallet ? std::optional<Hash32>(wallet->public_key) : std::nullopt, text);
    // Null has two causes here: no wallet is unlocked, or its receive addresses have all been
    // used. The wallet_unlocked member tells them apart.
    optional_member(w, "wallet_receive_address", wallet ? wallet->receive_address : std::nullopt, text);
    wallet_number("wallet_balance", &WalletStatus::balance);
    wallet_number("wallet_spendable_balance", &WalletStatus::spendable_balance);
    wallet_number("wallet_utxos", &WalletStatus::utxos);
    wallet_number("wallet_spendable_utxos", &WalletStatus::spendable_utxos);
    key(w, "wallet_transfer_limit");
    if (wallet) json_write(w, wallet->transfer_limit);
    else w.null();
    member(w, "wallet_unlocked", wallet.has_value());
    member(w, "management_enabled", s.management_enabled);
    member(w, "management_requires_token", s.management_requires_token);
    member(w, "heartbeat_mining_enabled", s.heartbeat_mining_enabled);
    member(w, "heartbeat_mining_workers", s.heartbeat_mining_workers);
    member(w, "heartbeat_mining_max_workers", std::uint64_t{miners::HEARTBEAT_WORKERS_MAX});
    member(w, "heartbeat_hashes", s.heartbeat_hashes);
    wallet_number("ledger_ticket_power", &WalletStatus::ledger_ticket_power);
    member(w, "active_ticket_weight", s.active_ticket_weight);
    member(w, "next_ledger_reward", s.next_ledger_reward);
    member(w, "heartbeat_target_seconds", HEARTBEAT_TARGET_SECONDS);
    member(w, "ledger_target_heartbeats", LEDGER_TARGET_HEARTBEATS);
    member(w, "ledger_mining_enabled", s.ledger_mining_enabled);
    // Undoes the offset of one: a stored 1 is height 0 and a stored 0 is null. Without the test
    // for 0 the subtraction would wrap to the largest 64-bit number.
    optional_member(w, "ledger_last_ticket_height",
                    s.ledger_last_ticket_height == 0 ? std::nullopt
                                                     : std::optional<std::uint64_t>(s.ledger_last_ticket_height - 1),
                    number);
    member(w, "connected_peers", s.connected_peers);
    // The text is appended as it stands, so p2p_json must hold one complete JSON value by now.
    // Left empty, it would leave the key without a value and break the whole document.
    key(w, "p2p");
    // The view is a finished JSON object; the writer has just placed the key.
    w.out() += s.p2p_json;
    member(w, "target", std::string_view(hex(s.target)));
    member(w, "difficulty", std::string_view(difficulty_label(s.target)));
    member(w, "pow_limit", std::string_view(hex(consensus::POW_LIMIT)));
    w.end_object();
}

}  // namespace ozra::app::explorer
