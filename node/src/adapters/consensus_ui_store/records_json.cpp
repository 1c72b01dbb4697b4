/*
 * Builds one table per row type, binding each JSON key to the struct member that holds its value.
 * The overloads of json_record differ only in the pointer type they take, so a caller with a row
 * type in hand reaches the matching table through overload resolution. Each table is a
 * function-local static, made on the first call and then shared by all callers. Keys and members
 * are paired by hand here, so a member missing from its table has no key in the JSON form.
 */
#include "adapters/consensus_ui_store/records_json.hpp"

namespace ozra::adapters::consensus_ui_store {

using json::field;
using json::Presence;
using json::Record;

// The parameter has no name because its value is never read: only its type picks the overload, so
// a null pointer of the right type serves as well as a real row.
const Record<UiHeartbeat>& json_record(const UiHeartbeat*) {
    // Initialisation of a local static is thread-safe, so concurrent first calls still make one
    // table. Each member is a template argument: renaming a member breaks the build here, while
    // the quoted key is separate text that keeps its old spelling until edited.
    static const Record<UiHeartbeat> record(
        "UiHeartbeat",
        {field<&UiHeartbeat::height>("height"), field<&UiHeartbeat::block_hash>("block_hash"),
         field<&UiHeartbeat::parent_hash>("parent_hash", Presence::Optional),
         field<&UiHeartbeat::timestamp>("timestamp"), field<&UiHeartbeat::miner_public_key>("miner_public_key"),
         field<&UiHeartbeat::miner_address>("miner_address"),
         field<&UiHeartbeat::ledger_miner_public_key>("ledger_miner_public_key", Presence::Optional),
         field<&UiHeartbeat::ledger_miner_address>("ledger_miner_address", Presence::Optional),
         field<&UiHeartbeat::target>("target"), field<&UiHeartbeat::ticket_count>("ticket_count"),
         field<&UiHeartbeat::has_ledger_block>("has_ledger_block"),
         field<&UiHeartbeat::ledger_transaction_count>("ledger_transaction_count"),
         field<&UiHeartbeat::ticket_budget>("ticket_budget"), field<&UiHeartbeat::heartbeat_bytes>("heartbeat_bytes"),
         field<&UiHeartbeat::chain_bytes>("chain_bytes"),
         field<&UiHeartbeat::interval_seconds>("interval_seconds", Presence::Optional),
         field<&UiHeartbeat::minted>("minted"), field<&UiHeartbeat::utxos>("utxos"),
         field<&UiHeartbeat::tracked_tickets>("tracked_tickets"), field<&UiHeartbeat::ledger_blocks>("ledger_blocks"),
         field<&UiHeartbeat::active_tickets>("active_tickets"), field<&UiHeartbeat::ticket_weight>("ticket_weight")});
    return record;
}

// Describes a narrower row than the heartbeat one: it has no hashes or miner fields, but adds
// cumulative_ledger_transactions. A key the two share, such as interval_seconds, is listed in both
// tables, so changing its name or its Optional mark means editing both.
const Record<UiMetric>& json_record(const UiMetric*) {
    static const Record<UiMetric> record(
        "UiMetric",
        {field<&UiMetric::height>("height"), field<&UiMetric::timestamp>("timestamp"),
         field<&UiMetric::target>("target"), field<&UiMetric::has_ledger_block>("has_ledger_block"),
         field<&UiMetric::ledger_transaction_count>("ledger_transaction_count"),
         field<&UiMetric::cumulative_ledger_transactions>("cumulative_ledger_transactions"),
         field<&UiMetric::heartbeat_bytes>("heartbeat_bytes"), field<&UiMetric::chain_bytes>("chain_bytes"),
         field<&UiMetric::interval_seconds>("interval_seconds", Presence::Optional),
         field<&UiMetric::minted>("minted"), field<&UiMetric::utxos>("utxos"),
         field<&UiMetric::ledger_blocks>("ledger_blocks"), field<&UiMetric::active_tickets>("active_tickets"),
         field<&UiMetric::ticket_weight>("ticket_weight")});
    return record;
}

const Record<UiMinerRank>& json_record(const UiMinerRank*) {
    static const Record<UiMinerRank> record(
        "UiMinerRank", {field<&UiMinerRank::address>("address"), field<&UiMinerRank::blocks>("blocks"),
                        field<&UiMinerRank::rewards>("rewards")});
    return record;
}

// The four bounds of the range are Optional, while the totals, counts and rankings are not.
const Record<UiLeaderboards>& json_record(const UiLeaderboards*) {
    static const Record<UiLeaderboards> record(
        "UiLeaderboards",
        {field<&UiLeaderboards::from_height>("from_height", Presence::Optional),
         field<&UiLeaderboards::to_height>("to_height", Presence::Optional),
         field<&UiLeaderboards::from_timestamp>("from_timestamp", Presence::Optional),
         field<&UiLeaderboards::to_timestamp>("to_timestamp", Presence::Optional),
         field<&UiLeaderboards::heartbeats>("heartbeats"), field<&UiLeaderboards::ledger_blocks>("ledger_blocks"),
         field<&UiLeaderboards::heartbeat_rewards>("heartbeat_rewards"),
         field<&UiLeaderboards::ledger_rewards>("ledger_rewards"),
         field<&UiLeaderboards::heartbeat_miner_count>("heartbeat_miner_count"),
         field<&UiLeaderboards::ledger_winner_count>("ledger_winner_count"),
         field<&UiLeaderboards::heartbeat_miners>("heartbeat_miners"),
         field<&UiLeaderboards::ledger_winners>("ledger_winners")});
    return record;
}

}  // namespace ozra::adapters::consensus_ui_store
